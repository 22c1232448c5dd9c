// Sanitizer builds of the program only: libraries that the window system loads and unloads
// inside Qt (the EGL drivers of the Wayland platform) stay loaded. LeakSanitizer looks for leaks
// at exit; memory of a module already unloaded cannot be told from one of ours by a suppression,
// and its globals, which still point at it, are gone. Leaks of our own are reported as before.
extern "C" __attribute__((visibility("default"))) int dlclose(void*)
{
    return 0;
}

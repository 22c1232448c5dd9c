/*
 * Opens a file with the desktop's default program in the style of ShellExecuteW. The call checks
 * the file and the verb, then either hands the request to a hook set by SetShellOpenHook or starts
 * xdg-open through a forked child that spawns it and exits at once. The hook and its context are
 * file-level state shared by the setter and ShellExecuteW, with no lock. Results are small
 * integers carried in an HINSTANCE, as Windows does.
 */
#include "platform/win/Shell.h"

#include "platform/win/Files.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
ShellOpenHook g_hook = nullptr;
void* g_context = nullptr;

// Packs a numeric result into the HINSTANCE that ShellExecuteW returns; for example, 42 means the
// opener started.
HINSTANCE Code(intptr_t n)
{
    return reinterpret_cast<HINSTANCE>(n);
}

// A null or empty verb counts as open. Otherwise only a four-character verb equal to open,
// ignoring ASCII case, passes: OPEN passes, opens does not.
bool IsOpenVerb(LPCWSTR verb)
{
    if (!verb || !*verb)
        return true;
    const std::u16string v(verb);
    if (v.size() != 4)
        return false;
    const char* open = "open";
    for (size_t i = 0; i < 4; ++i)
    {
        WCHAR c = v[i];
        if (c >= u'A' && c <= u'Z')
            c = static_cast<WCHAR>(c - u'A' + u'a');
        if (c != static_cast<WCHAR>(open[i]))
            return false;
    }
    return true;
}

// Starts xdg-open in a grandchild so that no zombie is left and we never wait for the viewer.
bool SpawnOpener(const std::string& file)
{
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0)
    {
        setsid();
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0)
        {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(file.c_str()), nullptr};
        pid_t grandchild = 0;
        const int rc = posix_spawnp(&grandchild, "xdg-open", nullptr, nullptr, argv, environ);
        // The child exits without waiting for xdg-open. This leaves the grandchild without a
        // waiting parent, so only the spawn result decides the exit status.
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    // Retries when a signal interrupts the wait, so the child is reaped and its status is read.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
} // namespace

void SetShellOpenHook(ShellOpenHook hook, void* context)
{
    g_hook = hook;
    g_context = context;
}

HINSTANCE ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR, LPCWSTR, INT)
{
    if (!file || !*file)
        return Code(2);
    if (!IsOpenVerb(verb))
        return Code(31);
    if (g_hook)
    {
        // With a hook set, the file is neither converted nor checked for existence, and a null
        // verb reaches the hook as open.
        g_hook(g_context, verb ? std::u16string(verb) : std::u16string(u"open"), std::u16string(file));
        return Code(42);
    }
    std::string utf8;
    // A path that fails conversion, or that does not exist, gives 2.
    if (!WidePathToUtf8(file, &utf8) || access(utf8.c_str(), F_OK) != 0)
        return Code(2);
    return SpawnOpener(utf8) ? Code(42) : Code(31);
}

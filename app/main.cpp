#include <csignal>
#include <cstdio>
#include <exception>
#include <malloc.h>
#include <sys/resource.h>

#include "app/MarlixApp.h"
#include "platform/afx/afxhost.h"
#include "platform/afx/afxwin.h"
#include "platform/nvapi/Simulator.h"
#include "res/resource.h"
#include "warpblend/WarpMesh.h"

namespace
{
// Open files the window system and a run need at the least: Qt's event loop, the display
// connection, the rig and its lock, a save's file and folder, with room to spare. Below it
// GLib aborts while Qt starts ("Too many open files").
constexpr rlim_t kOpenFilesNeeded = 32;
// A raised soft limit stays within what select() can watch, which some libraries still use.
constexpr rlim_t kOpenFilesRaisedTo = 1024;

// Takes the room the hard limit allows when the soft one is too low; ends the run with its line
// when that is still too little.
void EnsureOpenFileRoom()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= kOpenFilesNeeded)
        return;
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY || files.rlim_max > kOpenFilesRaisedTo
                          ? kOpenFilesRaisedTo
                          : files.rlim_max;
    if (raised.rlim_cur >= kOpenFilesNeeded && setrlimit(RLIMIT_NOFILE, &raised) == 0)
        return;
    const rlim_t allowed = raised.rlim_cur < kOpenFilesNeeded ? raised.rlim_cur : files.rlim_cur;
    char reason[160];
    std::snprintf(
        reason, sizeof(reason), "only %llu open files are allowed (ulimit -n), at least %llu are needed",
        static_cast<unsigned long long>(allowed), static_cast<unsigned long long>(kOpenFilesNeeded));
    afx::EndRun(reason);
}
} // namespace

int main(int argc, char** argv)
{
    // A save past the file-size limit (ulimit -f) must fail as any failed save does, with its
    // reason (EFBIG), and keep the old file: the signal's default would end the program there.
    std::signal(SIGXFSZ, SIG_IGN);
    EnsureOpenFileRoom();
    // The framework finds the application object through its constructor; naming theApp here is
    // what links it (and the rest of the application) from the library into the program. The check
    // makes a program whose framework did not find it fail loudly instead of ending with a silent 1.
    if (AfxGetApp() != &theApp)
    {
        std::fputs("marlix: the application object is missing from this program\n", stderr);
        return 1;
    }
    // Under an address-space limit every malloc arena's reservation (64 MB, one arena per thread
    // by default) counts against it: they took the room that the window system's threads need
    // for their stacks, and its start failed at limits far above what the run uses. There freed
    // room goes back at once; without a limit mesh builds keep it for the next one (below).
    rlimit space{};
    const bool spaceLimited = getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
    if (spaceLimited)
        mallopt(M_ARENA_MAX, 2);
    // A reader of the log echo that goes away early must not end the run half way: writes to
    // a closed pipe fail instead, and the echo stops (see the log pane).
    std::signal(SIGPIPE, SIG_IGN);
    // The libraries report memory and threads running out by exceptions: one line and exit code 1.
    // The terminate handler too from the start: a clean-up that runs out of memory in a destructor
    // (the JSON library's, while a large rig is dropped) cannot carry its exception to the guard.
    afx::InstallTerminateHandler();
    try
    {
        // The simulated machine takes the rig's platform keys before the engine looks them up,
        // here inside the guard: a rig too large for the memory left ends the run with its line.
        nvsim::ApplyRigPlatformOfNextRig(true);
        RunImageLibraryOnCallingThread();
        if (!spaceLimited)
            KeepFreedMemoryForNextBuild();
        RegisterResources();
        return AfxWinMain(argc, argv);
    }
    catch (...)
    {
        afx::EndRunOnException(std::current_exception());
    }
}

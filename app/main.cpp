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

int main(int argc, char** argv)
{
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

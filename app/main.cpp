#include <cstdio>

#include "app/MarlixApp.h"
#include "platform/afx/afxwin.h"
#include "res/resource.h"

int main(int argc, char** argv)
{
    // The framework finds the application object through its constructor. The program's link takes
    // the whole application library (see app/CMakeLists.txt), so no build type can drop the object;
    // this check makes a program without it fail loudly instead of ending with a silent 1.
    if (AfxGetApp() != &theApp)
    {
        std::fputs("marlix: the application object is missing from this program\n", stderr);
        return 1;
    }
    RegisterResources();
    return AfxWinMain(argc, argv);
}

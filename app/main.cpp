#include "app/MarlixApp.h"
#include "platform/afx/afxwin.h"
#include "res/resource.h"

int main(int argc, char** argv)
{
    // Keeps the application object in the program: the framework finds it by itself.
    CWinApp* app = &theApp;
    (void)app;
    RegisterResources();
    return AfxWinMain(argc, argv);
}

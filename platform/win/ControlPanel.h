// The control-panel client library stand-in and its dialog of applications that block a
// configuration change.
//
// The module is found by its file name in any folder, so both the path the registry names and
// the one under the Program Files folder reach it (see Modules.h). Its one export,
// ShowSLIBlockingAppsDlg, answers in this order:
//   1. the next queued answer (tests script a sequence);
//   2. the fixed answer, when one is set;
//   3. the asker, when one is registered: the dialog layer puts its real question here;
//   4. kSliBlockingAppsNone.
// This layer stays free of any user-interface code; the asker is what asks the user.
#pragma once

#include "platform/win/WinTypes.h"

inline constexpr const char* kControlPanelModuleName = "nvui.dll";
// Where the library lies below the Program Files folder, file name included.
inline constexpr const char* kControlPanelSubPath = "/NVIDIA Corporation/Display/nvui.dll";
inline constexpr const char* kShowSliBlockingAppsDlgName = "ShowSLIBlockingAppsDlg";

// Results. Callers go on for 1 and 5 and stop for anything else.
inline constexpr int kSliBlockingAppsNone = 1;       // nothing blocks the change
inline constexpr int kSliBlockingAppsCancelled = 2;  // the user stopped the change
inline constexpr int kSliBlockingAppsIgnored = 5;    // the user chose to go on regardless

typedef int (*PFN_ShowSLIBlockingAppsDlg)();
extern "C" int ShowSLIBlockingAppsDlg();

typedef int (*SliBlockingAppsAsker)(void* context);
// Null removes the asker. Not touched by ResetControlPanel: it belongs to the dialog layer.
void SetSliBlockingAppsAsker(SliBlockingAppsAsker asker, void* context);

void ControlPanelQueueAnswer(int answer);
void ControlPanelSetFixedAnswer(int answer);
void ControlPanelClearFixedAnswer();
int ControlPanelCallCount();

void ControlPanelSetModulePresent(bool present);
void ControlPanelSetExportPresent(bool present);

// No queued or fixed answer, call count 0, the module present with its export.
void ResetControlPanel();

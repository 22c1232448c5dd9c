// Dialog templates 102 (main dialog), 100 (About box) and 129 (assignment), string 101.
#include "platform/afx/afxwin.h"
#include "res/resource.h"

namespace
{
// These style bundles are shared by all three templates; each item ORs one of them with extras
// such as kOff or WS_GROUP.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
constexpr DWORD kPush = kChild | WS_TABSTOP | BS_PUSHBUTTON;
// Differs from kPush only in BS_DEFPUSHBUTTON, which marks the button that Enter presses, as the
// dialog tests check for OK.
constexpr DWORD kDefPush = kChild | WS_TABSTOP | BS_DEFPUSHBUTTON;
// Auto check boxes flip their own state on a click, with no handler needed.
constexpr DWORD kCheck = kChild | WS_TABSTOP | BS_AUTOCHECKBOX;
// The edits right-align their text and scroll sideways instead of stopping at the visible width.
constexpr DWORD kEdit = kChild | WS_TABSTOP | WS_BORDER | ES_RIGHT | ES_AUTOHSCROLL;
// Drop-down lists let the user pick an entry but not type one; WS_VSCROLL lets a long list scroll.
constexpr DWORD kCombo = kChild | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
// The lists are owner-drawn with fixed row heights and keep their strings. They notify the parent
// of selection changes and keep their template height instead of shrinking to whole rows.
constexpr DWORD kOwnerList = kChild | WS_TABSTOP | WS_BORDER | WS_VSCROLL | WS_HSCROLL | LBS_NOTIFY | LBS_OWNERDRAWFIXED |
                             LBS_HASSTRINGS | LBS_NOINTEGRALHEIGHT;
constexpr DWORD kLabel = kChild | SS_LEFT;
// This is the right-aligned label used for captions placed left of a combo box or edit.
constexpr DWORD kLabelRight = kChild | SS_RIGHT;
// ORed into an item's style, this makes the control start disabled, so code has to enable it.
constexpr DWORD kOff = WS_DISABLED;

// Every control with an id but 1, 1000, 1012 and 1027 starts disabled.
const AfxDlgItemTemplate kMainItems[] = {
    {IDOK, AFX_CTL_BUTTON, kDefPush, u"&Close", 774, 358, 60, 16},
    {IDC_LIST_LOG, AFX_CTL_LISTBOX, kOwnerList, u"", 7, 7, 826, 235},
    {IDC_BTN_SAVE_SNAPSHOT, AFX_CTL_BUTTON, kPush | kOff, u"&Save Snapshot", 774, 246, 60, 25},
    {IDC_BTN_LOAD_SNAPSHOT, AFX_CTL_BUTTON, kPush | kOff, u"&Load Snapshot", 774, 278, 60, 25},
    {IDC_BTN_REFRESH, AFX_CTL_BUTTON, kPush | kOff, u"&Refresh", 701, 358, 60, 16},
    {IDC_BTN_APPLY_SNAPSHOT, AFX_CTL_BUTTON, kPush | kOff, u"&Apply Snapshot", 774, 307, 60, 25},
    {IDC_CHK_DRIVER_RELOAD, AFX_CTL_BUTTON, kCheck | kOff, u"allow driver reload (DispConf)", 506, 266, 129, 10},
    {IDC_CHK_FORCE_OS_MODE_ENUM, AFX_CTL_BUTTON, kCheck | kOff, u"force OS display mode enumeration", 506, 279, 129, 10},
    {IDC_CHK_BEST_PERFORMANCE_TOPO, AFX_CTL_BUTTON, kCheck | kOff, u"choose best performance topology", 637, 287, 129, 10},
    {IDC_CHK_ALLOW_INVALID_CONFIG, AFX_CTL_BUTTON, kCheck | kOff, u"allow invalid configurations", 637, 300, 129, 10},
    {IDC_CHK_SAVE_TO_PERSISTENCE, AFX_CTL_BUTTON, kCheck | kOff, u"save to persistence", 506, 292, 129, 10},
    {IDC_BTN_SAVE_LOG, AFX_CTL_BUTTON, kPush, u"Save L&og", 611, 358, 60, 16},
    {IDC_STATIC, AFX_CTL_STATIC, kLabel, u"Wait Time:", 507, 310, 35, 8},
    {IDC_EDIT_WAIT_TIME, AFX_CTL_EDIT, kEdit | kOff, u"", 545, 309, 40, 12},
    {IDC_STATIC, AFX_CTL_STATIC, kLabel, u"ms", 589, 311, 10, 8},
    {IDC_CHK_COMMON_WARNINGS, AFX_CTL_BUTTON, kCheck | kOff, u"enable common warnings", 637, 266, 96, 10},
    {IDC_BTN_APPLY_WARPBLEND, AFX_CTL_BUTTON, kPush | kOff, u"Apply from WPX", 85, 246, 71, 20},
    {IDC_BTN_CLEAR_FEATURE, AFX_CTL_BUTTON, kPush | kOff, u"Clear Feature", 166, 246, 71, 20},
    {IDC_STATIC, AFX_CTL_STATIC, kLabel, u"Tesselation:", 7, 300, 40, 8},
    {IDC_EDIT_TESSELATION, AFX_CTL_EDIT, kEdit | kOff, u"", 68, 298, 45, 12},
    {IDC_STATIC, AFX_CTL_STATIC, kLabel, u"px", 117, 299, 9, 8},
    {IDC_CHK_CURRENT_TOPO, AFX_CTL_BUTTON, kCheck | kOff, u"use current GPU topology", 637, 313, 129, 10},
    {IDC_CHK_NO_DRIVER_RELOAD, AFX_CTL_BUTTON, kCheck | kOff, u"no driver reload", 637, 326, 129, 10},
    {IDC_CHK_COMPLETE_NEW_CONFIG, AFX_CTL_BUTTON, kCheck | kOff, u"complete new display configuration", 637, 253, 129, 10},
    {IDC_BTN_RESET_OVERLAP, AFX_CTL_BUTTON, kPush | kOff, u"Reset Overlap", 406, 281, 60, 16},
    {IDC_COMBO_GRID, AFX_CTL_COMBOBOX, kCombo | kOff, u"", 276, 246, 189, 85},
    {IDC_STATIC, AFX_CTL_STATIC, kLabel, u"horiz. Overlap:", 278, 265, 49, 8},
    {IDC_EDIT_OVERLAP_H, AFX_CTL_EDIT, kEdit | kOff, u"", 330, 264, 40, 12},
    {IDC_STATIC, AFX_CTL_STATIC, kLabel, u"px", 374, 265, 9, 8},
    {IDC_STATIC, AFX_CTL_STATIC, kLabel, u"vert. Overlap:", 278, 284, 47, 8},
    {IDC_EDIT_OVERLAP_V, AFX_CTL_EDIT, kEdit | kOff, u"", 330, 283, 40, 12},
    {IDC_STATIC, AFX_CTL_STATIC, kLabel, u"px", 374, 285, 9, 8},
    {IDC_BTN_SET_OVERLAP, AFX_CTL_BUTTON, kPush | kOff, u"Set Overlap", 406, 263, 60, 16},
    {IDC_CHK_SIMPLE_TRIANGULATION, AFX_CTL_BUTTON, kCheck | kOff, u"use simple triangulation", 146, 299, 91, 10},
    {IDC_BTN_CLEAR_LOG, AFX_CTL_BUTTON, kPush, u"Clear Log", 547, 358, 60, 16},
    {IDC_COMBO_ROTATE_DISPLAY, AFX_CTL_COMBOBOX, kCombo | kOff, u"", 192, 329, 45, 53},
    {IDC_STATIC, AFX_CTL_STATIC, kLabelRight, u"Display Rotation:", 131, 331, 56, 8},
    {IDC_COMBO_ROTATE_GRID, AFX_CTL_COMBOBOX, kCombo | kOff, u"", 192, 345, 45, 53},
    {IDC_STATIC, AFX_CTL_STATIC, kLabelRight, u"Grid Rotation:", 132, 347, 55, 8},
    {IDC_STATIC, AFX_CTL_STATIC, kLabel, u"Overlap Correction:", 7, 317, 64, 8},
    {IDC_STATIC, AFX_CTL_STATIC, kLabelRight, u"Horizontal:", 23, 331, 40, 8},
    {IDC_STATIC, AFX_CTL_STATIC, kLabelRight, u"Vertical:", 23, 347, 40, 8},
    {IDC_EDIT_OVERLAP_CORR_H, AFX_CTL_EDIT, kEdit | kOff, u"", 68, 329, 40, 12},
    {IDC_STATIC, AFX_CTL_STATIC, kLabel, u"px", 112, 331, 9, 8},
    {IDC_EDIT_OVERLAP_CORR_V, AFX_CTL_EDIT, kEdit | kOff, u"", 68, 345, 40, 12},
    {IDC_STATIC, AFX_CTL_STATIC, kLabel, u"px", 112, 347, 9, 8},
    {IDC_BTN_RESET_ALL, AFX_CTL_BUTTON, kPush | kOff, u"Reset All", 406, 300, 60, 16},
    {IDC_CHK_FEATURE_WARP, AFX_CTL_BUTTON, kCheck | kOff, u"warping feature", 7, 259, 67, 10},
    {IDC_CHK_FEATURE_BLEND, AFX_CTL_BUTTON, kCheck | kOff, u"blending feature", 7, 274, 69, 10},
    {IDC_BTN_CREATE_GFD, AFX_CTL_BUTTON, kPush | kOff | BS_MULTILINE, u"Create GFD file", 166, 272, 71, 20},
    {IDC_BTN_APPLY_GFD, AFX_CTL_BUTTON, kPush | kOff | BS_MULTILINE, u"Apply from GFD", 85, 272, 71, 20},
    {IDC_CHK_NO_WARP_SCALING, AFX_CTL_BUTTON, kCheck | kOff, u"no warp scaling", 146, 312, 65, 10},
    {IDC_CHK_IMMEDIATE_DATA_REFRESH, AFX_CTL_BUTTON, kCheck | kOff, u"immediate data refresh", 243, 299, 90, 10},
};

// The main dialog is 841 by 381 dialog units with 8-point MS Shell Dlg. It is the only one of the
// three built with WS_VISIBLE and WS_EX_APPWINDOW. The item count comes from the array size, so
// adding or removing an entry in kMainItems needs no other change.
const AfxDlgTemplate kMainDialog = {
    IDD_MARLIX_DIALOG,
    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
    WS_EX_APPWINDOW,
    841,
    381,
    u"Marlix",
    u"MS Shell Dlg",
    8,
    0,
    1,
    kMainItems,
    static_cast<int>(sizeof(kMainItems) / sizeof(kMainItems[0])),
};

// Holds an icon static whose text "128" names the icon that RegisterIcons registers, the version
// text, and OK. SS_NOPREFIX shows an ampersand literally instead of taking it as a mnemonic
// marker. WS_GROUP on OK starts a new group for arrow-key navigation.
const AfxDlgItemTemplate kAboutItems[] = {
    {IDC_STATIC, AFX_CTL_STATIC, kChild | SS_ICON, u"128", 14, 14, 0, 0},
    {IDC_STATIC, AFX_CTL_STATIC, kChild | SS_LEFT | SS_NOPREFIX,
     u"Marlix Ver. 1.0\n\nDisplay walls: configuration, warp and blend.", 42, 14, 174, 25},
    {IDOK, AFX_CTL_BUTTON, kDefPush | WS_GROUP, u"OK", 86, 61, 50, 14},
};

// The About box is 223 by 82 units, with no WS_VISIBLE and no extended style.
const AfxDlgTemplate kAboutDialog = {
    IDD_ABOUTBOX,
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
    0,
    223,
    82,
    u"About Marlix",
    u"MS Shell Dlg",
    8,
    0,
    1,
    kAboutItems,
    static_cast<int>(sizeof(kAboutItems) / sizeof(kAboutItems[0])),
};

// In tab order.
const AfxDlgItemTemplate kAssignItems[] = {
    {IDOK, AFX_CTL_BUTTON, kDefPush | kOff, u"OK", 225, 264, 50, 14},
    {IDCANCEL, AFX_CTL_BUTTON, kPush, u"Abbrechen", 445, 264, 50, 14},
    {IDC_STATIC, AFX_CTL_STATIC, kLabel | WS_GROUP, u"Available Warp/Blend information: ", 10, 20, 112, 8},
    {IDC_LIST_AVAILABLE, AFX_CTL_LISTBOX, kOwnerList | kOff, u"", 7, 32, 233, 111},
    {IDC_STATIC, AFX_CTL_STATIC, kLabel | WS_GROUP, u"Matching Displays: ", 265, 20, 112, 8},
    {IDC_LIST_DISPLAYS, AFX_CTL_LISTBOX, kOwnerList | kOff, u"", 262, 32, 233, 111},
    {IDC_STATIC, AFX_CTL_STATIC, kLabel | WS_GROUP, u"Assigned Warp/Blend informations: ", 10, 171, 115, 8},
    {IDC_LIST_ASSIGNED, AFX_CTL_LISTBOX, kOwnerList, u"", 7, 183, 488, 64},
    {IDC_BTN_ASSIGN, AFX_CTL_BUTTON, kPush | kOff, u"Assign", 214, 154, 72, 16},
};

// The assignment dialog is 502 by 285 units. It alone adds DS_FIXEDSYS and passes 400 where the
// other two pass 0. Of its items, Cancel and the assigned list start enabled; OK, Assign and the
// available and matching lists start disabled. The labels carry WS_GROUP so that each list starts
// a group.
const AfxDlgTemplate kAssignDialog = {
    IDD_ASSIGN_WARPBLEND,
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS,
    0,
    502,
    285,
    u"Assign Warp/Blend",
    u"MS Shell Dlg",
    8,
    400,
    1,
    kAssignItems,
    static_cast<int>(sizeof(kAssignItems) / sizeof(kAssignItems[0])),
};
} // namespace

// This is defined in res/Icon.cpp and declared here without a header.
void RegisterIcons();

// Registers the three templates, the About string and the icon. A dialog whose id was never
// registered gets -1 from DoModal, as UnknownTemplateGivesMinusOne checks, so this has to run
// before any of these dialogs opens.
void RegisterResources()
{
    // The templates and item arrays have static storage, so the pointers passed here stay valid
    // for the whole program.
    AfxRegisterDialogTemplate(&kMainDialog);
    AfxRegisterDialogTemplate(&kAboutDialog);
    AfxRegisterDialogTemplate(&kAssignDialog);
    // The ampersand marks A as the mnemonic letter wherever the string is shown as a command.
    AfxRegisterString(IDS_ABOUTBOX, u"&About this Tool");
    RegisterIcons();
}

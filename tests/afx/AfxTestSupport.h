// Shared by the layer's tests: the window system, a scripted host per test, a test template.
#pragma once

#include "platform/afx/afxhost.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace afxtest
{
// This test program's own file, for the tests that run a part of it again in a child process.
inline std::string SelfPath()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

inline std::string Utf8(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Every test gets a fresh scripted host; anything it did not expect fails the test.
class HostFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        AfxEnsureWindowSystem();
        host = std::make_unique<afx::ScriptedHost>();
        host->watchdog = std::chrono::milliseconds(3000);
    }
    void TearDown() override
    {
        for (const auto& f : host->failures)
            ADD_FAILURE() << "host: " << f;
        EXPECT_EQ(host->PendingScripts(), 0u) << "a scripted dialog never opened";
        host.reset();
    }
    std::unique_ptr<afx::ScriptedHost> host;
};

// Template 900: every kind of control the program uses; 901: the same with OK disabled.
enum
{
    IDD_TEST = 900,
    IDD_TEST_OK_OFF = 901,
    IDC_PUSH = 1001,
    IDC_CHECK = 1002,
    IDC_EDIT = 1003,
    IDC_LIST = 1004,
    IDC_COMBO = 1005,
    IDC_ONE_ROW = 1006,
};

inline void RegisterTestTemplates()
{
    constexpr DWORD child = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
    constexpr DWORD list = child | WS_BORDER | WS_VSCROLL | WS_HSCROLL | LBS_NOTIFY | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS |
                           LBS_NOINTEGRALHEIGHT;
    static const AfxDlgItemTemplate items[] = {
        {IDC_PUSH, AFX_CTL_BUTTON, child | BS_PUSHBUTTON, u"&Push", 7, 7, 50, 14},
        {IDC_CHECK, AFX_CTL_BUTTON, child | BS_AUTOCHECKBOX, u"check", 7, 25, 80, 10},
        {IDC_EDIT, AFX_CTL_EDIT, child | WS_BORDER | ES_RIGHT | ES_AUTOHSCROLL, u"", 7, 40, 40, 12},
        {IDC_LIST, AFX_CTL_LISTBOX, list, u"", 100, 7, 100, 60},
        {IDC_COMBO, AFX_CTL_COMBOBOX, child | WS_VSCROLL | CBS_DROPDOWNLIST, u"", 7, 60, 60, 50},
        {IDC_ONE_ROW, AFX_CTL_LISTBOX, list & ~WS_HSCROLL, u"", 100, 80, 100, 11},
        {IDC_STATIC, AFX_CTL_STATIC, WS_CHILD | WS_VISIBLE | SS_LEFT, u"a label", 7, 100, 50, 8},
        {IDOK, AFX_CTL_BUTTON, child | BS_DEFPUSHBUTTON, u"OK", 100, 110, 50, 14},
        {IDCANCEL, AFX_CTL_BUTTON, child | BS_PUSHBUTTON, u"Cancel", 155, 110, 50, 14},
    };
    static AfxDlgItemTemplate itemsOff[sizeof(items) / sizeof(items[0])];
    for (size_t i = 0; i < sizeof(items) / sizeof(items[0]); ++i)
    {
        itemsOff[i] = items[i];
        if (items[i].id == IDOK)
            itemsOff[i].style |= WS_DISABLED;
    }
    static const AfxDlgTemplate t = {IDD_TEST, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT, 0, 220, 130,
                                     u"Test", u"MS Shell Dlg", 8, 0, 1, items, static_cast<int>(sizeof(items) / sizeof(items[0]))};
    static const AfxDlgTemplate off = {IDD_TEST_OK_OFF, t.style, 0, 220, 130, u"Test", u"MS Shell Dlg", 8, 0, 1, itemsOff,
                                       t.count};
    AfxRegisterDialogTemplate(&t);
    AfxRegisterDialogTemplate(&off);
}
} // namespace afxtest

// Under LeakSanitizer: leaks inside Qt and fontconfig are theirs (tests/afx/lsan.supp).
extern "C" const char* __lsan_default_options()
{
    return "suppressions=" MARLIX_SOURCE_DIR "/tests/afx/lsan.supp:print_suppressions=0";
}

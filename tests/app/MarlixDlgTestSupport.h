// Shared by the main dialog's tests: the simulated rig, a scripted host, the application's
// settings in their default state, and a way to run the dialog with a script.
#pragma once

#include "app/MarlixApp.h"
#include "app/MarlixDlg.h"
#include "app/Settings.h"
#include "platform/afx/afxhost.h"
#include "platform/win/CodePage.h"
#include "platform/win/ControlPanel.h"
#include "res/resource.h"
#include "tests/afx/AfxTestSupport.h"
#include "tests/support/RigFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace dlgtest
{
using Lines = std::vector<std::u16string>;

inline std::string Narrow(const std::u16string& s)
{
    return WideToUtf8(s);
}

inline std::u16string Wide(const std::string& utf8)
{
    return Utf8ToWide(utf8);
}

// Every control that needs the driver and is enabled whenever it runs (the "a" row).
inline const std::set<int> kAlwaysWithDriver = {1006, 1005, 1013, 1014, 1007, 1008, 1009, 1010,
                                                1011, 1018, 1019, 1020, 1026, 1037, 1038};
// Never touched by the enabling rules.
inline const std::set<int> kUntouched = {1, 1000, 1012, 1027};

inline std::set<int> Union(std::initializer_list<std::set<int>> sets)
{
    std::set<int> out;
    for (const auto& s : sets)
        out.insert(s.begin(), s.end());
    return out;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DlgTest : public marlix::test::RigTest
{
protected:
    void SetUp() override
    {
        RigTest::SetUp();
        AfxEnsureWindowSystem();
        RegisterResources();
        theApp.Reset();
        ApplyDefaultSettings(theApp.m_settings);
        host = std::make_unique<afx::ScriptedHost>();
        host->watchdog = std::chrono::milliseconds(8000);
    }
    void TearDown() override
    {
        for (const auto& f : host->failures)
            ADD_FAILURE() << "host: " << f;
        EXPECT_EQ(host->PendingScripts(), 0u) << "a scripted dialog never opened";
        host.reset();
        theApp.Reset();
        RigTest::TearDown();
    }

    // Runs the main dialog; the script runs once it is shown and idle; the dialog then ends with
    // IDOK unless the script ended it.
    INT_PTR Run(const std::function<void(CMarlixDlg&)>& script)
    {
        CMarlixDlg dlg;
        host->ExpectDialog(IDD_MARLIX_DIALOG,
                           [&](CDialog& d)
                           {
                               script(dlg);
                               if (d.IsModalRunning())
                                   d.EndDialog(IDOK);
                           });
        return dlg.DoModal();
    }

    static Lines LogOf(CMarlixDlg& dlg) { return afx::test::Lines(dlg.m_listLog); }
    static std::set<int> Enabled(CMarlixDlg& dlg) { return afx::test::EnabledIds(dlg); }
    // Every control but the apply-snapshot button: enabled after a driver change with no snapshot loaded.
    static std::set<int> AllButApplySnapshot(CMarlixDlg& dlg)
    {
        std::set<int> ids = afx::test::ControlIds(dlg);
        ids.erase(IDC_BTN_APPLY_SNAPSHOT);
        return ids;
    }

    // A folder of the test's own (removed with the rig folder).
    std::string Path(const std::string& name) const { return Folder() + "/" + name; }

    // The answer of the next file dialog.
    void AnswerFile(const std::string& path)
    {
        afx::FileDialogAnswer a;
        a.ok = true;
        a.paths.push_back(Wide(path));
        host->PushFileAnswer(a);
    }
    void AnswerFiles(const std::vector<std::string>& paths)
    {
        afx::FileDialogAnswer a;
        a.ok = true;
        for (const auto& p : paths)
            a.paths.push_back(Wide(p));
        host->PushFileAnswer(a);
    }
    void CancelFile() { host->PushFileAnswer(afx::FileDialogAnswer{}); }

    std::unique_ptr<afx::ScriptedHost> host;
};

// Index of the first line at or after from that equals text; -1 when there is none.
inline int Find(const Lines& lines, const std::u16string& text, int from = 0)
{
    for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
        if (lines[i] == text)
            return static_cast<int>(i);
    return -1;
}

// Index of the first line holding text; -1 when there is none.
inline int FindPart(const Lines& lines, const std::u16string& text, int from = 0)
{
    for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
        if (lines[i].find(text) != std::u16string::npos)
            return static_cast<int>(i);
    return -1;
}

inline const std::u16string kRuleLine = u"________________________________________________________________\r";
} // namespace dlgtest

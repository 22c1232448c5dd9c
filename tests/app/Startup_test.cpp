// Start-up and exit of the application object: base folder, settings file, exit code, and
// whole in-process runs of the program with a scripted host.
#include "app/MarlixApp.h"
#include "tests/afx/AfxTestSupport.h"

#include "platform/nvapi/Simulator.h"
#include "platform/win/CodePage.h"
#include "platform/win/CommandLine.h"
#include "platform/win/ModulePath.h"
#include "res/resource.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TextHelpers.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
using marlix::test::U;
using marlix::test::W;
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class StartupTest : public afxtest::HostFixture
{
protected:
    void SetUp() override
    {
        HostFixture::SetUp();
        RegisterResources();
        char tmpl[] = "/tmp/marlix-start-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        tmp = tmpl;
        program = tmp + "/prog/";
        fs::create_directories(program);
        exe = program + "marlix";
        SetModuleFileNameOverride(W(exe));
        // A run on the built-in rig keeps its state in the test's folder, not in the user's.
        stateHome.emplace("XDG_STATE_HOME", tmp + "/state");
        theApp.Reset();
    }
    void TearDown() override
    {
        nvsim::Reset();  // a rig a test loaded stays until then
        stateHome.reset();
        ClearModuleFileNameOverride();
        SetProcessCommandLineW({u"marlix"});
        theApp.Reset();
        fs::remove_all(tmp);
        HostFixture::TearDown();
    }
    void CommandLine(const std::vector<std::string>& args)
    {
        std::vector<std::u16string> w{W(exe)};
        for (const auto& a : args)
            w.push_back(W(a));
        SetProcessCommandLineW(w);
    }
    std::string Base(const std::vector<std::string>& args)
    {
        CommandLine(args);
        theApp.Reset();
        theApp.m_cmdLine.Parse();
        const std::u16string e = W(exe);
        std::copy(e.begin(), e.end() + 1, theApp.m_szExePath);
        theApp.ResolveBaseFolder();
        return U(theApp.m_szBaseFolder);
    }
    std::string tmp, program, exe;
    std::optional<marlix::test::ScopedEnv> stateHome;
};

TEST_F(StartupTest, BaseFolderIsTheFolderOfDOrOfTheProgram)
{
    std::ofstream(tmp + "/plain") << "x";
    fs::create_directories(tmp + "/x");
    struct
    {
        std::string arg; // "" for none
        std::string expected;
    } cases[] = {
        {"", program},
        {"/D:" + tmp + "/x", tmp + "/x/"},
        {"/D:" + tmp + "/x/", tmp + "/x/"},
        {"/D:" + tmp + "//y", program},
        {"/D:" + tmp + "/z//", program},
        {"/D:rel/dir", program},
        {"/D:/", program},
        {"/D:" + tmp + "/plain/sub", program}, // a level cannot be made
        {"/D:" + tmp + "/plain", program},     // not a folder
        {"/D:" + tmp, tmp + "/"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(Base(c.arg.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.arg}), c.expected);
    }
    EXPECT_FALSE(fs::exists(tmp + "/y"));
    EXPECT_TRUE(fs::exists(tmp + "/z")); // levels before the empty one were made on the way
}

TEST_F(StartupTest, MissingFolderIsCreatedLevelByLevel)
{
    EXPECT_EQ(Base({"/D:" + tmp + "/new/a/b"}), tmp + "/new/a/b/");
    EXPECT_TRUE(fs::is_directory(tmp + "/new/a/b"));
    EXPECT_EQ(Base({"/D:" + tmp + "/new/a/c/"}), tmp + "/new/a/c/");
    EXPECT_TRUE(fs::is_directory(tmp + "/new/a/c"));
}

TEST_F(StartupTest, FoldersThatCannotHoldTheSettingsFileFallBack)
{
    // A folder of n characters under tmp, in levels of at most 200.
    auto deepFolder = [&](size_t n)
    {
        std::string deep = tmp + "/";
        while (deep.size() < n)
            deep += std::string(std::min<size_t>(200, n - deep.size()), 'd') + "/";
        deep.pop_back();
        deep.resize(n, 'd');
        return deep;
    };
    // "marlix.ini" (10) and the separator must fit 259 characters with the folder: 248 do.
    EXPECT_EQ(Base({"/D:" + deepFolder(248)}), deepFolder(248) + "/");
    EXPECT_EQ(Base({"/D:" + deepFolder(249)}), program);
    EXPECT_FALSE(fs::exists(deepFolder(249))); // refused before anything is made
    // 259 characters fit the field, but not with the settings file.
    fs::create_directories(deepFolder(259));
    EXPECT_EQ(Base({"/D:" + deepFolder(259)}), program);
}

TEST_F(StartupTest, UnknownProgramPathGivesNoFolderAndNoSettingsFile)
{
    SetModuleFileNameOverride(u"");
    CommandLine({"/V:a.wpx"});
    theApp.Prepare();
    EXPECT_EQ(theApp.m_szExePath[0], 0);
    EXPECT_EQ(theApp.m_szBaseFolder[0], 0);
    EXPECT_EQ(theApp.m_settings.fileName[0], 0);
    EXPECT_EQ(U(theApp.m_cmdLine.warpFiles.at(0).Str()), "a.wpx");
    // Defaults still hold, and nothing is to be written.
    EXPECT_EQ(theApp.m_settings.tmWait, 200);
    EXPECT_EQ(theApp.m_settings.changedCommon | theApp.m_settings.changedApi, 0u);
}

TEST_F(StartupTest, PrepareReadsTheSettingsBesideTheProgram)
{
    std::ofstream(program + "marlix.ini") << "[common]\ntmWait=900\n[api]\nbApiCommonWarnings=1\n";
    CommandLine({"/V:maps/a.wpx", "/V:/abs/b.wpx", "/W:10"});
    theApp.Prepare();
    EXPECT_EQ(U(theApp.m_szExePath), exe);
    EXPECT_EQ(U(theApp.m_szBaseFolder), program);
    EXPECT_EQ(U(theApp.m_settings.fileName), program + "marlix.ini");
    EXPECT_EQ(theApp.m_settings.tmWait, 900);
    EXPECT_EQ(theApp.m_settings.bApiCommonWarnings, 1);
    EXPECT_EQ(theApp.m_settings.qTesselate, 50);
    EXPECT_EQ(theApp.m_settings.changedCommon, 0x7FEu);
    EXPECT_EQ(theApp.m_settings.changedApi, 0x1EFu);
    ASSERT_EQ(theApp.m_cmdLine.warpFiles.size(), 2u);
    EXPECT_EQ(U(theApp.m_cmdLine.warpFiles[0].Str()), program + "maps/a.wpx");
    EXPECT_EQ(U(theApp.m_cmdLine.warpFiles[1].Str()), "/abs/b.wpx");
    EXPECT_EQ(theApp.m_cmdLine.waitMs, 10);

    // With /D the settings live in that folder, and relative files are found there.
    CommandLine({"/D:" + tmp + "/cfg", "/V:a.wpx"});
    theApp.Reset();
    theApp.Prepare();
    EXPECT_EQ(U(theApp.m_settings.fileName), tmp + "/cfg/marlix.ini");
    EXPECT_EQ(U(theApp.m_cmdLine.warpFiles.at(0).Str()), tmp + "/cfg/a.wpx");
    EXPECT_EQ(theApp.m_settings.tmWait, 200);
}

TEST(ExitCode, OnlyACloseRunTellsFailure)
{
    struct
    {
        uint32_t operations;
        INT_PTR result;
        int32_t code;
    } cases[] = {
        {0, IDOK, 0},         {0, IDCANCEL, 0},          {0, 3, 0},       {kOpApplyAll, 3, 0},
        {kOpClose, IDOK, 0},  {kOpClose, IDCANCEL, 1},   {kOpClose, 3, 1}, {kOpClose | kOpApplyAll, IDOK, 0},
        {kOpClose, -1, 1},    {kOpClearAll | kOpClose, 3, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExitCodeFor(c.operations, c.result), c.code) << c.operations << " " << c.result;
}

TEST_F(StartupTest, FinishWritesTheSettingsAndSetsTheExitCode)
{
    CommandLine({"/O:close"});
    theApp.Prepare();
    theApp.Finish(IDCANCEL);
    EXPECT_EQ(theApp.m_nExitCode, 1);
    EXPECT_EQ(theApp.ExitInstance(), 1);
    const std::string ini = ReadFile(program + "marlix.ini");
    EXPECT_NE(ini.find("[common]\ntmWait=200\n"), std::string::npos);
    EXPECT_NE(ini.find("bApiNoDriverReload=0\n"), std::string::npos);

    theApp.Reset();
    CommandLine({});
    theApp.Prepare();
    theApp.Finish(3);
    EXPECT_EQ(theApp.ExitInstance(), 0);
}

// A whole run: InitInstance shows the main dialog modally; the script closes it as the user
// would; ExitInstance gives the exit code.
TEST_F(StartupTest, RunWithoutArgumentsEndsWithZeroHoweverClosed)
{
    for (int how : {IDOK, IDCANCEL})
    {
        theApp.Reset();
        CommandLine({});
        host->ExpectDialog(IDD_MARLIX_DIALOG, [how](CDialog& d) { d.EndDialog(how); });
        EXPECT_FALSE(theApp.InitInstance());
        EXPECT_EQ(theApp.ExitInstance(), 0);
        EXPECT_EQ(theApp.m_pMainWnd, nullptr);
    }
    // The settings file is created beside the program with every key.
    const std::string ini = ReadFile(program + "marlix.ini");
    EXPECT_NE(ini.find("tmWait=200\n"), std::string::npos);
    EXPECT_NE(ini.find("[api]\n"), std::string::npos);
}

TEST_F(StartupTest, CloseWithoutARunDependsOnHowTheDialogEnds)
{
    // "close" alone with the driver up: the dialog's own run (no operation to do) ends the
    // dialog with 1, so nobody closes it and the exit code is 0.
    std::string error;
    ASSERT_TRUE(nvsim::LoadRigText(nvsim::DefaultRigText(), &error)) << error;
    theApp.Reset();
    CommandLine({"/D:" + tmp + "/run", "/O:close"});
    EXPECT_FALSE(theApp.InitInstance());
    EXPECT_EQ(theApp.ExitInstance(), 0);
    EXPECT_TRUE(fs::exists(tmp + "/run/marlix.ini"));

    // Without the driver there is no run: the user ends the dialog, "&Close" (IDOK) with 0,
    // Escape or the close box (IDCANCEL) with 1.
    std::string rig = nvsim::DefaultRigText();
    rig.insert(rig.find('{') + 1, "\"session\": { \"initStatus\": -3 },");
    struct
    {
        int how;
        int32_t code;
    } cases[] = {{IDOK, 0}, {IDCANCEL, 1}};
    for (const auto& c : cases)
    {
        ASSERT_TRUE(nvsim::LoadRigText(rig, &error)) << error;
        theApp.Reset();
        CommandLine({"/D:" + tmp + "/run", "/O:close"});
        host->ExpectDialog(IDD_MARLIX_DIALOG, [&](CDialog& d) { d.EndDialog(c.how); });
        EXPECT_FALSE(theApp.InitInstance());
        EXPECT_EQ(theApp.ExitInstance(), c.code) << c.how;
    }
}
} // namespace

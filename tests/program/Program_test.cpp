// The real program as a script runs it: offscreen, on a copy of the 2 x 2 sample rig with small
// cells, with /D in a temporary folder and the log echoed to standard output. Every run is
// killed after a bound, so a run that waits for a person fails instead of hanging. Each case
// gives its exit code and the line that explains it.
#include "tests/program/ProgramFixture.h"
#include "tests/support/FileConditions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
using namespace marlix::test::program;

enum class Rig
{
    kGood,
    kMissing,
    kNotJson,
    kInitFails,
    kBlendAlwaysFails,
    kWarpFailsOnOneDisplay,
};

struct Case
{
    const char* name;
    Rig rig;
    // {case}: the case's folder, {files}: the shared sample files, {D249}/{D259}: a missing
    // folder of that many characters in the case's folder.
    std::vector<std::string> args;
    int code;
    std::vector<std::string> out = {}; // lines (or parts) of standard output
    std::vector<std::string> err = {}; // parts of standard error
    std::string ini = "";         // written into {case}d/marlix.ini before the run
    std::string settingsAt = "";  // the settings file the run must leave
    std::string absent = "";      // a path the run must not create
    bool closedPipe = false;      // stdout's reader goes after the first line; every display is then checked
    bool needsNonRoot = false;    // root reads every file
    bool iniReadOnly = false;     // the settings file has no write bit, so it cannot be saved
    std::map<std::string, std::string> env = {}; // more environment for the run
};

const std::string kApplyAll = "/O:apply all, close";
const std::string kClosed = "the dialog \"Marlix\" is closed as with its close box";
const std::string kNoDriver = "Could not initialize NV API \"Simulated driver:";

const Case kCases[] = {
    // Without a driver nobody can use the dialog: it closes itself, "close" gives 1.
    {"noRigFile", Rig::kMissing, {"/D:{case}d", "/O:close"}, 1, {kNoDriver}, {kClosed}},
    {"rigNotJson", Rig::kNotJson, {"/D:{case}d", "/V:{files}wall.wpx", kApplyAll}, 1, {kNoDriver}, {kClosed}},
    {"initStatusFails", Rig::kInitFails, {"/D:{case}d", kApplyAll}, 1, {"Could not initialize NV API"}, {kClosed}},
    // Without "close" the run (if any) and the report come first, then exit 0.
    {"noArguments", Rig::kGood, {}, 0, {"Get desktop configuration was successful"}, {kClosed}, "", "{prog}marlix.ini"},
    {"clearAllWithoutClose",
     Rig::kGood,
     {"/D:{case}d", "/W:0", "/O:clear all"},
     0,
     {"INFORMATION: Clear all warps.", "             ClearWarpBlend() was successful."},
     {kClosed}},
    {"operationsTooLong",
     Rig::kGood,
     {"/D:{case}d", "/O:close" + std::string(255, ' ')},
     0,
     {},
     {"a /O value of 260 characters does not fit 259; the argument is ignored", kClosed}},
    // Files that are skipped are named; the others still apply, which stays a success.
    {"missingFileAmongGoodOnes",
     Rig::kGood,
     {"/D:{case}d", "/V:wall.wpx", "/V:{files}wall.wpx", "/V:{files}wall.bmp", "/W:0", kApplyAll},
     0,
     {"WARNING: The warp/blend file \"{case}d/wall.wpx\" is skipped: it does not exist.",
      "             ApplyWarpMap() was successful."}},
    {"onlyAMissingFile",
     Rig::kGood,
     {"/D:{case}d", "/V:{files}none.wpx", kApplyAll},
     1,
     {"WARNING: The warp/blend file \"{files}none.wpx\" is skipped: it does not exist.",
      "ERROR: No usable warp/blend information was loaded for the blends."}},
    {"aFolder",
     Rig::kGood,
     {"/D:{case}d", "/V:{files}", kApplyAll},
     1,
     {"WARNING: The warp/blend file \"{files}\" is skipped: it is not a regular file."}},
    // A FIFO nobody writes to would block an ordinary open for ever: refused at once instead.
    {"aFifo",
     Rig::kGood,
     {"/D:{case}d", "/V:{files}pipe.wpx", "/V:{files}pipe.bmp", kApplyAll},
     1,
     {"WARNING: The warp/blend file \"{files}pipe.wpx\" is skipped: it is not a regular file.",
      "WARNING: The warp/blend file \"{files}pipe.bmp\" is skipped: it is not a regular file.",
      "ERROR: No usable warp/blend information was loaded for the blends."}},
    {"longerThanItsField",
     Rig::kGood,
     {"/D:{case}d", "/V:" + std::string(240, 'w') + ".wpx", kApplyAll},
     1,
     {"is skipped: its path is longer than 259 characters."}},
    {"notUtf8",
     Rig::kGood,
     {"/D:{case}d", "/V:{files}caf\xE9.wpx", kApplyAll},
     1,
     {"is skipped: its name was not UTF-8 text on the command line."}},
    // The settings cannot be saved: the run says so, and its exit code stays the run's.
    {.name = "settingsReadOnly",
     .rig = Rig::kGood,
     .args = {"/D:{case}d", "/O:close"},
     .code = 0,
     .err = {"marlix: the settings could not be written to \"{case}d/marlix.ini\": Permission denied"},
     .ini = "[common]\ntmWait=0\n",
     .iniReadOnly = true},
    {.name = "unreadable",
     .rig = Rig::kGood,
     .args = {"/D:{case}d", "/V:{files}locked.wpx", kApplyAll},
     .code = 1,
     .out = {"WARNING: The warp/blend file \"{files}locked.wpx\" is skipped: it cannot be read."},
     .needsNonRoot = true},
    // A '?' of the name itself is no character lost in a conversion: the files apply.
    {"questionMarkInTheName",
     Rig::kGood,
     {"/D:{case}d", "/V:{files}wall?.wpx", "/V:{files}wall?.bmp", "/W:0", kApplyAll},
     0,
     {"             ApplyBlendMap() was successful.", "             ApplyWarpMap() was successful."}},
    {"noneLoaded",
     Rig::kGood,
     {"/D:{case}d", "/V:{files}broken.wpx", "/V:{files}broken.bmp", kApplyAll},
     1,
     {"ERROR: Could not load 2 warp/blend informations.", "INFORMATION: No warp/blend informations load.",
      "ERROR: No usable warp/blend information was loaded for the blends."}},
    {"mistypedKeyword", Rig::kGood, {"/D:{case}d", "/O:aply all, close"}, 0, {}, {"/O: \"aply all\" is no keyword; it is ignored"}},
    {"everyDisplayFails",
     Rig::kBlendAlwaysFails,
     {"/D:{case}d", "/V:{files}wall.wpx", "/V:{files}wall.bmp", "/W:0", kApplyAll},
     1,
     {"             ApplyBlendMap() failed.", "ERROR: No display got its blend map."}},
    // The others got their maps: a success with some errors.
    {"oneDisplayFails",
     Rig::kWarpFailsOnOneDisplay,
     {"/D:{case}d", "/V:{files}wall.wpx", "/V:{files}wall.bmp", "/W:0", kApplyAll},
     0,
     {"ERROR: Could not apply warping texture for ID: \"4098\", error: \"Error\"",
      "             ApplyBlendMap() was successful.", "             ApplyWarpMap() was successful with some errors."}},
    // Negative numbers keep the settings' values; a cut one says what is used.
    {"negativeWaitAndSpacing",
     Rig::kGood,
     {"/D:{case}d", "/V:{files}wall.wpx", "/V:{files}wall.bmp", "/W:-1", "/T:-1", kApplyAll},
     0,
     {"             ApplyWarpMap() was successful."},
     {"/W:-1 is negative; the wait of the settings, 3 ms, is used",
      "/T:-1 is negative; the point spacing of the settings, 40 pixels, is used"},
     "[common]\ntmWait=3\nqTesselate=40\n"},
    {"waitAboveItsBound",
     Rig::kGood,
     {"/D:{case}d", "/W:99999999999", "/O:close"},
     0,
     {},
     {"/W:99999999999 is more than 600000 ms; 600000 ms is used"}},
    // A /D folder that cannot hold the settings file is not made; the program's folder is used.
    {"folderTooLongForTheSettings",
     Rig::kGood,
     {"/D:{D249}", "/O:close"},
     0,
     {},
     {"the settings file in it would need more than 259 characters; the program's folder is the base folder"},
     "",
     "{prog}marlix.ini",
     "{D249}"},
    {"folderOf259",
     Rig::kGood,
     {"/D:{D259}", "/O:close"},
     0,
     {},
     {"is not used: the settings file in it would need more than 259 characters"},
     "",
     "{prog}marlix.ini",
     "{D259}"},
    {"folderIsAFile",
     Rig::kGood,
     {"/D:{files}wall.bmp", "/O:close"},
     0,
     {},
     {"/D folder \"{files}wall.bmp\" is not used: it names something that is not a folder"},
     "",
     "{prog}marlix.ini"},
    // Bytes that are not UTF-8 would name another folder: it is not made.
    {"folderNotUtf8",
     Rig::kGood,
     {"/D:{case}caf\xE9", "/O:close"},
     0,
     {},
     {"/D folder \"{case}caf\xEF\xBF\xBD\" is not used: its name was not UTF-8 text on the command line"},
     "",
     "{prog}marlix.ini",
     "{case}caf\xEF\xBF\xBD"},
    // A display that cannot be reached is no display: the run goes offscreen and ends.
    {.name = "unreachableDisplay",
     .rig = Rig::kGood,
     .args = {"/D:{case}d"},
     .code = 0,
     .out = {"Get desktop configuration was successful"},
     .err = {"marlix: the display \":987654\" cannot be reached; the dialog runs offscreen", kClosed},
     .env = {{"DISPLAY", ":987654"}, {"QT_QPA_PLATFORM", ""}}},
    // A reader that stops early does not stop the run: every display gets its warp and blend.
    {"closedPipe",
     Rig::kGood,
     {"/D:{case}d", "/V:{files}wall.wpx", "/V:{files}wall.bmp", "/W:0", kApplyAll},
     0,
     {"NV API was initialized"},
     {},
     "",
     "{case}d/marlix.ini",
     "",
     true},
};

class Program : public ProgramFixture
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ProgramFixture::SetUp());
        WriteTextFile(files + "broken.wpx", "not a warp file");
        WriteTextFile(files + "broken.bmp", "BM not a bitmap");
        fs::copy_file(files + "wall.wpx", files + "locked.wpx");
        fs::copy_file(files + "wall.wpx", files + "wall?.wpx");
        fs::copy_file(files + "wall.bmp", files + "wall?.bmp");
        fs::permissions(files + "locked.wpx", fs::perms::none);
        ASSERT_TRUE(marlix::test::MakeFifo(files + "pipe.wpx"));
        ASSERT_TRUE(marlix::test::MakeFifo(files + "pipe.bmp"));
    }

    std::string Expand(const std::string& text, const std::string& caseDir) const
    {
        std::string t = ExpandFolders(text, caseDir);
        for (size_t n : {249u, 259u})
        {
            const std::string key = "{D" + std::to_string(n) + "}";
            if (t.find(key) == std::string::npos)
                continue;
            std::string folder = caseDir + std::string(200 - caseDir.size(), 'a') + "/";
            folder += std::string(n - folder.size(), 'b');
            t = Replace(t, key, folder);
        }
        return t;
    }
};

TEST_F(Program, ScriptedRunsEndAndTheirExitCodesTellTheTruth)
{
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && geteuid() == 0)
            continue;
        const std::string dir = P(c.name) + "/";
        fs::create_directories(dir + "d");
        json rig = SmallRig();
        if (c.rig == Rig::kInitFails)
            rig["session"] = {{"initStatus", -3}};
        if (c.rig == Rig::kBlendAlwaysFails)
            rig["faults"] = json::array({{{"call", "NvAPI_GPU_SetScanoutIntensity"}, {"status", -1}, {"times", 0}}});
        if (c.rig == Rig::kWarpFailsOnOneDisplay)
            rig["faults"] = json::array({{{"call", "NvAPI_GPU_SetScanoutWarping"},
                                          {"status", -1},
                                          {"times", 0},
                                          {"match", {{"display", "0x1002"}}}}});
        if (c.rig == Rig::kNotJson)
            WriteTextFile(dir + "rig.json", "{ \"format\": ");
        else if (c.rig != Rig::kMissing)
            WriteTextFile(dir + "rig.json", rig.dump(2));
        if (!c.ini.empty())
            WriteTextFile(dir + "d/marlix.ini", c.ini);
        if (c.iniReadOnly)
            fs::permissions(dir + "d/marlix.ini", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::remove(prog + "marlix.ini");
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(Expand(a, dir));

        std::map<std::string, std::string> env = ScriptEnv(dir);
        for (const auto& [key, value] : c.env)
            env[key] = value;
        const marlix::test::ProgramOutcome run = RunProgram(exe, args, env, c.closedPipe, dir);
        if (run.code == kKilled)
        {
            ADD_FAILURE() << "still running after " << kProgramBound.count() << " s; stderr:\n" << run.err;
            continue;
        }
        EXPECT_EQ(run.code, c.code) << "stdout:\n" << Tail(run.out) << "\nstderr:\n" << run.err;
        for (const auto& line : c.out)
            EXPECT_NE(run.out.find(Expand(line, dir)), std::string::npos) << "no \"" << Expand(line, dir) << "\" in:\n"
                                                                          << Tail(run.out);
        for (const auto& part : c.err)
            EXPECT_NE(run.err.find(Expand(part, dir)), std::string::npos) << "no \"" << Expand(part, dir) << "\" in:\n"
                                                                          << run.err;
        // Qt's platform warnings stay off the user's stderr.
        EXPECT_EQ(run.err.find("This plugin does not support"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("XDG_RUNTIME_DIR"), std::string::npos) << run.err;
        if (!c.settingsAt.empty())
        {
            EXPECT_TRUE(fs::exists(Expand(c.settingsAt, dir))) << Expand(c.settingsAt, dir);
        }
        if (!c.absent.empty())
        {
            EXPECT_FALSE(fs::exists(Expand(c.absent, dir))) << Expand(c.absent, dir);
        }
        if (c.closedPipe)
        {
            const json state = json::parse(ReadTextFile(dir + "rig.json"));
            ASSERT_EQ(state["displays"].size(), 4u);
            for (const json& d : state["displays"])
            {
                SCOPED_TRACE(d.value("id", std::string()));
                EXPECT_GT(d.value("warp", json::object()).value("numVertices", 0), 0);
                EXPECT_TRUE(d.value("intensity", json::object()).value("enabled", false));
            }
        }
    }
}
} // namespace

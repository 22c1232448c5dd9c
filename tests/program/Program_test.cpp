// The real program as a script runs it: offscreen, on a copy of the 2 x 2 sample rig with small
// cells, with /D in a temporary folder and the log echoed to standard output. Every run is
// killed after a bound, so a run that waits for a person fails instead of hanging. Each case
// gives its exit code and the line that explains it.
#include "tests/support/FileConditions.h"
#include "tests/support/RigFixture.h"
#include "tests/support/TempFolder.h"
#include "tools/warpgen/WarpGen.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kBound = std::chrono::seconds(10);
constexpr int kKilled = -1;

using marlix::test::ReadTextFile;
using marlix::test::WriteTextFile;

// The end of a long output, for failure messages.
std::string Tail(const std::string& text)
{
    constexpr size_t kShown = 2000;
    return text.size() <= kShown ? text : "..." + text.substr(text.size() - kShown);
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

struct Outcome
{
    int code = kKilled; // exit code, kKilled when the bound ended it
    std::string out, err;
};

// The program with the arguments and environment; stdout into a file, or into a pipe whose reader
// closes it after the first line.
Outcome RunProgram(const std::string& exe, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env, bool closeAfterFirstLine, const std::string& dir)
{
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e)
    {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        // The run must not find a display, and a missing XDG_RUNTIME_DIR makes Qt talk.
        if (env.count(key) || key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "XDG_RUNTIME_DIR")
            continue;
        envText.push_back(entry);
    }
    for (const auto& [k, v] : env)
        envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText{exe};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string outPath = dir + "/stdout.txt", errPath = dir + "/stderr.txt";
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (closeAfterFirstLine)
    {
        EXPECT_EQ(pipe(pipeFds), 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    }
    else
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome run;
    if (spawned != 0)
    {
        ADD_FAILURE() << "cannot start " << exe << ": " << std::strerror(spawned);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    if (closeAfterFirstLine)
    {
        close(pipeFds[1]);
        // The reader takes one line and goes away.
        char c = 0;
        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd p{pipeFds[0], POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            if (read(pipeFds[0], &c, 1) != 1 || c == '\n')
                break;
            run.out += c;
        }
        close(pipeFds[0]);
    }
    int status = 0;
    for (;;)
    {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
        {
            run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!closeAfterFirstLine)
        run.out = ReadTextFile(outPath);
    run.err = ReadTextFile(errPath);
    return run;
}

// The 2 x 2 sample rig with cells of 64 x 36 and overlaps of 8 and 4, so that maps stay small.
json SmallRig()
{
    json rig = json::parse(marlix::test::ExampleRig("example-2x2.json"));
    json& grid = rig["grids"][0];
    grid["displaySettings"]["width"] = 64;
    grid["displaySettings"]["height"] = 36;
    for (json& entry : grid["entries"])
    {
        if (entry.contains("overlapX"))
            entry["overlapX"] = 8;
        if (entry.contains("overlapY"))
            entry["overlapY"] = 4;
    }
    rig["paths"][0]["sourceMode"]["width"] = 120;
    rig["paths"][0]["sourceMode"]["height"] = 68;
    return rig;
}

// Warp and blend maps for that grid, identified for its first display.
void WriteWall(const std::string& base)
{
    warpgen::GridSpec g;
    g.cellWidth = 64;
    g.cellHeight = 36;
    g.overlapX = 8;
    g.overlapY = 4;
    warpgen::WarpEntrySpec e;
    e.magic = "wpx4";
    e.width = int32_t(g.cols) * g.cellWidth;
    e.height = int32_t(g.rows) * g.cellHeight;
    e.samples = warpgen::SampleWarpMap(g);
    e.identText = warpgen::DisplayIdentXml("\\\\.\\DISPLAY1", 4097, 0, 0, g.rows, g.cols, 64, 36);
    warpgen::BitmapSpec b;
    b.width = e.width;
    b.height = e.height;
    b.pixels = warpgen::SampleBlendPixels(g);
    ASSERT_TRUE(warpgen::WriteFile(base + ".wpx", warpgen::BuildWarpEntry(e)));
    ASSERT_TRUE(warpgen::WriteFile(base + ".bmp", warpgen::BuildBitmap(b)));
}

enum class Rig
{
    kGood,
    kMissing,
    kNotJson,
    kInitFails,
    kBlendAlwaysFails,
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
    {.name = "unreadable",
     .rig = Rig::kGood,
     .args = {"/D:{case}d", "/V:{files}locked.wpx", kApplyAll},
     .code = 1,
     .out = {"WARNING: The warp/blend file \"{files}locked.wpx\" is skipped: it cannot be read."},
     .needsNonRoot = true},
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
     {"             ApplyBlendMap() was successful with some errors.", "ERROR: No display got its blend map."}},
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

class Program : public marlix::test::FolderTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(FolderTest::SetUp());
        files = P("files/");
        prog = P("prog/");
        fs::create_directories(files);
        fs::create_directories(prog);
        // The program's own folder takes the settings when /D is refused: a link or copy of
        // the program in the temporary folder keeps them out of the build tree.
        exe = prog + "marlix";
        if (link(MARLIX_PROGRAM, exe.c_str()) != 0)
            fs::copy_file(MARLIX_PROGRAM, exe);
        WriteWall(files + "wall");
        WriteTextFile(files + "broken.wpx", "not a warp file");
        WriteTextFile(files + "broken.bmp", "BM not a bitmap");
        fs::copy_file(files + "wall.wpx", files + "locked.wpx");
        fs::permissions(files + "locked.wpx", fs::perms::none);
        ASSERT_TRUE(marlix::test::MakeFifo(files + "pipe.wpx"));
        ASSERT_TRUE(marlix::test::MakeFifo(files + "pipe.bmp"));
    }

    std::string Expand(const std::string& text, const std::string& caseDir) const
    {
        std::string t = Replace(Replace(Replace(text, "{case}", caseDir), "{files}", files), "{prog}", prog);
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

    std::string files, prog, exe;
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
        if (c.rig == Rig::kNotJson)
            WriteTextFile(dir + "rig.json", "{ \"format\": ");
        else if (c.rig != Rig::kMissing)
            WriteTextFile(dir + "rig.json", rig.dump(2));
        if (!c.ini.empty())
            WriteTextFile(dir + "d/marlix.ini", c.ini);
        fs::remove(prog + "marlix.ini");
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(Expand(a, dir));

        std::map<std::string, std::string> env = {{"QT_QPA_PLATFORM", "offscreen"},
                                                  {"MARLIX_LOG_STDOUT", "1"},
                                                  {"MARLIX_RIG", dir + "rig.json"},
                                                  {"XDG_STATE_HOME", dir},
                                                  {"XDG_CONFIG_HOME", dir},
                                                  {"LSAN_OPTIONS", "suppressions=" MARLIX_SOURCE_DIR
                                                                   "/tests/afx/lsan.supp:print_suppressions=0"}};
        for (const auto& [key, value] : c.env)
            env[key] = value;
        const Outcome run = RunProgram(exe, args, env, c.closedPipe, dir);
        if (run.code == kKilled)
        {
            ADD_FAILURE() << "still running after " << kBound.count() << " s; stderr:\n" << run.err;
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

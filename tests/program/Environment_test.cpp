// The real program in the surroundings a script may leave it: displays that are gone, mistyped
// arguments, a /D folder that is a broken link, and memory or threads running out. Each run ends
// by itself, with the line that says why.
#include "tests/program/ProgramFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{
using namespace marlix::test::program;

const std::string kClosed = "the dialog \"Marlix\" is closed as with its close box";
const std::string kReport = "Get desktop configuration was successful";

struct Case
{
    const char* name;
    // {case}: the case's folder, {files}: the shared sample files.
    std::vector<std::string> args;
    std::vector<std::string> err;                // parts of standard error
    std::map<std::string, std::string> env = {}; // more environment for the run
    std::vector<std::string> notErr = {};        // parts standard error must not hold
};

// A socket file nobody listens on any more: a compositor that went away without cleaning up.
bool MakeStaleSocket(const std::string& path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return false;
    path.copy(addr.sun_path, path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    if (fd >= 0)
        close(fd);
    return bound;
}

const Case kCases[] = {
    // Displays that cannot be reached are no display: the dialog runs offscreen, closes itself
    // and the run ends as usual.
    {.name = "waylandGone",
     .args = {"/D:{case}d"},
     .err = {"marlix: the display \"wayland-gone\" cannot be reached; the dialog runs offscreen\n", kClosed},
     .env = {{"WAYLAND_DISPLAY", "wayland-gone"}, {"XDG_RUNTIME_DIR", "{case}"}, {"QT_QPA_PLATFORM", ""}}},
    {.name = "waylandAndXGone",
     .args = {"/D:{case}d"},
     .err = {"marlix: the displays \"wayland-gone\" and \":987654\" cannot be reached; the dialog runs "
             "offscreen\n"},
     .env = {{"WAYLAND_DISPLAY", "wayland-gone"},
             {"DISPLAY", ":987654"},
             {"XDG_RUNTIME_DIR", "{case}"},
             {"QT_QPA_PLATFORM", ""}}},
    {.name = "waylandStaleSocket",
     .args = {"/D:{case}d"},
     .err = {"marlix: the display \"{case}stale\" cannot be reached; the dialog runs offscreen\n"},
     .env = {{"WAYLAND_DISPLAY", "{case}stale"}, {"QT_QPA_PLATFORM", ""}}},
    // A relative name without XDG_RUNTIME_DIR names no socket at all.
    {.name = "waylandWithoutRuntimeFolder",
     .args = {"/D:{case}d"},
     .err = {"marlix: the display \"wayland-0\" cannot be reached; the dialog runs offscreen\n"},
     .env = {{"WAYLAND_DISPLAY", "wayland-0"}, {"QT_QPA_PLATFORM", ""}}},
    // Values that are not all a number: what is used is said.
    {.name = "notNumbers",
     .args = {"/D:{case}d", "/W:abc", "/T:12px", "/O:close"},
     .err = {"marlix: /W:abc is not a number; a wait of 0 ms is used\n",
             "marlix: /T:12px is not a number; 12 pixels is used\n"}},
    {.name = "spacingNotANumber",
     .args = {"/D:{case}d", "/T:fine", "/O:close"},
     .err = {"marlix: /T:fine is not a number; the point spacing of the settings, 50 pixels, is used\n"}},
    // Arguments that look like options and are none.
    {.name = "noOptions",
     .args = {"/D:{case}d", "/Q:1", "/O close", "-O:close", "/V:", "/O:close"},
     .err = {"marlix: \"/Q:1\" is ignored: /Q is no option (/D, /F, /O, /T, /V or /W)\n",
             "marlix: \"/O close\" is ignored: a colon must follow /O\n",
             "marlix: \"-O:close\" is ignored: options begin with '/', not '-'\n",
             "marlix: \"/V:\" is ignored: it has no value after the colon\n"}},
    // An option letter without its colon is told; paths that exist, or lie in a folder that does, are not.
    {.name = "mistypedOptionsAndPaths",
     .args = {"/D:{case}d", "/Oapply all, close", "/Dnone/x", "/dev", "{case}d", "/tmp/none.wpx", "/O:close"},
     .err = {"marlix: \"/Oapply all, close\" is ignored: a colon must follow /O\n",
             "marlix: \"/Dnone/x\" is ignored: a colon must follow /D, and it names no file or folder\n"},
     .notErr = {"\"/dev\"", "\"{case}d\"", "/tmp/none.wpx"}},
    // A /D folder that is a link which cannot be followed says so instead of "File exists".
    {.name = "folderIsADanglingLink",
     .args = {"/D:{case}dangling", "/O:close"},
     .err = {"marlix: the /D folder \"{case}dangling\" is not used: it is a dangling symbolic link; the "
             "program's "
             "folder is the base folder\n"}},
    {.name = "folderBelowALinkLoop",
     .args = {"/D:{case}loop/sub", "/O:close"},
     .err =
         {"marlix: the /D folder \"{case}loop/sub\" is not used: \"{case}loop\" is a symbolic link loop; the "
          "program's folder is the base folder\n"}},
};

class Environment : public ProgramFixture
{
protected:
    // A case's folder with the small rig, a settings file for /D:{case}d, the broken links.
    std::string Prepare(const std::string& name)
    {
        const std::string dir = P(name) + "/";
        fs::create_directories(dir + "d");
        WriteTextFile(dir + "rig.json", SmallRig().dump(2));
        WriteTextFile(dir + "d/marlix.ini", "[common]\ntmWait=0\n");
        fs::create_symlink(dir + "nowhere", dir + "dangling");
        fs::create_symlink(dir + "loop", dir + "loop");
        EXPECT_TRUE(MakeStaleSocket(dir + "stale"));
        fs::remove(prog + "marlix.ini");
        return dir;
    }
};

TEST_F(Environment, RunsEndByThemselvesAndSayWhatTheyDidNotTake)
{
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        const std::string dir = Prepare(c.name);
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(ExpandFolders(a, dir));
        std::map<std::string, std::string> env = ScriptEnv(dir);
        for (const auto& [key, value] : c.env)
            env[key] = ExpandFolders(value, dir);
        const marlix::test::ProgramOutcome run = RunProgram(exe, args, env, false, dir);
        ASSERT_NE(run.code, kKilled) << "still running after " << kProgramBound.count() << " s; stderr:\n"
                                     << run.err;
        EXPECT_EQ(run.code, 0) << "stdout:\n" << Tail(run.out) << "\nstderr:\n" << run.err;
        EXPECT_NE(run.out.find(kReport), std::string::npos) << Tail(run.out);
        for (const auto& part : c.err)
            EXPECT_NE(run.err.find(ExpandFolders(part, dir)), std::string::npos)
                << "no \"" << ExpandFolders(part, dir) << "\" in:\n"
                << run.err;
        for (const auto& part : c.notErr)
            EXPECT_EQ(run.err.find(ExpandFolders(part, dir)), std::string::npos) << run.err;
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define MARLIX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MARLIX_ADDRESS_SANITIZER 1
#endif
#endif

// Out of memory for what the run needs next (here a thread: every new thread's stack is as large
// as the stack limit, which the address space cannot hold): one line, exit code 1, and the rig and
// settings files as they were.
TEST_F(Environment, OutOfMemoryEndsTheRunWithOneLine)
{
#ifdef MARLIX_ADDRESS_SANITIZER
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit leaves";
#else
    const std::string dir = Prepare("outOfMemory");
    const std::string rig = ReadTextFile(dir + "rig.json");
    const std::string settings = ReadTextFile(dir + "d/marlix.ini");
    constexpr uint64_t kGiB = uint64_t(1) << 30;
    const marlix::test::ProgramOutcome run = RunProgram(
        exe,
        {"/D:" + dir + "d", "/V:" + files + "wall.wpx", "/V:" + files + "wall.bmp", "/O:apply all, close"},
        ScriptEnv(dir), false, dir, {.addressSpace = kGiB, .stack = kGiB});
    ASSERT_NE(run.code, kKilled) << "still running after " << kProgramBound.count() << " s; stderr:\n"
                                 << run.err;
    EXPECT_EQ(run.code, 1) << "stdout:\n" << Tail(run.out) << "\nstderr:\n" << run.err;
    const std::string line = "marlix: the run ends: ";
    const size_t at = run.err.find(line);
    ASSERT_NE(at, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(line, at + 1), std::string::npos) << run.err;
    const size_t end = run.err.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(run.err.substr(at, end - at).ends_with("; nothing more is saved")) << run.err;
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
    EXPECT_EQ(ReadTextFile(dir + "rig.json"), rig);
    EXPECT_EQ(ReadTextFile(dir + "d/marlix.ini"), settings);
#endif
}
} // namespace

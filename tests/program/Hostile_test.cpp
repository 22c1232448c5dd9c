// The real program against what others may do around it: flocks on the rig's folder and file
// that anybody could take, a read lock on the rig file, a program stopped while it holds the
// rig's own lock, and rig and
// settings files far too large to be real ones. Every run ends by itself, in the time each
// case gives, with its exit code and the line that says why.
#include "tests/program/ProgramFixture.h"
#include "tests/support/FileConditions.h"
#include "tests/support/LockHolder.h"
#include "tests/support/RigFixture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using marlix::test::LockHolder;
using marlix::test::ReadTextFile;
using marlix::test::program::Tail;
using marlix::test::WriteTextFile;
using namespace std::chrono_literals;

enum class Around
{
    kFolderAndFileLocked, // flock on the rig's folder and on the rig file
    kRigReadLocked,       // a read lock on all of the rig file, as anybody who may read it can take
    kRigLockStopped,      // the rig's own lock held by a program that is then stopped
    kHugeRig,             // a sparse rig file of 1 TB
    kHugeSettings,        // a sparse settings file of 1 TB
};

struct Case
{
    const char* name;
    Around around;
    int code;
    std::vector<std::string> out;     // parts of standard output (the log)
    std::vector<std::string> err;     // parts of standard error; {rig}, {case}: their paths
    std::chrono::milliseconds within; // the run ends before this (with room for a busy sanitizer build)
    std::chrono::milliseconds after;  // ...and not before this
    bool applied;                     // every display has its warp and blend; else the rig is unchanged
};

const std::string kTooLarge = " holds 1099511627776 bytes, more than the 67108864 a ";

const Case kCases[] = {
    {"folderAndFileLockedByOthers",
     Around::kFolderAndFileLocked,
     0,
     {"ApplyBlendMap() was successful.", "ApplyWarpMap() was successful."},
     {},
     12s,
     0s,
     true},
    // A read lock holds changes up as a change would: the first change waits the bound out.
    {"rigReadLocked",
     Around::kRigReadLocked,
     1,
     {"ERROR: No display got its blend map."},
     {"nvapi-sim: the rig file {rig} stayed locked by another program for 5.0 s (a read lock, which anybody "
      "who may read it can take); the change is not made"},
     10s,
     5s,
     false},
    // The first change waits the bound out; the others fail at once, and the run says so.
    {"rigLockHeldByAStoppedProgram",
     Around::kRigLockStopped,
     1,
     {"ERROR: Could not apply blending texture for ID: \"4100\", error: \"Simulated driver: rig file "
      "locked by another program\"",
      "             ApplyBlendMap() failed.", "ERROR: No display got its blend map."},
     {"nvapi-sim: waiting for the rig file {rig}: another program holds its lock",
      "nvapi-sim: the rig file {rig} stayed locked by another program for 5.0 s (is it stopped?); the "
      "change is not made"},
     10s,
     5s,
     false},
    {"hugeRig",
     Around::kHugeRig,
     1,
     {"Could not initialize NV API \"Simulated driver: rig file cannot be read\""},
     {"MARLIX_RIG names the rig file \"{rig}\", which cannot be read: it" + kTooLarge + "rig file may hold"},
     4s,
     0s,
     false},
    {"hugeSettings",
     Around::kHugeSettings,
     0,
     {"ApplyWarpMap() was successful."},
     {"marlix: the settings file \"{case}d/marlix.ini\"" + kTooLarge +
      "settings file may hold; it is not read and not written: the defaults are used for this run"},
     12s,
     0s,
     true},
};

std::string Expand(std::string text, const std::string& dir)
{
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{rig}", dir + "rig.json"}, {"{case}", dir}})
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    return text;
}

struct FileMark
{
    off_t size = -1;
    timespec mtime = {};
    bool operator==(const FileMark& o) const
    {
        return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileMark MarkOf(const std::string& path)
{
    struct stat st = {};
    FileMark m;
    if (stat(path.c_str(), &st) == 0)
        m = {st.st_size, st.st_mtim};
    return m;
}

using Hostile = marlix::test::FolderTest;

TEST_F(Hostile, RunsEndByThemselvesWhateverIsAroundThem)
{
    const std::string files = P("files/");
    fs::create_directories(files);
    marlix::test::program::WriteWall(files + "wall");
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        const std::string dir = P(c.name) + "/", rig = dir + "rig.json", ini = dir + "d/marlix.ini";
        fs::create_directories(dir + "d");
        WriteTextFile(rig, marlix::test::program::SmallRig().dump(2));
        if (c.around == Around::kHugeRig || c.around == Around::kHugeSettings)
        {
            ASSERT_TRUE(marlix::test::MakeSparse(c.around == Around::kHugeRig ? rig : ini));
        }
        std::unique_ptr<LockHolder> other;
        if (c.around == Around::kFolderAndFileLocked)
            other = std::make_unique<LockHolder>(std::vector<std::pair<std::string, LockHolder::Kind>>{
                {dir, LockHolder::kFlock}, {rig, LockHolder::kFlock}});
        if (c.around == Around::kRigReadLocked)
            other = std::make_unique<LockHolder>(
                std::vector<std::pair<std::string, LockHolder::Kind>>{{rig, LockHolder::kOfdRead}});
        if (c.around == Around::kRigLockStopped)
            other = std::make_unique<LockHolder>(
                std::vector<std::pair<std::string, LockHolder::Kind>>{{rig, LockHolder::kRigChange}},
                LockHolder::Then::kStop);
        if (other)
        {
            ASSERT_TRUE(other->Held());
        }
        const std::string rigBefore = c.around == Around::kHugeRig ? "" : ReadTextFile(rig);
        const FileMark rigMark = MarkOf(rig), iniMark = MarkOf(ini);

        marlix::test::ProgramLimits limits;
        limits.bound = 20s;
        const marlix::test::ProgramOutcome run =
            marlix::test::RunProgram(MARLIX_PROGRAM,
                                     {"/D:" + dir + "d", "/V:" + files + "wall.wpx",
                                      "/V:" + files + "wall.bmp", "/W:0", "/O:apply all, close"},
                                     marlix::test::program::ScriptEnv(dir), false, dir, limits);
        other.reset();
        ASSERT_NE(run.code, marlix::test::kKilled) << "still running after 20 s; stderr:\n" << run.err;
        EXPECT_EQ(run.code, c.code) << "stdout:\n" << Tail(run.out) << "\nstderr:\n" << run.err;
        EXPECT_LT(run.took, c.within);
        EXPECT_GE(run.took, c.after);
        for (const std::string& part : c.out)
            EXPECT_NE(run.out.find(part), std::string::npos) << "no \"" << part << "\" in:\n"
                                                             << Tail(run.out);
        for (const std::string& part : c.err)
            EXPECT_NE(run.err.find(Expand(part, dir)), std::string::npos)
                << "no \"" << Expand(part, dir) << "\" in:\n"
                << run.err;
        if (c.applied)
        {
            const nlohmann::json state = nlohmann::json::parse(ReadTextFile(rig));
            ASSERT_EQ(state["displays"].size(), 4u);
            for (const nlohmann::json& d : state["displays"])
            {
                SCOPED_TRACE(d.value("id", std::string()));
                EXPECT_GT(d["warp"].value("numVertices", 0), 0);
                EXPECT_TRUE(d["intensity"].value("enabled", false));
            }
        }
        else
        {
            EXPECT_TRUE(MarkOf(rig) == rigMark) << "the rig file was replaced";
            if (c.around != Around::kHugeRig)
            {
                EXPECT_EQ(ReadTextFile(rig), rigBefore);
            }
        }
        if (c.around == Around::kHugeSettings)
        {
            EXPECT_TRUE(MarkOf(ini) == iniMark) << "the settings file was written";
        }
        else
        {
            EXPECT_TRUE(fs::exists(ini)) << "the settings are kept as ever";
        }
    }
}
} // namespace

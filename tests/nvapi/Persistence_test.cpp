// The simulated driver's rig file: what cannot be read is told from what is missing, a change
// that cannot be written back fails its call and is not kept, and programs sharing one rig
// file at once keep each other's changes.
#include "platform/nvapi/nvapi.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/ReplaceFile.h"
#include "tests/nvapi/DriverReads.h"
#include "tests/support/FileConditions.h"
#include "tests/support/RigFixture.h"
#include "tests/support/ScopedEnv.h"

namespace {

using marlix::test::ExampleRig;
using marlix::test::ReadTextFile;
using nvtest::ClearOverlaps;
using nvtest::SecondOverlapX;

class Persistence : public marlix::test::RigTest
{
protected:
    // A 1-pixel-high intensity map of the given width on one display.
    static NvAPI_Status SetIntensityWidth(NvU32 display, NvU32 width)
    {
        std::vector<float> f(width * 3, 0.5f);
        NV_SCANOUT_INTENSITY_DATA in = nvtest::IntensityMap(f.data(), width, 1);
        int sticky = 0;
        return NvAPI_GPU_SetScanoutIntensity(display, &in, &sticky);
    }
};

TEST_F(Persistence, UnreadableRigIsNotAMissingOne)
{
    const std::string fifo = Folder() + "/fifo.json", folder = Folder() + "/folder.json";
    const std::string huge = Folder() + "/huge.json"; // sparse: it takes no room
    ASSERT_TRUE(marlix::test::MakeFifo(fifo));
    std::filesystem::create_directory(folder);
    ASSERT_TRUE(marlix::test::MakeSparse(huge));
    struct Case
    {
        std::string path;
        NvAPI_Status status;
        const char* says;
    } cases[] = {
        {fifo, NVAPI_RIG_UNREADABLE, "cannot be read: it is not a regular file"},
        {folder, NVAPI_RIG_UNREADABLE, "cannot be read: it is a folder"},
        {Folder() + "/missing.json", NVAPI_RIG_NOT_FOUND, "does not exist"},
        {huge, NVAPI_RIG_UNREADABLE,
         "cannot be read: it holds 1099511627776 bytes, more than the 67108864 a rig file "
         "may hold"},
    };
    for (const Case& c : cases)
    {
        marlix::test::FifoWatch watch(fifo);
        setenv(nvsim::kRigEnvVar, c.path.c_str(), 1);
        nvsim::Reset();
        EXPECT_EQ(NvAPI_Initialize(), c.status) << c.path;
        EXPECT_NE(nvsim::LastRigError().find(c.path), std::string::npos) << nvsim::LastRigError();
        EXPECT_NE(nvsim::LastRigError().find(c.says), std::string::npos) << nvsim::LastRigError();
        EXPECT_EQ(nvsim::CurrentState(), nullptr);
        EXPECT_FALSE(watch.Fired()) << c.path << " was waited on";
    }
    NvAPI_ShortString unreadable = {}, missing = {};
    NvAPI_GetErrorMessage(NVAPI_RIG_UNREADABLE, unreadable);
    NvAPI_GetErrorMessage(NVAPI_RIG_NOT_FOUND, missing);
    EXPECT_STRNE(unreadable, missing);
}

TEST_F(Persistence, ARigThatGrowsTooLargeFailsTheChangeAndStays)
{
    const std::string rig = UseRig(ExampleRig("example-2x2.json"));
    ASSERT_EQ(NvAPI_Initialize(), 0);
    const int32_t before = SecondOverlapX();
    ASSERT_TRUE(marlix::test::MakeSparse(rig)); // another program's doing
    EXPECT_EQ(ClearOverlaps(), NVAPI_RIG_UNREADABLE);
    EXPECT_NE(nvsim::LastRigError().find(rig + " cannot be read: it holds 1099511627776 bytes"),
              std::string::npos)
        << nvsim::LastRigError();
    EXPECT_EQ(SecondOverlapX(), before);
    struct stat st = {};
    ASSERT_EQ(stat(rig.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(1) << 40) << "replaced";
}

TEST_F(Persistence, TheRigReadAtProcessStartIsNotReadAgain)
{
    // The process start reads the rig for its platform keys; the first session takes that read
    // unless the file changed meanwhile.
    std::string rig = ExampleRig("example-2x2.json");
    const std::string path = UseRig(rig);
    nvsim::ApplyRigPlatformOfNextRig(true);
    int reads = nvsim::RigFileReads();
    ASSERT_EQ(NvAPI_Initialize(), 0);
    EXPECT_EQ(nvsim::RigFileReads(), reads);
    EXPECT_EQ(nvtest::Grids().size(), 1u);

    nvsim::Reset();
    nvsim::ApplyRigPlatformOfNextRig(true);
    reads = nvsim::RigFileReads();
    const std::string other = rig.substr(0, rig.find('{') + 1) + "\"strict\": {\"versions\": false}, " +
                              rig.substr(rig.find('{') + 1);
    marlix::test::WriteTextFile(path + ".new", other);
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    ASSERT_EQ(NvAPI_Initialize(), 0);
    EXPECT_EQ(nvsim::RigFileReads(), reads + 1);
    EXPECT_FALSE(State().strictVersions) << "the changed file was not read";

    // A rig refused at the start is refused by the first session without another read.
    UseRig("{ \"format\": ");
    nvsim::ApplyRigPlatformOfNextRig(true);
    reads = nvsim::RigFileReads();
    EXPECT_EQ(NvAPI_Initialize(), NVAPI_RIG_INVALID);
    EXPECT_EQ(nvsim::RigFileReads(), reads);
    EXPECT_NE(nvsim::LastRigError().find(path + ": not valid JSON"), std::string::npos)
        << nvsim::LastRigError();
}

TEST_F(Persistence, UnreadableStateFileIsRefusedAndKept)
{
    // Without MARLIX_RIG only a missing state file is a first use; a FIFO in its place is
    // neither waited on nor replaced by the default rig.
    unsetenv(nvsim::kRigEnvVar);
    const std::string state = Folder() + "/marlix/rig.json";
    std::filesystem::create_directories(Folder() + "/marlix");
    ASSERT_TRUE(marlix::test::MakeFifo(state));
    const marlix::test::ScopedEnv stateHome("XDG_STATE_HOME", Folder());
    marlix::test::FifoWatch watch(state);
    nvsim::Reset();
    EXPECT_EQ(NvAPI_Initialize(), NVAPI_RIG_UNREADABLE);
    EXPECT_NE(nvsim::LastRigError().find("not a regular file"), std::string::npos) << nvsim::LastRigError();
    EXPECT_TRUE(std::filesystem::is_fifo(state));
    EXPECT_FALSE(watch.Fired());
}

TEST_F(Persistence, ARigRewrittenInPlaceAfterTheStartReadIsReadAgain)
{
    // Written in place the file keeps its inode: its size, its modification time or at least its
    // change time tells that what the start read is no longer what it holds.
    const std::string rig = ExampleRig("example-2x2.json");
    const auto strict = [&rig](const char* versions)
    {
        return rig.substr(0, rig.find('{') + 1) + "\"strict\": {\"versions\": " + versions + "}, " +
               rig.substr(rig.find('{') + 1);
    };
    const std::string start = strict("true "), same = strict("false"), longer = strict("false ");
    ASSERT_EQ(start.size(), same.size());
    struct Case
    {
        const char* what;
        const std::string& text;
        bool keepMtime; // the modification time put back as it was
    } cases[] = {
        {"another size", longer, false},
        {"the same size, a later modification time", same, false},
        {"the same size and modification time", same, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string path = UseRig(start);
        struct stat before = {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        nvsim::ApplyRigPlatformOfNextRig(true);
        const int reads = nvsim::RigFileReads();
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // past the clock's tick
        marlix::test::WriteTextFile(path, c.text);
        if (c.keepMtime)
        {
            const timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        struct stat after = {};
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        ASSERT_EQ(after.st_ino, before.st_ino);
        ASSERT_EQ(NvAPI_Initialize(), 0);
        EXPECT_EQ(nvsim::RigFileReads(), reads + 1);
        EXPECT_FALSE(State().strictVersions) << "what the start read was used";
        NvAPI_Unload();
    }
}

TEST_F(Persistence, FailedWriteBackFailsTheCallAndKeepsNothing)
{
    // Real conditions that stop a write even for root: the rig's folder is gone, or the process
    // may not write a file that large.
    struct Case
    {
        const char* what;
        std::function<void(const std::string& rig)> before;
        bool fileStays;
    } cases[] = {
        {"folder gone", [](const std::string& rig) { std::filesystem::remove_all(std::filesystem::path(rig).parent_path()); },
         false},
        {"file size limit", [](const std::string&) {}, true},
    };
    for (const Case& c : cases)
    {
        const std::string rig = Folder() + "/" + c.what + "/rig.json";
        UseRigAt(rig, ExampleRig("example-2x2.json"));
        ASSERT_EQ(NvAPI_Initialize(), 0) << c.what;
        const int32_t before = SecondOverlapX();
        ASSERT_NE(before, 0);
        const std::string text = ReadTextFile(rig);
        c.before(rig);
        NvAPI_Status s;
        {
            std::optional<marlix::test::FileSizeLimit> limit;
            if (c.fileStays)
                limit.emplace(16);
            s = ClearOverlaps();
        }
        EXPECT_EQ(s, NVAPI_RIG_NOT_WRITTEN) << c.what;
        EXPECT_NE(nvsim::LastRigError().find("could not write the rig file " + rig), std::string::npos)
            << nvsim::LastRigError();
        EXPECT_EQ(SecondOverlapX(), before) << c.what << ": a change that was not written stays";
        if (c.fileStays)
        {
            EXPECT_EQ(ReadTextFile(rig), text) << c.what;
            ASSERT_EQ(ClearOverlaps(), 0) << c.what << ": the next write-back works again";
            nvsim::Reset(); // a new program sees it
            ASSERT_EQ(NvAPI_Initialize(), 0);
            EXPECT_EQ(SecondOverlapX(), 0) << c.what;
        }
        NvAPI_Unload();
    }
}

TEST_F(Persistence, AChangeWhoseFolderFlushFailsStandsAsTheFileHoldsIt)
{
    // The rename has put the change into the file; undoing it in memory only would leave the
    // driver and the file telling two stories.
    const std::string rig = Folder() + "/rig.json";
    UseRigAt(rig, ExampleRig("example-2x2.json"));
    ASSERT_EQ(NvAPI_Initialize(), 0);
    ASSERT_NE(SecondOverlapX(), 0);
    SetReplaceFileFolderSyncFailure(EIO);
    const NvAPI_Status s = ClearOverlaps();
    SetReplaceFileFolderSyncFailure(0);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(SecondOverlapX(), 0);
    NvAPI_Unload();
    nvsim::Reset(); // a new program reads the file
    ASSERT_EQ(NvAPI_Initialize(), 0);
    EXPECT_EQ(SecondOverlapX(), 0);
    NvAPI_Unload();
}

TEST_F(Persistence, FullOrReadOnlyFileSystemFailsTheCall)
{
    const std::string mount = Folder() + "/mnt";
    std::filesystem::create_directory(mount);
    for (bool readOnly : {false, true})
    {
        const int rc = marlix::test::RunOnTmpfs(mount, 64,
                                                [&]
                                                {
                                                    UseRigAt(mount + "/rig.json", ExampleRig("example-2x2.json"));
                                                    if (NvAPI_Initialize() != 0)
                                                        return 2;
                                                    if (!(readOnly ? marlix::test::RemountReadOnly(mount)
                                                                   : marlix::test::FillFileSystem(mount)))
                                                        return 3;
                                                    if (ClearOverlaps() != NVAPI_RIG_NOT_WRITTEN)
                                                        return 4;
                                                    return SecondOverlapX() != 0 ? 0 : 5;
                                                });
        if (rc == marlix::test::kNoMount)
            GTEST_SKIP() << "no private tmpfs mount here";
        EXPECT_EQ(rc, 0) << (readOnly ? "read-only" : "full");
    }
}

TEST_F(Persistence, FirstUseWithoutRoomSaysSo)
{
    // The state folder cannot be made (a file stands where a folder belongs), or the file system
    // is full: the built-in rig runs in memory and stderr says that nothing is kept.
    unsetenv(nvsim::kRigEnvVar);
    std::ofstream(Folder() + "/file", std::ios::binary) << "x";
    const marlix::test::ScopedEnv stateHome("XDG_STATE_HOME", Folder() + "/file");
    nvsim::Reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(NvAPI_Initialize(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot create the state file " + Folder() + "/file/marlix/rig.json"), std::string::npos) << err;
    EXPECT_NE(err.find("no change is kept"), std::string::npos) << err;
    NvAPI_Unload();

    const std::string mount = Folder() + "/mnt", log = Folder() + "/stderr.txt";
    std::filesystem::create_directory(mount);
    const int rc = marlix::test::RunOnTmpfs(mount, 64,
                                            [&]
                                            {
                                                setenv("XDG_STATE_HOME", mount.c_str(), 1);
                                                if (!marlix::test::FillFileSystem(mount))
                                                    return 3;
                                                if (!freopen(log.c_str(), "w", stderr))
                                                    return 4;
                                                nvsim::Reset();
                                                const bool up = NvAPI_Initialize() == 0;
                                                fflush(stderr);
                                                return up && !std::filesystem::exists(mount + "/marlix/rig.json") ? 0 : 2;
                                            });
    if (rc == marlix::test::kNoMount)
        GTEST_SKIP() << "no private tmpfs mount here";
    ASSERT_EQ(rc, 0);
    err = ReadTextFile(log);
    EXPECT_NE(err.find("cannot create the state file " + mount + "/marlix/rig.json: No space left on device"),
              std::string::npos)
        << err;
}

TEST_F(Persistence, TwoProgramsAtOnceKeepBothChanges)
{
    // Each child sets its own display's intensity map again and again, starting together; the
    // last width of each must be in the file when both are done.
    UseRig(ExampleRig("example-2x2.json"));
    constexpr NvU32 kRounds = 40;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (NvU32 display : {0x1002u, 0x1003u})
    {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 0) // the parent closes its end: both start at once
                _exit(3);
            nvsim::Reset();
            if (NvAPI_Initialize() != 0)
                _exit(2);
            for (NvU32 i = 1; i <= kRounds; ++i)
                if (SetIntensityWidth(display, i) != 0)
                    _exit(1);
            _exit(0);
        }
        children.push_back(child);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t child : children)
    {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    nvsim::Reset();
    ASSERT_EQ(NvAPI_Initialize(), 0);
    EXPECT_EQ(State().FindDisplay(0x1002)->intensity.width, kRounds);
    EXPECT_EQ(State().FindDisplay(0x1003)->intensity.width, kRounds);
}

TEST_F(Persistence, AChangeFromAnotherProgramJoinsOursMidSession)
{
    // This program's session is up when another one changes the rig; our next change keeps theirs.
    UseRig(ExampleRig("example-2x2.json"));
    ASSERT_EQ(NvAPI_Initialize(), 0);
    ASSERT_EQ(marlix::test::RunInChild(
                  []
                  {
                      nvsim::Reset();
                      return NvAPI_Initialize() == 0 && nvsim::SetConnected(0x1004, false) ? 0 : 1;
                  }),
              0);
    ASSERT_EQ(SetIntensityWidth(0x1002, 2), 0);
    EXPECT_FALSE(State().FindDisplay(0x1004)->connected);
    nvsim::Reset();
    ASSERT_EQ(NvAPI_Initialize(), 0);
    EXPECT_FALSE(State().FindDisplay(0x1004)->connected);
    EXPECT_EQ(State().FindDisplay(0x1002)->intensity.width, 2u);
}

}  // namespace

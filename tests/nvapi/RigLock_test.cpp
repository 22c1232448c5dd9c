// The lock of a rig file's changes: a write lock on the rig file itself, met by every name of the
// file; locks that a reader may take on the rig's folder or on the file with flock hold nothing up,
// each rig file has its own lock, a waiter that got the lock of a file that was replaced meanwhile
// takes the one of the new file, and a lock that another program keeps (stopped, hanging) fails
// the change after a bounded wait and leaves the rig as it was.
#include "platform/nvapi/nvapi.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/win/ReplaceFile.h"
#include "tests/nvapi/DriverReads.h"
#include "tests/support/FileConditions.h"
#include "tests/support/LockHolder.h"
#include "tests/support/RigFixture.h"

namespace
{

namespace fs = std::filesystem;
using marlix::test::ExampleRig;
using marlix::test::LockHolder;
using marlix::test::ReadTextFile;
using nvtest::SecondOverlapX;
using Clock = std::chrono::steady_clock;

class RigLock : public marlix::test::RigTest
{
protected:
    void TearDown() override
    {
        nvsim::SetRigLockWait(nvsim::kRigLockWaitMs);
        RigTest::TearDown();
    }

    // A change of the first grid (nvtest::ClearOverlaps); its status and how long it took in
    // milliseconds.
    static std::pair<NvAPI_Status, long> TimedChange()
    {
        const auto start = Clock::now();
        const NvAPI_Status s = nvtest::ClearOverlaps();
        return {s, long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count())};
    }

    // A new session on the rig file at path, as another program would start.
    static NvAPI_Status Open(const std::string& path)
    {
        setenv(nvsim::kRigEnvVar, path.c_str(), 1);
        nvsim::Reset();
        return NvAPI_Initialize();
    }

    static NvU32 IntensityWidth(NvU32 display)
    {
        const nvsim::State* st = nvsim::CurrentState();
        const nvsim::Display* d = st ? st->FindDisplay(display) : nullptr;
        return d ? d->intensity.width : 0;
    }
    static NvAPI_Status SetIntensityWidth(NvU32 display, NvU32 width)
    {
        std::vector<float> f(width * 3, 0.5f);
        NV_SCANOUT_INTENSITY_DATA in = nvtest::IntensityMap(f.data(), width, 1);
        int sticky = 0;
        return NvAPI_GPU_SetScanoutIntensity(display, &in, &sticky);
    }
};

// Puts text in path's place as a write-back does: a new file renamed over it.
void RenameOver(const std::string& path, const std::string& text)
{
    const std::string temp = path + ".new";
    marlix::test::WriteTextFile(temp, text);
    rename(temp.c_str(), path.c_str());
}

TEST_F(RigLock, FlocksOnTheRigsFolderOrOnTheRigFileDoNotHoldAChangeUp)
{
    // What any user who can open the folder or read the file may take.
    const std::string rig = UseRig(ExampleRig("example-2x2.json"));
    LockHolder other({{Folder(), LockHolder::kFlock}, {rig, LockHolder::kFlock}});
    ASSERT_TRUE(other.Held());
    ASSERT_EQ(NvAPI_Initialize(), 0);
    // A change that met a lock would have waited the whole bound (5 s) and failed: its status says
    // it met none.
    EXPECT_EQ(TimedChange().first, 0);
    nvsim::Reset();
    ASSERT_EQ(NvAPI_Initialize(), 0);
    EXPECT_EQ(SecondOverlapX(), 0) << "the change is in the file";
    // Nothing is left behind: no lock file, no temporary file.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Folder()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"rig.json"});
}

TEST_F(RigLock, EveryNameOfOneRigFileMeetsOneLockAndAnotherRigNone)
{
    nvsim::SetRigLockWait(300);
    const std::string rig = UseRigAt(Folder() + "/rigs/a.json", ExampleRig("example-2x2.json"));
    const std::string other = UseRigAt(Folder() + "/rigs/b.json", ExampleRig("example-2x2.json"));
    const std::string hard = Folder() + "/hard.json", soft = Folder() + "/soft.json";
    ASSERT_EQ(link(rig.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(rig.c_str(), soft.c_str()), 0);
    fs::create_directory(Folder() + "/bound");
    struct Case
    {
        const char* what;
        std::string held, changed; // the name the lock is held by, the one the change goes through
        bool waits;
        bool bind = false; // changed lies under a bind mount of rig's folder on Folder()/bound
    } cases[] = {
        {"one name", rig, rig, true},
        {"a hard link", rig, hard, true},
        {"the file through its hard link", hard, rig, true},
        {"a symbolic link", rig, soft, true},
        {"a bind path", rig, Folder() + "/bound/a.json", true, true},
        {"another rig in the same folder", rig, other, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        LockHolder holder({{c.held, LockHolder::kRigChange}});
        ASSERT_TRUE(holder.Held());
        const auto change = [&]
        {
            testing::internal::CaptureStderr();
            NvAPI_Status s = Open(c.changed);
            const auto [status, ms] = s == 0 ? TimedChange() : std::pair<NvAPI_Status, long>{s, 0};
            testing::internal::GetCapturedStderr();
            NvAPI_Unload();
            // The holder keeps the lock throughout, so a change that met it waits the bound and
            // fails; one that succeeds met none, however slow the machine is at the moment.
            if (c.waits ? status == NVAPI_RIG_BUSY && ms >= 300 : status == 0)
                return 0;
            fprintf(stderr, "status %d after %ld ms\n", status, ms);
            return 1;
        };
        if (!c.bind)
        {
            EXPECT_EQ(change(), 0);
            continue;
        }
        const int rc = marlix::test::RunWithBindMount(Folder() + "/rigs", Folder() + "/bound", change);
        if (rc == marlix::test::kNoMount)
            std::printf("[ note ] %s: no private bind mount here (not root); skipped\n", c.what);
        else
            EXPECT_EQ(rc, 0);
    }
}

TEST_F(RigLock, AWaiterOnAFileThatWasReplacedTakesTheLockOfTheNewOne)
{
    // Another program holds the lock of the rig, puts a new file in its place (with a change of
    // its own) whose lock it takes before it lets go of the old one, and later makes a second change
    // from what it read then. Our change, which opened the old file and waited on its lock, must
    // take the new file's lock: were it to go on with the old one, the second change (made on a
    // text without ours) would overwrite ours.
    const std::string rig = UseRig(ExampleRig("example-2x2.json"));
    const std::string base = ReadTextFile(rig);
    ASSERT_EQ(NvAPI_Initialize(), 0);
    ASSERT_EQ(SetIntensityWidth(0x1003, 7), 0);
    const std::string second = ReadTextFile(rig); // the other program's first change
    ASSERT_EQ(SetIntensityWidth(0x1004, 9), 0);
    const std::string third = ReadTextFile(rig); // ...and its second, made on the first
    RenameOver(rig, base);
    ASSERT_EQ(Open(rig), 0);
    ASSERT_NE(SecondOverlapX(), 0);

    LockHolder other({{rig, LockHolder::kRigChange}},
                     [&](std::vector<int>& fds)
                     {
                         std::this_thread::sleep_for(std::chrono::milliseconds(300));
                         const std::string temp = rig + ".new";
                         marlix::test::WriteTextFile(temp, second);
                         const int fd = open(temp.c_str(), O_RDWR | O_CLOEXEC);
                         struct flock range = {};
                         range.l_type = F_WRLCK;
                         range.l_whence = SEEK_SET;
                         range.l_start = off_t(1) << 62;
                         range.l_len = 1;
                         if (fd < 0 || fcntl(fd, F_OFD_SETLK, &range) != 0 ||
                             rename(temp.c_str(), rig.c_str()) != 0)
                             _exit(4);
                         close(fds[0]); // lets go of the old file
                         std::this_thread::sleep_for(std::chrono::milliseconds(300));
                         RenameOver(rig, third);
                     });
    ASSERT_TRUE(other.Held());
    testing::internal::CaptureStderr(); // the notice of the wait
    const auto [status, ms] = TimedChange();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_GE(ms, 550) << "the change went on while the new file was locked";
    EXPECT_LT(ms, 4500) << "the change waited the bound out";
    ASSERT_TRUE(other.Done(3000));
    ASSERT_EQ(Open(rig), 0);
    EXPECT_EQ(SecondOverlapX(), 0) << "our change is lost";
    EXPECT_EQ(IntensityWidth(0x1003), 7u);
    EXPECT_EQ(IntensityWidth(0x1004), 9u);
}

TEST_F(RigLock, ALockHeldTooLongFailsTheChangeAndKeepsTheRig)
{
    nvsim::SetRigLockWait(800);
    const std::string rig = UseRig(ExampleRig("example-2x2.json"));
    ASSERT_EQ(NvAPI_Initialize(), 0); // reading needs no lock
    const int32_t overlap = SecondOverlapX();
    ASSERT_NE(overlap, 0);
    const std::string text = ReadTextFile(rig);
    {
        LockHolder stopped({{rig, LockHolder::kRigChange}}, LockHolder::Then::kStop);
        ASSERT_TRUE(stopped.Held());
        testing::internal::CaptureStderr();
        const auto [status, ms] = TimedChange();
        // Once the bound has passed, later changes do not wait it out again.
        const auto [again, againMs] = TimedChange();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, NVAPI_RIG_BUSY);
        EXPECT_GE(ms, 800);
        EXPECT_LT(ms, 4000);
        EXPECT_EQ(again, NVAPI_RIG_BUSY);
        EXPECT_LT(againMs, 800) << "the second change waited the bound out again";
        EXPECT_EQ(ReadTextFile(rig), text);
        EXPECT_EQ(SecondOverlapX(), overlap);
        EXPECT_NE(nvsim::LastRigError().find(rig), std::string::npos) << nvsim::LastRigError();
        // Told once while waiting, then why the change failed.
        const std::string waiting =
            "nvapi-sim: waiting for the rig file " + rig + ": another program holds its lock";
        EXPECT_NE(err.find(waiting), std::string::npos) << err;
        EXPECT_EQ(err.find(waiting, err.find(waiting) + 1), std::string::npos) << err;
        EXPECT_NE(
            err.find("nvapi-sim: the rig file " + rig +
                     " stayed locked by another program for 0.8 s (is it stopped?); the change is not made"),
            std::string::npos)
            << err;
        EXPECT_NE(err.find("nvapi-sim: the rig file " + rig + " is still locked by another program"),
                  std::string::npos)
            << err;
    }
    // The holder is gone: the change goes through, and the next wait is the whole bound again.
    EXPECT_EQ(TimedChange().first, 0);
    EXPECT_EQ(SecondOverlapX(), 0);
    LockHolder stopped({{rig, LockHolder::kRigChange}}, LockHolder::Then::kStop);
    ASSERT_TRUE(stopped.Held());
    testing::internal::CaptureStderr();
    const auto [status, ms] = TimedChange();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, NVAPI_RIG_BUSY);
    EXPECT_GE(ms, 800);
}

TEST_F(RigLock, AReadLockOfAReaderHoldsAChangeUpOnlyWithinTheBound)
{
    // Anybody who may read the file can lock all of it for reading; that delays a change as a
    // change would, and the message says what kind of lock it is.
    nvsim::SetRigLockWait(600);
    const std::string rig = UseRig(ExampleRig("example-2x2.json"));
    const std::string text = ReadTextFile(rig);
    ASSERT_EQ(NvAPI_Initialize(), 0);
    LockHolder reader({{rig, LockHolder::kOfdRead}});
    ASSERT_TRUE(reader.Held());
    testing::internal::CaptureStderr();
    const auto [status, ms] = TimedChange();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, NVAPI_RIG_BUSY);
    EXPECT_GE(ms, 600);
    EXPECT_LT(ms, 4000);
    EXPECT_NE(
        err.find("for 0.6 s (a read lock, which anybody who may read it can take); the change is not made"),
        std::string::npos)
        << err;
    EXPECT_EQ(ReadTextFile(rig), text);
}

TEST_F(RigLock, ASaveInPlaceHeldPastTheBoundRefusesAStartAsLocked)
{
    // Another program writing the rig in place holds readers off; past the bound the start says so,
    // never that the rig is no valid JSON.
    SetReplaceFileLockWait(300);
    const std::string rig = UseRig(ExampleRig("example-2x2.json"));
    {
        LockHolder writer({{rig, LockHolder::kInPlace}});
        ASSERT_TRUE(writer.Held());
        testing::internal::CaptureStderr();
        EXPECT_NE(Open(rig), NVAPI_OK);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("cannot be read: it is locked by another program writing it"), std::string::npos)
            << err;
        EXPECT_EQ(err.find("JSON"), std::string::npos) << err;
    }
    SetReplaceFileLockWait(-1);
    EXPECT_EQ(Open(rig), NVAPI_OK);
}

TEST_F(RigLock, AChangeWaitsForAShortOneOfAnotherProgramAndKeepsIt)
{
    // The other program holds the lock for a while, then writes its change as the driver does (a
    // new file renamed over the rig) and lets go: ours is made on top of it.
    const std::string rig = UseRig(ExampleRig("example-2x2.json"));
    const std::string base = ReadTextFile(rig);
    ASSERT_EQ(NvAPI_Initialize(), 0);
    ASSERT_EQ(SetIntensityWidth(0x1002, 5), 0);
    const std::string theirs = ReadTextFile(rig);
    RenameOver(rig, base);
    ASSERT_EQ(Open(rig), 0);
    LockHolder other({{rig, LockHolder::kRigChange}},
                     [&](std::vector<int>&)
                     {
                         std::this_thread::sleep_for(std::chrono::milliseconds(300));
                         RenameOver(rig, theirs);
                     });
    ASSERT_TRUE(other.Held());
    const auto [status, ms] = TimedChange();
    EXPECT_EQ(status, 0);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 4500) << "the change waited the bound out";
    ASSERT_TRUE(other.Done(3000));
    ASSERT_EQ(Open(rig), 0);
    EXPECT_EQ(SecondOverlapX(), 0);
    EXPECT_EQ(IntensityWidth(0x1002), 5u);
}

} // namespace

// The lock of a rig file's changes: nobody else's lock on the rig's folder or on the rig file
// itself holds a change up, each rig file has its own lock, and a lock that another program keeps
// (stopped, hanging) fails the change after a bounded wait and leaves the rig as it was.
#include "platform/nvapi/nvapi.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/nvapi/DriverReads.h"
#include "tests/support/LockHolder.h"
#include "tests/support/RigFixture.h"
#include "tests/support/ScopedEnv.h"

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
    void SetUp() override
    {
        RigTest::SetUp();
        // The locks live beside the state file: here, in the test's folder.
        stateHome.emplace("XDG_STATE_HOME", Folder() + "/state");
    }
    void TearDown() override
    {
        nvsim::SetRigLockWait(nvsim::kRigLockWaitMs);
        RigTest::TearDown();
        stateHome.reset();
    }

    // A change of the first grid (nvtest::ClearOverlaps); its status and how long it took in
    // milliseconds.
    static std::pair<NvAPI_Status, long> TimedChange()
    {
        const auto start = Clock::now();
        const NvAPI_Status s = nvtest::ClearOverlaps();
        return {s, long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count())};
    }

    std::string LockFolder() const { return Folder() + "/state/marlix/locks"; }

    std::optional<marlix::test::ScopedEnv> stateHome;
};

TEST_F(RigLock, LocksOnTheRigsFolderOrOnTheRigFileDoNotHoldAChangeUp)
{
    // What any user who can open the folder or read the file may take.
    const std::string rig = UseRig(ExampleRig("example-2x2.json"));
    LockHolder other(
        {{Folder(), LockHolder::kFlock}, {rig, LockHolder::kFlock}, {rig, LockHolder::kOfdRead}});
    ASSERT_TRUE(other.Held());
    ASSERT_EQ(NvAPI_Initialize(), 0);
    const auto [status, ms] = TimedChange();
    EXPECT_EQ(status, 0);
    EXPECT_LT(ms, 1000);
    nvsim::Reset();
    ASSERT_EQ(NvAPI_Initialize(), 0);
    EXPECT_EQ(SecondOverlapX(), 0) << "the change is in the file";
    // The holder of a lock removes its file: nothing is left behind.
    EXPECT_TRUE(fs::is_empty(LockFolder()));
    struct stat st = {};
    ASSERT_EQ(stat(LockFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RigLock, EachRigFileHasItsOwnLock)
{
    const std::string b = UseRigAt(Folder() + "/rigs/b.json", ExampleRig("example-2x2.json"));
    const std::string a = Folder() + "/rigs/a.json";
    const std::string lockA = nvsim::RigLockPath(a); // before the file is there, as at first use
    UseRigAt(a, ExampleRig("example-2x2.json"));
    const std::string link = Folder() + "/a-link.json";
    ASSERT_EQ(symlink(a.c_str(), link.c_str()), 0);
    ASSERT_FALSE(lockA.empty());
    EXPECT_EQ(lockA.rfind(LockFolder() + "/", 0), 0u) << lockA;
    EXPECT_EQ(nvsim::RigLockPath(a), lockA);
    EXPECT_NE(nvsim::RigLockPath(b), lockA);
    EXPECT_EQ(nvsim::RigLockPath(link), lockA) << "two names of one rig share its lock";

    // A write-back makes a new file; its lock stays the same.
    ASSERT_EQ(NvAPI_Initialize(), 0);
    const auto inode = [](const std::string& path)
    {
        struct stat st = {};
        stat(path.c_str(), &st);
        return st.st_ino;
    };
    const ino_t before = inode(a);
    ASSERT_EQ(TimedChange().first, 0);
    ASSERT_NE(inode(a), before);
    EXPECT_EQ(nvsim::RigLockPath(a), lockA);

    // b changes at once while a's lock is held.
    LockHolder other({{lockA, LockHolder::kFlock}});
    ASSERT_TRUE(other.Held());
    setenv(nvsim::kRigEnvVar, b.c_str(), 1);
    nvsim::Reset();
    ASSERT_EQ(NvAPI_Initialize(), 0);
    const auto [status, ms] = TimedChange();
    EXPECT_EQ(status, 0);
    EXPECT_LT(ms, 1000);

    // A lock folder that others may open is not used: changes go unlocked, and stderr says so.
    ASSERT_EQ(chmod(LockFolder().c_str(), 0755), 0);
    std::string why;
    EXPECT_EQ(nvsim::RigLockPath(a, &why), "");
    EXPECT_NE(why.find(LockFolder() + " is not a folder of this user's alone (owner"), std::string::npos)
        << why;
    EXPECT_NE(why.find("mode 755"), std::string::npos) << why;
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
        LockHolder stopped({{nvsim::RigLockPath(rig), LockHolder::kFlock}}, LockHolder::Then::kStop);
        ASSERT_TRUE(stopped.Held());
        testing::internal::CaptureStderr();
        const auto [status, ms] = TimedChange();
        // Once the bound has passed, later changes do not wait it out again.
        const auto [again, againMs] = TimedChange();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, NVAPI_RIG_BUSY);
        EXPECT_GE(ms, 800);
        EXPECT_LT(ms, 1800);
        EXPECT_EQ(again, NVAPI_RIG_BUSY);
        EXPECT_LT(againMs, 600);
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
    LockHolder stopped({{nvsim::RigLockPath(rig), LockHolder::kFlock}}, LockHolder::Then::kStop);
    ASSERT_TRUE(stopped.Held());
    testing::internal::CaptureStderr();
    const auto [status, ms] = TimedChange();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, NVAPI_RIG_BUSY);
    EXPECT_GE(ms, 800);
}

TEST_F(RigLock, AChangeWaitsForAShortOneOfAnotherProgram)
{
    // The other program removes its lock file as it lets go, as the driver does: the waiting
    // change then takes the lock of the file there now, not of the removed one.
    const std::string rig = UseRig(ExampleRig("example-2x2.json"));
    ASSERT_EQ(NvAPI_Initialize(), 0);
    LockHolder other({{nvsim::RigLockPath(rig), LockHolder::kFlock}}, LockHolder::Then::kRelease, 300);
    ASSERT_TRUE(other.Held());
    const auto [status, ms] = TimedChange();
    EXPECT_EQ(status, 0);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 2000);
    nvsim::Reset();
    ASSERT_EQ(NvAPI_Initialize(), 0);
    EXPECT_EQ(SecondOverlapX(), 0);
}

} // namespace

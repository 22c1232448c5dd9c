// A change the simulated driver cannot write back to its rig file is a failed driver call, so
// the engine's operation fails in its log instead of reporting a success that the next start
// does not see.
#include "engine/DisplayManager.h"
#include "engine/Overlap.h"
#include "engine/Requests.h"

#include "tests/support/FileConditions.h"
#include "tests/support/ManagerFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace
{
// Tests use the fixture's manager, live configuration and log, which Start fills from a rig file.
class RigWriteBack : public marlix::test::ManagerTest
{
protected:
    // A 10-pixel overlap on the example grid; the operation's result.
    bool SetOverlap(OverlapRequest* r)
    {
        *r = {};
        r->config = &live;
        r->key = 0x1001;
        // r->status carries the driver's status, which the tests compare with
        // NVAPI_RIG_NOT_WRITTEN.
        return manager.SetUniformOverlap(r, 10, 0, &log);
    }
    // Both lines are required: the simulated driver's own message and the operation's failure
    // line, so the failure reaches the log at both levels.
    static bool SaysFailed(const std::string& log)
    {
        return log.find("Simulated driver: rig file could not be written") != std::string::npos &&
               log.find("             SetOverlap() failed.\r\n") != std::string::npos;
    }
};

TEST_F(RigWriteBack, FolderGoneOrFileTooLargeFailsTheOperation)
{
    for (const bool folderGone : {true, false})
    {
        Start(marlix::test::ExampleRig("example-2x2.json"));
        // Drops the text Start logged, so SaysFailed judges only this operation.
        log.count = 0;
        OverlapRequest r;
        bool ok;
        {
            // Scoped to these braces so the size limit ends right after the call, before the
            // folder is recreated and the next pass starts.
            std::optional<marlix::test::FileSizeLimit> limit;
            if (folderGone)
                std::filesystem::remove_all(Folder());
            else
                limit.emplace(16);
            ok = SetOverlap(&r);
        }
        EXPECT_FALSE(ok) << Log();
        EXPECT_EQ(r.status, NVAPI_RIG_NOT_WRITTEN);
        EXPECT_TRUE(SaysFailed(Log())) << Log();
        // Restores the folder removed in the first pass, for the next Start.
        std::filesystem::create_directories(Folder());
    }
}

TEST_F(RigWriteBack, FullOrReadOnlyFileSystemFailsTheOperation)
{
    // The log file lies outside the mount, so it can still be written after the mount is filled or
    // made read-only.
    const std::string mount = Folder() + "/mnt", logFile = Folder() + "/log.txt";
    std::filesystem::create_directory(mount);
    for (const bool readOnly : {false, true})
    {
        // The lambda's code tells the outcome: 2 means setup failed, 3 means the file system could
        // not be filled or remounted, 1 means a wrong result, and 0 means the expected failure.
        const int rc = marlix::test::RunOnTmpfs(
            mount, 64,
            [&]
            {
                // Putting the rig on the mount makes the write-back hit the full or read-only file
                // system.
                UseRigAt(mount + "/rig.json", marlix::test::ExampleRig("example-2x2.json"));
                int32_t status = -1;
                if (!manager.Initialize(&status) || !manager.GetDesktopConfiguration(&live, kSectionAll, &status))
                    return 2;
                if (!(readOnly ? marlix::test::RemountReadOnly(mount) : marlix::test::FillFileSystem(mount)))
                    return 3;
                OverlapRequest r;
                const bool ok = SetOverlap(&r);
                // The log is saved so the checks after the run can print and search it.
                std::ofstream(logFile, std::ios::binary) << Log();
                return !ok && r.status == NVAPI_RIG_NOT_WRITTEN ? 0 : 1;
            });
        // GTEST_SKIP ends the test, so the remaining pass is skipped too.
        if (rc == marlix::test::kNoMount)
            GTEST_SKIP() << "no private tmpfs mount here";
        const std::string text = marlix::test::ReadTextFile(logFile);
        EXPECT_EQ(rc, 0) << (readOnly ? "read-only: " : "full: ") << text;
        EXPECT_TRUE(SaysFailed(text)) << text;
    }
}
} // namespace

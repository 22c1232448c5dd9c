// Replacing a file: the table of cases every writer shares, a save killed part way, a live save
// beside another one, the buffered writes and the counts of writes and flushes.
#include "platform/win/ReplaceFile.h"

#include "tests/support/FileConditions.h"
#include "tests/support/ReplaceCases.h"
#include "tests/support/RigFixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using marlix::test::FolderEntries;

namespace
{
using ReplaceFile = marlix::test::FolderTest;

TEST_F(ReplaceFile, SharedCasesThroughTheWholeContentsCall)
{
    marlix::test::ReplaceWriter w;
    const std::string contents = "new contents\n";
    w.save = [&](const std::string& path) { return ReplaceFileContents(path, contents.data(), contents.size()); };
    w.old = "old contents of the user's file\n";
    w.expected = [&](const std::string&) { return contents; };
    marlix::test::CheckReplaceCases(dir, w);
}

TEST_F(ReplaceFile, ASaveKilledPartWayLeavesTheOldFileAndItsTemporaryFileGoesWithTheNextSave)
{
    marlix::test::WriteTextFile(P("grid.gfd"), "old");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        FileReplacement f;
        const std::string block(1 << 20, 'x');
        if (f.Begin(P("grid.gfd")) && f.Write(block.data(), block.size()))
            raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(marlix::test::ReadTextFile(P("grid.gfd")), "old");
    const std::vector<std::string> left = FolderEntries(dir);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].rfind(".marlix-save-", 0), 0u) << left[0];
    EXPECT_EQ(std::filesystem::file_size(P(left[0])), 1u << 20);

    // Any later save into the folder removes it.
    ASSERT_TRUE(ReplaceFileContents(P("other.txt"), "x", 1));
    EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"grid.gfd", "other.txt"}));
}

TEST_F(ReplaceFile, ALiveSaveIsNotDisturbedByAnotherSaveIntoItsFolder)
{
    FileReplacement live;
    ASSERT_TRUE(live.Begin(P("a")));
    const std::string big(200000, 'a');
    ASSERT_TRUE(live.Write(big.data(), big.size()));
    ASSERT_TRUE(ReplaceFileContents(P("b"), "b", 1));
    ASSERT_TRUE(live.Commit());
    EXPECT_EQ(marlix::test::ReadTextFile(P("a")), big);
    EXPECT_EQ(marlix::test::ReadTextFile(P("b")), "b");
    EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ReplaceFile, PiecesOfEverySizeArriveInOrder)
{
    std::string expected;
    FileReplacement f;
    ASSERT_TRUE(f.Begin(P("log.txt")));
    for (size_t size : {size_t(1), size_t(100), size_t(65535), size_t(2), size_t(70000), size_t(0), size_t(65536)})
    {
        const std::string piece(size, char('a' + expected.size() % 26));
        expected += piece;
        ASSERT_TRUE(f.Write(piece.data(), piece.size()));
    }
    ASSERT_TRUE(f.Commit());
    EXPECT_EQ(marlix::test::ReadTextFile(P("log.txt")), expected);
}

TEST_F(ReplaceFile, OneWriteAndOneFlushForASmallFileAndAFolderFlushAfterTheRename)
{
    marlix::test::WriteTextFile(P("s.ini"), "old");
    ResetReplaceFileCounters();
    ASSERT_TRUE(ReplaceFileContents(P("s.ini"), "[common]\n", 9));
    const ReplaceFileCounters c = GetReplaceFileCounters();
    EXPECT_EQ(c.writes, 1u);
    EXPECT_EQ(c.fileSyncs, 1u);
    EXPECT_EQ(c.folderSyncs, 1u);
    EXPECT_EQ(c.replaced, 1u);
    EXPECT_EQ(c.inPlace, 0u);
}

// Past the longest path an open takes, though each name in it is short.
std::string LongPath(std::string path)
{
    while (path.size() < 4100)
        path += "./";
    return path + "x";
}

TEST_F(ReplaceFile, TargetsThatCannotBeFiles)
{
    // A folder, a loop of links, a missing folder, an empty name, a path too long, a lossy ANSI name.
    std::filesystem::create_directory(P("folder"));
    symlink("loop2", P("loop1").c_str());
    symlink("loop1", P("loop2").c_str());
    struct
    {
        std::string path;
        int err;
    } cases[] = {{P("folder"), EISDIR},
                 {P("loop1"), ELOOP},
                 {P("no/such"), ENOENT},
                 {"", ENOENT},
                 {LongPath(P("folder/")), ENAMETOOLONG}};
    for (const auto& c : cases)
    {
        errno = 0;
        EXPECT_FALSE(ReplaceFileContents(c.path, "x", 1)) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
    }
    EXPECT_FALSE(ReplaceFileContentsA((dir + "/what?.gfd").c_str(), "x", 1));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"folder", "loop1", "loop2"}));
    EXPECT_TRUE(FolderEntries(P("folder")).empty());

    // A link to a file not there yet creates that file; the link stays.
    symlink("made/later.txt", P("ahead").c_str());
    std::filesystem::create_directory(P("made"));
    ASSERT_TRUE(ReplaceFileContents(P("ahead"), "x", 1));
    EXPECT_TRUE(std::filesystem::is_symlink(P("ahead")));
    EXPECT_EQ(marlix::test::ReadTextFile(P("made/later.txt")), "x");
}

TEST_F(ReplaceFile, AnAbandonedReplacementLeavesNothing)
{
    marlix::test::WriteTextFile(P("keep"), "old");
    {
        FileReplacement f;
        ASSERT_TRUE(f.Begin(P("keep")));
        ASSERT_TRUE(f.Write("new", 3));
    }
    EXPECT_EQ(marlix::test::ReadTextFile(P("keep")), "old");
    EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{"keep"});
}
} // namespace

namespace
{
// Another user's writable file in a shared sticky folder (as /tmp is) cannot be renamed over by
// the user: it is written in place and keeps its owner.
TEST_F(ReplaceFile, AnotherUsersWritableFileInAStickyFolderIsWrittenInPlace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    chmod(dir.c_str(), 01777);
    marlix::test::WriteTextFile(P("shared.txt"), "old");
    chmod(P("shared.txt").c_str(), 0666);
    const int rc = marlix::test::RunInChild(
        [&]
        {
            const bool ok = setgid(65534) == 0 && setuid(65534) == 0 && ReplaceFileContents(P("shared.txt"), "new", 3);
            return ok ? 0 : 1;
        });
    ASSERT_GE(rc, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(marlix::test::ReadTextFile(P("shared.txt")), "new");
    struct stat st{};
    ASSERT_EQ(stat(P("shared.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{"shared.txt"});
}
} // namespace

namespace
{
// Root's saves into a shared folder (sticky, writable by all) that another user (nobody) prepared.
class SharedFolder : public marlix::test::FolderTest
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make files of another user";
        FolderTest::SetUp();
        for (const char* f : {"a", "b"})
        {
            ASSERT_EQ(mkdir(P(f).c_str(), 01777), 0);
            ASSERT_EQ(chmod(P(f).c_str(), 01777), 0);
        }
        ASSERT_EQ(mkdir(P("private").c_str(), 0700), 0);
        marlix::test::WriteTextFile(P("private/file"), "private");
    }
    void Plant(const std::string& text, const std::string& name, uid_t owner = kOther)
    {
        marlix::test::Plant(text, P(name), owner);
    }
    static constexpr uid_t kOther = 65534;
};

TEST_F(SharedFolder, EveryLinkOnTheWayIsTrustedOnlyFromTheSaverOrTheFolderOwner)
{
    // Our link in a pointing to another user's link in b; another user's link to a folder on the way;
    // a link of ours outside the shared folders pointing to another user's in one.
    Plant("../b/hop", "a/chain", 0);
    Plant("../private/file", "b/hop");
    Plant("../private", "a/folder");
    Plant("a/chain", "outside", 0);
    for (const char* path : {"a/chain", "a/folder/file", "outside"})
    {
        errno = 0;
        EXPECT_FALSE(ReplaceFileContents(P(path), "new", 3)) << path;
        EXPECT_EQ(errno, EACCES) << path;
    }
    EXPECT_EQ(marlix::test::ReadTextFile(P("private/file")), "private");
    EXPECT_EQ(FolderEntries(P("private")), std::vector<std::string>{"file"});
    EXPECT_EQ(FolderEntries(P("a")), (std::vector<std::string>{"chain", "folder"}));

    // Whose folder it is counts, not who is root: a link of b's owner there is followed.
    ASSERT_EQ(chown(P("b").c_str(), kOther, kOther), 0);
    ASSERT_TRUE(ReplaceFileContents(P("a/chain"), "new", 3));
    EXPECT_EQ(marlix::test::ReadTextFile(P("private/file")), "new");
}

TEST_F(SharedFolder, AFileOfOursWithAnotherLinkThereIsReplacedNotWrittenThrough)
{
    // Another user may have linked the name to a file of ours elsewhere.
    ASSERT_EQ(link(P("private/file").c_str(), P("a/target").c_str()), 0);
    ASSERT_TRUE(ReplaceFileContents(P("a/target"), "new", 3));
    EXPECT_EQ(marlix::test::ReadTextFile(P("a/target")), "new");
    EXPECT_EQ(marlix::test::ReadTextFile(P("private/file")), "private");
    struct stat st = {};
    ASSERT_EQ(stat(P("private/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(SharedFolder, RootRemovesOtherUsersStrayTemporariesOnlyOutsideStickyFolders)
{
    for (const char* f : {"a/.marlix-save-Other1", "private/.marlix-save-Other1"})
    {
        marlix::test::WriteTextFile(P(f), "left by a killed save of theirs");
        ASSERT_EQ(chown(P(f).c_str(), kOther, kOther), 0);
    }
    ASSERT_TRUE(ReplaceFileContents(P("a/mine"), "x", 1));
    ASSERT_TRUE(ReplaceFileContents(P("private/mine"), "x", 1));
    EXPECT_EQ(FolderEntries(P("a")), (std::vector<std::string>{".marlix-save-Other1", "mine"}));
    EXPECT_EQ(FolderEntries(P("private")), (std::vector<std::string>{"file", "mine"}));
}
} // namespace

// Replacing a file: the table of cases every writer shares, a save killed part way, a live save
// beside another one, the buffered writes and the counts of writes and flushes, a folder that cannot
// be flushed, writers in place that exclude each other and readers, and their journals.
#include "platform/win/ReplaceFile.h"

#include "tests/support/FileConditions.h"
#include "tests/support/ReplaceCases.h"
#include "platform/win/RegularFile.h"
#include "tests/support/RigFixture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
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

// After the rename only the folder's flush is left; when it fails the save is not known to be on the
// disk, so it fails, and says that the new contents are in place (the old ones are gone).
TEST_F(ReplaceFile, AFolderThatCannotBeFlushedFailsTheSave)
{
    marlix::test::WriteTextFile(P("snap.txt"), "old");
    struct FlushWorksAgain
    {
        ~FlushWorksAgain() { SetReplaceFileFolderSyncFailure(0); }
    } const flushWorksAgain;
    SetReplaceFileFolderSyncFailure(EIO);
    FileReplacement f;
    ASSERT_TRUE(f.Begin(P("snap.txt")));
    ASSERT_TRUE(f.Write("new", 3));
    errno = 0;
    EXPECT_FALSE(f.Commit());
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(f.Renamed());
    EXPECT_EQ(marlix::test::ReadTextFile(P("snap.txt")), "new");
    EXPECT_EQ(FolderEntries(dir), std::vector<std::string>{"snap.txt"});
    errno = 0;
    EXPECT_FALSE(ReplaceFileContents(P("snap.txt"), "newer", 5));
    EXPECT_EQ(errno, EIO);

    SetReplaceFileFolderSyncFailure(0);
    FileReplacement g;
    ASSERT_TRUE(g.Begin(P("snap.txt")) && g.Write("last", 4));
    EXPECT_FALSE(g.Renamed());
    EXPECT_TRUE(g.Commit());
    EXPECT_TRUE(g.Renamed());
    EXPECT_EQ(marlix::test::ReadTextFile(P("snap.txt")), "last");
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
    // A save of theirs killed part way leaves a temporary file of theirs: their own in the shared
    // folder, root's of their file in the private one.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0); // they may enter it
    for (const char* f : {"a/theirs", "private/theirs"})
    {
        const bool shared = f[0] == 'a';
        marlix::test::WriteTextFile(P(f), "theirs");
        ASSERT_EQ(chown(P(f).c_str(), kOther, kOther), 0);
        marlix::test::RunInChild(
            [&]
            {
                if (shared && (setgid(kOther) != 0 || setuid(kOther) != 0))
                    return 2;
                FileReplacement save;
                const std::string block(100000, 'k'); // more than is buffered
                if (save.Begin(P(f)) && save.Write(block.data(), block.size()))
                    raise(SIGKILL);
                return 1;
            });
    }
    std::vector<std::string> left = FolderEntries(P("a"));
    ASSERT_EQ(left.size(), 2u);
    const std::string stray = left[0];
    ASSERT_EQ(stray.rfind(".marlix-save-", 0), 0u);
    struct stat st = {};
    ASSERT_EQ(stat(P("a/" + stray).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    ASSERT_EQ(FolderEntries(P("private")).size(), 3u);

    ASSERT_TRUE(ReplaceFileContents(P("a/mine"), "x", 1));
    ASSERT_TRUE(ReplaceFileContents(P("private/mine"), "x", 1));
    EXPECT_EQ(FolderEntries(P("a")), (std::vector<std::string>{stray, "mine", "theirs"}));
    EXPECT_EQ(FolderEntries(P("private")), (std::vector<std::string>{"file", "mine", "theirs"}));
}
} // namespace

namespace
{
// Saves in place (a file with another hard link): each writer holds a lock on the file, which the
// test takes too, as another program would.
class InPlace : public marlix::test::FolderTest
{
protected:
    void SetUp() override
    {
        FolderTest::SetUp();
        marlix::test::WriteTextFile(P("a.ini"), "old");
        ASSERT_EQ(link(P("a.ini").c_str(), P("b.ini").c_str()), 0);
    }
    void TearDown() override
    {
        SetReplaceFileLockWait(-1);
        SetReplaceFileInPlaceHook(nullptr);
        if (m_lockFd >= 0)
            close(m_lockFd);
        FolderTest::TearDown();
    }
    // An open file description lock of the test's own on the file's bytes [start, start + length).
    bool Lock(const std::string& name, off_t start, off_t length, short type = F_WRLCK)
    {
        m_lockFd = open(P(name).c_str(), O_RDWR | O_CLOEXEC);
        struct flock range = {};
        range.l_type = type;
        range.l_whence = SEEK_SET;
        range.l_start = start;
        range.l_len = length;
        return m_lockFd >= 0 && fcntl(m_lockFd, F_OFD_SETLK, &range) == 0;
    }
    void Unlock()
    {
        close(m_lockFd);
        m_lockFd = -1;
    }
    // The file swapped for another under the name a.ini.
    void Swap()
    {
        marlix::test::WriteTextFile(P("swap"), "put there meanwhile");
        ASSERT_EQ(rename(P("swap").c_str(), P("a.ini").c_str()), 0);
    }
    void ExpectSwappedAndOldKept()
    {
        EXPECT_EQ(marlix::test::ReadTextFile(P("a.ini")), "put there meanwhile");
        EXPECT_EQ(marlix::test::ReadTextFile(P("b.ini")), "old");
        EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"a.ini", "b.ini"}));
    }
    int m_lockFd = -1;
};

TEST_F(InPlace, ASecondWriterWaitsAtMostTheBoundAndLeavesTheFile)
{
    SetReplaceFileLockWait(200);
    FileReplacement first;
    ASSERT_TRUE(first.Begin(P("a.ini")));
    ASSERT_TRUE(first.InPlace());
    ASSERT_TRUE(first.Write("first writer's", 14));
    errno = 0;
    EXPECT_FALSE(ReplaceFileContents(P("b.ini"), "second", 6));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(marlix::test::ReadTextFile(P("b.ini")), "old");
    ASSERT_TRUE(first.Commit());
    EXPECT_EQ(marlix::test::ReadTextFile(P("b.ini")), "first writer's");
    // Once it is done the next one gets the file.
    ASSERT_TRUE(ReplaceFileContents(P("b.ini"), "second", 6));
    EXPECT_EQ(marlix::test::ReadTextFile(P("a.ini")), "second");
}

// A reader that stopped while it held its lock (a suspended program) costs one full wait, not one
// for every save: after a wait that ran out the next saves of the file give up soon, until one gets
// the lock again.
TEST_F(InPlace, AfterAWaitRanOutTheNextSavesOfTheFileGiveUpSoon)
{
    SetReplaceFileLockWait(4000);
    ASSERT_TRUE(Lock("b.ini", 0, 1, F_RDLCK));
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    EXPECT_FALSE(ReplaceFileContents(P("a.ini"), "first", 5));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(3900));
    for (int i = 0; i < 4; ++i)
    {
        const auto again = Clock::now();
        EXPECT_FALSE(ReplaceFileContents(P("b.ini"), "again", 5));
        EXPECT_EQ(errno, EBUSY);
        EXPECT_LT(Clock::now() - again, std::chrono::milliseconds(2500));
        // Reads are no writers: one still gets the file, and does not end the short waits.
        std::string text;
        ASSERT_TRUE(ReadRegularFile(P("a.ini"), &text));
        EXPECT_EQ(text, "old");
    }
    EXPECT_EQ(marlix::test::ReadTextFile(P("a.ini")), "old");
    Unlock();
    ASSERT_TRUE(ReplaceFileContents(P("a.ini"), "free", 4));
    EXPECT_EQ(marlix::test::ReadTextFile(P("b.ini")), "free");
}

// The writers lock bytes [0, kInPlaceLockEnd) only: another program's lock there (a read lock too)
// keeps a save out, the rig's change lock from kInPlaceLockEnd on does not.
TEST_F(InPlace, TheLockedRangeEndsWhereOtherLocksOfTheFileBegin)
{
    SetReplaceFileLockWait(100);
    struct
    {
        off_t start, length;
        short type;
        bool saved;
    } const cases[] = {
        {0, 1, F_WRLCK, false},
        {0, 1, F_RDLCK, false},
        {kInPlaceLockEnd - 1, 1, F_WRLCK, false},
        {kInPlaceLockEnd, 1, F_WRLCK, true},
        {kInPlaceLockEnd, 0, F_WRLCK, true}, // to the end of any file
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.length) +
                     (c.type == F_RDLCK ? " read" : ""));
        marlix::test::WriteTextFile(P("a.ini"), "old");
        ASSERT_TRUE(Lock("a.ini", c.start, c.length, c.type));
        errno = 0;
        EXPECT_EQ(ReplaceFileContents(P("b.ini"), "new", 3), c.saved);
        if (!c.saved)
        {
            EXPECT_EQ(errno, EBUSY);
        }
        EXPECT_EQ(marlix::test::ReadTextFile(P("a.ini")), c.saved ? "new" : "old");
        Unlock();
    }
}

// The name checked is not always the file opened: another file put in its place just before the
// open, or while the save waits for the lock, is not written, and the old file stays.
TEST_F(InPlace, AFileSwappedInBeforeTheOpenOrDuringTheWaitIsNotWritten)
{
    SetReplaceFileInPlaceHook(
        [this](InPlaceStep step)
        {
            if (step == InPlaceStep::BeforeOpen)
                Swap();
        });
    errno = 0;
    EXPECT_FALSE(ReplaceFileContents(P("a.ini"), "new", 3));
    EXPECT_EQ(errno, EAGAIN);
    ExpectSwappedAndOldKept();

    ASSERT_EQ(unlink(P("a.ini").c_str()), 0);
    ASSERT_EQ(link(P("b.ini").c_str(), P("a.ini").c_str()), 0);
    ASSERT_TRUE(Lock("a.ini", 0, 1));
    int busy = 0;
    SetReplaceFileInPlaceHook(
        [this, &busy](InPlaceStep step)
        {
            if (step != InPlaceStep::LockBusy)
                return;
            ++busy;
            Swap();
            Unlock();
        });
    errno = 0;
    EXPECT_FALSE(ReplaceFileContents(P("a.ini"), "new", 3));
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(busy, 1);
    ExpectSwappedAndOldKept();
}

// Two programs saving one file through its two names at once, again and again: the file always holds
// one writer's whole text, never a mix or the shorter text with the longer one's length.
struct Writer
{
    const char* name; // of the link it saves to
    std::string text;
    std::function<bool(const std::string&, const std::string&)> save; // path, text
};

void SaveAtOnce(const std::string& dir, const Writer (&writers)[2], int rounds)
{
    int won[2] = {};
    for (int round = 0; round < rounds; ++round)
    {
        marlix::test::WriteTextFile(dir + "/a", "the file before round " + std::to_string(round));
        ASSERT_EQ(unlink((dir + "/b").c_str()) == 0 || errno == ENOENT, true);
        ASSERT_EQ(link((dir + "/a").c_str(), (dir + "/b").c_str()), 0);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t children[2];
        for (int i = 0; i < 2; ++i)
        {
            children[i] = fork();
            ASSERT_GE(children[i], 0);
            if (children[i] == 0)
            {
                close(go[1]);
                char c;
                (void)!read(go[0], &c, 1); // both start when the pipe closes
                _exit(writers[i].save(dir + "/" + writers[i].name, writers[i].text) ? 0 : 1);
            }
        }
        close(go[0]);
        close(go[1]);
        for (const pid_t child : children)
        {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        const std::string now = marlix::test::ReadTextFile(dir + "/a");
        const bool first = now == writers[0].text, second = now == writers[1].text;
        ASSERT_TRUE(first || second) << "round " << round << ": " << now.size() << " bytes of neither writer";
        ++won[first ? 0 : 1];
        struct stat st{};
        ASSERT_EQ(stat((dir + "/a").c_str(), &st), 0);
        ASSERT_EQ(st.st_nlink, 2u);
    }
    std::printf("%d rounds: the %s writer's text %d times, the %s writer's %d times\n", rounds,
                writers[0].name, won[0], writers[1].name, won[1]);
}

std::string Lines(const char* key, int count, size_t width)
{
    std::string text = "[common]\n";
    for (int i = 0; i < count; ++i)
        text += key + std::to_string(i) + "=" + std::string(width, char('a' + i % 26)) + "\n";
    return text;
}

TEST_F(InPlace, TwoProgramsSavingASettingsFileAtOnceLeaveOneWholeText)
{
    // Line by line, as the settings are written; the longer one is past the writer's buffer.
    const auto byLines = [](const std::string& path, const std::string& text)
    {
        FileReplacement f;
        if (!f.Begin(path))
            return false;
        for (size_t at = 0; at < text.size();)
        {
            const size_t end = text.find('\n', at) + 1;
            if (!f.Write(text.data() + at, end - at))
                return false;
            at = end;
        }
        return f.Commit();
    };
    const Writer writers[2] = {{"a", Lines("long", 1500, 60), byLines},
                               {"b", Lines("short", 20, 10), byLines}};
    SaveAtOnce(dir, writers, 200);
}

TEST_F(InPlace, TwoProgramsSavingARigFileAtOnceLeaveOneWholeText)
{
    const auto whole = [](const std::string& path, const std::string& text)
    { return ReplaceFileContents(path, text.data(), text.size()); };
    std::string longer = "{\n  \"displays\": [";
    for (int i = 0; i < 300; ++i)
        longer += std::string(i ? "," : "") + "\n    { \"id\": \"0x" + std::to_string(3000 + i) +
                  "\", \"x\": " + std::to_string(i * 1920) + " }";
    longer += "\n  ]\n}\n";
    const Writer writers[2] = {{"a", "{\n  \"displays\": []\n}\n", whole}, {"b", longer, whole}};
    SaveAtOnce(dir, writers, 200);
}
} // namespace

namespace
{
// A save in place killed or failing anywhere leaves the old text or the new one, whole, as readers
// see it; readers wait for a writer and never see a mix.
class Journal : public InPlace
{
protected:
    void SetUp() override
    {
        InPlace::SetUp();
        m_stateHome.emplace("XDG_STATE_HOME", m_state.Dir());
    }
    void TearDown() override
    {
        SetReplaceFileReserveFailure(0);
        m_stateHome.reset();
        InPlace::TearDown();
    }
    // What the program's readers get for the file (both kinds of read agree).
    std::string Read(const std::string& name)
    {
        std::string whole;
        EXPECT_TRUE(ReadRegularFile(P(name), &whole)) << strerror(errno);
        const int fd = OpenRegularFileToRead(P(name).c_str());
        EXPECT_GE(fd, 0) << strerror(errno);
        std::string opened;
        char buf[65536];
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
            opened.append(buf, static_cast<size_t>(n));
        if (fd >= 0)
            close(fd);
        EXPECT_TRUE(opened == whole);
        return whole;
    }
    // A save of text through b.ini in a child killed at the step (none: after its writes, before
    // its Commit).
    void KillSaveAt(std::optional<InPlaceStep> at, const std::string& text)
    {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            SetReplaceFileInPlaceHook(
                [at](InPlaceStep step)
                {
                    if (at && step == *at)
                        raise(SIGKILL);
                });
            FileReplacement f;
            if (f.Begin(P("b.ini")) && f.Write(text.data(), text.size()) && (at || raise(SIGKILL) == 0))
                f.Commit();
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
    }
    std::vector<std::string> Journals(const std::string& folder)
    {
        std::vector<std::string> found;
        for (const std::string& name : FolderEntries(folder))
            if (name.rfind(".marlix-journal-", 0) == 0)
                found.push_back(name);
        return found;
    }
    marlix::test::ScopedFolder m_state{"marlix-state"};
    std::optional<marlix::test::ScopedEnv> m_stateHome;
};

std::string Text(char letter, size_t bytes)
{
    std::string text;
    for (int line = 0; text.size() < bytes; ++line)
        text += "k" + std::to_string(line) + "=" + std::string(40, letter) + "\n";
    return text;
}

TEST_F(Journal, AReaderNeverSeesHalfOfASaveInPlace)
{
    const std::string longer = Text('l', 3 << 20), shorter = Text('s', 40000);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        for (int i = 0; i < 40; ++i)
        {
            const std::string& text = i % 2 ? shorter : longer;
            if (!ReplaceFileContents(P("b.ini"), text.data(), text.size()))
                _exit(1);
        }
        _exit(0);
    }
    int reads = 0, torn = 0, status = 0;
    while (waitpid(child, &status, WNOHANG) == 0)
    {
        std::string now;
        ASSERT_TRUE(ReadRegularFile(P("a.ini"), &now)) << strerror(errno);
        ++reads;
        if (now != "old" && now != longer && now != shorter)
            ++torn;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(Journals(dir), std::vector<std::string>{});
}

TEST_F(Journal, ASaveKilledAnywhereLeavesOneWholeTextAndTheNextSaveFinishesIt)
{
    const std::string text = Text('n', 3 << 20); // over several pieces of the copy
    struct
    {
        const char* name;
        std::optional<InPlaceStep> at;
        bool newText; // what readers see after the kill
        bool torn;    // the file's own bytes are a mix
    } const cases[] = {
        {"before its commit", std::nullopt, false, false},
        {"with its journal on the disk", InPlaceStep::JournalWritten, true, false},
        {"part way through the copy", InPlaceStep::Copying, true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        marlix::test::WriteTextFile(P("a.ini"), "old");
        KillSaveAt(c.at, text);
        EXPECT_EQ(Journals(dir).size(), 1u);
        const std::string bytes = marlix::test::ReadTextFile(P("a.ini"));
        EXPECT_EQ(bytes != "old" && bytes != text, c.torn) << bytes.size() << " bytes";
        EXPECT_TRUE(Read("a.ini") == (c.newText ? text : "old"));
        EXPECT_TRUE(Read("b.ini") == (c.newText ? text : "old"));
        // The next save first puts the journal's text in place, and leaves no journal.
        {
            FileReplacement next;
            ASSERT_TRUE(next.Begin(P("a.ini")));
            std::string current;
            ASSERT_TRUE(next.ReadCurrent(&current));
            EXPECT_TRUE(current == (c.newText ? text : "old"));
        }
        EXPECT_TRUE(marlix::test::ReadTextFile(P("b.ini")) == (c.newText ? text : "old"));
        EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"a.ini", "b.ini"}));
    }
}

// A journal that is not surely the writer's for this file is not read, whatever it holds: readers
// get the file's own bytes, and the next save is made all the same.
TEST_F(Journal, AJournalNotSurelyOursIsIgnored)
{
    const std::string text = Text('n', 3 << 20);
    struct
    {
        const char* name;
        bool needsRoot;
        std::function<void(const std::string&)> spoil;
        bool stays; // not the saver's to remove
    } const cases[] = {
        {"another user's", true, [](const std::string& j) { ASSERT_EQ(chown(j.c_str(), 65534, 65534), 0); },
         true},
        {"writable by the group", false, [](const std::string& j) { ASSERT_EQ(chmod(j.c_str(), 0620), 0); },
         true},
        {"with another name", false,
         [this](const std::string& j) { ASSERT_EQ(link(j.c_str(), P("second").c_str()), 0); }, true},
        {"a byte of its text changed", false,
         [](const std::string& j)
         {
             const int fd = open(j.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, "X", 1, 1000), 1);
             close(fd);
         },
         false},
        {"one byte short", false,
         [](const std::string& j)
         { ASSERT_EQ(truncate(j.c_str(), static_cast<off_t>(std::filesystem::file_size(j) - 1)), 0); },
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0)
            continue;
        std::filesystem::remove(P("second"));
        for (const std::string& j : Journals(dir))
            std::filesystem::remove(P(j));
        marlix::test::WriteTextFile(P("a.ini"), "old");
        KillSaveAt(InPlaceStep::Copying, text);
        const std::vector<std::string> journals = Journals(dir);
        ASSERT_EQ(journals.size(), 1u);
        c.spoil(P(journals[0]));
        const std::string bytes = marlix::test::ReadTextFile(P("a.ini"));
        ASSERT_NE(bytes, text);
        EXPECT_TRUE(Read("a.ini") == bytes);

        ASSERT_TRUE(ReplaceFileContents(P("b.ini"), "next", 4));
        EXPECT_EQ(Read("a.ini"), "next");
        EXPECT_EQ(Journals(dir).size(), c.stays ? 1u : 0u);
        EXPECT_EQ(Journals(m_state.Dir() + "/marlix-journal"), std::vector<std::string>{});
    }
}

TEST_F(Journal, AFullDiskOrAFileTooLargeFailsTheSaveBeforeTheFileChanges)
{
    const std::string old = Text('o', 200 << 10), text = Text('n', 600 << 10);
    // No room to be had for the new text.
    marlix::test::WriteTextFile(P("a.ini"), old);
    SetReplaceFileReserveFailure(ENOSPC);
    errno = 0;
    EXPECT_FALSE(ReplaceFileContents(P("b.ini"), text.data(), text.size()));
    EXPECT_EQ(errno, ENOSPC);
    SetReplaceFileReserveFailure(0);
    EXPECT_TRUE(marlix::test::ReadTextFile(P("a.ini")) == old);
    EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"a.ini", "b.ini"}));

    // A file system of 1 MB: the journal fits, the file's growth beside it does not.
    const std::string mount = P("small");
    ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
    const int rc = marlix::test::RunOnTmpfs(mount, 1024,
                                            [&]
                                            {
                                                const std::string a = mount + "/a.ini", b = mount + "/b.ini";
                                                // Not shared: a linked file is written in place there.
                                                chmod(mount.c_str(), 0755);
                                                marlix::test::WriteTextFile(a, old);
                                                if (link(a.c_str(), b.c_str()) != 0)
                                                    return 2;
                                                errno = 0;
                                                if (ReplaceFileContents(b, text.data(), text.size()))
                                                    return 3;
                                                if (errno != ENOSPC)
                                                    return 4;
                                                if (marlix::test::ReadTextFile(a) != old)
                                                    return 5;
                                                return FolderEntries(mount).size() == 2 ? 0 : 6;
                                            });
    if (rc != marlix::test::kNoMount)
    {
        EXPECT_EQ(rc, 0);
    }

    // A process that may not write a file that large.
    EXPECT_EQ(marlix::test::RunInChild(
                  [&]
                  {
                      const marlix::test::FileSizeLimit limit(400 << 10);
                      errno = 0;
                      if (ReplaceFileContents(P("b.ini"), text.data(), text.size()) || errno != EFBIG)
                          return 1;
                      return marlix::test::ReadTextFile(P("a.ini")) == old ? 0 : 2;
                  }),
              0);
    EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"a.ini", "b.ini", "small"}));
}

// A folder that takes no new file from the user: the file is written in place there, and its journal
// goes into the user's own journal folder, where the user's readers and next save find it.
TEST_F(Journal, WhereTheFolderTakesNoNewFileTheJournalIsInTheUsersStateFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a user whom a folder refuses";
    const std::string folder = P("shut"), file = P("shut/rig.json"), state = P("state");
    const std::string text = Text('n', 3 << 20);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    marlix::test::WriteTextFile(file, "old");
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
    const int rc = marlix::test::RunInChild(
        [&]
        {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                return 1;
            setenv("XDG_STATE_HOME", state.c_str(), 1);
            const pid_t saver = fork();
            if (saver == 0)
            {
                SetReplaceFileInPlaceHook(
                    [](InPlaceStep step)
                    {
                        if (step == InPlaceStep::Copying)
                            raise(SIGKILL);
                    });
                ReplaceFileContents(file, text.data(), text.size());
                _exit(1);
            }
            int status = 0;
            if (saver < 0 || waitpid(saver, &status, 0) != saver || !WIFSIGNALED(status))
                return 2;
            if (Journals(state + "/marlix-journal").size() != 1 || marlix::test::ReadTextFile(file) == text)
                return 3;
            std::string read;
            if (!ReadRegularFile(file, &read) || read != text)
                return 4;
            if (!ReplaceFileContents(file, "next", 4) || marlix::test::ReadTextFile(file) != "next")
                return 5;
            return Journals(state + "/marlix-journal").empty() ? 0 : 6;
        });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"rig.json"});
}

// The temporary of a save killed as soon as it is made, or just before its rename, carries the mark,
// so the next save into the folder takes it.
TEST_F(ReplaceFile, ASaveKilledAroundItsTemporaryLeavesOneTheNextSaveRemoves)
{
    for (const InPlaceStep at : {InPlaceStep::TempCreated, InPlaceStep::BeforeRename})
    {
        SCOPED_TRACE(at == InPlaceStep::TempCreated ? "made" : "before the rename");
        marlix::test::WriteTextFile(P("rig.json"), "old");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            SetReplaceFileInPlaceHook(
                [at](InPlaceStep step)
                {
                    if (step == at)
                        raise(SIGKILL);
                });
            ReplaceFileContents(P("rig.json"), "new", 3);
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::vector<std::string> left = FolderEntries(dir);
        ASSERT_EQ(left.size(), 2u);
        EXPECT_EQ(left[0].rfind(".marlix-save-", 0), 0u);
        EXPECT_EQ(marlix::test::ReadTextFile(P("rig.json")), "old");
        ASSERT_TRUE(ReplaceFileContents(P("other"), "x", 1));
        EXPECT_EQ(FolderEntries(dir), (std::vector<std::string>{"other", "rig.json"}));
        std::filesystem::remove(P("other"));
    }
}
} // namespace

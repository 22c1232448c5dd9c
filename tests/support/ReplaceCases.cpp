/*
 * Runs a table of save cases against a ReplaceWriter. Each case gets a fresh folder caseN and
 * arranges files there; writer.save is called on the target, its result is compared with the
 * expected one, and then contents, modes, owners and folder entries are checked. Cases that need
 * root, or a writer that creates files, are passed over where that is missing, and an arrange may
 * set skip. Unprivileged cases save with root's permission-bypassing capabilities dropped for the
 * save alone. Under root, a second table then runs in sticky shared folders, saved once by root
 * and once by an ordinary user in a child.
 */
#include "tests/support/ReplaceCases.h"

#include "tests/support/FileConditions.h"
#include "tests/support/RigFixture.h"

#include "platform/win/ReplaceFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace marlix::test {

namespace {

// Owner and group given to the files and links of another user in the cases below.
constexpr uid_t kNobody = 65534;

// The rights that let root past permission bits: DAC override, DAC read-search, owner checks.
constexpr unsigned kDacRights = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

// A failed stat is recorded as a test failure and yields a zeroed struct.
struct stat StatOf(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

mode_t ModeOf(const std::string& path)
{
    // Keeps the permission bits together with the set-id and sticky bits and drops the file type,
    // so a sticky 01644 file compares as 01644.
    return StatOf(path).st_mode & 07777;
}

mode_t Umask()
{
    // The mask can only be read by setting it, so it is set briefly and put back. With a mask of
    // 022 the new-file case expects 0666 & ~022 = 0644.
    const mode_t m = umask(022);
    umask(m);
    return m;
}

// What one case's arrange sets up and its check inspects. It lives from the arrange, through the
// save, to the check.
struct Context
{
    const ReplaceWriter& writer;
    std::string dir;     // the case's own folder
    std::string target;  // the path saved to
    std::string before;  // what the target held ("" for none)
    // Kept open from arrange to check, so another save's temporary file exists while the target is
    // saved.
    std::unique_ptr<FileReplacement> live;  // a save of another file going on meanwhile
    // Keeps the tmpfs mounted until a check resets it or the context goes.
    std::unique_ptr<ScopedTmpfs> small;
    bool skip = false;  // what the case needs cannot be had here
};

// saved is the result writer.save must return. check runs whatever the save returned.
struct Case
{
    std::string name;
    bool needsRoot;     // owners of others, mounts
    bool unprivileged;  // the save runs without root's rights
    bool newFile;       // needs a writer that creates files
    std::function<void(Context&)> arrange;
    bool saved;
    std::function<void(Context&)> check;
};

void ArrangePlain(Context& c, mode_t mode)
{
    // chmod after writing sets the mode exactly, whatever the umask is.
    WriteTextFile(c.target, c.writer.old);
    chmod(c.target.c_str(), mode);
    c.before = c.writer.old;
}

void ExpectReplacedOnly(Context& c, mode_t mode)
{
    EXPECT_EQ(ReadTextFile(c.target), c.writer.expected(c.before));
    EXPECT_EQ(ModeOf(c.target), mode);
}

void ExpectUnchanged(Context& c, mode_t mode)
{
    EXPECT_EQ(ReadTextFile(c.target), c.before);
    EXPECT_EQ(ModeOf(c.target), mode);
}

// The target on a tmpfs of 64 KiB of the case's own, mounted in this process (the writers run
// here); false (the case skipped) without one.
bool ArrangeOnSmallFileSystem(Context& c)
{
    const std::string folder = c.dir + "/small";
    // Either failure sets skip, which makes CheckReplaceCases pass over both the save and the
    // check.
    c.skip = mkdir(folder.c_str(), 0755) != 0;
    if (c.skip)
        return false;
    c.small = std::make_unique<ScopedTmpfs>(folder, 64 * 1024, 0755);
    c.skip = !c.small->Mounted();
    if (c.skip)
        return false;
    c.target = c.dir + "/small/target";
    ArrangePlain(c, 0644);
    return true;
}

std::string Base(const std::string& path)
{
    // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is returned.
    return path.substr(path.rfind('/') + 1);
}

// Names a user may give files that only look like the temporary files of a save: other lengths, other
// characters, and the very form of one.
std::vector<const char*> UsersOwnSaveNames()
{
    return {".marlix-save-notes.txt", ".marlix-save-Ab12C", ".marlix-save-Ab12Cde", ".marlix-save-Ab_12C",
            ".marlix-save-", ".marlix-save-Users1"};
}

// What a save killed while it wrote leaves in the folder: its temporary file.
void LeaveAKilledSave(const std::string& dir)
{
    // The child writes 100000 bytes into a begun save and kills itself, so no commit and no
    // destructor runs and its temporary file stays. It returns 1 only when Begin or Write failed,
    // and the code is not checked.
    RunInChild(
        [&]
        {
            FileReplacement f;
            const std::string block(100000, 's'); // more than the writer buffers, so it is on the disk
            if (f.Begin(dir + "/killed") && f.Write(block.data(), block.size()))
                raise(SIGKILL);
            return 1;
        });
}

// A target named as a temporary file of a save would be, alone or with another hard link, even with
// the sticky bit, its save failing or not: a failed save leaves it, a save keeps every name.
void AddTempNamedTargets(std::vector<Case>* cases)
{
    static const char kName[] = ".marlix-save-Ab12Cd";
    struct Row
    {
        bool linked, fails;
        mode_t mode;
    };
    // Five rows: single and linked targets, each failing and saving, plus a single sticky one that
    // fails. For example Row{true, false, 0644} is named "target named like a temporary file,
    // hard-linked: saved".
    for (const Row row : {Row{false, true, 0644}, Row{true, true, 0644}, Row{false, false, 0644},
                          Row{true, false, 0644}, Row{false, true, 01644}})
    {
        cases->push_back(
            {std::string("target named like a temporary file, ") + (row.linked ? "hard-linked" : "single") +
                 (row.mode & S_ISVTX ? ", sticky" : "") + (row.fails ? ", failing write: kept" : ": saved"),
             false, false, false,
             [row](Context& c)
             {
                 c.target = c.dir + "/" + kName;
                 ArrangePlain(c, row.mode);
                 if (row.linked)
                 {
                     ASSERT_EQ(link(c.target.c_str(), (c.dir + "/other").c_str()), 0);
                 }
                 // The injected write failure stays armed until this case's check turns it off.
                 if (row.fails)
                     SetReplaceFileWriteFailure(EIO);
             },
             !row.fails,
             [row](Context& c)
             {
                 // Turned off before any expectation, so the later cases save normally.
                 SetReplaceFileWriteFailure(0);
                 if (row.fails)
                     ExpectUnchanged(c, row.mode);
                 else
                     ExpectReplacedOnly(c, row.mode);
                 // The folder must hold the target's name, and "other" when linked, and nothing
                 // else: no temporary file is left and the target was not removed as one.
                 std::vector<std::string> left = {kName};
                 if (row.linked)
                 {
                     left.push_back("other");
                     EXPECT_EQ(ReadTextFile(c.dir + "/other"), ReadTextFile(c.target));
                     EXPECT_EQ(StatOf(c.target).st_nlink, 2u);
                 }
                 EXPECT_EQ(FolderEntries(c.dir), left);
             },
            });
    }
}

const std::vector<Case>& Cases()
{
    // Built once. Each entry lists name, needsRoot, unprivileged, newFile, arrange, saved and
    // check, in Case's order.
    static const std::vector<Case> cases = {
        {"plain file", false, false, false, [](Context& c) { ArrangePlain(c, 0644); }, true,
         [](Context& c) {
             ExpectReplacedOnly(c, 0644);
             EXPECT_EQ(FolderEntries(c.dir), std::vector<std::string>{"target"});
         }},
        {"new file gets the usual mode", false, false, true, [](Context&) {}, true,
         [](Context& c) {
             ExpectReplacedOnly(c, 0666 & ~Umask());
             EXPECT_EQ(FolderEntries(c.dir), std::vector<std::string>{"target"});
         }},
        {"symbolic link: the file it names is replaced, the link stays", false, false, false,
         [](Context& c) {
             // The link text is relative, so it resolves from c.dir to c.dir/shared/real.
             mkdir((c.dir + "/shared").c_str(), 0755);
             WriteTextFile(c.dir + "/shared/real", c.writer.old);
             chmod((c.dir + "/shared/real").c_str(), 0640);
             symlink("shared/real", c.target.c_str());
             c.before = c.writer.old;
         },
         true,
         [](Context& c) {
             struct stat st{};
             ASSERT_EQ(lstat(c.target.c_str(), &st), 0);
             EXPECT_TRUE(S_ISLNK(st.st_mode));
             char link[64] = {};
             // 11 is the length of "shared/real". The buffer keeps one byte spare for the
             // terminator, which readlink does not write.
             EXPECT_EQ(readlink(c.target.c_str(), link, sizeof link - 1), 11);
             EXPECT_STREQ(link, "shared/real");
             EXPECT_EQ(ReadTextFile(c.dir + "/shared/real"), c.writer.expected(c.before));
             EXPECT_EQ(ModeOf(c.dir + "/shared/real"), 0640u);
             EXPECT_EQ(FolderEntries(c.dir + "/shared"), std::vector<std::string>{"real"});
         }},
        {"hard link: both names see the new contents", false, false, false,
         [](Context& c) {
             ArrangePlain(c, 0644);
             link(c.target.c_str(), (c.dir + "/other").c_str());
         },
         true,
         [](Context& c) {
             ExpectReplacedOnly(c, 0644);
             EXPECT_EQ(ReadTextFile(c.dir + "/other"), c.writer.expected(c.before));
             // The same inode with two links shows that the existing file got the new contents,
             // instead of a new file under only one of the names.
             EXPECT_EQ(StatOf(c.target).st_ino, StatOf(c.dir + "/other").st_ino);
             EXPECT_EQ(StatOf(c.target).st_nlink, 2u);
         }},
        {"private file stays private", false, false, false, [](Context& c) { ArrangePlain(c, 0600); }, true,
         [](Context& c) { ExpectReplacedOnly(c, 0600); }},
        {"file of another user saved by root keeps its owner", true, false, false,
         [](Context& c) {
             ArrangePlain(c, 0640);
             c.skip = chown(c.target.c_str(), kNobody, kNobody) != 0; // root without the right to give files away
         },
         true,
         [](Context& c) {
             ExpectReplacedOnly(c, 0640);
             EXPECT_EQ(StatOf(c.target).st_uid, kNobody);
             EXPECT_EQ(StatOf(c.target).st_gid, kNobody);
         }},
        {"write-protected file is refused, also for root", false, false, false,
         [](Context& c) { ArrangePlain(c, 0444); }, false,
         [](Context& c) {
             // Expected to fail even though root may write past mode 0444, and to leave no other
             // entry behind.
             ExpectUnchanged(c, 0444);
             EXPECT_EQ(FolderEntries(c.dir), std::vector<std::string>{"target"});
         }},
        {"write-protected file is refused to a user", false, true, false, [](Context& c) { ArrangePlain(c, 0444); },
         false, [](Context& c) { ExpectUnchanged(c, 0444); }},
        {"file of another user that the user may not write is refused", true, true, false,
         [](Context& c) {
             ArrangePlain(c, 0644);
             c.skip = chown(c.target.c_str(), kNobody, kNobody) != 0; // root without the right to give files away
         },
         false, [](Context& c) { ExpectUnchanged(c, 0644); }},
        {"read-only folder, writable file: written in place", false, true, false,
         [](Context& c) {
             ArrangePlain(c, 0644);
             // With 0555 the saver, whose rights are dropped, cannot add entries to the folder. So
             // only the existing file can take the new contents, and the folder must still hold
             // target alone.
             chmod(c.dir.c_str(), 0555);
         },
         true,
         [](Context& c) {
             // Write permission on the folder comes back before the checks.
             chmod(c.dir.c_str(), 0755);
             ExpectReplacedOnly(c, 0644);
             EXPECT_EQ(FolderEntries(c.dir), std::vector<std::string>{"target"});
         }},
        {"read-only folder, no file: fails", false, true, true, [](Context& c) { chmod(c.dir.c_str(), 0555); },
         false,
         [](Context& c) {
             chmod(c.dir.c_str(), 0755);
             EXPECT_TRUE(FolderEntries(c.dir).empty());
         }},
        {"longest name", false, false, false,
         [](Context& c) {
             // room leaves space for c.dir and the '/'. For example, maxPath 260 and a 40-byte
             // folder give 219; a name is never longer than 255 characters.
             const size_t room = c.writer.maxPath - c.dir.size() - 1;
             c.target = c.dir + "/" + std::string(std::min<size_t>(255, room), 'n');
             ArrangePlain(c, 0644);
         },
         true,
         [](Context& c) {
             ExpectReplacedOnly(c, 0644);
             EXPECT_EQ(FolderEntries(c.dir), std::vector<std::string>{Base(c.target)});
         }},
        {"files named like older temporary files are not touched", false, false, false,
         [](Context& c) {
             ArrangePlain(c, 0644);
             // Four files of the user's plus target, so 5 entries must remain.
             for (const char* n : {"target.partial", "target.4242-0.tmp", "target.tmp.4242", ".ini.Ab12Cd"})
                 WriteTextFile(c.dir + "/" + n, std::string("the user's own ") + n);
         },
         true,
         [](Context& c) {
             ExpectReplacedOnly(c, 0644);
             for (const char* n : {"target.partial", "target.4242-0.tmp", "target.tmp.4242", ".ini.Ab12Cd"})
                 EXPECT_EQ(ReadTextFile(c.dir + "/" + n), std::string("the user's own ") + n);
             EXPECT_EQ(FolderEntries(c.dir).size(), 5u);
         }},
        {"stray temporary file of a killed save goes, a live one and the user's own names stay", false, false,
         false,
         [](Context& c) {
             // Five fixed entries plus the six names of UsersOwnSaveNames make 11 entries before
             // the save.
             ArrangePlain(c, 0644);
             c.live = std::make_unique<FileReplacement>();
             const std::string big(100000, 'l');
             ASSERT_TRUE(c.live->Begin(c.dir + "/live") && c.live->Write(big.data(), big.size()));
             LeaveAKilledSave(c.dir); // after the live one began, whose start would have removed it
             for (const char* n : UsersOwnSaveNames())
                 WriteTextFile(c.dir + "/" + n, n);
             // Even with the sticky bit, a file with two names is nobody's temporary file.
             WriteTextFile(c.dir + "/.marlix-save-Links1", "linked");
             ASSERT_EQ(chmod((c.dir + "/.marlix-save-Links1").c_str(), 01600), 0);
             ASSERT_EQ(link((c.dir + "/.marlix-save-Links1").c_str(), (c.dir + "/linked").c_str()), 0);
             // target, the stray, the live one's temporary file, the linked one and the user's own
             ASSERT_EQ(FolderEntries(c.dir).size(), 5 + UsersOwnSaveNames().size());
         },
         true,
         [](Context& c) {
             ExpectReplacedOnly(c, 0644);
             std::vector<std::string> left = {"target", ".marlix-save-Links1", "linked"};
             EXPECT_EQ(ReadTextFile(c.dir + "/.marlix-save-Links1"), "linked");
             for (const char* n : UsersOwnSaveNames())
             {
                 EXPECT_EQ(ReadTextFile(c.dir + "/" + n), n);
                 left.push_back(n);
             }
             const std::vector<std::string> during = FolderEntries(c.dir);
             // The live save is still open here, so the folder holds the 9 names of left plus its
             // temporary file: 10 entries. After Commit, only "live" is expected in addition.
             EXPECT_EQ(during.size(), left.size() + 1) << "the stray stayed or the live save lost its file";
             ASSERT_TRUE(c.live->Commit());
             EXPECT_EQ(ReadTextFile(c.dir + "/live"), std::string(100000, 'l'));
             left.push_back("live");
             std::sort(left.begin(), left.end());
             EXPECT_EQ(FolderEntries(c.dir), left);
         }},
        {"full file system: the old file stays", true, false, false,
         [](Context& c) {
             // A tmpfs mount needs root, and ArrangeOnSmallFileSystem sets skip when none can be
             // had.
             if (!ArrangeOnSmallFileSystem(c))
                 return;
             FillFileSystem(c.dir + "/small"); // the rest of it is taken
         },
         false,
         [](Context& c) {
             ExpectUnchanged(c, 0644);
             EXPECT_EQ(FolderEntries(c.dir + "/small"), (std::vector<std::string>{"filler", "target"}));
             c.small.reset();
         }},
        {"read-only file system: refused", true, false, false,
         [](Context& c) {
             if (!ArrangeOnSmallFileSystem(c))
                 return;
             ASSERT_TRUE(c.small->MakeReadOnly());
         },
         false,
         [](Context& c) {
             ExpectUnchanged(c, 0644);
             c.small.reset();
         }},
        {"failing write: the old file stays", false, false, false,
         [](Context& c) {
             ArrangePlain(c, 0644);
             // With EIO the writer's writes fail until the check clears it. WriteFailureOff in
             // CheckReplaceCases also clears it when the run returns early.
             SetReplaceFileWriteFailure(EIO);
         },
         false,
         [](Context& c) {
             SetReplaceFileWriteFailure(0);
             ExpectUnchanged(c, 0644);
             EXPECT_EQ(FolderEntries(c.dir), std::vector<std::string>{"target"});
         }},
    };
    return cases;
}

const std::vector<Case>& AllCases()
{
    static const std::vector<Case> all = []
    {
        // A copy of the base table with the five temporary-named rows appended, made once.
        std::vector<Case> cases = Cases();
        AddTempNamedTargets(&cases);
        return cases;
    }();
    return all;
}

// Shared folders (sticky, writable by all, as /tmp is): what other users leave there under the name
// being saved is not trusted. Root arranges each case with the owners it needs and the save runs as
// root or, in a child, as an ordinary user.
constexpr uid_t kUser = 65532;        // the ordinary user who saves
constexpr uid_t kFolderOwner = 65533; // owns the shared folder

// privateFile sits in a 0700 folder owned by saver, so no other user reaches it except through a
// link the saver follows.
struct SharedContext
{
    const ReplaceWriter& writer;
    uid_t saver;
    std::string dir;         // the case's own folder
    std::string privateFile; // the saver's, 0600 in a folder of theirs that only they may enter
    std::string target;      // in the shared folder
};

struct SharedCase
{
    const char* name;
    bool newFile;
    std::function<void(SharedContext&)> arrange;
    bool saved;
    std::function<void(SharedContext&)> check;
};

void ExpectOwnedBy(const std::string& path, uid_t owner, mode_t mode)
{
    const struct stat st = StatOf(path);
    EXPECT_EQ(st.st_uid, owner) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
}

// The link still there and nothing else in the shared folder or beside the private file.
void ExpectOnlyTheLinkAndTheFile(const SharedContext& c)
{
    struct stat st{};
    EXPECT_EQ(lstat(c.target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(FolderEntries(c.dir + "/shared"), std::vector<std::string>{"target"});
    EXPECT_EQ(FolderEntries(c.dir + "/private"), std::vector<std::string>{"file"});
}

// A followed link wrote into the private file: the contents are the expected ones, owner and mode
// 0600 are kept, and no entry was added on either side.
void ExpectFollowed(SharedContext& c)
{
    EXPECT_EQ(ReadTextFile(c.privateFile), c.writer.expected(c.writer.old));
    ExpectOwnedBy(c.privateFile, c.saver, 0600);
    ExpectOnlyTheLinkAndTheFile(c);
}

void ExpectPrivateFileUnchanged(SharedContext& c)
{
    EXPECT_EQ(ReadTextFile(c.privateFile), c.writer.old);
    ExpectOwnedBy(c.privateFile, c.saver, 0600);
    ExpectOnlyTheLinkAndTheFile(c);
}

const std::vector<SharedCase>& SharedCases()
{
    // The expected outcomes follow the owner rule of sticky, world-writable folders, for root and
    // user alike. A link is followed only when its owner is the saver or the folder's owner, and a
    // file that a third user left there is not written.
    static const std::vector<SharedCase> cases = {
        {"a link another user planted to a private file is refused", false,
         [](SharedContext& c) { Plant("../private/file", c.target, kNobody); }, false, ExpectPrivateFileUnchanged},
        {"a dangling link another user planted creates nothing", true,
         [](SharedContext& c) { Plant("../private/new", c.target, kNobody); }, false, ExpectPrivateFileUnchanged},
        {"a file another user left there for all to write is refused", false,
         [](SharedContext& c)
         {
             WriteTextFile(c.target, "the other user's");
             ASSERT_EQ(chown(c.target.c_str(), kNobody, kNobody), 0);
             ASSERT_EQ(chmod(c.target.c_str(), 0666), 0);
         },
         false,
         [](SharedContext& c)
         {
             EXPECT_EQ(ReadTextFile(c.target), "the other user's");
             ExpectOwnedBy(c.target, kNobody, 0666);
             EXPECT_EQ(FolderEntries(c.dir + "/shared"), std::vector<std::string>{"target"});
         }},
        {"a link of the saver's own is followed", false,
         [](SharedContext& c) { Plant("../private/file", c.target, c.saver); }, true, ExpectFollowed},
        {"a link of the folder's owner is followed", false,
         [](SharedContext& c) { Plant("../private/file", c.target, kFolderOwner); }, true, ExpectFollowed},
    };
    return cases;
}

// The save as the given user: in this process for root, else in a child that takes the user's ids.
bool SaveAs(uid_t saver, const ReplaceWriter& writer, const std::string& path)
{
    // Root saves in this process. Any other uid saves in a child, so the ids it gives up never
    // reach the test process.
    if (saver == 0)
        return writer.save(path);
    const int rc = RunInChild(
        [&]
        {
            // Supplementary groups and the gid go first, because after setuid the child could no
            // longer change them. The value 2 marks a failed switch.
            if (setgroups(0, nullptr) != 0 || setgid(saver) != 0 || setuid(saver) != 0)
                return 2;
            return writer.save(path) ? 0 : 1;
        });
    // Codes other than 0 and 1 (2, or RunInChild's -1 and 99) are failures of the run, not results
    // of the save.
    EXPECT_TRUE(rc == 0 || rc == 1) << "the save as user " << saver << " ended with " << rc;
    return rc == 0;
}

void CheckSharedFolderCases(const ReplaceWriter& writer)
{
    // A folder of its own that the other users may enter (the caller's may be private to root).
    ScopedFolder top("marlix-shared");
    ASSERT_FALSE(top.Dir().empty());
    ASSERT_EQ(chmod(top.Dir().c_str(), 0755), 0);
    int n = 0;
    // Two savers times five cases. A new-file case is passed over for a writer that cannot create
    // files, before it takes a case number.
    for (const uid_t saver : {uid_t(0), kUser})
        for (const SharedCase& k : SharedCases())
        {
            SCOPED_TRACE(std::string("shared folder, saved by ") + (saver == 0 ? "root: " : "a user: ") + k.name);
            if (k.newFile && !writer.createsFiles)
                continue;
            SharedContext c{writer, saver, top.Path("case" + std::to_string(n++)), "", ""};
            const std::string shared = c.dir + "/shared", privateFolder = c.dir + "/private";
            c.privateFile = privateFolder + "/file";
            c.target = shared + "/target";
            ASSERT_EQ(mkdir(c.dir.c_str(), 0755), 0);
            ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
            // The shared folder belongs to kFolderOwner with mode 01777: anyone may add entries,
            // but the sticky bit keeps them from removing the entries of others.
            ASSERT_EQ(chown(shared.c_str(), kFolderOwner, kFolderOwner), 0);
            ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
            ASSERT_EQ(mkdir(privateFolder.c_str(), 0700), 0);
            WriteTextFile(c.privateFile, writer.old);
            ASSERT_EQ(chmod(c.privateFile.c_str(), 0600), 0);
            // Root writes the private file first and then hands both the folder and the file to
            // the saver.
            ASSERT_EQ(chown(privateFolder.c_str(), saver, saver), 0);
            ASSERT_EQ(chown(c.privateFile.c_str(), saver, saver), 0);
            k.arrange(c);
            // An ASSERT that fails inside arrange only leaves the lambda, so the fatal failure is
            // checked here to stop all remaining cases.
            if (::testing::Test::HasFatalFailure())
                return;
            EXPECT_EQ(SaveAs(saver, writer, c.target), k.saved);
            k.check(c);
        }
}

}  // namespace

void CheckReplaceCases(const std::string& folder, const ReplaceWriter& writer)
{
    // However the cases end, the failing write is off again for the caller's later saves.
    struct WriteFailureOff
    {
        ~WriteFailureOff() { SetReplaceFileWriteFailure(0); }
    } const writeFailureOff;
    const bool root = geteuid() == 0;
    int n = 0;
    for (const Case& k : AllCases())
    {
        SCOPED_TRACE(k.name);
        // Only cases that pass this test take a case number, so the folders are case0, case1 and
        // so on without gaps.
        if ((k.needsRoot && !root) || (k.newFile && !writer.createsFiles))
            continue;
        Context c{writer, folder + "/case" + std::to_string(n++), "", "", nullptr, nullptr, false};
        ASSERT_EQ(mkdir(c.dir.c_str(), 0755), 0) << c.dir;
        c.target = c.dir + "/target";
        k.arrange(c);
        // As in the shared cases, a fatal failure in arrange only left the lambda, so the whole
        // run stops here.
        if (::testing::Test::HasFatalFailure())
            return;
        // A case whose conditions cannot be had keeps its arranged folder, but neither the save
        // nor the check runs.
        if (c.skip)
            continue;
        bool saved;
        {
            // Rights are dropped only around the save and come back when user goes, so arrange and
            // check run with the caller's rights. A failed ASSERT here returns from the whole run.
            std::unique_ptr<ScopedUnprivileged> user;
            if (k.unprivileged)
            {
                user = std::make_unique<ScopedUnprivileged>();
                ASSERT_TRUE(user->Active());
            }
            saved = writer.save(c.target);
        }
        EXPECT_EQ(saved, k.saved);
        k.check(c);
    }
    // Without root the run ends here, before the shared-folder cases.
    if (!root)
        GTEST_SKIP() << "the shared-folder cases need root to act as other users";
    CheckSharedFolderCases(writer);
}

void Plant(const std::string& linkText, const std::string& at, uid_t owner)
{
    ASSERT_EQ(symlink(linkText.c_str(), at.c_str()), 0) << at;
    // lchown sets the owner of the link itself, while chown would follow the link to its target.
    ASSERT_EQ(lchown(at.c_str(), owner, owner), 0) << at;
}

ScopedUnprivileged::ScopedUnprivileged()
{
    // Without euid 0 nothing is dropped, and the object counts as active at once.
    if (geteuid() != 0)
    {
        m_active = true;
        return;
    }
    // Version 3 of the capability interface reads two 32-bit words, hence two data entries.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    m_effective[0] = data[0].effective;
    m_effective[1] = data[1].effective;
    // Only the effective set changes. The permitted set still holds the rights, which lets the
    // destructor raise them again.
    data[0].effective &= ~kDacRights;
    m_dropped = syscall(SYS_capset, &header, data) == 0;
    // Active only when capset succeeded, so Active() is false when root kept its rights.
    m_active = m_dropped;
}

ScopedUnprivileged::~ScopedUnprivileged()
{
    if (!m_dropped)
        return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // Reads the current sets and puts back the two saved effective words, leaving the other sets
    // as they are now.
    syscall(SYS_capget, &header, data);
    data[0].effective = m_effective[0];
    data[1].effective = m_effective[1];
    syscall(SYS_capset, &header, data);
}

}  // namespace marlix::test

// The state folder must be the user's own: where XDG_STATE_HOME or HOME leads into another user's
// folder, or a link of another user's lies on the way, nothing there is followed, made or written,
// stderr says so once, and the built-in rig runs in memory for the session.
#include "platform/nvapi/nvapi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/nvapi/DriverReads.h"
#include "tests/support/FileConditions.h"
#include "tests/support/RigFixture.h"

namespace
{
namespace fs = std::filesystem;
using marlix::test::ReadTextFile;

// Everything under folder: each name with its kind, owner and, for files, contents.
std::string Tree(const std::string& folder)
{
    // Tree describes the whole folder as one text, so a single comparison before and after a run
    // shows any file made, removed, rewritten, chmodded or chowned.
    std::string all;
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(folder))
    {
        struct stat st = {};
        // lstat rather than stat, so a planted link is described as the link itself. Its target is
        // then never read through, and a dangling link still gets a line.
        lstat(e.path().c_str(), &st);
        // st_mode holds both the kind and the permission bits, so a chmod alone changes the line.
        std::string line =
            e.path().string() + " mode " + std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid);
        if (S_ISREG(st.st_mode))
            line += " [" + ReadTextFile(e.path()) + "]";
        if (S_ISLNK(st.st_mode))
            line += " -> " + fs::read_symlink(e.path()).string();
        lines.push_back(line);
    }
    // The lines are sorted because the iterator's order is unspecified; two walks of an unchanged
    // tree then give the same text.
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines)
        all += l + "\n";
    return all;
}

// Each key is replaced everywhere, key by key in the vector's order. For example, "{base} belongs
// to another user (uid {other})" with base "/t/1/base" and other 65534 becomes "/t/1/base belongs
// to another user (uid 65534)".
std::string Subst(std::string text, const std::vector<std::pair<std::string, std::string>>& keys)
{
    for (const auto& [key, value] : keys)
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    return text;
}

// What is planted under the state home before the child runs.
enum class Plant
{
    kLinkToPrivateFile, // {base}/marlix/rig.json -> a private file of the runner's
    kDanglingLink,      // {base}/marlix/rig.json -> a file not there, in the runner's own folder
    kFolderLink,        // {base}/marlix -> the runner's own folder
    kNothing,           // the other user's folder as it is
};

struct Case
{
    const char* name;
    Plant plant;
    bool home;          // through HOME (XDG_STATE_HOME unset), else XDG_STATE_HOME
    bool baseIsRunners; // the base is the runner's; only the planted link is the other user's
    const char* reason; // {base}, {other}: the base folder, the other user's uid
};

// Each reason is filled in with Subst and must match the warning's text exactly.
const Case kCases[] = {
    {"a link to a private file", Plant::kLinkToPrivateFile, false, false,
     "{base} belongs to another user (uid {other})"},
    {"a dangling link", Plant::kDanglingLink, false, false, "{base} belongs to another user (uid {other})"},
    {"a folder link on the way", Plant::kFolderLink, false, false,
     "{base} belongs to another user (uid {other})"},
    {"another user's link in the runner's folder", Plant::kFolderLink, false, true,
     "{base}/marlix is a link of another user (uid {other})"},
    {"another user's home, .local missing", Plant::kNothing, true, false,
     "{base} belongs to another user (uid {other})"},
    {"another user's home, a link to a private file", Plant::kLinkToPrivateFile, true, false,
     "{base} belongs to another user (uid {other})"},
};

// RigTest supplies Folder(), the scratch folder that every case below builds in.
class StateFolder : public marlix::test::RigTest
{
};

TEST_F(StateFolder, AnotherUsersFolderOrLinkIsNeitherFollowedNorWritten)
{
    // Without root, no file can be given to another uid.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the other user's files are made with chown";
    // The runner may be uid 65534, so it needs search rights on Folder() to reach its own files
    // below.
    ASSERT_EQ(chmod(Folder().c_str(), 0755), 0);
    // Root against an ordinary user's folder, and an ordinary user against another's.
    const std::pair<uid_t, uid_t> runs[] = {{0, 65534}, {65534, 65533}};
    // n numbers the folder and the log of each run, so the 12 runs (2 runners times 6 cases) share
    // nothing.
    int n = 0;
    for (const auto& [runner, other] : runs)
        for (const Case& c : kCases)
        {
            SCOPED_TRACE(std::string(c.name) + (runner == 0 ? ", as root" : ", as an ordinary user"));
            const std::string dir = Folder() + "/" + std::to_string(++n);
            const std::string base = dir + "/base", mine = dir + "/mine", secret = dir + "/private/secret";
            const std::string log = Folder() + "/stderr-" + std::to_string(n) + ".txt";
            fs::create_directories(dir + "/private");
            fs::create_directories(mine);
            fs::create_directories(base);
            marlix::test::WriteTextFile(secret, "only the runner's\n");
            // The log is made here and later given to the runner, since the child, once uid 65534,
            // may not be able to make a file in Folder().
            marlix::test::WriteTextFile(log, "");
            for (const std::string& p : {dir + "/private", secret, mine, log})
                ASSERT_EQ(lchown(p.c_str(), runner, runner), 0);
            // These modes make the secret readable only by the runner, so a library that followed
            // the link would read what only the runner may see.
            ASSERT_EQ(chmod((dir + "/private").c_str(), 0700), 0);
            ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
            ASSERT_EQ(chmod(mine.c_str(), 0700), 0);
            // Through HOME the state home is {base}/.local/state; through XDG_STATE_HOME it is the
            // base itself.
            const std::string state = c.home ? base + "/.local/state" : base;
            const std::string target = c.plant == Plant::kLinkToPrivateFile ? secret
                                       : c.plant == Plant::kDanglingLink    ? mine + "/made.json"
                                                                            : mine;
            if (c.plant != Plant::kNothing)
            {
                // A folder link replaces the marlix folder as a whole; the other plants put a link
                // named rig.json inside a real marlix folder.
                const std::string at =
                    state + (c.plant == Plant::kFolderLink ? "/marlix" : "/marlix/rig.json");
                // For the folder link the parent is the state home itself; through HOME this also
                // makes .local/state. With kNothing nothing is made, which leaves .local missing.
                fs::create_directories(fs::path(at).parent_path());
                ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
            }
            // The other user's: the base and all in it, or only the planted link.
            for (const auto& e : fs::recursive_directory_iterator(base))
            {
                if (!c.baseIsRunners || fs::is_symlink(e.symlink_status()))
                {
                    ASSERT_EQ(lchown(e.path().c_str(), other, other), 0);
                }
            }
            // The base is not among the iterator's entries, so it gets its owner here: the
            // runner's when only the link is the other user's.
            ASSERT_EQ(
                lchown(base.c_str(), c.baseIsRunners ? runner : other, c.baseIsRunners ? runner : other), 0);
            // This is the snapshot that the child's run must leave unchanged.
            const std::string before = Tree(dir);

            // The child's return codes name the failing step: 10 and 11 for setup, 2 to 5 for the
            // library checks, 0 when all holds.
            const int rc = marlix::test::RunInChild(
                [&]
                {
                    // Groups and gid are dropped before the uid, since after setuid an ordinary
                    // process can no longer change them.
                    if (runner != 0 &&
                        (setgroups(0, nullptr) != 0 || setgid(runner) != 0 || setuid(runner) != 0))
                        return 10;
                    // With this variable unset, the rig file is looked for under the state home
                    // that the case sets.
                    unsetenv(nvsim::kRigEnvVar);
                    if (c.home)
                    {
                        // XDG_STATE_HOME is removed so that HOME alone leads to the state folder.
                        unsetenv("XDG_STATE_HOME");
                        setenv("HOME", base.c_str(), 1);
                    }
                    else
                        setenv("XDG_STATE_HOME", base.c_str(), 1);
                    // stderr goes to the log so the parent can compare the warning word for word.
                    if (!freopen(log.c_str(), "w", stderr))
                        return 11;
                    // Two sessions with a change each: the second keeps the first one's change.
                    nvsim::Reset();
                    if (NvAPI_Initialize() != 0)
                        return 2;
                    // No file may be written here, so a change that is still seen after Unload and
                    // Initialize must have been kept in memory within the process.
                    if (nvtest::SecondOverlapX() == 0 || nvtest::ClearOverlaps() != 0)
                        return 3;
                    NvAPI_Unload();
                    if (NvAPI_Initialize() != 0 || nvtest::SecondOverlapX() != 0)
                        return 4;
                    // An empty rig file path means no file is in use for the session.
                    if (!nvsim::RigFilePath().empty())
                        return 5;
                    NvAPI_Unload();
                    // The flush puts the warning in the log before the child ends.
                    fflush(stderr);
                    return 0;
                });
            EXPECT_EQ(rc, 0);
            const std::string err = ReadTextFile(log);
            EXPECT_EQ(Tree(dir), before) << "something was made or written";
            // {state} is replaced before {base}, though the state text begins with the base when
            // HOME is used.
            const std::string line = Subst(
                std::string("nvapi-sim: the state file {state}/marlix/rig.json is not used: ") + c.reason +
                    "; nothing is made or written there, and the built-in rig runs in "
                    "memory only: no change is kept\n",
                {{"{state}", state}, {"{base}", base}, {"{other}", std::to_string(other)}});
            EXPECT_EQ(err, line);
            // The warnings are printed so a reader of the test output sees what each run said.
            std::printf("%s, %s: %s", c.name, runner == 0 ? "root" : "uid 65534", err.c_str());
        }
}

TEST_F(StateFolder, AFolderThatOthersMayChangeOrOneToMakeInRootsIsNotUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the ordinary user is another uid";
    ASSERT_EQ(chmod(Folder().c_str(), 0755), 0);
    // open is writable by every user; made does not exist, and Folder() is root's.
    const std::string open = Folder() + "/open", made = Folder() + "/new";
    fs::create_directories(open);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    struct Case
    {
        const char* what;
        uid_t runner;
        std::string base, reason;
    } cases[] = {
        {"a folder every user may change", 0, open, open + " may be changed by every user"},
        {"a folder to make in root's", 65534, made,
         made + " would be made in " + Folder() + ", which belongs to another user (uid 0)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // One log serves both cases; it is emptied and given to the case's runner each time.
        const std::string log = Folder() + "/stderr.txt";
        marlix::test::WriteTextFile(log, "");
        ASSERT_EQ(chown(log.c_str(), c.runner, c.runner), 0);
        const int rc = marlix::test::RunInChild(
            [&]
            {
                if (c.runner != 0 &&
                    (setgroups(0, nullptr) != 0 || setgid(c.runner) != 0 || setuid(c.runner) != 0))
                    return 10;
                unsetenv(nvsim::kRigEnvVar);
                setenv("XDG_STATE_HOME", c.base.c_str(), 1);
                if (!freopen(log.c_str(), "w", stderr))
                    return 11;
                nvsim::Reset();
                // The change must still succeed in memory even though no state file is used.
                const bool up = NvAPI_Initialize() == 0 && nvtest::ClearOverlaps() == 0;
                fflush(stderr);
                return up ? 0 : 2;
            });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(ReadTextFile(log),
                  "nvapi-sim: the state file " + c.base + "/marlix/rig.json is not used: " + c.reason +
                      "; nothing is made or written there, and the built-in rig runs in memory "
                      "only: no change is kept\n");
        // Nothing may be made in the open folder, and the missing folder must stay missing.
        EXPECT_TRUE(fs::is_empty(open));
        EXPECT_FALSE(fs::exists(made));
    }
}

TEST_F(StateFolder, TheUsersOwnFolderIsMadeAndUsed)
{
    // Folders of the user's own on the way, or of root: made where missing, and the state kept.
    const std::string base = Folder() + "/state/deeper";
    const int rc = marlix::test::RunInChild(
        [&]
        {
            unsetenv(nvsim::kRigEnvVar);
            setenv("XDG_STATE_HOME", base.c_str(), 1);
            // This test does not change uid, so it runs as whoever runs the tests.
            nvsim::Reset();
            if (NvAPI_Initialize() != 0 || nvtest::ClearOverlaps() != 0)
                return 2;
            NvAPI_Unload();
            // Reset also comes between the sessions here; the second session must still see the
            // cleared overlap and name the file under base as its rig file.
            nvsim::Reset();
            return NvAPI_Initialize() == 0 && nvtest::SecondOverlapX() == 0 &&
                           nvsim::RigFilePath() == base + "/marlix/rig.json"
                       ? 0
                       : 3;
        });
    EXPECT_EQ(rc, 0);
    struct stat st = {};
    // The marlix folder must be the runner's and open to it alone.
    ASSERT_EQ(stat((base + "/marlix").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
}
} // namespace

// As an ordinary user: a link of the user's own whose target ends in "." or goes up with ".." is judged by
// the folder it reaches, and root's folders are no state folders proper for the user.
TEST_F(StateFolder, WhereALinkLeadsAndTheStateFoldersProperMustBeTheUsersNotRoots)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the ordinary user is another uid";
    ASSERT_EQ(chmod(Folder().c_str(), 0755), 0);
    // Both uids are ordinary users; root owns every folder made here that is not chowned below.
    const uid_t runner = 65534, other = 65533;
    enum class Way
    {
        kLink,     // {state}/marlix -> target
        kRootsXdg, // XDG_STATE_HOME is root's
        kRootsMarlix,
        kRootsLocalState, // through HOME: ~/.local/state is root's
    };
    struct Case
    {
        const char* what;
        Way way;
        const char* target; // of the link, below the case's folder
        const char* reason; // {dir}: the case's folder; {state}: the state home
    } cases[] = {
        {"a link to a shared folder's \".\"", Way::kLink, "/shared/.",
         "{dir}/shared belongs to another user (uid 0)"},
        {"a link into the shared folder and up", Way::kLink, "/shared/sub/..",
         "{dir}/shared belongs to another user (uid 0)"},
        {"a state home of root's", Way::kRootsXdg, "", "{state} belongs to another user (uid 0)"},
        {"a marlix folder of root's", Way::kRootsMarlix, "",
         "{state}/marlix belongs to another user (uid 0)"},
        {"a ~/.local/state of root's", Way::kRootsLocalState, "", "{state} belongs to another user (uid 0)"},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A shared folder of root's (1777) where another user planted a rig, with a folder of root's in it.
        const std::string dir = Folder() + "/way" + std::to_string(++n);
        const std::string shared = dir + "/shared", mine = dir + "/mine";
        fs::create_directories(shared + "/sub");
        // shared is world-writable with the sticky bit, like a common temporary folder, so the
        // other user could plant rig.json there.
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        marlix::test::WriteTextFile(shared + "/rig.json", nvsim::DefaultRigText());
        ASSERT_EQ(chown((shared + "/rig.json").c_str(), other, other), 0);
        fs::create_directories(mine + "/state");
        fs::create_directories(mine + "/home/.local/state");
        // Only kRootsXdg uses a state home outside mine, which therefore stays root's entirely.
        const std::string state = c.way == Way::kRootsXdg          ? dir + "/rootstate"
                                  : c.way == Way::kRootsLocalState ? mine + "/home/.local/state"
                                                                   : mine + "/state";
        // The link is made by root but is under mine, so the loop below makes it the runner's own
        // link.
        if (c.way == Way::kLink)
            ASSERT_EQ(symlink((dir + c.target).c_str(), (state + "/marlix").c_str()), 0);
        else
        {
            // Root's folders proper, with a rig of root's in marlix that the user could read.
            fs::create_directories(state + "/marlix");
            marlix::test::WriteTextFile(state + "/marlix/rig.json", nvsim::DefaultRigText());
        }
        const std::string log = Folder() + "/stderr-way" + std::to_string(n) + ".txt";
        marlix::test::WriteTextFile(log, "");
        // All the runner's but the folder of root's and what is in it.
        const std::string roots = c.way == Way::kRootsMarlix       ? state + "/marlix"
                                  : c.way == Way::kRootsLocalState ? state
                                                                   : "";
        // The link at {state}/marlix is not followed, so shared and its contents keep their
        // owners.
        for (const auto& e : fs::recursive_directory_iterator(mine))
        {
            const std::string p = e.path().string();
            if (roots.empty() || p.rfind(roots, 0) != 0)
            {
                ASSERT_EQ(lchown(p.c_str(), runner, runner), 0);
            }
        }
        // mine itself is not among the iterator's entries, and the log lies outside it.
        for (const std::string& p : {mine, log})
            ASSERT_EQ(lchown(p.c_str(), runner, runner), 0);
        const std::string before = Tree(dir);

        const int rc = marlix::test::RunInChild(
            [&]
            {
                if (setgroups(0, nullptr) != 0 || setgid(runner) != 0 || setuid(runner) != 0)
                    return 10;
                unsetenv(nvsim::kRigEnvVar);
                if (c.way == Way::kRootsLocalState)
                {
                    unsetenv("XDG_STATE_HOME");
                    setenv("HOME", (mine + "/home").c_str(), 1);
                }
                else
                    setenv("XDG_STATE_HOME", state.c_str(), 1);
                if (!freopen(log.c_str(), "w", stderr))
                    return 11;
                nvsim::Reset();
                if (NvAPI_Initialize() != 0)
                    return 2;
                // No rig file may be in use, neither root's rig nor the one planted in shared.
                if (!nvsim::RigFilePath().empty())
                    return 3;
                // The change must still work on the built-in rig in memory.
                if (nvtest::ClearOverlaps() != 0)
                    return 4;
                NvAPI_Unload();
                fflush(stderr);
                return 0;
            });
        EXPECT_EQ(rc, 0);
        const std::string err = ReadTextFile(log);
        // An unchanged tree shows that no folder was made, that root's rig was not rewritten, and
        // that nothing went into shared.
        EXPECT_EQ(Tree(dir), before) << "something was made or written";
        EXPECT_EQ(err, Subst(std::string("nvapi-sim: the state file {state}/marlix/rig.json is not used: ") +
                                 c.reason +
                                 "; nothing is made or written there, and the built-in rig runs in memory "
                                 "only: no change is kept\n",
                             {{"{state}", state}, {"{dir}", dir}}));
        std::printf("%s, uid 65534: %s", c.what, err.c_str());
    }
}

// The path walker hands the marks of a link on to where its target leads, "." and ".." included, and
// ends as the kernel's walk would.
#include "platform/win/PathWalk.h"

#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using PathWalkTest = marlix::test::FolderTest;

// Bit given to `Push` for the link path; the folder rule checks it in `Step::marks` to see which
// folders inherited it.
constexpr unsigned kMark = 1;

TEST_F(PathWalkTest, TheFolderALinkLeadsToIsJudgedWithTheLinksMarks)
{
    const std::string top = fs::canonical(dir).string();
    fs::create_directories(top + "/a/b");
    ASSERT_EQ(symlink((top + "/a/b/..").c_str(), (top + "/a/up").c_str()), 0);
    ASSERT_EQ(symlink("b/.", (top + "/a/dot").c_str()), 0);
    ASSERT_EQ(symlink("b/", (top + "/a/slash").c_str()), 0);
    const struct
    {
        const char* link;
        std::vector<std::string> marked; // the folders judged with the mark, in order
        const char* folder;              // where the walk ends
    } cases[] = {
        {"up", {"/a"}, "/a"},
        {"dot", {"/a/b"}, "/a/b"},
        {"slash", {"/a/b", "/a/b"}, "/a/b"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.link);
        std::vector<std::string> marked;
        PathWalk::Rules rules;
        rules.folder = [&](const PathWalk& w, const PathWalk::Step& s, const struct stat& st)
        {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            if (s.marks & kMark)
                marked.push_back(w.Where(s.name));
            return 0;
        };
        PathWalk walk;
        // Pushed first and walked last: the link is followed first, and "state.json" is the name
        // left to look up in the folder the link reached.
        walk.Push("state.json", 0);
        walk.Push(top + "/a/" + c.link, kMark);
        // The walk ends with `File` even though "state.json" does not exist, as `Exists` then
        // shows; `LastName` gives that final name.
        ASSERT_EQ(walk.Run(rules, true), PathWalk::End::File);
        std::vector<std::string> expected;
        for (const std::string& m : c.marked)
            expected.push_back(top + m);
        EXPECT_EQ(marked, expected);
        EXPECT_EQ(walk.Here(), top + c.folder);
        EXPECT_FALSE(walk.Exists());
        EXPECT_EQ(walk.LastName(), "state.json");
    }
}

TEST_F(PathWalkTest, EndsAsTheKernelsWalkWould)
{
    const std::string top = fs::canonical(dir).string();
    fs::create_directories(top + "/f");
    ASSERT_EQ(symlink("loop", (top + "/loop").c_str()), 0);
    ASSERT_EQ(close(creat((top + "/file").c_str(), 0600)), 0);
    // A link to itself gives `ELOOP` whether or not more follows. A regular file used as a folder
    // gives `ENOTDIR`, a trailing slash included, and a missing middle folder gives `ENOENT`.
    const std::pair<std::string, int> failures[] = {
        {"/loop", ELOOP},
        {"/loop/x", ELOOP},
        {"/file/x", ENOTDIR},
        {"/file/", ENOTDIR},
        {"/none/x", ENOENT},
    };
    for (const auto& [path, err] : failures)
    {
        SCOPED_TRACE(path);
        PathWalk walk;
        walk.Push(top + path, 0);
        ASSERT_EQ(walk.Run({}, true), PathWalk::End::Failed);
        EXPECT_EQ(walk.Error(), err);
    }
    for (const char* folder : {"/f/", "/f/.", "/f/x/.."})
    {
        SCOPED_TRACE(folder);
        PathWalk walk;
        walk.Push(top + folder, 0);
        PathWalk::Rules rules;
        // The missing rule creates the absent folder inside the walk's current folder and returns
        // 0 or the `errno`, so "/f/x/.." can go on and end back at /f.
        rules.missing = [](const PathWalk& w, const PathWalk::Step& s)
        { return mkdirat(w.Folder(), s.name.c_str(), 0700) == 0 ? 0 : errno; };
        EXPECT_EQ(walk.Run(rules, true), PathWalk::End::Folder);
        EXPECT_EQ(walk.Here(), top + "/f");
    }
}
} // namespace

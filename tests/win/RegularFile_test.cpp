// Files read by name: regular files only, and never a wait in the open (a FIFO, a folder, a
// device named as a file), through the reader itself, the Windows-style fopen and the profile.
#include "platform/win/RegularFile.h"

#include "platform/win/CodePage.h"
#include "platform/win/Files.h"
#include "platform/win/Profile.h"
#include "tests/support/FileConditions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using marlix::test::FifoWatch;

namespace
{
// Each test gets a fresh temporary folder holding a three-byte regular file, a FIFO and an empty
// folder, so every case below starts from the same files.
class RegularFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the random suffix into tmpl itself, so dir_ is copied from the buffer
        // only after the call succeeds.
        char tmpl[] = "/tmp/marlix_regular_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        dir_ += '/';
        std::ofstream(dir_ + "plain.txt", std::ios::binary) << "abc";
        ASSERT_TRUE(marlix::test::MakeFifo(dir_ + "fifo"));
        ASSERT_EQ(mkdir((dir_ + "folder").c_str(), 0700), 0);
    }
    void TearDown() override
    {
        // The single quotes keep the shell from splitting the path.
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
    std::string dir_;
};

TEST_F(RegularFileTest, OnlyRegularFilesAreRead)
{
    struct Case
    {
        std::string path;
        bool ok;
        bool notRegular;
        int err;
    } cases[] = {
        {dir_ + "plain.txt", true, false, 0},
        {dir_ + "fifo", false, true, EINVAL},
        {dir_ + "folder", false, true, EISDIR},
        {"/dev/null", false, true, EINVAL},
        {dir_ + "missing", false, false, ENOENT},
        {"", false, false, ENOENT},
    };
    for (const Case& c : cases)
    {
        FifoWatch watch(dir_ + "fifo");
        // Starting from "old" shows that a failed read clears the text instead of leaving it as it
        // was.
        std::string text = "old";
        bool notRegular = !c.notRegular;
        errno = 0;
        EXPECT_EQ(ReadRegularFile(c.path, &text, &notRegular), c.ok) << c.path;
        EXPECT_EQ(notRegular, c.notRegular) << c.path;
        EXPECT_EQ(text, c.ok ? "abc" : "") << c.path;
        if (!c.ok)
        {
            EXPECT_EQ(errno, c.err) << c.path;
        }
        EXPECT_FALSE(watch.Fired()) << c.path << " waited in its open";
    }
}

TEST_F(RegularFileTest, DescriptorBlocksAgainAndCarriesTheStatus)
{
    struct stat st = {};
    const int fd = OpenRegularFile((dir_ + "plain.txt").c_str(), O_RDONLY | O_NOFOLLOW, &st);
    ASSERT_GE(fd, 0);
    // Whatever flags were used to open the file, the descriptor returned must block and be closed
    // on exec.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(st.st_size, 3);
    close(fd);
    ASSERT_EQ(symlink("plain.txt", (dir_ + "link").c_str()), 0);
    // With O_NOFOLLOW, a link to a regular file is refused with ELOOP.
    EXPECT_LT(OpenRegularFile((dir_ + "link").c_str(), O_RDONLY | O_NOFOLLOW), 0);
    EXPECT_EQ(errno, ELOOP);
}

TEST_F(RegularFileTest, FopenForReadingRefusesWhatIsNoFile)
{
    FifoWatch watch(dir_ + "fifo");
    for (const char* mode : {"rb", "r", "r+b"})
    {
        errno = 0;
        // Every reading mode, including "r+b", fails with EACCES for the FIFO.
        EXPECT_EQ(OpenFileA((dir_ + "fifo").c_str(), mode), nullptr) << mode;
        EXPECT_EQ(errno, EACCES) << mode;
    }
    EXPECT_EQ(OpenFileW(AnsiToWide(dir_ + "fifo").c_str(), u"rb"), nullptr);
    EXPECT_EQ(OpenFileA("/dev/zero", "rb"), nullptr);
    FILE* f = OpenFileA((dir_ + "plain.txt").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 3u);
    std::fclose(f);
    EXPECT_FALSE(watch.Fired());
}

TEST_F(RegularFileTest, ProfileOnAFifoGivesDefaultsAndIsNotReplaced)
{
    FifoWatch watch(dir_ + "fifo");
    const std::u16string ini = AnsiToWide(dir_ + "fifo");
    // The default -1 comes back as UINT(-1), since nothing is read from the FIFO.
    EXPECT_EQ(GetPrivateProfileIntW(u"common", u"tmWait", -1, ini.c_str()), UINT(-1));
    EXPECT_FALSE(WritePrivateProfileStringW(u"common", u"tmWait", u"5", ini.c_str()));
    struct stat st = {};
    // lstat checks that the failed write left the FIFO itself in place.
    ASSERT_EQ(lstat((dir_ + "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(watch.Fired());
}
} // namespace

#include "platform/win/Files.h"

#include "platform/win/CodePage.h"
#include "platform/win/Profile.h"
#include "platform/win/RegularFile.h"
#include "tests/support/FileConditions.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using marlix::test::FifoWatch;

namespace
{
class FilesTest : public marlix::test::FolderTest
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(FolderTest::SetUp());
        dir_ = dir + '/';
    }
    bool ExistsUtf8(const std::string& name)
    {
        struct stat st;
        return stat((dir_ + name).c_str(), &st) == 0;
    }
    std::string ReadUtf8(const std::string& name)
    {
        std::ifstream in(dir_ + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // plain.txt ("abc"), a FIFO nobody writes to, and a folder.
    void MakeNonFiles()
    {
        std::ofstream(dir_ + "plain.txt", std::ios::binary) << "abc";
        ASSERT_TRUE(marlix::test::MakeFifo(dir_ + "fifo"));
        ASSERT_EQ(mkdir((dir_ + "folder").c_str(), 0700), 0);
    }
    std::string dir_; // ASCII, so it is valid ANSI and UTF-8 alike
};
} // namespace

TEST_F(FilesTest, AnsiPathIsWrittenAsUtf8Name)
{
    const std::string ansi = dir_ + "caf\xE9 \x80 90\xB0.txt";
    FILE* f = OpenFileA(ansi.c_str(), "wt");
    ASSERT_NE(f, nullptr);
    std::fputs("a\r\nb", f);
    std::fclose(f);
    EXPECT_TRUE(ExistsUtf8("caf\xC3\xA9 \xE2\x82\xAC 90\xC2\xB0.txt"));
    EXPECT_EQ(ReadUtf8("caf\xC3\xA9 \xE2\x82\xAC 90\xC2\xB0.txt"), "a\r\nb"); // text mode changes nothing

    f = OpenFileA(ansi.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

TEST_F(FilesTest, WidePathIsWrittenAsUtf8Name)
{
    const std::u16string wide = AnsiToWide(dir_) + u"\u4E2D\u6587 \U0001F600.bin";
    FILE* f = OpenFileW(wide.c_str(), u"wb");
    ASSERT_NE(f, nullptr);
    std::fputc(0x42, f);
    std::fclose(f);
    EXPECT_EQ(ReadUtf8("\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80.bin"), "B");
    f = OpenFileW(wide.c_str(), u"r+b");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

TEST_F(FilesTest, LossyAnsiNameIsRefused)
{
    // The wide name holds a character ANSI cannot; its ANSI form carries '?', which must not open.
    const std::u16string wide = AnsiToWide(dir_) + u"\u4E2D.txt";
    bool lossy = false;
    const std::string ansi = WidePathToAnsi(wide.c_str(), &lossy);
    EXPECT_TRUE(lossy);
    EXPECT_EQ(ansi, dir_ + "?.txt");
    errno = 0;
    EXPECT_EQ(OpenFileA(ansi.c_str(), "w"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(ExistsUtf8("?.txt"));
    // A '?' of the wide name itself lost nothing: that file opens.
    FILE* real = OpenFileW((AnsiToWide(dir_) + u"a?b").c_str(), u"w");
    ASSERT_NE(real, nullptr);
    std::fclose(real);
    EXPECT_TRUE(ExistsUtf8("a?b"));
    // A lone surrogate has no UTF-8 name.
    const std::u16string broken = AnsiToWide(dir_) + u"x\xD800";
    errno = 0;
    EXPECT_EQ(OpenFileW(broken.c_str(), u"w"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(FilesTest, BadArgumentsAndModes)
{
    const std::string p = dir_ + "m.txt";
    errno = 0;
    EXPECT_EQ(OpenFileA(nullptr, "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(OpenFileA(p.c_str(), "q"), nullptr);
    EXPECT_EQ(OpenFileA(p.c_str(), "w, ccs=UTF-8"), nullptr);
    EXPECT_EQ(OpenFileA(p.c_str(), ""), nullptr);
    EXPECT_FALSE(ExistsUtf8("m.txt"));
    errno = 0;
    EXPECT_EQ(OpenFileA("", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(OpenFileA((dir_ + "missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // A folder is not a file.
    EXPECT_EQ(OpenFileA(dir_.c_str(), "r"), nullptr);
    EXPECT_EQ(OpenFileW(AnsiToWide(dir_).c_str(), u"rb"), nullptr);
}

TEST(FilesPaths, WidePathToAnsiFieldNeverCuts)
{
    char field[8];
    bool lossy = true;
    EXPECT_TRUE(WidePathToAnsi(u"/a/\u00B0.b", field, sizeof field, &lossy));
    EXPECT_STREQ(field, "/a/\xB0.b");
    EXPECT_FALSE(lossy);
    EXPECT_FALSE(WidePathToAnsi(u"/abcdefg", field, sizeof field));
    EXPECT_STREQ(field, "");
    EXPECT_TRUE(WidePathToAnsi(u"/abcdef", field, sizeof field));
    std::string u8;
    EXPECT_TRUE(WidePathToUtf8(u"/\u20AC", &u8));
    EXPECT_EQ(u8, "/\xE2\x82\xAC");
    EXPECT_EQ(AnsiPathToUtf8("/\x80"), "/\xE2\x82\xAC");
    EXPECT_EQ(AnsiPathToWide("/\x80"), u"/\u20AC");
}

// Files read by name: regular files only, and never a wait in the open (a FIFO, a folder, a
// device named as a file), through the reader itself, the Windows-style fopen and the profile.
TEST_F(FilesTest, OnlyRegularFilesAreRead)
{
    MakeNonFiles();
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

// A bound on the size: a file above it is refused before anything is read or reserved (a sparse
// terabyte takes no time), one of exactly the bound is read; the size is told either way.
TEST_F(FilesTest, AFileAboveTheBoundIsRefusedUnread)
{
    const std::string sparse = dir_ + "sparse";
    ASSERT_TRUE(marlix::test::MakeSparse(sparse));
    MakeNonFiles();
    struct Case
    {
        std::string path;
        uint64_t bound;
        bool ok;
        uint64_t size;
    } cases[] = {
        {dir_ + "plain.txt", 3, true, 3},
        {dir_ + "plain.txt", 2, false, 3},
        {sparse, uint64_t(64) << 20, false, uint64_t(1) << 40},
    };
    for (const Case& c : cases)
    {
        std::string text = "old";
        uint64_t size = 0;
        errno = 0;
        EXPECT_EQ(ReadRegularFile(c.path, &text, nullptr, c.bound, &size), c.ok) << c.path << " " << c.bound;
        EXPECT_EQ(size, c.size) << c.path;
        EXPECT_EQ(text, c.ok ? "abc" : "") << c.path;
        EXPECT_EQ(text.capacity() < 4096, true) << c.path << ": room taken for a refused file";
        if (!c.ok)
        {
            EXPECT_EQ(errno, EFBIG) << c.path;
        }
    }
}

// A file that turns out longer than its size said when it was opened (it grows while it is read, or
// tells no size, as the kernel's files do) is held to the bound as it is read: refused, nothing kept.
TEST_F(FilesTest, AFileThatGrowsPastTheBoundWhileReadIsRefused)
{
    struct stat st = {};
    ASSERT_EQ(stat("/proc/self/status", &st), 0);
    ASSERT_EQ(st.st_size, 0) << "the kernel told the size";
    std::string text = "old";
    uint64_t size = 1;
    errno = 0;
    EXPECT_FALSE(ReadRegularFile("/proc/self/status", &text, nullptr, 100, &size));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(text, "");
    EXPECT_LT(text.capacity(), 100u);
    // Without a bound it reads what the kernel gives ("Name:" is its first line).
    EXPECT_TRUE(ReadRegularFile("/proc/self/status", &text));
    EXPECT_EQ(text.rfind("Name:", 0), 0u);
    EXPECT_GT(text.size(), 100u);
}

TEST_F(FilesTest, DescriptorBlocksAgainAndCarriesTheStatus)
{
    MakeNonFiles();
    struct stat st = {};
    const int fd = OpenRegularFile((dir_ + "plain.txt").c_str(), O_RDONLY | O_NOFOLLOW, &st);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(st.st_size, 3);
    close(fd);
    ASSERT_EQ(symlink("plain.txt", (dir_ + "link").c_str()), 0);
    EXPECT_LT(OpenRegularFile((dir_ + "link").c_str(), O_RDONLY | O_NOFOLLOW), 0);
    EXPECT_EQ(errno, ELOOP);
}

TEST_F(FilesTest, FopenForReadingRefusesWhatIsNoFile)
{
    MakeNonFiles();
    FifoWatch watch(dir_ + "fifo");
    for (const char* mode : {"rb", "r", "r+b"})
    {
        errno = 0;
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

TEST_F(FilesTest, ProfileOnAFifoGivesDefaultsAndIsNotReplaced)
{
    MakeNonFiles();
    FifoWatch watch(dir_ + "fifo");
    const std::u16string ini = AnsiToWide(dir_ + "fifo");
    EXPECT_EQ(GetPrivateProfileIntW(u"common", u"tmWait", -1, ini.c_str()), UINT(-1));
    EXPECT_FALSE(WritePrivateProfileStringW(u"common", u"tmWait", u"5", ini.c_str()));
    struct stat st = {};
    ASSERT_EQ(lstat((dir_ + "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(watch.Fired());
}

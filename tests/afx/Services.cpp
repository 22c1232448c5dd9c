// Windows services of the dialog side: formatting, ini files, the command line, module
// path, folders and the shell's open.
#include "platform/afx/afxhost.h"
#include "platform/win/CodePage.h"
#include "platform/win/CommandLine.h"
#include "platform/win/Folders.h"
#include "platform/win/ModulePath.h"
#include "platform/win/Profile.h"
#include "platform/win/Shell.h"
#include "tests/afx/AfxTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
// mkdtemp fills in the XXXXXX and creates the folder; on failure the result is an empty string,
// which the Profile test asserts against.
std::string MakeTempDir()
{
    char tmpl[] = "/tmp/afx_services_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

// Reads the bytes unchanged, so the CR LF cases compare exactly; the end of the Profile test
// relies on a folder reading as empty.
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Binary mode writes \r\n as given, which the CR LF cases need.
void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary);
    f << data;
}

TEST(CStringFormat, WideAndAnsiTexts)
{
    CString s;
    s.Format(u"\"%S\"", "x\xB0");
    EXPECT_EQ(s.Str(), u"\"x\u00B0\"");
    s.Format(u"%s|%.1i|%.1u", u"p", -5, 0u);
    EXPECT_EQ(s.Str(), u"p|-5|0");
    s.Format(u"Could not initialize NV API \"%S\"", "");
    EXPECT_EQ(s.Str(), u"Could not initialize NV API \"\"");
    s.AppendFormat(u" %s", CString(u"more").GetString());
    EXPECT_EQ(s.Str(), u"Could not initialize NV API \"\" more");
    EXPECT_EQ(CString("\x80").Str(), u"\u20AC");
}

// Traced: in "ab\r\ncd\n" the LF is at 3, Left(3) is "ab\r", Delete(0, 4) removes "ab\r\n" and
// returns the new length 3, and Mid(1) of "cd\n" is "d\n".
TEST(CStringOps, FindMidDeleteAsTheLineSplitterUsesThem)
{
    CString t(u"ab\r\ncd\n");
    const int lf = t.Find(u'\n');
    EXPECT_EQ(lf, 3);
    EXPECT_EQ(t.Left(lf).Str(), u"ab\r");
    EXPECT_EQ(t.Delete(0, lf + 1), 3);
    EXPECT_EQ(t.Str(), u"cd\n");
    EXPECT_EQ(t.Mid(1).Str(), u"d\n");
    EXPECT_EQ(t.Find(u'x'), -1);
}

// Each case starts from its given file or from none, runs one action and checks the returned
// number: the value read, or the write's result. It then checks the file left behind.
TEST(Profile, TableOfFilesActionsAndResults)
{
    enum Action
    {
        ReadTmWait,
        WriteTmWait300,
        WriteTwoSections,
        RemoveKey,
    };
    struct Case
    {
        const char* name;
        const char* start; // null: no file
        Action action;
        long long expectInt;    // for reads
        const char* expectFile; // for writes (null: unchanged / not created)
    };
    const Case cases[] = {
        {"missing file gives the default", nullptr, ReadTmWait, -1, nullptr},
        {"case and blanks ignored, CR LF read", "[Common]\r\nTMWAIT = 12 \r\n", ReadTmWait, 12, nullptr},
        {"negative values are signed", "[common]\ntmWait=-5\n", ReadTmWait, -5, nullptr},
        {"empty value gives the default", "[common]\ntmWait=\n", ReadTmWait, -1, nullptr},
        {"letters read as 0", "[common]\ntmWait=abc\n", ReadTmWait, 0, nullptr},
        {"first of two keys wins", "[common]\ntmWait=7\ntmWait=8\n", ReadTmWait, 7, nullptr},
        {"key of another section is not seen", "[api]\ntmWait=7\n", ReadTmWait, -1, nullptr},
        {"new file gets sections in order", nullptr, WriteTwoSections, 1, "[common]\ntmWait=200\n[api]\nbApiDriverReload=1\n"},
        {"other lines kept, key replaced in place", "; note\n[common]\ntmWait=1\nx=2\n", WriteTmWait300, 1,
         "; note\n[common]\ntmWait=300\nx=2\n"},
        {"new key at the end of its section", "[common]\nx=2\n\n[api]\ny=1\n", WriteTmWait300, 1,
         "[common]\nx=2\ntmWait=300\n\n[api]\ny=1\n"},
        {"CR LF file stays CR LF", "[common]\r\ntmWait=1\r\n", WriteTmWait300, 1, "[common]\r\ntmWait=300\r\n"},
        {"a null value removes the key", "[common]\ntmWait=1\nx=2\n", RemoveKey, 1, "[common]\nx=2\n"},
    };
    const std::string dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/settings.ini";
        // Removes the previous case's file so that a null start really means no file.
        std::remove(path.c_str());
        if (c.start)
            WriteFile(path, c.start);
        const std::u16string wpath = Utf8ToWide(path);
        switch (c.action)
        {
        case ReadTmWait:
            // Cast to INT so the stored -5 and the default -1 compare as signed values.
            EXPECT_EQ(static_cast<INT>(GetPrivateProfileIntW(u"common", u"tmWait", -1, wpath.c_str())), c.expectInt);
            break;
        case WriteTmWait300:
            EXPECT_EQ(WritePrivateProfileStringW(u"common", u"tmWait", u"300", wpath.c_str()), c.expectInt);
            break;
        case WriteTwoSections:
            EXPECT_TRUE(WritePrivateProfileStringW(u"common", u"tmWait", u"200", wpath.c_str()));
            EXPECT_TRUE(WritePrivateProfileStringW(u"api", u"bApiDriverReload", u"1", wpath.c_str()));
            break;
        case RemoveKey:
            EXPECT_TRUE(WritePrivateProfileStringW(u"common", u"tmWait", nullptr, wpath.c_str()));
            break;
        }
        // Writes must produce the exact text. Reads must leave an existing file byte for byte
        // unchanged, and with no starting file no file may appear.
        if (c.expectFile)
            EXPECT_EQ(ReadFile(path), c.expectFile);
        else if (c.start)
            EXPECT_EQ(ReadFile(path), c.start);
        else
            EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
    // A missing folder fails and creates nothing; no temporary file is left behind.
    const std::u16string missing = Utf8ToWide(dir + "/no/such.ini");
    EXPECT_FALSE(WritePrivateProfileStringW(u"common", u"tmWait", u"1", missing.c_str()));
    EXPECT_NE(access((dir + "/no").c_str(), F_OK), 0);
    std::string leftovers = ReadFile(dir); // reading a folder gives nothing
    EXPECT_TRUE(leftovers.empty());
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(CommandLine, SplittingRules)
{
    struct Case
    {
        const char16_t* line;
        std::vector<std::u16string> args;
    };
    const Case cases[] = {
        {u"prog /O:close", {u"prog", u"/O:close"}},
        {u"\"C:\\my prog\\m.exe\" a", {u"C:\\my prog\\m.exe", u"a"}},
        {u"p \"/O:apply all, close\"  /W", {u"p", u"/O:apply all, close", u"/W"}},
        {u"p a\\\\b \\\"q\\\"", {u"p", u"a\\\\b", u"\"q\""}},
        {u"p \"a\\\\\" b", {u"p", u"a\\", u"b"}},
        {u"p \"x\"\"y\"", {u"p", u"x\"y"}},
        {u"p ab\"c d\"e", {u"p", u"abc de"}},
        {u"p \"\"", {u"p", u""}},
        {u"p\t\ta\t", {u"p", u"a"}},
        {u"p\\x\" y", {u"p\\x\"", u"y"}},
    };
    for (const Case& c : cases)
    {
        int n = 0;
        LPWSTR* argv = CommandLineToArgvW(c.line, &n);
        ASSERT_NE(argv, nullptr);
        std::vector<std::u16string> got(argv, argv + n);
        EXPECT_EQ(got, c.args) << WideToUtf8(c.line);
        // The returned array ends with a null pointer after its n entries.
        EXPECT_EQ(argv[n], nullptr);
        LocalFree(argv);
    }
    // The process command line gives back exactly the arguments main() received.
    const std::vector<std::u16string> args = {u"/opt/m/marlix", u"/O:apply all, close", u"/V:a\\\"b\\", u"", u"/D:/tmp/x y\\"};
    // The process command line is built from arguments including an empty one and trailing
    // backslashes; splitting it must give back the same vector.
    SetProcessCommandLineW(args);
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(std::vector<std::u16string>(argv, argv + n), args);
    LocalFree(argv);
    // A null count pointer makes the split fail with null.
    EXPECT_EQ(CommandLineToArgvW(u"x", nullptr), nullptr);
}

// Without an override the path is the test binary's absolute path. With the override, a
// 5-character buffer receives "/opt" and its terminator, and the call returns the buffer size 5.
// An empty override returns 0.
TEST(ModulePath, RealPathOverrideAndSmallBuffer)
{
    WCHAR buf[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    ASSERT_GT(n, 0u);
    EXPECT_NE(std::u16string(buf).find(u"test_afx_Services"), std::u16string::npos);
    EXPECT_EQ(buf[0], u'/');
    SetModuleFileNameOverride(u"/opt/m/marlix");
    WCHAR small[5];
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u); // cut, as Windows does
    EXPECT_EQ(std::u16string(small), u"/opt");
    SetModuleFileNameOverride(u"");
    EXPECT_EQ(GetModuleFileNameW(nullptr, buf, MAX_PATH), 0u);
    ClearModuleFileNameOverride();
}

// _waccess_s mode 0 checks existence and mode 4 checks read access. CreateDirectoryW fails on an
// existing folder and on a missing parent, so x/y cannot be made in one call.
TEST(Folders, ExistenceAndCreation)
{
    const std::string dir = MakeTempDir();
    const std::u16string base = Utf8ToWide(dir);
    EXPECT_EQ(_waccess_s(base.c_str(), 0), 0);
    EXPECT_TRUE(FolderExists(base.c_str()));
    const std::u16string a = base + u"/a", ab = base + u"/a/b", deep = base + u"/x/y";
    EXPECT_NE(_waccess_s(a.c_str(), 0), 0);
    EXPECT_TRUE(CreateDirectoryW(a.c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(a.c_str(), nullptr)); // exists already
    EXPECT_TRUE(CreateDirectoryW(ab.c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryW(deep.c_str(), nullptr)); // one level at a time
    EXPECT_EQ(_waccess_s(ab.c_str(), 4), 0);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// While the ScriptedHost lives, an "open" must succeed with a value above 32 and reach the host as
// one recorded path. The "print" verb must return 32 or less and add nothing.
TEST(Shell, OpenGoesThroughTheSeam)
{
    afx::ScriptedHost host;
    const HINSTANCE r = ShellExecuteW(nullptr, u"open", u"/tmp/log.txt", u"", u"", SW_SHOWNORMAL);
    EXPECT_GT(reinterpret_cast<intptr_t>(r), 32);
    EXPECT_EQ(host.shellOpens, (std::vector<std::u16string>{u"/tmp/log.txt"}));
    EXPECT_LE(reinterpret_cast<intptr_t>(ShellExecuteW(nullptr, u"print", u"/tmp/log.txt", nullptr, nullptr, 1)), 32);
    EXPECT_EQ(host.shellOpens.size(), 1u);
}
} // namespace

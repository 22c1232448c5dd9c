// The profile document: many keys written in memory and saved once give the file that the
// single-key functions, called key by key, give; the integer and the string read of one key agree.
#include "platform/win/Profile.h"

#include "platform/win/CodePage.h"

#include "tests/support/FileConditions.h"
#include "tests/support/ReplaceCases.h"
#include "tests/support/RigFixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <optional>
#include <string>
#include <vector>

namespace
{
// One write given both to the document and to the single-key function. The null key and null value
// follow `WritePrivateProfileStringW`'s meaning.
struct Op
{
    const char16_t* section;
    const char16_t* key;   // null: the whole section goes
    const char16_t* value; // null: the key goes
};

struct Case
{
    const char* name;
    std::optional<std::string> start; // none: no file
    std::vector<Op> ops;
    // null skips the exact-text check; both files must still be equal.
    const char* expected; // worked by hand; null where only the two ways are compared
};

using ProfileDocumentTest = marlix::test::FolderTest;

// A byte-order mark, CR LF endings, a leading comment, two sections named "common" and a last line
// without an ending. Together they test which section a write finds and what text survives a save.
const std::string kMixed = "\xEF\xBB\xBF; head\r\n[common]\r\ntmWait=1\r\n; trailing note\r\n\r\n[API]\r\nx=1\r\n"
                           "[common]\r\ntmWait=9\r\nlast=1";

// Worked traces: in the second case "a" and "b" go after "x=2" and before the comment, and "x" is
// changed in place. In the third, names match whatever their case, and the key takes the spelling
// written ("TMWAIT"). The new section gets CR LF, and the last line gains its ending. In the
// fourth, removing [b] and then writing to it recreates it at the end. In the last, keys
// containing '=' or a leading blank, values with a line break and an empty section name are
// refused; only "k=" is written.
const Case kCases[] = {
    {"new file, two sections, keys in order", std::nullopt,
     {{u"common", u"tmWait", u"200"}, {u"common", u"qTesselate", u"50"}, {u"api", u"b", u"1"}, {u"common", u"c", u"0"}},
     "[common]\ntmWait=200\nqTesselate=50\nc=0\n[api]\nb=1\n"},
    {"keys go after the section's last key, before its trailing lines", "[common]\nx=2\n; note\n\n[api]\ny=1\n",
     {{u"common", u"a", u"1"}, {u"common", u"b", u"2"}, {u"api", u"z", u"3"}, {u"common", u"x", u"5"}},
     "[common]\nx=5\na=1\nb=2\n; note\n\n[api]\ny=1\nz=3\n"},
    {"only the first section of a name counts; CR LF, mark and last line kept", kMixed,
     {{u"COMMON", u"TMWAIT", u"7"}, {u"common", u"new", u"1"}, {u"api", u"y", u"2"}, {u"other", u"k", u"v"}},
     "\xEF\xBB\xBF; head\r\n[common]\r\nTMWAIT=7\r\nnew=1\r\n; trailing note\r\n\r\n[API]\r\nx=1\r\ny=2\r\n"
     "[common]\r\ntmWait=9\r\nlast=1\r\n[other]\r\nk=v\r\n"},
    {"removals between inserts", "[a]\nk1=1\nk2=2\n[b]\nk=1\n[c]\nk=1\n",
     {{u"a", u"k3", u"3"}, {u"a", u"k2", nullptr}, {u"a", u"k4", u"4"}, {u"b", nullptr, nullptr},
      {u"c", u"m", u"1"}, {u"b", u"k", u"2"}, {u"missing", u"k", nullptr}, {u"missing", nullptr, nullptr}},
     "[a]\nk1=1\nk3=3\nk4=4\n[c]\nk=1\nm=1\n[b]\nk=2\n"},
    {"a removed section brings a later one of the same name forward", kMixed,
     {{u"common", nullptr, nullptr}, {u"common", u"tmWait", u"3"}, {u"common", u"z", u"4"}}, nullptr},
    {"empty file and invalid writes", "",
     {{u"s", u"bad=key", u"1"}, {u"s", u" pad", u"1"}, {u"s", u"k", u"line\nbreak"}, {u"", u"k", u"1"},
      {u"s", u"k", u""}},
     "[s]\nk=\n"},
};

TEST_F(ProfileDocumentTest, ManyKeysSavedOnceGiveWhatKeyByKeyGives)
{
    for (const Case& c : kCases)
    {
        SCOPED_TRACE(c.name);
        const std::string single = dir + "/single.ini", batch = dir + "/batch.ini";
        // Both files are removed so that a case with no start text begins with no file at all.
        std::filesystem::remove(single);
        std::filesystem::remove(batch);
        if (c.start)
        {
            marlix::test::WriteTextFile(single, *c.start);
            marlix::test::WriteTextFile(batch, *c.start);
        }
        const std::u16string wSingle = Utf8ToWide(single), wBatch = Utf8ToWide(batch);
        ProfileDocument doc;
        // `Load` succeeds when the file does not exist; the document then starts empty.
        ASSERT_TRUE(doc.Load(wBatch.c_str()));
        for (const Op& op : c.ops)
            EXPECT_EQ(doc.WriteString(op.section, op.key, op.value),
                      WritePrivateProfileStringW(op.section, op.key, op.value, wSingle.c_str()));
        ASSERT_TRUE(doc.Save());
        EXPECT_EQ(marlix::test::ReadTextFile(batch), marlix::test::ReadTextFile(single));
        if (c.expected)
        {
            EXPECT_EQ(marlix::test::ReadTextFile(batch), c.expected);
        }
        // What the document reads after its writes is what the file gives.
        for (const Op& op : c.ops)
        {
            // Section removals have no key to read back.
            if (!op.key)
                continue;
            WCHAR a[64], b[64];
            // Both the returned lengths and the texts must agree.
            EXPECT_EQ(doc.GetString(op.section, op.key, u"-", a, 64),
                      GetPrivateProfileStringW(op.section, op.key, u"-", b, 64, wSingle.c_str()));
            EXPECT_EQ(std::u16string(a), std::u16string(b));
        }
    }
}

TEST_F(ProfileDocumentTest, IntegerAndStringReadsOfAKeyAgree)
{
    const std::string path = dir + "/q.ini";
    // Each line tests how quotes are handled: a matched pair of double or single quotes is
    // stripped, the blanks inside " 7 " stay in the text, and a lone opening quote is kept.
    marlix::test::WriteTextFile(path, "[common]\ncorrOverlapV=\"12\"\nsingle='-3'\nblank=\" 7 \"\nempty=\"\"\nplain=+5x\nhalf=\"4\n");
    const std::u16string w = Utf8ToWide(path);
    struct
    {
        const char16_t* key;
        int value;
        const char16_t* text;
    } cases[] = {{u"corrOverlapV", 12, u"12"}, {u"single", -3, u"-3"}, {u"blank", 7, u" 7 "}, {u"empty", -1, u""},
                 {u"plain", 5, u"+5x"},        {u"half", 0, u"\"4"},     {u"missing", -1, u"-"}};
    ProfileDocument doc;
    ASSERT_TRUE(doc.Load(w.c_str()));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(WideToUtf8(c.key));
        // Cast to `INT` because `GetPrivateProfileIntW` returns an unsigned value, and the
        // defaults are negative.
        EXPECT_EQ(static_cast<INT>(GetPrivateProfileIntW(u"common", c.key, -1, w.c_str())), c.value);
        EXPECT_EQ(static_cast<INT>(doc.GetInt(u"common", c.key, -1)), c.value);
        WCHAR text[32];
        GetPrivateProfileStringW(u"common", c.key, u"-", text, 32, w.c_str());
        EXPECT_EQ(std::u16string(text), c.text);
    }
}

TEST_F(ProfileDocumentTest, AnUnreadableFileIsNeverSaved)
{
    // A folder under the settings name cannot be read as a file, so `Load` fails.
    std::filesystem::create_directory(dir + "/folder.ini");
    const std::u16string w = Utf8ToWide(dir + "/folder.ini");
    ProfileDocument doc;
    EXPECT_FALSE(doc.Load(w.c_str()));
    EXPECT_FALSE(doc.WriteString(u"s", u"k", u"v"));
    EXPECT_FALSE(doc.Save());
    // After a failed `Load`, writes and saves are refused, and reads give the caller's default.
    EXPECT_EQ(doc.GetInt(u"s", u"k", 9), 9u);
    // Nothing written: no save, no file.
    ProfileDocument fresh;
    ASSERT_TRUE(fresh.Load(Utf8ToWide(dir + "/none.ini").c_str()));
    // Removing a key that no file holds succeeds without writing anything.
    EXPECT_TRUE(fresh.WriteString(u"s", u"k", nullptr));
    EXPECT_TRUE(fresh.Save());
    EXPECT_FALSE(std::filesystem::exists(dir + "/none.ini"));
}
// A settings file far too large to be one (here a sparse terabyte) is refused at once, told by
// its size, and never replaced by a save.
TEST_F(ProfileDocumentTest, AHugeFileIsRefusedAndNeverSaved)
{
    const std::string path = dir + "/huge.ini";
    ASSERT_TRUE(marlix::test::MakeSparse(path));
    const std::u16string w = Utf8ToWide(path);
    ProfileDocument doc;
    errno = 0;
    EXPECT_FALSE(doc.Load(w.c_str()));
    // The refusal sets `EFBIG`, and `FileBytes` still reports the size that caused it.
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(doc.FileBytes(), uint64_t(1) << 40);
    EXPECT_FALSE(doc.WriteString(u"s", u"k", u"v"));
    EXPECT_FALSE(doc.Save());
    // The single-key functions refuse the same file too.
    EXPECT_EQ(GetPrivateProfileIntW(u"s", u"k", 9, w.c_str()), 9u);
    EXPECT_FALSE(WritePrivateProfileStringW(u"s", u"k", u"v", w.c_str()));
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), uint64_t(1) << 40);
    // Fewer than 64 allocated blocks show that the file is still sparse, so nothing rewrote it.
    EXPECT_LT(uint64_t(st.st_blocks), 64u) << "the file was written";
}
} // namespace

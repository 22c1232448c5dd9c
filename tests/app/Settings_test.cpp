// Command-line parsing, the keyword lists, the path rule, the settings file and the key file.
#include "app/Settings.h"

#include "platform/win/CodePage.h"
#include "platform/win/CommandLine.h"
#include "tests/support/FileConditions.h"
#include "tests/support/LockHolder.h"
#include "platform/win/ReplaceFile.h"
#include "tests/support/ReplaceCases.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TextHelpers.h"
#include "warpblend/Decipher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
using marlix::test::U;
using marlix::test::W;

// The arguments pass through the process command line, with the program path in front, so Parse
// sees them as a real start would. Parse must return 1.
CCommandLineOptions ParseThroughProcess(const std::vector<std::string>& args)
{
    std::vector<std::u16string> w{u"/opt/marlix/marlix"};
    for (const auto& a : args)
        w.push_back(W(a));
    SetProcessCommandLineW(w);
    CCommandLineOptions o;
    EXPECT_EQ(o.Parse(), 1);
    return o;
}

// Each case lists the arguments and the expected given bits, operation bits, feature bits, wait
// and tesselation.
struct ParseCase
{
    const char* name;
    std::vector<std::string> args;
    uint32_t given;
    uint32_t operations;
    uint32_t features;
    int32_t waitMs;
    int32_t tesselation;
};

class CommandLineTable : public ::testing::TestWithParam<ParseCase>
{
};

// Every field is compared after a parse, so any stray bit or value fails the case.
TEST_P(CommandLineTable, GivesBitsAndValues)
{
    const ParseCase& c = GetParam();
    const CCommandLineOptions o = ParseThroughProcess(c.args);
    EXPECT_EQ(o.parsed, 1);
    EXPECT_EQ(o.given, c.given);
    EXPECT_EQ(o.operations, c.operations);
    EXPECT_EQ(o.features, c.features);
    EXPECT_EQ(o.waitMs, c.waitMs);
    EXPECT_EQ(o.tesselation, c.tesselation);
}

// Worked cases: "clear blend" gives 0x10 (laterOperationsReplace), so 0x12 - 0x10 makes "apply
// blend" 0x02, and 0x0A - 0x02 makes "clear warp" 0x08. "close" is 0x200, so "apply all" is 0x207
// - 0x200 = 0x07. A negative /W or /T, or /T:0, drops the option's given bit and takes back an
// earlier value. /W is capped at 600000 and /T at 16384. An empty "/O:" is not given, while "/O: "
// is.
const ParseCase kParseCases[] = {
    {"none", {}, 0, 0, 0, 3000, 0},
    {"applyAllCloseCapitals", {"/o:APPLY ALL, CLOSE"}, kGivenOperations, 0x207, 0, 3000, 0},
    {"twoSemicolons", {"/O:clear warp;;apply blend"}, kGivenOperations, 0x0A, 0, 3000, 0},
    {"twoSemicolonsBlend", {"/O:clear blend;;apply blend"}, kGivenOperations, 0x12, 0, 3000, 0},
    {"bareAndRunTogether", {"/O:clear,applywarp"}, kGivenOperations, 0, 0, 3000, 0},
    {"trailingBlanksCut", {"/O:  close  ;clear all  "}, kGivenOperations, 0x3C0, 0, 3000, 0},
    {"twoBlanksInside", {"/O:apply  warp"}, kGivenOperations, 0, 0, 3000, 0},
    {"tabIsNoSeparator", {"/O:close\tapply warp"}, kGivenOperations, 0, 0, 3000, 0},
    {"closeAloneLowerOption", {"/o:CLOSE"}, kGivenOperations, 0x200, 0, 3000, 0},
    {"emptyOperationsIgnored", {"/O:"}, 0, 0, 0, 3000, 0},
    {"blankOperations", {"/O: "}, kGivenOperations, 0, 0, 3000, 0},
    {"laterOperationsReplace", {"/O:apply warp", "/O:clear blend"}, kGivenOperations, 0x10, 0, 3000, 0},
    {"features", {"/f:UI Rotate;no rotate, no warp scale,simple warp;immediate refresh"}, kGivenFeatures, 0, 0x1F,
     3000, 0},
    {"unknownFeature", {"/F:rotate"}, kGivenFeatures, 0, 0, 3000, 0},
    {"bareWait", {"/W"}, kGivenWait, 0, 0, 3000, 0},
    {"bareWaitLower", {"/w"}, kGivenWait, 0, 0, 3000, 0},
    {"waitColonOnly", {"/W:"}, kGivenWait, 0, 0, 3000, 0},
    {"waitZero", {"/W:0"}, kGivenWait, 0, 0, 0, 0},
    {"waitValue", {"/W:250ms"}, kGivenWait, 0, 0, 250, 0},
    {"waitWithoutColon", {"/W5000"}, 0, 0, 0, 3000, 0},
    {"waitNegativeKeepsTheSetting", {"/W:-1"}, 0, 0, 0, 3000, 0},
    {"waitLaterNegativeTakesTheEarlierBack", {"/W:10", "/W:-5"}, 0, 0, 0, 3000, 0},
    {"waitHugeBounded", {"/W:99999999999"}, kGivenWait, 0, 0, 600000, 0},
    {"waitAtBound", {"/W:600000"}, kGivenWait, 0, 0, 600000, 0},
    {"waitLeadingBlanksAndSign", {"/W: +42"}, kGivenWait, 0, 0, 42, 0},
    {"laterWaitReplaces", {"/W:10", "/W:20"}, kGivenWait, 0, 0, 20, 0},
    {"tesselationZero", {"/T:0"}, 0, 0, 0, 3000, 0},
    {"tesselationWithLetters", {"/T:12px"}, kGivenTesselation, 0, 0, 3000, 12},
    {"tesselationNoDigits", {"/T:abc"}, 0, 0, 0, 3000, 0},
    {"tesselationNegativeKeepsTheSetting", {"/T:-1"}, 0, 0, 0, 3000, 0},
    {"tesselationAboveTheBound", {"/T:20000"}, kGivenTesselation, 0, 0, 3000, 16384},
    {"tesselationLaterZeroTakesItBack", {"/T:30", "/T:0"}, 0, 0, 0, 3000, 0},
    {"tesselationShortIgnored", {"/T:"}, 0, 0, 0, 3000, 0},
    {"unknownLetter", {"/X:1", "/Q"}, 0, 0, 0, 3000, 0},
    {"noSlash", {"-W:100", "W", "close"}, 0, 0, 0, 3000, 0},
    {"plainPathsIgnored", {"/tmp/file.wpx", "/dev"}, 0, 0, 0, 3000, 0},
    {"oneCharacter", {"/"}, 0, 0, 0, 3000, 0},
    {"folderMissingColon", {"/D/tmp"}, 0, 0, 0, 3000, 0},
    {"everything", {"/D:/a", "/V:x.wpx", "/O:close", "/W", "/T:5", "/F:ui rotate"}, 0x3F, 0x200, 0x1, 3000, 5},
};

// The fourth lambda names each instantiated test after its case's name.
INSTANTIATE_TEST_SUITE_P(Parse, CommandLineTable, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Values that are not taken as they stand are kept as notes for the start-up to tell; a later
// value of the same option drops the notes of the earlier one.
TEST(CommandLine, NotesWhatIsNotTakenAsGiven)
{
    // Each expected note has an option letter (0 when no option matches), a kind, and the text the
    // note carries.
    struct Note
    {
        char16_t option;
        CmdLineNoteKind kind;
        std::string text;
    };
    // A value of 260 characters is one too many for the option fields, as
    // ValuesOf260CharactersAreIgnoredWhole shows.
    const std::string long260(260, 'x');
    // Note texts keep the value as written, including the leading blank in " -7". "/W:-0" and "/W:
    // +42" give no note. A too-long /O note survives the later "/O:close", while an unknown /F
    // word is dropped by the later "/F:ui rotate".
    struct
    {
        std::vector<std::string> args;
        std::vector<Note> notes;
    } cases[] = {
        {{"/O:apply all, close", "/W:0", "/T:5", "/F:no rotate"}, {}},
        {{"/O:aply all, close;clear  warp"},
         {{u'O', kNoteUnknownWord, "aply all"}, {u'O', kNoteUnknownWord, "clear  warp"}}},
        {{"/F:rotate", "/F:ui rotate"}, {}},
        {{"/f:ui rotate,  spin "}, {{u'F', kNoteUnknownWord, "spin"}}},
        {{"/W:-1", "/T: -7"}, {{u'W', kNoteNegative, "-1"}, {u'T', kNoteNegative, " -7"}}},
        {{"/W:600001", "/T:16385"}, {{u'W', kNoteBounded, "600001"}, {u'T', kNoteBounded, "16385"}}},
        {{"/W:99999999999"}, {{u'W', kNoteBounded, "99999999999"}}},
        {{"/W:-1", "/W:20", "/T:-1", "/T:0"}, {}},
        {{"/W:-1", "/W"}, {}},
        {{"/W:-0"}, {}},
        {{"/V:" + long260, "/D:" + long260}, {{u'V', kNoteTooLong, long260}, {u'D', kNoteTooLong, long260}}},
        {{"/O:" + long260, "/O:close"}, {{u'O', kNoteTooLong, long260}}},
        // Values that are not all a number, and what is used of them (see the parse table).
        {{"/W:abc", "/T:12px", "/W:250ms"}, {{u'T', kNoteNotANumber, "12px"}, {u'W', kNoteNotANumber, "250ms"}}},
        {{"/T:x", "/T:7", "/W: +42"}, {}},
        // Arguments that look like options and are none; a later good one does not take them back.
        {{"/Q:1", "/O close", "-O:close", "/O:", "/W5000", "/v", "/d=/tmp", "/O:close"},
         {{0, kNoteNoSuchOption, "/Q:1"},
          {u'O', kNoteNoColon, "/O close"},
          {u'O', kNoteDash, "-O:close"},
          {u'O', kNoteNoValue, "/O:"},
          {u'W', kNoteNoColon, "/W5000"},
          {u'V', kNoteNoColon, "/v"},
          {u'D', kNoteNoColon, "/d=/tmp"}}},
        // An option letter with anything but a colon after it is a mistyped option.
        {{"/Oclose", "/Fsimple warp", "/Tx", "/Oapply all, close", "/Wx", "/Vwall.wpx", "/Dnone/folder"},
         {{u'O', kNoteNoColon, "/Oclose"},
          {u'F', kNoteNoColon, "/Fsimple warp"},
          {u'T', kNoteNoColon, "/Tx"},
          {u'O', kNoteNoColon, "/Oapply all, close"},
          {u'W', kNoteNoColon, "/Wx"},
          {u'V', kNoteNoColon, "/Vwall.wpx"},
          {u'D', kNoteNoColon, "/Dnone/folder"}}},
        {{"/x86_64-none", "/d1-unmounted/data"},
         {{0, kNoteNoSuchOption, "/x86_64-none"}, {u'D', kNoteNoColon, "/d1-unmounted/data"}}},
        // Paths, the window system's options, words and what is taken say nothing: a name that
        // exists (also a dangling link) or lies in an existing first-level folder is a path.
        {{"/tmp/file.wpx", "/dev", "-platform", "--help", "close", "/W", "/W:", "/O: ", "-", "/"}, {}},
        {{"/dev/null", "/tmp", "/var", "/var/none.wpx", "/dev/none/x.wpx", "{tmp}/d1/data", "{tmp}/x86_64",
          "{tmp}/dangling", "{tmp}/none"},
         {}},
    };
    // The "{tmp}" arguments are rewritten to this folder so that each one names something that
    // exists.
    marlix::test::ScopedFolder tmp;
    // The folder must start with "/t", so that a name below it would read as a mistyped /T option
    // if it were not taken as an existing path.
    ASSERT_EQ(tmp.Dir().rfind("/t", 0), 0u) << "the folder's first letter names an option";
    // "{tmp}/d1/data" exists and gives no note, while "/d1-unmounted/data" gives a NoColon note
    // for /D.
    fs::create_directories(tmp.Path("d1/data"));
    // A regular file named x86_64 makes "{tmp}/x86_64" a path, while "/x86_64-none" gives
    // NoSuchOption.
    std::ofstream(tmp.Path("x86_64")) << "x";
    // The link's target is missing. The link still counts as an existing name, so its argument is
    // a path.
    fs::create_symlink(tmp.Path("gone"), tmp.Path("dangling"));
    for (auto& c : cases)
    {
        // Only arguments that begin with "{tmp}" are replaced. substr(5) keeps everything after
        // the five-character marker.
        for (auto& a : c.args)
            if (a.rfind("{tmp}", 0) == 0)
                a = tmp.Dir() + a.substr(5);
        SCOPED_TRACE(c.args.front());
        const CCommandLineOptions o = ParseThroughProcess(c.args);
        // The sizes are asserted first, so the loop below never reads past either list.
        ASSERT_EQ(o.notes.size(), c.notes.size());
        for (size_t i = 0; i < c.notes.size(); ++i)
        {
            EXPECT_EQ(o.notes[i].option, c.notes[i].option);
            EXPECT_EQ(o.notes[i].kind, c.notes[i].kind);
            // U converts the UTF-16 note text to UTF-8 before comparing it with the expected text.
            EXPECT_EQ(U(o.notes[i].text), c.notes[i].text);
        }
    }
}

// /V values add up in order, while /D, /O and /F keep their text as given.
TEST(CommandLine, KeepsTextsAndAccumulatesWarpFiles)
{
    const CCommandLineOptions o =
        ParseThroughProcess({"/D:/data/wall", "/V:a.wpx", "/v:/abs/b.wpx", "/O:apply all", "/F:no rotate"});
    EXPECT_EQ(U(o.folder), "/data/wall");
    ASSERT_EQ(o.warpFiles.size(), 2u);
    EXPECT_EQ(U(o.warpFiles[0].Str()), "a.wpx");
    EXPECT_EQ(U(o.warpFiles[1].Str()), "/abs/b.wpx");
    EXPECT_EQ(U(o.operationsText), "apply all");
    EXPECT_EQ(U(o.featuresText), "no rotate");
}

// For each text option, 259 characters are taken and 260 are dropped whole: no given bit, an empty
// folder and no warp file.
TEST(CommandLine, ValuesOf260CharactersAreIgnoredWhole)
{
    const std::string v259(259, 'a');
    const std::string v260(260, 'a');
    for (const char* opt : {"/D:", "/F:", "/O:", "/V:"})
    {
        SCOPED_TRACE(opt);
        CCommandLineOptions fits = ParseThroughProcess({std::string(opt) + v259});
        EXPECT_NE(fits.given, 0u);
        CCommandLineOptions tooLong = ParseThroughProcess({std::string(opt) + v260});
        EXPECT_EQ(tooLong.given, 0u);
        // An empty folder field begins with its terminator.
        EXPECT_EQ(tooLong.folder[0], 0);
        EXPECT_TRUE(tooLong.warpFiles.empty());
    }
    // The earlier value survives a later one that does not fit.
    CCommandLineOptions o = ParseThroughProcess({"/D:/keep", "/D:/" + v260});
    EXPECT_EQ(U(o.folder), "/keep");
    // Numbers have no such field: a long /W is still read.
    o = ParseThroughProcess({"/W:" + std::string(300, '0') + "7"});
    EXPECT_EQ(o.waitMs, 7);
}

// Blanks, quotes and non-ASCII bytes inside an argument must come through intact as one warp file
// each.
TEST(CommandLine, ArgumentsWithBlanksAndNonAsciiSurviveTheSplitting)
{
    const CCommandLineOptions o = ParseThroughProcess({"/V:maps/wand \"links\".wpx", "/V:\xC3\xA9t\xC3\xA9.wpx"});
    ASSERT_EQ(o.warpFiles.size(), 2u);
    EXPECT_EQ(U(o.warpFiles[0].Str()), "maps/wand \"links\".wpx");
    EXPECT_EQ(U(o.warpFiles[1].Str()), "\xC3\xA9t\xC3\xA9.wpx");
}

// Reset restores the values a fresh parse starts from: wait 3000, tesselation 0, no bits and no
// files.
TEST(CommandLine, ResetBringsBackTheDefaults)
{
    CCommandLineOptions o = ParseThroughProcess({"/V:a", "/W:1", "/T:2", "/O:close"});
    o.Reset();
    EXPECT_EQ(o.parsed, 0);
    EXPECT_EQ(o.given, 0u);
    EXPECT_TRUE(o.warpFiles.empty());
    EXPECT_EQ(o.waitMs, 3000);
    EXPECT_EQ(o.tesselation, 0);
    EXPECT_EQ(o.operations, 0u);
}

// A null or empty text, or one made only of separators, gives no bits.
TEST(Keywords, NullAndEmptyGiveNothing)
{
    EXPECT_EQ(ParseOperationKeywords(nullptr), 0u);
    EXPECT_EQ(ParseOperationKeywords(u""), 0u);
    EXPECT_EQ(ParseFeatureKeywords(u" ,; "), 0u);
    // Only ASCII letters fold: a dotless capital I does not match.
    EXPECT_EQ(ParseOperationKeywords(u"CLOSE"), 0x200u);
    // Only ASCII letters fold to lower case, so a non-ASCII capital breaks the match.
    EXPECT_EQ(ParseOperationKeywords(u"cl\u0130se"), 0u);
    // The three "clear ... all" words add up to 0x1C0, the same bits "clear all" gives in
    // trailingBlanksCut.
    EXPECT_EQ(ParseOperationKeywords(u"clear warp all;clear blend all;clear black all"), 0x1C0u);
    EXPECT_EQ(ParseOperationKeywords(u"apply black,clear black"), 0x24u);
}

// Only a leading '/' makes a path absolute. A drive letter or a leading backslash does not, and
// null is never absolute.
TEST(Paths, AbsoluteMeansLeadingSeparator)
{
    struct
    {
        const char16_t* path;
        bool absolute;
    } cases[] = {{u"/a", true},     {u"//srv/x", true}, {u"/a:b", true},   {u"a/b", false},
                 {u"", false},      {u"C:\\x", false},  {u"C:data", false}, {u"\\data", false},
                 {u"./a", false}};
    for (const auto& c : cases)
        EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << U(c.path);
    EXPECT_FALSE(IsAbsolutePath(nullptr));
}

// Relative warp files get the base folder put in front, and absolute ones stay as they are.
// "C:\\d.wpx" counts as relative.
TEST(Paths, RelativeWarpFilesGoBelowTheBaseFolder)
{
    CCommandLineOptions o = ParseThroughProcess({"/V:a.wpx", "/V:/abs/b.wpx", "/V:sub/c.bmp", "/V:C:\\d.wpx"});
    EXPECT_TRUE(o.ResolveWarpFilePaths(u"/base/"));
    ASSERT_EQ(o.warpFiles.size(), 4u);
    EXPECT_EQ(U(o.warpFiles[0].Str()), "/base/a.wpx");
    EXPECT_EQ(U(o.warpFiles[1].Str()), "/abs/b.wpx");
    EXPECT_EQ(U(o.warpFiles[2].Str()), "/base/sub/c.bmp");
    EXPECT_EQ(U(o.warpFiles[3].Str()), "/base/C:\\d.wpx");

    CCommandLineOptions none = ParseThroughProcess({"/V:a.wpx"});
    // An empty or null base returns false and leaves the files as given.
    EXPECT_FALSE(none.ResolveWarpFilePaths(u""));
    EXPECT_FALSE(none.ResolveWarpFilePaths(nullptr));
    EXPECT_EQ(U(none.warpFiles[0].Str()), "a.wpx");
    CCommandLineOptions noV = ParseThroughProcess({"/W"});
    // Without any /V files there is nothing to resolve, so the call returns false.
    EXPECT_FALSE(noV.ResolveWarpFilePaths(u"/base/"));
}

// The name is the program's file name, with only its last extension dropped, plus ".ini", placed
// in the base folder. A dot in a folder name is not an extension. An empty program path, or one
// ending in '/', gives no name.
TEST(Paths, SettingsFileIsTheProgramNameWithIni)
{
    struct
    {
        const char16_t* base;
        const char16_t* exe;
        const char* expected; // null: no settings file
    } cases[] = {
        {u"/opt/m/", u"/opt/m/marlix", "/opt/m/marlix.ini"},
        {u"/opt/m.d/", u"/opt/m.d/marlix", "/opt/m.d/marlix.ini"},
        {u"/x/", u"/x/marlix.bin", "/x/marlix.ini"},
        {u"/x/", u"/x/marlix.tar.gz", "/x/marlix.tar.ini"},
        {u"/home/u/.local/bin/", u"/home/u/.local/bin/marlix", "/home/u/.local/bin/marlix.ini"},
        {u"/d/", u"/opt/m/marlix", "/d/marlix.ini"},
        {u"", u"marlix", "marlix.ini"},
        {u"/d/", u"", nullptr},
        {u"/d/", u"/opt/m/", nullptr},
    };
    for (const auto& c : cases)
    {
        // kAppPathSize bounds the output, terminator included.
        WCHAR out[kAppPathSize];
        const bool ok = MakeSettingsFileName(c.base, c.exe, out);
        EXPECT_EQ(ok, c.expected != nullptr) << U(c.exe);
        EXPECT_EQ(U(out), c.expected ? c.expected : "") << U(c.exe);
    }
    // A result of 260 characters does not fit and is refused, never cut.
    const std::u16string base = u"/" + std::u16string(247, u'b') + u"/"; // 249 + "marlix.ini": 259
    WCHAR out[kAppPathSize];
    EXPECT_TRUE(MakeSettingsFileName(base.c_str(), u"/p/marlix", out));
    // The 259-character result fits together with its terminator.
    EXPECT_EQ(std::u16string(out).size(), 260u - 1);
    // One more character makes 260, which is refused. The output is then left empty, not cut.
    EXPECT_FALSE(MakeSettingsFileName((base + u"x").c_str(), u"/p/marlix", out));
    EXPECT_EQ(out[0], 0);
}

// ---------------------------------------------------------------------------------------------
// Settings file

class SettingsFile : public marlix::test::FolderTest
{
protected:
    // Each test uses marlix.ini in its own folder.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(FolderTest::SetUp());
        file = P("marlix.ini");
    }
    void Write(const std::string& content)
    {
        std::ofstream f(file, std::ios::binary);
        f << content;
    }
    std::string Read() const
    {
        std::ifstream f(file, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // What the program does from start to exit without a dialog.
    CAppSettings LoadDefaultSave()
    {
        CAppSettings s;
        LoadSettings(s, W(file).c_str());
        ApplyDefaultSettings(s);
        EXPECT_TRUE(SaveSettings(s));
        return s;
    }
    std::string file;
};

// This is the file written when none exists: 11 keys in [common] and 9 in [api], each on its own
// line with LF endings.
const char kAllDefaults[] = "[common]\n"
                            "tmWait=200\n"
                            "qTesselate=50\n"
                            "corrOverlapH=0\n"
                            "corrOverlapV=0\n"
                            "bUseSimpleTriangulation=0\n"
                            "bNoWarpScaling=0\n"
                            "bImmediateDataRefresh=0\n"
                            "bFeatureWarp=1\n"
                            "bFeatureBlend=1\n"
                            "tRotateDisplay=4\n"
                            "tRotateGrid=4\n"
                            "[api]\n"
                            "bApiDriverReload=1\n"
                            "bApiForceOSModeEnum=1\n"
                            "bApiSaveToPersistence=1\n"
                            "bApiCompleteNewConfig=0\n"
                            "bApiCommonWarnings=0\n"
                            "bApiBestPerformanceTopo=0\n"
                            "bApiAllowInvalidConfig=0\n"
                            "bApiCurrentTopo=0\n"
                            "bApiNoDriverReload=0\n";

// LoadSettings fails on a missing file but keeps its name. The defaults mark all 11 common bits
// (0x7FF) and all 9 api bits (0x1FF) as changed, and a successful save clears them.
TEST_F(SettingsFile, MissingFileIsCreatedWithAllTwentyKeys)
{
    CAppSettings s;
    EXPECT_FALSE(LoadSettings(s, W(file).c_str()));
    EXPECT_EQ(s.presentCommon, 0u);
    EXPECT_EQ(U(s.fileName), file);
    ApplyDefaultSettings(s);
    EXPECT_EQ(s.changedCommon, 0x7FFu);
    EXPECT_EQ(s.changedApi, 0x1FFu);
    EXPECT_TRUE(SaveSettings(s));
    EXPECT_EQ(s.changedCommon | s.changedApi, 0u);
    EXPECT_EQ(Read(), kAllDefaults);
}

// A FIFO is never opened, which would block until a writer came. The load says so on stderr, and
// the save refuses to put a file in its place.
TEST_F(SettingsFile, FifoGivesTheDefaultsWithoutWaitingAndStays)
{
    ASSERT_TRUE(marlix::test::MakeFifo(file));
    marlix::test::FifoWatch watch(file);
    CAppSettings s;
    testing::internal::CaptureStderr();
    LoadSettings(s, W(file).c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.presentCommon | s.presentApi, 0u);
    ApplyDefaultSettings(s);
    EXPECT_EQ(s.tmWait, 200);
    EXPECT_FALSE(SaveSettings(s)); // never replaced by a file of ours
    // As with no file name, the defaults leave no changed bits to write.
    EXPECT_EQ(s.changedCommon, 0u);
    EXPECT_TRUE(fs::is_fifo(file));
    // FifoWatch reports whether anyone opened the FIFO.
    EXPECT_FALSE(watch.Fired()) << "the settings FIFO was waited on";
    EXPECT_EQ(err, "marlix: the settings file \"" + file +
                       "\" is a FIFO, not a regular file; it is not read and not written: the defaults are used for "
                       "this run\n");
}

// What is not a regular file is named for what it is, and stays as it was.
TEST_F(SettingsFile, WhatIsNoRegularFileIsNamedAndKept)
{
    // Both cases are refused: a folder, and a link to /dev/null, which is checked as the device it
    // points to.
    struct
    {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* kind;
    } cases[] = {
        {"folder", [](const std::string& p) { fs::create_directory(p); }, "a folder"},
        {"device", [](const std::string& p) { fs::create_symlink("/dev/null", p); }, "a device"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = P(std::string(c.name) + ".ini");
        c.make(path);
        CAppSettings s;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(LoadSettings(s, W(path).c_str()));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("\"" + path + "\" is " + c.kind + ", not a regular file; it is not read and not written"),
                  std::string::npos)
            << err;
        // The refused name is not kept, so the save that follows has no file to write.
        EXPECT_EQ(s.fileName[0], 0);
        ApplyDefaultSettings(s);
        EXPECT_FALSE(SaveSettings(s));
        EXPECT_EQ(s.changedCommon | s.changedApi, 0u);
    }
    // The folder stays empty and the link still points where it did.
    EXPECT_TRUE(fs::is_directory(P("folder.ini")));
    EXPECT_TRUE(fs::is_empty(P("folder.ini")));
    EXPECT_EQ(fs::read_symlink(P("device.ini")), "/dev/null");
}

// Each case gives a file's text before a run and the text expected after load, defaults and save.
struct FileCase
{
    const char* name;
    const char* start;
    const char* expected; // the file after start-up and exit
};

class SettingsFileTable : public SettingsFile, public ::testing::WithParamInterface<FileCase>
{
};

// Only keys that are missing or hold a broken value get written. Everything else keeps its bytes.
TEST_P(SettingsFileTable, RewritesOnlyMissingAndBrokenKeys)
{
    Write(GetParam().start);
    LoadDefaultSave();
    EXPECT_EQ(Read(), GetParam().expected);
}

// Every key is present and valid. bFeatureWarp=7 reads as 1 without being defaulted, as
// ValuesFollowTheirRules shows. The comment line, the unknown key and the CRLF endings must
// survive unchanged.
const std::string kCompleteCrlf = "; kept as it is\r\n[common]\r\ntmWait=1000\r\nqTesselate=20\r\ncorrOverlapH=3\r\n"
                                  "corrOverlapV=4\r\nbUseSimpleTriangulation=1\r\nbNoWarpScaling=1\r\n"
                                  "bImmediateDataRefresh=1\r\nbFeatureWarp=7\r\nbFeatureBlend=0\r\ntRotateDisplay=0\r\n"
                                  "tRotateGrid=3\r\nother=x\r\n[api]\r\nbApiDriverReload=0\r\nbApiForceOSModeEnum=0\r\n"
                                  "bApiSaveToPersistence=0\r\nbApiCompleteNewConfig=1\r\nbApiCommonWarnings=1\r\n"
                                  "bApiBestPerformanceTopo=1\r\nbApiAllowInvalidConfig=1\r\nbApiCurrentTopo=1\r\n"
                                  "bApiNoDriverReload=1\r\n";

// Broken values are replaced in place: tmWait=-1 becomes 200, qTesselate=0 becomes 50,
// corrOverlapH=-5 becomes 0, tRotateDisplay=5 becomes 4 and bApiDriverReload=-2 becomes 1. Missing
// keys are added to their section after the keys present. Sections and keys match without regard
// to case or surrounding blanks.
const FileCase kFileCases[] = {
    {"completeFileUntouched", kCompleteCrlf.c_str(), kCompleteCrlf.c_str()},
    {"brokenValuesDefaulted",
     "[common]\ntmWait=-1\nqTesselate=0\ncorrOverlapH=-5\ncorrOverlapV=7\nbUseSimpleTriangulation=1\n"
     "bNoWarpScaling=0\nbImmediateDataRefresh=0\nbFeatureWarp=1\nbFeatureBlend=1\ntRotateDisplay=5\ntRotateGrid=4\n"
     "[api]\nbApiDriverReload=-2\nbApiForceOSModeEnum=1\nbApiSaveToPersistence=1\nbApiCompleteNewConfig=0\n"
     "bApiCommonWarnings=0\nbApiBestPerformanceTopo=0\nbApiAllowInvalidConfig=0\nbApiCurrentTopo=0\n"
     "bApiNoDriverReload=0\n",
     "[common]\ntmWait=200\nqTesselate=50\ncorrOverlapH=0\ncorrOverlapV=7\nbUseSimpleTriangulation=1\n"
     "bNoWarpScaling=0\nbImmediateDataRefresh=0\nbFeatureWarp=1\nbFeatureBlend=1\ntRotateDisplay=4\ntRotateGrid=4\n"
     "[api]\nbApiDriverReload=1\nbApiForceOSModeEnum=1\nbApiSaveToPersistence=1\nbApiCompleteNewConfig=0\n"
     "bApiCommonWarnings=0\nbApiBestPerformanceTopo=0\nbApiAllowInvalidConfig=0\nbApiCurrentTopo=0\n"
     "bApiNoDriverReload=0\n"},
    {"oneKeyGiven", "[common]\ntmWait=1000\n",
     "[common]\ntmWait=1000\nqTesselate=50\ncorrOverlapH=0\ncorrOverlapV=0\nbUseSimpleTriangulation=0\n"
     "bNoWarpScaling=0\nbImmediateDataRefresh=0\nbFeatureWarp=1\nbFeatureBlend=1\ntRotateDisplay=4\ntRotateGrid=4\n"
     "[api]\nbApiDriverReload=1\nbApiForceOSModeEnum=1\nbApiSaveToPersistence=1\nbApiCompleteNewConfig=0\n"
     "bApiCommonWarnings=0\nbApiBestPerformanceTopo=0\nbApiAllowInvalidConfig=0\nbApiCurrentTopo=0\n"
     "bApiNoDriverReload=0\n"},
    {"emptyFile", "", kAllDefaults},
    {"sectionsAndCaseOfOtherTools",
     "[API]\nBAPICURRENTTOPO = 1\n[Common]\n tmwait = 12 \n",
     "[API]\nBAPICURRENTTOPO = 1\nbApiDriverReload=1\nbApiForceOSModeEnum=1\nbApiSaveToPersistence=1\n"
     "bApiCompleteNewConfig=0\nbApiCommonWarnings=0\nbApiBestPerformanceTopo=0\nbApiAllowInvalidConfig=0\n"
     "bApiNoDriverReload=0\n[Common]\n tmwait = 12 \nqTesselate=50\ncorrOverlapH=0\ncorrOverlapV=0\n"
     "bUseSimpleTriangulation=0\nbNoWarpScaling=0\nbImmediateDataRefresh=0\nbFeatureWarp=1\nbFeatureBlend=1\n"
     "tRotateDisplay=4\ntRotateGrid=4\n"},
};

// Each case runs under its own name.
INSTANTIATE_TEST_SUITE_P(Files, SettingsFileTable, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// tmWait=0 and qTesselate=1 are valid. corrOverlapH=-5 and tRotateGrid=5 are broken and count as
// absent. Values 7 and 3 in the flag keys read as 1 and count as present.
TEST_F(SettingsFile, ValuesFollowTheirRules)
{
    Write("[common]\ntmWait=0\nqTesselate=1\ncorrOverlapH=-5\nbFeatureWarp=7\nbFeatureBlend=0\ntRotateDisplay=4\n"
          "tRotateGrid=5\n[api]\nbApiCommonWarnings=3\nbApiDriverReload=0\n");
    CAppSettings s;
    ASSERT_TRUE(LoadSettings(s, W(file).c_str()));
    EXPECT_EQ(s.presentCommon, kSetTmWait | kSetTesselate | kSetFeatureWarp | kSetFeatureBlend | kSetRotateDisplay);
    EXPECT_EQ(s.tmWait, 0);
    EXPECT_EQ(s.qTesselate, 1);
    EXPECT_EQ(s.bFeatureWarp, 1);
    EXPECT_EQ(s.bFeatureBlend, 0);
    EXPECT_EQ(s.tRotateDisplay, 4);
    EXPECT_EQ(s.presentApi, kSetApiCommonWarnings | kSetApiDriverReload);
    EXPECT_EQ(s.bApiCommonWarnings, 1);
    EXPECT_EQ(s.bApiDriverReload, 0);
    // Loading alone marks nothing changed.
    EXPECT_EQ(s.changedCommon | s.changedApi, 0u);
    ApplyDefaultSettings(s);
    EXPECT_EQ(s.corrOverlapH, 0);
    EXPECT_EQ(s.tRotateGrid, 4);
    EXPECT_EQ(s.bFeatureWarp, 1); // read, not defaulted
    // Only the keys that the defaults filled in are marked changed.
    EXPECT_EQ(s.changedCommon & (kSetCorrOverlapH | kSetRotateGrid), kSetCorrOverlapH | kSetRotateGrid);
    EXPECT_EQ(s.changedCommon & kSetFeatureWarp, 0u);
}

TEST_F(SettingsFile, DialogValuesAreWrittenInTheirForms)
{
    CAppSettings s = LoadDefaultSave();
    // A negative overlap correction, which the dialog accepts, is stored signed and read back
    // as a broken value (the default) at the next start.
    s.corrOverlapH = -5;
    // -1 is written in its unsigned 32-bit form, 2^32 - 1 = 4294967295.
    s.tmWait = -1; // unsigned form
    s.tRotateGrid = 2;
    s.bFeatureBlend = 0;
    s.changedCommon = kSetCorrOverlapH | kSetTmWait | kSetRotateGrid | kSetFeatureBlend;
    EXPECT_TRUE(SaveSettings(s));
    const std::string text = Read();
    EXPECT_NE(text.find("corrOverlapH=-5\n"), std::string::npos);
    EXPECT_NE(text.find("tmWait=4294967295\n"), std::string::npos);
    EXPECT_NE(text.find("tRotateGrid=2\n"), std::string::npos);
    EXPECT_NE(text.find("bFeatureBlend=0\n"), std::string::npos);

    // At the next load, -5 and 4294967295 are broken and default to 0 and 200, so those two keys
    // are marked changed again. tRotateGrid=2 is valid and kept.
    CAppSettings next;
    ASSERT_TRUE(LoadSettings(next, W(file).c_str()));
    ApplyDefaultSettings(next);
    EXPECT_EQ(next.corrOverlapH, 0);
    EXPECT_EQ(next.tmWait, 200);
    EXPECT_EQ(next.tRotateGrid, 2);
    EXPECT_EQ(next.changedCommon, kSetCorrOverlapH | kSetTmWait);
}

// Changed bits without a present value, and a bit that names no key (0x8000), are cleared without
// writing anything.
TEST_F(SettingsFile, ChangedBitsWithoutValueAreDropped)
{
    CAppSettings s = LoadDefaultSave();
    s.presentApi &= ~kSetApiCurrentTopo;
    s.changedApi = kSetApiCurrentTopo | 0x8000; // no value, no such key
    EXPECT_TRUE(SaveSettings(s));
    EXPECT_EQ(s.changedApi, 0u);
    EXPECT_EQ(Read(), kAllDefaults);
}

// A save into a folder that does not exist fails, keeps all 11 + 9 changed bits for a later try,
// and creates no file.
TEST_F(SettingsFile, FailedWritesKeepTheirBits)
{
    const std::string missing = dir + "/no/such/folder/marlix.ini";
    CAppSettings s;
    EXPECT_FALSE(LoadSettings(s, W(missing).c_str()));
    ApplyDefaultSettings(s);
    EXPECT_FALSE(SaveSettings(s));
    EXPECT_EQ(s.changedCommon, 0x7FFu);
    EXPECT_EQ(s.changedApi, 0x1FFu);
    EXPECT_FALSE(fs::exists(missing));
}

// With no name, the defaults count as present and not changed, and a save has nothing to write to.
TEST_F(SettingsFile, NoFileNameMeansDefaultsAndNoWriting)
{
    CAppSettings s;
    EXPECT_FALSE(LoadSettings(s, u""));
    EXPECT_FALSE(LoadSettings(s, nullptr));
    ApplyDefaultSettings(s);
    EXPECT_EQ(s.tmWait, 200);
    EXPECT_EQ(s.qTesselate, 50);
    EXPECT_EQ(s.bApiDriverReload, 1);
    EXPECT_EQ(s.presentCommon, 0x7FFu);
    EXPECT_EQ(s.changedCommon | s.changedApi, 0u);
    EXPECT_FALSE(SaveSettings(s));

    // A name that does not fit its field is not kept (and not cut).
    const std::u16string tooLong = W(dir) + u"/" + std::u16string(300, u'n');
    EXPECT_FALSE(LoadSettings(s, tooLong.c_str()));
    EXPECT_EQ(s.fileName[0], 0);
}

// The quotes are stripped from the values, so "12" reads as 12 and ' 300' as 300. Both are valid,
// so nothing is rewritten.
TEST_F(SettingsFile, AQuotedNumberReadsAsTheStringReadGivesIt)
{
    std::string start = kAllDefaults;
    // 14 is the length of "corrOverlapV=0", and 10 below is the length of "tmWait=200".
    start.replace(start.find("corrOverlapV=0"), 14, "corrOverlapV=\"12\"");
    start.replace(start.find("tmWait=200"), 10, "tmWait=' 300'");
    Write(start);
    const CAppSettings s = LoadDefaultSave();
    EXPECT_EQ(s.corrOverlapV, 12);
    EXPECT_EQ(s.tmWait, 300);
    EXPECT_EQ(Read(), start); // nothing was missing or broken: nothing rewritten
}

// The counters are reset after the load, so they count only the save: one write and one file sync,
// made either by replacing the file or in place.
TEST_F(SettingsFile, ASaveOfTwentyKeysIsOneWriteAndOneFlush)
{
    CAppSettings s;
    LoadSettings(s, W(file).c_str());
    ApplyDefaultSettings(s);
    ResetReplaceFileCounters();
    ASSERT_TRUE(SaveSettings(s));
    const ReplaceFileCounters c = GetReplaceFileCounters();
    EXPECT_EQ(c.writes, 1u);
    EXPECT_EQ(c.fileSyncs, 1u);
    EXPECT_EQ(c.replaced + c.inPlace, 1u);
    EXPECT_EQ(Read(), kAllDefaults);
}

// A file that another program holds for a save in place past the bound is neither read nor, at the
// end of the run, replaced by the defaults.
TEST_F(SettingsFile, AFileLockedByAWriterPastTheBoundIsNotReadNorWritten)
{
    const std::string start = "[common]\ntmWait=1000\n";
    Write(start);
    // The lock wait is bounded at 200 so the load gives up instead of waiting for the holder.
    SetReplaceFileLockWait(200);
    CAppSettings s;
    {
        marlix::test::LockHolder writer({{file, marlix::test::LockHolder::kInPlace}});
        ASSERT_TRUE(writer.Held());
        testing::internal::CaptureStderr();
        EXPECT_FALSE(LoadSettings(s, W(file).c_str()));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("is locked by another program writing it; it is not read and not written"),
                  std::string::npos)
            << err;
    }
    // -1 sets the bound back, so the 200 does not carry into later tests.
    SetReplaceFileLockWait(-1);
    // The run ends once the writer is gone.
    ApplyDefaultSettings(s);
    // Nothing was read, so tmWait is the default. The failed load left no file to save, so the
    // file keeps its text.
    EXPECT_EQ(s.tmWait, 200);
    EXPECT_FALSE(SaveSettings(s));
    EXPECT_EQ(Read(), start);
}

// Two programs ending at once, each having changed one key, with one settings file under two names
// (written in place) or under one (renamed over): every save reads the file under the lock it
// writes under and holds it to the end of its write, so the file holds both changes, as one run
// after the other leaves it, and the other tool's lines whole.
TEST_F(SettingsFile, TwoProgramsEndingAtOnceKeepBothChanges)
{
    // The other tool's section grows to 1 MiB (1 << 20 bytes), so each save has a large file to
    // read and rewrite, and the two saves overlap.
    std::string other = "[tool]\n";
    for (int i = 0; other.size() < (1u << 20); ++i)
        other += "entry" + std::to_string(i) + "=a value of the other tool's\n";
    // Expected result: the other tool's lines unchanged, followed by the defaults carrying both
    // children's changes.
    std::string both = other + kAllDefaults;
    both.replace(both.find("tmWait=200"), 10, "tmWait=111");
    both.replace(both.find("qTesselate=50"), 13, "qTesselate=77");
    const std::string second = P("second.ini");
    struct
    {
        const char* name;
        bool hardLinked; // the second program names the file by its other link
    } const cases[] = {
        {"a hard-linked file", true},
        {"a file with one name", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Forty rounds per case give the two saves many chances to interleave.
        for (int round = 0; round < 40; ++round)
        {
            Write(other + kAllDefaults);
            // This removes the previous round's second name before a new link is made.
            unlink(second.c_str());
            if (c.hardLinked)
            {
                ASSERT_EQ(link(file.c_str(), second.c_str()), 0);
            }
            // Both children block reading this pipe. When the parent closes its write end the
            // reads return, and both saves start together.
            int go[2];
            ASSERT_EQ(pipe(go), 0);
            pid_t children[2];
            for (int i = 0; i < 2; ++i)
            {
                children[i] = fork();
                ASSERT_GE(children[i], 0);
                if (children[i] == 0)
                {
                    // The child must close its copy of the write end, or that copy would keep the
                    // pipe open and the read would never return.
                    close(go[1]);
                    CAppSettings s;
                    // When the file is hard-linked, the second child reaches it through its other
                    // name.
                    LoadSettings(s, W(i && c.hardLinked ? second : file).c_str());
                    ApplyDefaultSettings(s);
                    if (i)
                        s.qTesselate = 77;
                    else
                        s.tmWait = 111;
                    // Each child marks only its own key as changed, so each save writes only that
                    // key.
                    s.changedCommon |= i ? kSetTesselate : kSetTmWait;
                    char ch;
                    (void)!read(go[0], &ch, 1); // both end when the pipe closes
                    // _exit skips the test framework's exit handling in the child, and the exit
                    // code carries the save's result.
                    _exit(SaveSettings(s) ? 0 : 1);
                }
            }
            close(go[0]);
            // Closing the write end here is what releases both children.
            close(go[1]);
            for (const pid_t child : children)
            {
                int status = 0;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
            }
            // The result is compared with == so that a failure prints only the size, not 1 MiB of
            // text.
            ASSERT_TRUE(Read() == both) << "round " << round << ": " << Read().size() << " bytes";
        }
    }
}

// A read-only file is read, but the save fails and leaves it unchanged. tmWait=1 was read, so only
// the other keys stay marked changed.
TEST_F(SettingsFile, AWriteProtectedFileIsNotRewrittenAndTheKeysStayChanged)
{
    Write("[common]\ntmWait=1\n");
    chmod(file.c_str(), 0444);
    CAppSettings s;
    ASSERT_TRUE(LoadSettings(s, W(file).c_str()));
    ApplyDefaultSettings(s);
    EXPECT_FALSE(SaveSettings(s));
    EXPECT_EQ(s.changedCommon, 0x7FFu & ~kSetTmWait);
    EXPECT_EQ(s.changedApi, 0x1FFu);
    EXPECT_EQ(Read(), "[common]\ntmWait=1\n");
    // Writable again: the next save takes them all.
    chmod(file.c_str(), 0644);
    // Once the file is writable again, the bits that were kept let the next save write every key.
    EXPECT_TRUE(SaveSettings(s));
    EXPECT_EQ(s.changedCommon | s.changedApi, 0u);
}

// The save has only tmWait marked changed, so the shared replace cases expect exactly "tmWait=300"
// in place of the old value.
TEST_F(SettingsFile, SharedReplaceCases)
{
    marlix::test::ReplaceWriter w;
    w.save = [](const std::string& path)
    {
        CAppSettings s;
        // Zeroing the whole struct leaves only the fields set below.
        std::memset(&s, 0, sizeof s);
        const std::u16string name = W(path);
        // size() + 1 copies the terminator along with the name.
        std::memcpy(s.fileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        s.presentCommon = kSetCommonAll;
        s.changedCommon = kSetTmWait;
        s.tmWait = 300;
        return SaveSettings(s);
    };
    w.old = "[common]\ntmWait=1\n";
    w.expected = [](const std::string&) { return std::string("[common]\ntmWait=300\n"); };
    // The longest name the shared cases may use is the field size less the terminator.
    w.maxPath = kAppPathSize - 1;
    marlix::test::CheckReplaceCases(dir, w);
}

// ---------------------------------------------------------------------------------------------
// Deciphering keys

class KeyFile : public SettingsFile
{
protected:
    // The key is cleared before the folder is removed, so no later test starts with a key
    // installed.
    void TearDown() override
    {
        ClearDecipherSettings();
        SettingsFile::TearDown();
    }
    // The mode is set after writing, and it alone decides whether a private file is refused.
    std::string WriteKeys(const std::string& name, const std::string& content, mode_t mode)
    {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        chmod(path.c_str(), mode);
        return path;
    }
};

// A comment line, a CRLF ending, blanks around '=' and upper-case hex digits must all be accepted.
const char kGoodKeys[] = "# installation keys\nmasterKey=009e604a6e419cd6a010ed980eea3d8a\r\n"
                         "iv = 0F0E0D0C0B0A09080706050403020100\n";

TEST_F(KeyFile, PrivateFileIsTaken)
{
    const std::string path = WriteKeys("marlix.keys", kGoodKeys, 0600);
    // refused starts as true, so the check below proves the load set it to false.
    bool refused = true;
    EXPECT_TRUE(LoadDecipherKeyFile(path, &refused));
    EXPECT_FALSE(refused);
    // The key is kept as its 32 hex digits.
    EXPECT_EQ(MasterKeyTextLength(), 32u);
    EXPECT_TRUE(HasDecipherIv());
}

TEST_F(KeyFile, FilesOthersMayReadOrWriteAreRefused)
{
    // Each mode grants read or write to the group or to others, and each is refused without
    // loading a key.
    for (mode_t mode : {0640, 0604, 0620, 0602, 0666})
    {
        ClearDecipherSettings();
        const std::string path = WriteKeys("marlix.keys", kGoodKeys, mode);
        bool refused = false;
        EXPECT_FALSE(LoadDecipherKeyFile(path, &refused)) << std::oct << mode;
        EXPECT_TRUE(refused);
        EXPECT_EQ(MasterKeyTextLength(), 0u);
    }
}

TEST_F(KeyFile, IncompleteOrMissingFilesGiveNoKeys)
{
    // A file without an iv line gives no keys.
    EXPECT_FALSE(LoadDecipherKeyFile(WriteKeys("a.keys", "masterKey=009e604a6e419cd6a010ed980eea3d8a\n", 0600)));
    // A master key of only 4 hex digits gives no keys.
    EXPECT_FALSE(LoadDecipherKeyFile(WriteKeys("b.keys", "masterKey=0001\niv=0F0E0D0C0B0A09080706050403020100\n", 0600)));
    EXPECT_FALSE(HasDecipherIv() && MasterKeyTextLength() == 32);
    bool refused = true;
    // A missing file is not a refusal, only a failed load.
    EXPECT_FALSE(LoadDecipherKeyFile(dir + "/none.keys", &refused));
    EXPECT_FALSE(refused);
    // Neither is a FIFO waited on.
    const std::string fifo = dir + "/fifo.keys";
    ASSERT_TRUE(marlix::test::MakeFifo(fifo));
    marlix::test::FifoWatch watch(fifo);
    // A FIFO is refused without being opened.
    EXPECT_FALSE(LoadDecipherKeyFile(fifo, &refused));
    EXPECT_TRUE(refused);
    EXPECT_FALSE(watch.Fired()) << "the key FIFO was waited on";
    // A link is not followed.
    const std::string target = WriteKeys("t.keys", kGoodKeys, 0600);
    fs::create_symlink(target, dir + "/link.keys");
    // A link to a good private file still fails, because the link is not followed.
    EXPECT_FALSE(LoadDecipherKeyFile(dir + "/link.keys"));
}

// Each refusal says what is wrong with the file; none waits or reads a huge file.
TEST_F(KeyFile, EachRefusalNamesItsReason)
{
    struct
    {
        const char* name;
        std::function<bool(const std::string&)> make;
        const char* reason;
        bool refused;
    } cases[] = {
        {"fifo", [](const std::string& p) { return marlix::test::MakeFifo(p); }, "it is a FIFO, not a regular file",
         true},
        {"folder", [](const std::string& p) { return fs::create_directory(p); }, "it is a folder, not a regular file",
         true},
        {"link",
         [this](const std::string& p)
         {
             fs::create_symlink(WriteKeys("target.keys", kGoodKeys, 0600), p);
             return true;
         },
         "it is a symbolic link, which is not followed (put the file itself there)", true},
        {"huge",
         [this](const std::string& p)
         {
             WriteKeys("huge.keys", kGoodKeys, 0600);
             return marlix::test::MakeSparse(p);
         },
         "it holds 1099511627776 bytes, more than the 65536 a key file may hold", true},
        {"shared",
         [this](const std::string&)
         {
             WriteKeys("shared.keys", kGoodKeys, 0640);
             return true;
         },
         "others may read or write it; it must be a file of your own that nobody else may read or write (chmod 600)",
         true},
        {"noIv",
         [this](const std::string&)
         {
             WriteKeys("noIv.keys", "masterKey=009e604a6e419cd6a010ed980eea3d8a\n", 0600);
             return true;
         },
         "needs the lines masterKey=<32 hex digits> and iv=<32 hex digits>", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name + ".keys";
        ASSERT_TRUE(c.make(path));
        // Only the FIFO case gets a watch.
        std::optional<marlix::test::FifoWatch> watch;
        if (fs::is_fifo(path))
            watch.emplace(path);
        // refused starts as the opposite of the expected value, so a load that never set it would
        // fail the check.
        bool refused = !c.refused;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(LoadDecipherKeyFile(path, &refused));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(refused, c.refused);
        // A refusal reads "refusing the key file ... :", while an incomplete file reads "the key
        // file ... needs".
        const std::string line = c.refused ? "marlix: refusing the key file " + path + ": " + c.reason
                                           : "marlix: the key file " + path + " " + c.reason;
        EXPECT_EQ(err, line + "; enciphered warp data stays unreadable\n");
        EXPECT_FALSE(watch && watch->Fired()) << "the key FIFO was waited on";
        // After any of these cases, no complete key is installed.
        EXPECT_FALSE(HasDecipherIv() && MasterKeyTextLength() == 32);
    }
}

// A key file beside the program takes precedence over the one in the user's configuration folder.
TEST_F(KeyFile, ProgramFolderFirstThenTheUsersConfiguration)
{
    const std::string config = dir + "/config";
    fs::create_directories(config + "/marlix");
    std::ofstream(config + "/marlix/keys") << kGoodKeys;
    chmod((config + "/marlix/keys").c_str(), 0600);
    // The old value is copied before setenv, since setenv may invalidate the pointer that getenv
    // returned.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);

    const std::string program = dir + "/bin/";
    fs::create_directories(program);
    // With nothing beside the program, the key from the configuration folder is loaded.
    EXPECT_TRUE(LoadDecipherKeys(W(program).c_str())); // none beside the program
    ClearDecipherSettings();

    // One beside the program wins, and when it is refused the other is not used instead.
    std::ofstream(program + "marlix.keys") << kGoodKeys;
    chmod((program + "marlix.keys").c_str(), 0644);
    // The file beside the program is readable by others and is refused, and the configuration
    // folder's key is not used instead.
    EXPECT_FALSE(LoadDecipherKeys(W(program).c_str()));
    EXPECT_EQ(MasterKeyTextLength(), 0u);

    // The variable is restored, or removed if it was not set before.
    if (old)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}
} // namespace

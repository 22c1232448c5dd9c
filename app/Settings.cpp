/*
 * Reads the program's command line into CCommandLineOptions, loads and saves the integer keys of a
 * two-section settings file through key tables, and loads a deciphering key file. ParseArguments
 * walks the arguments once, storing option values in fields and given bits and keeping notes for
 * arguments it does not take or values it had to change. LoadSettings fills CAppSettings and its
 * present bits from the file, ApplyDefaultSettings fills the remaining keys and marks them
 * changed, and SaveSettings writes only changed keys back, so the three run in that order. A
 * cleared settings file name is the shared signal that the file must not be written. The key file
 * is read only when it is a private regular file of the effective user, and its text is zeroed
 * after use.
 */
#include "app/Settings.h"

#include "platform/win/CodePage.h"
#include "platform/win/CommandLine.h"
#include "platform/win/Files.h"
#include "platform/win/Folders.h"
#include "platform/win/Format.h"
#include "platform/win/Numbers.h"
#include "platform/win/Profile.h"
#include "platform/win/RegularFile.h"
#include "warpblend/Decipher.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Path separator used by every path test and split below; a path is absolute only when it starts
// with it.
constexpr WCHAR kSep = u'/';

// What a file that is not a regular one is, for a line that names it.
const char* NotRegularKind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "something else";
}

// Length in WCHAR units without the terminator; every length below is counted this way.
size_t Len(const WCHAR* s)
{
    return WideLength(s);
}

// Copies a text that is known to fit (length < kAppPathSize).
void CopyField(WCHAR (&field)[kAppPathSize], const WCHAR* text, size_t length)
{
    // Copies length units and puts the terminator at index length, so length must be below
    // kAppPathSize; each caller checks that first.
    std::memcpy(field, text, length * sizeof(WCHAR));
    field[length] = 0;
}

// Folds only ASCII A to Z, so keywords and option letters match case-insensitively only in ASCII.
WCHAR FoldAscii(WCHAR c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c - u'A' + u'a') : c;
}

// Both texts must hold at least n units; no terminator is looked for.
bool EqualsIgnoringAsciiCase(const WCHAR* a, const WCHAR* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

// A keyword's text and the flag bits it adds to the parse result.
struct Keyword
{
    const WCHAR* text;
    uint32_t bits;
};

// A token must equal one entry as a whole, so "clear warp all" sets only kOpClearWarpAll and not
// kOpClearWarp too.
constexpr Keyword kOperationKeywords[] = {
    {u"apply warp", kOpApplyWarp},         {u"apply blend", kOpApplyBlend},         {u"apply black", kOpApplyBlack},
    {u"clear warp", kOpClearWarp},         {u"clear blend", kOpClearBlend},         {u"clear black", kOpClearBlack},
    {u"clear warp all", kOpClearWarpAll},  {u"clear blend all", kOpClearBlendAll},  {u"clear black all", kOpClearBlackAll},
    {u"close", kOpClose},                  {u"clear all", kOpClearAll},             {u"apply all", kOpApplyAll},
};

constexpr Keyword kFeatureKeywords[] = {
    {u"ui rotate", kFeatUiRotate},
    {u"no rotate", kFeatNoRotate},
    {u"no warp scale", kFeatNoWarpScale},
    {u"simple warp", kFeatSimpleWarp},
    {u"immediate refresh", kFeatImmediateRefresh},
};

// unknown (when given) receives every token that matches no keyword.
template <size_t N>
uint32_t ParseKeywords(const WCHAR* text, const Keyword (&table)[N], std::vector<std::u16string>* unknown = nullptr)
{
    uint32_t result = 0;
    // A null text gives 0 and adds no unknown word.
    if (!text)
        return 0;
    // Tokens are split on ',' and ';' only: blanks before a token are skipped, blanks inside it
    // are kept and trailing blanks are trimmed. Example: " Apply Warp , close" yields "Apply Warp"
    // and "close", both matched; "apply  warp" with two blanks matches nothing.
    size_t i = 0;
    while (text[i])
    {
        const WCHAR c = text[i];
        if (c == u' ' || c == u',' || c == u';')
        {
            ++i;
            continue;
        }
        const size_t start = i;
        while (text[i] && text[i] != u',' && text[i] != u';')
            ++i;
        size_t end = i;
        while (end > start && text[end - 1] == u' ')
            --end;
        // Never 0: a token starts at a unit that is neither a blank nor a separator.
        const size_t length = end - start;
        bool known = false;
        for (const Keyword& k : table)
            if (Len(k.text) == length && EqualsIgnoringAsciiCase(text + start, k.text, length))
            {
                result |= k.bits;
                known = true;
            }
        // Unknown tokens keep their case and inner blanks, for the notes.
        if (!known && unknown)
            unknown->emplace_back(text + start, length);
    }
    return result;
}

// A /W or /T number: wcstoul of the value, bounded. The unsigned reading turns "-1" into
// 4294967295, so a negative value is told apart first; *kind says what was not taken as given.
enum class NumberRead
{
    kTaken,
    kNegative,
    kBounded,
    kNotANumber, // no digits, or text after them: what was read is used all the same
};

// Example with a bound of 100: "50" gives 50 and kTaken, "500" gives 100 and kBounded, "12x" gives
// 12 and kNotANumber, "-3" gives 0 and kNegative.
int32_t ReadBoundedNumber(const WCHAR* value, uint32_t bound, NumberRead* kind)
{
    // The signed read only detects a sign; its value is not used.
    if (WcsToL(value, nullptr, 10) < 0)
    {
        *kind = NumberRead::kNegative;
        return 0;
    }
    WCHAR* end = nullptr;
    const ULONG n = WcsToUL(value, &end, 10);
    if (!end || end == value || *end)
        *kind = NumberRead::kNotANumber;
    else
        *kind = n > bound ? NumberRead::kBounded : NumberRead::kTaken;
    // The bound is applied whatever the kind, so a not-a-number read above it is cut too.
    return static_cast<int32_t>(n > bound ? bound : n);
}

// Only called for a kind other than kTaken, which would fall to kNoteNotANumber.
CmdLineNoteKind NoteOf(NumberRead kind)
{
    switch (kind)
    {
    case NumberRead::kNegative:
        return kNoteNegative;
    case NumberRead::kBounded:
        return kNoteBounded;
    default:
        return kNoteNotANumber;
    }
}

// Notes about an option's value; a later value of the option replaces them. Notes about whole
// arguments stay.
bool IsValueNote(CmdLineNoteKind kind)
{
    // kNoteDash, kNoteNoSuchOption, kNoteNoColon, kNoteNoValue and kNoteTooLong are not listed, so
    // they survive a later value of the same option.
    return kind == kNoteNegative || kind == kNoteBounded || kind == kNoteUnknownWord || kind == kNoteNotANumber;
}

void DropNotes(std::vector<CmdLineNote>& notes, WCHAR option)
{
    // erase returns the next element, so the iterator moves on by itself only when nothing was
    // removed.
    for (auto it = notes.begin(); it != notes.end();)
        it = (it->option == option && IsValueNote(it->kind)) ? notes.erase(it) : it + 1;
}

// The six option letters, already folded: D, F, O, T, V and W.
bool IsOptionLetter(WCHAR folded)
{
    return folded == u'd' || folded == u'f' || folded == u'o' || folded == u't' || folded == u'v' || folded == u'w';
}

// A '-' argument that a person meant as an option: one letter, then the end, the colon or what a
// mistyped colon becomes (a blank, '=', a digit). The window system's own options ("-platform")
// do not look like one. The same shape after '/' with a letter that names no option.
bool LooksLikeOption(const WCHAR* arg, size_t length)
{
    // Examples: "-w", "-w:5" and "-x5" look like options; "-platform" does not, since 'l' follows
    // the letter; "/5" does not, since a digit is no letter.
    if (length < 2 || (arg[0] != u'/' && arg[0] != u'-'))
        return false;
    const WCHAR letter = FoldAscii(arg[1]);
    if (letter < u'a' || letter > u'z')
        return false;
    if (length == 2)
        return true;
    const WCHAR next = arg[2];
    return next == u':' || next == u' ' || next == u'=' || (next >= u'0' && next <= u'9');
}

bool NameExists(const WCHAR* path)
{
    // Mode 0 asks only whether the name exists; a name for which BrokenLinkReason gives a reason
    // also counts, so it is not mistaken for an option.
    return _waccess_s(path, 0) == 0 || BrokenLinkReason(path) != nullptr;
}

// An argument that is a path, not a mistyped option: it names something that exists, or its first
// level is an existing folder ("/tmp/new.wpx", "/dev/none").
bool IsPathArgument(const WCHAR* arg, size_t length)
{
    if (NameExists(arg))
        return true;
    // Only the first separator after the leading one is used: for "/tmp/new.wpx" it is at index 4,
    // and "/tmp" is tested as a folder. With no further separator, as in "/Oclose", the argument
    // is a path only if it exists itself.
    for (size_t i = 1; i < length; ++i)
        if (arg[i] == kSep)
            return FolderExists(std::u16string(arg, i).c_str());
    return false;
}

// Why an argument that looks like an option is not taken as one; false when it is taken (or looks
// like none). An option letter after '/' without its colon is a mistyped option ("/Oclose") unless
// the argument is a path.
bool ArgumentNote(const WCHAR* arg, size_t length, CmdLineNoteKind* kind)
{
    if (length < 2 || (arg[0] != u'/' && arg[0] != u'-'))
        return false;
    const WCHAR letter = FoldAscii(arg[1]);
    // A '-' argument with the option shape is always noted; no path test is made for it.
    if (arg[0] == u'-')
    {
        if (!LooksLikeOption(arg, length))
            return false;
        *kind = kNoteDash;
        return true;
    }
    // A '/' with a letter naming no option, like "/x" or "/q:1", gets kNoteNoSuchOption unless it
    // proves to be a path below.
    if (!IsOptionLetter(letter))
    {
        if (!LooksLikeOption(arg, length))
            return false;
        *kind = kNoteNoSuchOption;
    }
    else if (letter == u'w')
    {
        // Unlike the other options, a bare "/W" and "/W:" are taken; "/W5" lacks the colon.
        if (length == 2 || arg[2] == u':')
            return false;
        *kind = kNoteNoColon;
    }
    else if (length == 2 || arg[2] != u':')
        *kind = kNoteNoColon;
    else if (length == 3)
    {
        *kind = kNoteNoValue;
        return true;
    }
    else
        return false;
    // Example: "/tmp" is first given kNoteNoColon, but names an existing folder, so false is
    // returned and ParseArguments later passes it over as no option.
    return !IsPathArgument(arg, length);
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Command line

void CCommandLineOptions::Reset()
{
    // Back to the state before any argument: no given bits, empty texts and notes, the default
    // wait and a tesselation of 0.
    parsed = 0;
    given = 0;
    folder[0] = 0;
    warpFiles.clear();
    operationsText[0] = 0;
    operations = 0;
    featuresText[0] = 0;
    features = 0;
    waitMs = kDefaultCommandLineWaitMs;
    tesselation = 0;
    notes.clear();
}

int32_t CCommandLineOptions::Parse()
{
    Reset();
    int argc = 0;
    // The system splits the process's own command line; argv[0] is the program and ParseArguments
    // skips it.
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    // When the split fails the options stay reset and 0 is returned.
    if (!argv)
        return 0;
    ParseArguments(argc, argv);
    // Released only after ParseArguments has finished with every argument.
    LocalFree(reinterpret_cast<HANDLE>(argv));
    return parsed;
}

int32_t CCommandLineOptions::ParseArguments(int argc, const WCHAR* const* argv)
{
    // Reset runs here as well, so a direct call with a test argv starts from the same state as
    // Parse.
    Reset();
    if (!argv)
        return 0;
    for (int a = 1; a < argc; ++a)
    {
        const WCHAR* arg = argv[a];
        if (!arg)
            continue;
        const size_t length = Len(arg);
        // An argument that earns a note is not parsed any further.
        if (CmdLineNoteKind kind; ArgumentNote(arg, length, &kind))
        {
            const WCHAR letter = FoldAscii(arg[1]);
            // The note carries the option's capital letter, or 0 for a letter that names no
            // option.
            notes.push_back({IsOptionLetter(letter) ? static_cast<WCHAR>(letter - u'a' + u'A') : WCHAR(0), kind, arg});
            continue;
        }
        // Other arguments without a leading '/' are passed over without a note.
        if (length < 2 || arg[0] != u'/')
            continue;
        const WCHAR option = FoldAscii(arg[1]);
        // Capital letter for the notes, and the key DropNotes matches on.
        const WCHAR name = static_cast<WCHAR>(option - u'a' + u'A');
        auto note = [&](CmdLineNoteKind kind, std::u16string text) { notes.push_back({name, kind, std::move(text)}); };
        if (option == u'w')
        {
            // A longer /W argument without the colon gets here only when ArgumentNote found it to
            // be a path; it is skipped.
            if (length != 2 && arg[2] != u':')
                continue;
            // "/W" or "/W:" without a value marks the wait given but leaves waitMs as Reset or an
            // earlier /W left it.
            given |= kGivenWait;
            DropNotes(notes, name);
            if (length >= 4)
            {
                NumberRead kind;
                const int32_t n = ReadBoundedNumber(arg + 3, kMaxCommandLineWaitMs, &kind);
                if (kind == NumberRead::kNegative)
                {
                    // A negative wait keeps the setting's.
                    given &= ~static_cast<uint32_t>(kGivenWait);
                    waitMs = kDefaultCommandLineWaitMs;
                    note(kNoteNegative, arg + 3);
                }
                else
                {
                    // A bounded or not-a-number value is still used with a note: "/W:5s" sets
                    // waitMs to 5.
                    waitMs = n;
                    if (kind != NumberRead::kTaken)
                        note(NoteOf(kind), arg + 3);
                }
            }
            continue;
        }
        if (option != u'd' && option != u'f' && option != u'o' && option != u't' && option != u'v')
            continue;
        // Needs the colon and at least one unit of value; shorter forms were noted by ArgumentNote
        // or are paths.
        if (length < 4 || arg[2] != u':')
            continue;
        const WCHAR* value = arg + 3;
        const size_t valueLength = length - 3;
        // /T is read as a number, so it never meets the length limit below.
        if (option == u't')
        {
            DropNotes(notes, name);
            NumberRead kind;
            tesselation = ReadBoundedNumber(value, kMaxCommandLineTesselation, &kind);
            if (kind != NumberRead::kTaken)
                note(NoteOf(kind), value);
            // A later /T:0 (or a negative one) takes the earlier value back instead of handing on a
            // spacing of 0: the setting's is used.
            if (tesselation != 0)
                given |= kGivenTesselation;
            else
                given &= ~static_cast<uint32_t>(kGivenTesselation);
            continue;
        }
        // The value does not fit its field: the whole argument is ignored.
        if (valueLength >= static_cast<size_t>(kAppPathSize))
        {
            note(kNoteTooLong, value);
            continue;
        }
        // Receives the /F or /O tokens that match no keyword.
        std::vector<std::u16string> unknown;
        switch (option)
        {
        // A later /D, /F or /O replaces the earlier text and bits; each /V adds one more file.
        case u'd':
            CopyField(folder, value, valueLength);
            given |= kGivenFolder;
            break;
        case u'f':
            CopyField(featuresText, value, valueLength);
            given |= kGivenFeatures;
            features = ParseKeywords(value, kFeatureKeywords, &unknown);
            break;
        case u'o':
            CopyField(operationsText, value, valueLength);
            given |= kGivenOperations;
            operations = ParseKeywords(value, kOperationKeywords, &unknown);
            break;
        case u'v':
            warpFiles.emplace_back(value);
            given |= kGivenWarpFiles;
            break;
        default:
            break;
        }
        if (option == u'f' || option == u'o')
        {
            // Earlier unknown-word notes of this option go first, so only the last /F or /O value
            // is reported.
            DropNotes(notes, name);
            for (auto& word : unknown)
                note(kNoteUnknownWord, std::move(word));
        }
    }
    // Set only after the loop; a null argv leaves it 0.
    parsed = 1;
    return parsed;
}

bool CCommandLineOptions::ResolveWarpFilePaths(const WCHAR* baseFolder)
{
    // Returns false and changes nothing without a base folder or without any /V.
    if (!baseFolder || !baseFolder[0] || !(given & kGivenWarpFiles))
        return false;
    for (CString& file : warpFiles)
        if (!IsAbsolutePath(file))
            file = CString(baseFolder) + file;
    return true;
}

// Same token rules as /O, but unknown words are not collected.
uint32_t ParseOperationKeywords(const WCHAR* text)
{
    return ParseKeywords(text, kOperationKeywords);
}

uint32_t ParseFeatureKeywords(const WCHAR* text)
{
    return ParseKeywords(text, kFeatureKeywords);
}

// Only a leading '/' makes a path absolute; null is not absolute.
bool IsAbsolutePath(const WCHAR* path)
{
    return path && path[0] == kSep;
}

// ---------------------------------------------------------------------------------------------
// Settings file

namespace
{
// Which values read from the file a key accepts; a value that fails leaves the key absent.
enum Rule
{
    kRuleNonNegative,
    kRulePositive,
    kRuleRotation,
    kRuleSwitch,
};

// How a key's value is written back.
enum Form
{
    kFormUnsigned,
    kFormSigned,
    kFormSwitch,
};

// One key: its name in the section, the CAppSettings field it fills, its bit in the section's
// present and changed masks, its rule, its default and its written form.
struct KeyDef
{
    const WCHAR* key;
    int32_t CAppSettings::*field;
    uint32_t bit;
    Rule rule;
    int32_t defaultValue;
    Form form;
};

// Field order: the order in which keys are read and written.
const KeyDef kCommonKeys[] = {
    {u"tmWait", &CAppSettings::tmWait, kSetTmWait, kRuleNonNegative, 200, kFormUnsigned},
    {u"qTesselate", &CAppSettings::qTesselate, kSetTesselate, kRulePositive, 50, kFormUnsigned},
    {u"corrOverlapH", &CAppSettings::corrOverlapH, kSetCorrOverlapH, kRuleNonNegative, 0, kFormSigned},
    {u"corrOverlapV", &CAppSettings::corrOverlapV, kSetCorrOverlapV, kRuleNonNegative, 0, kFormSigned},
    {u"bUseSimpleTriangulation", &CAppSettings::bUseSimpleTriangulation, kSetSimpleTriangulation, kRuleSwitch, 0,
     kFormSwitch},
    {u"bNoWarpScaling", &CAppSettings::bNoWarpScaling, kSetNoWarpScaling, kRuleSwitch, 0, kFormSwitch},
    {u"bImmediateDataRefresh", &CAppSettings::bImmediateDataRefresh, kSetImmediateDataRefresh, kRuleSwitch, 0,
     kFormSwitch},
    {u"bFeatureWarp", &CAppSettings::bFeatureWarp, kSetFeatureWarp, kRuleSwitch, 1, kFormSwitch},
    {u"bFeatureBlend", &CAppSettings::bFeatureBlend, kSetFeatureBlend, kRuleSwitch, 1, kFormSwitch},
    {u"tRotateDisplay", &CAppSettings::tRotateDisplay, kSetRotateDisplay, kRuleRotation, 4, kFormSigned},
    {u"tRotateGrid", &CAppSettings::tRotateGrid, kSetRotateGrid, kRuleRotation, 4, kFormSigned},
};

// Same layout as kCommonKeys, for the api section; each key here is a switch.
const KeyDef kApiKeys[] = {
    {u"bApiDriverReload", &CAppSettings::bApiDriverReload, kSetApiDriverReload, kRuleSwitch, 1, kFormSwitch},
    {u"bApiForceOSModeEnum", &CAppSettings::bApiForceOSModeEnum, kSetApiForceOSModeEnum, kRuleSwitch, 1, kFormSwitch},
    {u"bApiSaveToPersistence", &CAppSettings::bApiSaveToPersistence, kSetApiSaveToPersistence, kRuleSwitch, 1,
     kFormSwitch},
    {u"bApiCompleteNewConfig", &CAppSettings::bApiCompleteNewConfig, kSetApiCompleteNewConfig, kRuleSwitch, 0,
     kFormSwitch},
    {u"bApiCommonWarnings", &CAppSettings::bApiCommonWarnings, kSetApiCommonWarnings, kRuleSwitch, 0, kFormSwitch},
    {u"bApiBestPerformanceTopo", &CAppSettings::bApiBestPerformanceTopo, kSetApiBestPerformanceTopo, kRuleSwitch, 0,
     kFormSwitch},
    {u"bApiAllowInvalidConfig", &CAppSettings::bApiAllowInvalidConfig, kSetApiAllowInvalidConfig, kRuleSwitch, 0,
     kFormSwitch},
    {u"bApiCurrentTopo", &CAppSettings::bApiCurrentTopo, kSetApiCurrentTopo, kRuleSwitch, 0, kFormSwitch},
    {u"bApiNoDriverReload", &CAppSettings::bApiNoDriverReload, kSetApiNoDriverReload, kRuleSwitch, 0, kFormSwitch},
};

// Ties a section name to its key table and its two CAppSettings masks; mask bounds which changed
// bits may be saved.
struct Section
{
    const WCHAR* name;
    const KeyDef* keys;
    size_t count;
    uint32_t CAppSettings::*present;
    uint32_t CAppSettings::*changed;
    uint32_t mask;
};

// Load, defaults and save all walk this table, so keys are handled section by section in table
// order.
const Section kSections[] = {
    {u"common", kCommonKeys, sizeof(kCommonKeys) / sizeof(kCommonKeys[0]), &CAppSettings::presentCommon,
     &CAppSettings::changedCommon, kSetCommonAll},
    {u"api", kApiKeys, sizeof(kApiKeys) / sizeof(kApiKeys[0]), &CAppSettings::presentApi, &CAppSettings::changedApi,
     kSetApiAll},
};

// Example: 7 passes kRuleSwitch and is stored as 1; 0 fails kRulePositive; 5 fails kRuleRotation.
// The -1 default for a missing key fails every rule.
bool Passes(Rule rule, int32_t v)
{
    switch (rule)
    {
    case kRuleNonNegative:
    case kRuleSwitch:
        return v >= 0;
    case kRulePositive:
        return v > 0;
    case kRuleRotation:
        return v >= 0 && v <= 4;
    }
    return false;
}
} // namespace

bool LoadSettings(CAppSettings& settings, const WCHAR* fileName)
{
    // Zeroes every field, mask and the file name, so after a failed load nothing is present and
    // ApplyDefaultSettings fills every key.
    std::memset(&settings, 0, sizeof(settings));
    if (!fileName || !fileName[0])
        return false;
    const size_t length = Len(fileName);
    // Refused before CopyField, whose precondition a longer name would break.
    if (length >= static_cast<size_t>(kAppPathSize))
    {
        std::fprintf(stderr, "marlix: the settings file name is too long; no settings are kept\n");
        return false;
    }
    CopyField(settings.fileName, fileName, length);
    std::string utf8;
    struct stat st;
    // The type is checked only when the name converts and stat succeeds; a missing file goes on to
    // the access test.
    if (WidePathToUtf8(settings.fileName, &utf8) && ::stat(utf8.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    {
        // A FIFO, device or folder holds no settings, and a file of ours must not take its place.
        std::fprintf(stderr,
                     "marlix: the settings file \"%s\" is %s, not a regular file; it is not read and not written: "
                     "the defaults are used for this run\n",
                     utf8.c_str(), NotRegularKind(st.st_mode));
        settings.fileName[0] = 0;
        return false;
    }
    // Mode 4 tests read access. An unreadable or missing file returns false but keeps the name, so
    // SaveSettings may still write there.
    if (_waccess_s(settings.fileName, 4) != 0)
        return false;
    // One read of the file for every key.
    ProfileDocument file;
    const bool read = file.Load(settings.fileName);
    // errno is taken at once, before the prints below can change it.
    const int readError = errno;
    if (!read && file.FileBytes() > kMaxProfileFileBytes)
    {
        // No settings file could be that large: it is not ours to read, nor to replace at exit.
        std::fprintf(
            stderr,
            "marlix: the settings file \"%s\" holds %llu bytes, more than the %llu a settings file may "
            "hold; it is not read and not written: the defaults are used for this run\n",
            WideToUtf8(settings.fileName).c_str(), static_cast<unsigned long long>(file.FileBytes()),
            static_cast<unsigned long long>(kMaxProfileFileBytes));
        settings.fileName[0] = 0;
        return false;
    }
    if (!read && readError == EBUSY)
    {
        // Unread, it must not be replaced by the defaults at exit either.
        std::fprintf(stderr,
                     "marlix: the settings file \"%s\" is locked by another program writing it; it is not "
                     "read and not written: the defaults are used for this run\n",
                     WideToUtf8(settings.fileName).c_str());
        settings.fileName[0] = 0;
        return false;
    }
    // Keys are looked up in whatever Load left in the document, also when Load failed for another
    // reason.
    for (const Section& s : kSections)
        for (size_t k = 0; k < s.count; ++k)
        {
            const KeyDef& d = s.keys[k];
            // A missing key is asked for with -1 as its default, so it stays absent.
            const int32_t v = static_cast<int32_t>(file.GetInt(s.name, d.key, -1));
            if (!Passes(d.rule, v))
                continue;
            settings.*d.field = d.rule == kRuleSwitch ? (v != 0 ? 1 : 0) : v;
            settings.*s.present |= d.bit;
        }
    return true;
}

void ApplyDefaultSettings(CAppSettings& settings)
{
    // A cleared file name means nothing will be saved, so defaults are not marked changed then.
    const bool withFile = settings.fileName[0] != 0;
    for (const Section& s : kSections)
        for (size_t k = 0; k < s.count; ++k)
        {
            const KeyDef& d = s.keys[k];
            // Keys read from the file keep their values.
            if (settings.*s.present & d.bit)
                continue;
            settings.*d.field = d.defaultValue;
            settings.*s.present |= d.bit;
            // Marked changed so SaveSettings writes the defaults out: a file holding only tmWait
            // gets every other key added.
            if (withFile)
                settings.*s.changed |= d.bit;
        }
}

bool SaveSettings(CAppSettings& settings)
{
    if (!settings.fileName[0])
        return false;
    for (const Section& s : kSections)
        settings.*s.changed &= settings.*s.present & s.mask;
    if (settings.changedCommon == 0 && settings.changedApi == 0)
        return true;
    // The file is read once, every changed key set in it, and written once, as one step for other
    // programs saving it in place; the keys count as written only when that write succeeded.
    ProfileDocument file;
    // If this load fails nothing is written and every changed bit stays, so false is returned.
    const bool loaded = file.LoadForSave(settings.fileName);
    uint32_t written[sizeof kSections / sizeof kSections[0]] = {};
    for (size_t i = 0; loaded && i < sizeof kSections / sizeof kSections[0]; ++i)
    {
        const Section& s = kSections[i];
        for (size_t k = 0; k < s.count; ++k)
        {
            const KeyDef& d = s.keys[k];
            if (!(settings.*s.changed & d.bit))
                continue;
            const int32_t v = settings.*d.field;
            // Sixteen units hold the longest int32 text, "-2147483648", with its terminator.
            WCHAR text[16];
            switch (d.form)
            {
            case kFormUnsigned:
                FormatW(text, u"%u", static_cast<DWORD>(static_cast<uint32_t>(v)));
                break;
            case kFormSigned:
                FormatW(text, u"%d", static_cast<INT>(v));
                break;
            case kFormSwitch:
                FormatW(text, u"%s", v ? u"1" : u"0");
                break;
            }
            // A key that cannot be set stays changed.
            if (file.WriteString(s.name, d.key, text))
                written[i] |= d.bit;
        }
    }
    // Written bits are cleared only after the single Save succeeds; if it fails, all changed bits
    // stay and a later call writes them again.
    if (loaded && file.Save())
        for (size_t i = 0; i < sizeof kSections / sizeof kSections[0]; ++i)
            settings.*kSections[i].changed &= ~written[i];
    // True only when no changed key is left.
    return settings.changedCommon == 0 && settings.changedApi == 0;
}

// Examples: "/opt/x/marlix" gives "marlix.ini", "/opt/x/marlix.bin" gives "marlix.ini", "a.b.c"
// gives "a.b.ini"; a path ending in the separator gives an empty name.
std::u16string SettingsFileNameOf(const WCHAR* exePath)
{
    if (!exePath)
        return std::u16string();
    std::u16string exe(exePath);
    const size_t slash = exe.rfind(kSep);
    std::u16string name = slash == std::u16string::npos ? exe : exe.substr(slash + 1);
    if (name.empty())
        return name;
    const size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos)
        return name + u".ini";
    return name.substr(0, dot + 1) + u"ini";
}

bool MakeSettingsFileName(const WCHAR* baseFolder, const WCHAR* exePath, WCHAR out[kAppPathSize])
{
    // Cleared first, so out is empty on each failure.
    out[0] = 0;
    const std::u16string name = SettingsFileNameOf(exePath);
    if (name.empty())
        return false;
    // The folder goes directly before the name; a null folder gives the bare name.
    std::u16string result = (baseFolder ? std::u16string(baseFolder) : std::u16string()) + name;
    // The terminator must fit as well, hence >=.
    if (result.size() >= static_cast<size_t>(kAppPathSize))
    {
        std::fprintf(stderr, "marlix: the settings file path does not fit %d characters; no settings are kept\n",
                     kAppPathSize - 1);
        return false;
    }
    // Copies the terminator too.
    std::memcpy(out, result.c_str(), (result.size() + 1) * sizeof(WCHAR));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Deciphering keys

namespace
{
// Strips blanks, tabs and carriage returns from both ends, so CRLF lines parse like LF ones.
std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

void Wipe(std::string& s)
{
    // Writing through a volatile pointer keeps the zeroing from being dropped as unused; clear
    // then empties the string over a zeroed buffer.
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
    s.clear();
}
} // namespace

// Returns true only when SetDecipherSettings accepts the keys. With refused given, false with
// refused unset means no file or bad content; refused set means the file's kind, owner, mode, size
// or read failed.
bool LoadDecipherKeyFile(const std::string& path, bool* refused)
{
    if (refused)
        *refused = false;
    // Prints the reason, marks refused and yields the false the caller returns.
    auto refuse = [&](const std::string& why)
    {
        std::fprintf(stderr, "marlix: refusing the key file %s: %s; enciphered warp data stays unreadable\n",
                     path.c_str(), why.c_str());
        if (refused)
            *refused = true;
        return false;
    };
    constexpr const char* kOwnFile = "it must be a file of your own that nobody else may read or write (chmod 600)";
    struct stat st;
    bool notRegular = false;
    // O_NOFOLLOW makes opening a symbolic link fail instead of reading its target.
    const int fd = OpenRegularFile(path.c_str(), O_RDONLY | O_NOFOLLOW, &st, &notRegular);
    if (fd < 0)
    {
        const int error = errno;
        struct stat link;
        // lstat looks at the name itself, to explain why opening failed.
        const bool named = ::lstat(path.c_str(), &link) == 0;
        // Only a name that does not exist at all is quiet; every other failure is reported.
        if (!named && error == ENOENT)
            return false; // none installed
        if (named && S_ISLNK(link.st_mode))
            return refuse("it is a symbolic link, which is not followed (put the file itself there)");
        if (named && !S_ISREG(link.st_mode))
            return refuse(std::string("it is ") + NotRegularKind(link.st_mode) + ", not a regular file");
        return refuse(std::string("it cannot be opened (") + std::strerror(error) + ")");
    }
    // The effective user, not the real one, must own the file.
    if (st.st_uid != ::geteuid())
    {
        ::close(fd);
        return refuse(std::string("it belongs to another user; ") + kOwnFile);
    }
    // Any group or other permission bit refuses the file; the owner's own bits are not checked.
    if ((st.st_mode & 077) != 0)
    {
        ::close(fd);
        return refuse(std::string("others may read or write it; ") + kOwnFile);
    }
    // Two lines of 32 digits: a larger file is no key file, and is not read.
    constexpr off_t kMaxKeyFileBytes = 65536;
    if (st.st_size > kMaxKeyFileBytes)
    {
        ::close(fd);
        return refuse("it holds " + std::to_string(static_cast<long long>(st.st_size)) + " bytes, more than the " +
                      std::to_string(static_cast<long long>(kMaxKeyFileBytes)) + " a key file may hold");
    }
    std::string content;
    char buf[512];
    content.reserve(static_cast<size_t>(kMaxKeyFileBytes) + sizeof(buf)); // no copy left behind by a growth
    bool tooLarge = false;
    int readError = 0;
    for (;;)
    {
        // Interrupted reads are retried; 0 ends the file and a failure records errno.
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            readError = errno;
        if (n <= 0)
            break;
        content.append(buf, static_cast<size_t>(n));
        // Checked again on the bytes actually read, since the file can grow after its stat.
        if (content.size() > static_cast<size_t>(kMaxKeyFileBytes))
        {
            tooLarge = true; // it grew while it was read
            break;
        }
    }
    // The stack buffer held the last chunk of key text.
    std::memset(buf, 0, sizeof(buf));
    ::close(fd);
    if (tooLarge || readError)
    {
        Wipe(content);
        return refuse(tooLarge ? "it grew past the " + std::to_string(static_cast<long long>(kMaxKeyFileBytes)) +
                                     " bytes a key file may hold while it was read"
                               : std::string("it cannot be read (") + std::strerror(readError) + ")");
    }

    std::string masterKey, iv;
    size_t pos = 0;
    // Each line is trimmed; the last one need not end in '\n'.
    while (pos < content.size())
    {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos)
            end = content.size();
        std::string line = Trim(content.substr(pos, end - pos));
        pos = end + 1;
        const size_t eq = line.find('=');
        // eq is tested first, so an empty line never reaches line[0]; lines starting with '#' or
        // ';' are comments.
        if (eq != std::string::npos && line[0] != '#' && line[0] != ';')
        {
            const std::string key = Trim(line.substr(0, eq));
            std::string value = Trim(line.substr(eq + 1));
            // A later line of the same key wins: swap hands the earlier value to value, which Wipe
            // then zeroes.
            if (key == "masterKey")
                masterKey.swap(value);
            else if (key == "iv")
                iv.swap(value);
            Wipe(value);
        }
        // The trimmed line is zeroed before the next one is read.
        Wipe(line);
    }
    Wipe(content);
    // A missing key is passed as an empty text; the result of SetDecipherSettings alone decides
    // success.
    const bool ok = SetDecipherSettings(masterKey.c_str(), iv.c_str());
    Wipe(masterKey);
    Wipe(iv);
    if (!ok)
        std::fprintf(stderr,
                     "marlix: the key file %s needs the lines masterKey=<32 hex digits> and iv=<32 hex digits>; "
                     "enciphered warp data stays unreadable\n",
                     path.c_str());
    return ok;
}

bool LoadDecipherKeys(const WCHAR* programFolder)
{
    // At most two candidates: the program folder's file, then one under the user's config folder.
    std::string candidates[2];
    int count = 0;
    if (programFolder && programFolder[0])
        candidates[count++] = WideToUtf8(programFolder) + "marlix.keys";
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // XDG_CONFIG_HOME counts only when absolute; otherwise HOME/.config is used, also only when
    // HOME is absolute.
    if (xdg && xdg[0] == '/')
        candidates[count++] = std::string(xdg) + "/marlix/keys";
    else if (home && home[0] == '/')
        candidates[count++] = std::string(home) + "/.config/marlix/keys";
    for (int i = 0; i < count; ++i)
    {
        struct stat st;
        // The first file that exists is the installation's choice; a refused one is not
        // replaced by another.
        if (::lstat(candidates[i].c_str(), &st) == 0)
            return LoadDecipherKeyFile(candidates[i]);
    }
    // No candidate exists: no keys, and nothing is printed.
    return false;
}

// warpgen: writes warp entries, containers, bitmaps, sample warp/blend maps and fuzz seeds.
//
//   warpgen entry  [options] OUT.wpx      one warp entry
//   warpgen bitmap [options] OUT.bmp      one 24-bit bitmap
//   warpgen sample [options] OUTBASE      OUTBASE.wpx (warp map) and OUTBASE.bmp (blend map) for a grid
//   warpgen seeds  LOADERDIR IDENTDIR     seed corpora of the loader and identification fuzz targets
//   warpgen [COMMAND] --help              the commands, or one command, with a line for each option
//
// Every file written is named on stdout with its size. Exit code 0, 1 when a file cannot be written, 2 for a
// refused command line (an unknown option, an option without its value, a bad value).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "tools/warpgen/WarpGen.h"

using namespace warpgen;

namespace
{
// The commands an option belongs to, as bits.
constexpr unsigned kEntry = 1, kBitmap = 2, kSample = 4, kSeeds = 8;

// One per command: Run matches name against argv[1], bit is compared with OptionDef::command to
// pick the command's options, and arguments and help are what Help prints for it.
struct CommandDef
{
    const char* name;
    unsigned bit;
    const char* arguments;
    const char* help;
};

// The order here is the order in which --help lists the commands and their option sections.
const CommandDef kCommands[] = {
    {"entry", kEntry, "[options] OUT.wpx", "One warp entry"},
    {"bitmap", kBitmap, "[options] OUT.bmp", "One 24-bit bitmap"},
    {"sample", kSample, "[options] OUTBASE",
     "OUTBASE.wpx (warp map) and OUTBASE.bmp (blend map, the same size) for a grid of displays"},
    {"seeds", kSeeds, "LOADERDIR IDENTDIR", "Seed corpora of the loader and identification fuzz targets"},
};

// One row per option and command, as --help lists it; an option of several commands has a row for each.
struct OptionDef
{
    // name is matched whole with strcmp, so an abbreviation is an unknown option. command holds a
    // single bit and is compared with ==, never masked, so an option of two commands needs a row
    // for each. number makes ParseOptions check the value with IsNumber. value is only the
    // placeholder that --help shows.
    const char* name;
    unsigned command;
    bool number;
    const char* value;
    const char* help;
};

// The defaults named in the help texts are repeated as fallbacks in Run and ApplyCipher, and a
// change must be made in both places. One name may mean different things per command: a negative
// --height is bottom row first for entry but top row first for bitmap. seeds has no rows, so its
// help prints no option section.
const OptionDef kOptions[] = {
    {"--magic", kEntry, false, "MAGIC", "the entry's magic: wpx0, wpx2 (default), wpx3 or wpx4"},
    {"--header", kEntry, true, "N", "the header size field (below 380, the default: the magic's own size)"},
    {"--width", kEntry, true, "N", "samples per row (default 4)"},
    {"--height", kEntry, true, "N", "rows of samples (default 3); negative: stored bottom row first"},
    {"--monitor", kEntry, true, "N", "the monitor handle field (default 0: none)"},
    {"--rect", kEntry, false, "L,T,R,B", "the display rectangle, four numbers (default: none)"},
    {"--desc", kEntry, false, "TEXT", "the description (default empty)"},
    {"--ident", kEntry, false, "TEXT", "the display identification text, XML (default empty)"},
    {"--name", kEntry, false, "TEXT", "the name (default empty)"},
    {"--master", kEntry, false, "HEX32",
     "encipher the entry with this master key, 32 hex digits (needs --iv)"},
    {"--iv", kEntry, false, "HEX32", "the initialisation vector of the enciphering, 32 hex digits"},
    {"--content", kEntry, false, "HEX32",
     "the content key, 32 hex digits (default 000102030405060708090a0b0c0d0e0f)"},
    {"--width", kBitmap, true, "N", "pixels per row (default 3)"},
    {"--height", kBitmap, true, "N", "rows (default 2); negative: stored top row first"},
    {"--kind", kBitmap, true, "N", "the file head's first reserved word (default 0)"},
    {"--rows", kSample, true, "N", "rows of displays in the grid (default 2)"},
    {"--cols", kSample, true, "N", "columns of displays in the grid (default 2)"},
    {"--cell-width", kSample, true, "N", "width of one display in pixels (default 1920)"},
    {"--cell-height", kSample, true, "N", "height of one display in pixels (default 1080)"},
    {"--overlap-x", kSample, true, "N",
     "pixels shared by neighbours in a row, for the blend ramps (default 0)"},
    {"--overlap-y", kSample, true, "N", "pixels shared by neighbours in a column (default 0)"},
    {"--display-id", kSample, true, "N",
     "the display id of the grid that the identification names (default 0)"},
    {"--os-name", kSample, false, "TEXT",
     "the display's system name in the identification (default \\\\.\\DISPLAY1)"},
    {"--rotate-grid", kSample, true, "DEG", "the grid rotation in the identification, degrees (default 0)"},
    {"--rotate-display", kSample, true, "DEG",
     "the display rotation in the identification, degrees (default 0)"},
    {"--desc", kSample, false, "TEXT", "the warp entry's description (default \"sample warp map\")"},
    {"--name", kSample, false, "TEXT", "the warp entry's name (default \"sample\")"},
    {"--master", kSample, false, "HEX32",
     "encipher the warp entry with this master key, 32 hex digits (needs --iv)"},
    {"--iv", kSample, false, "HEX32", "the initialisation vector of the enciphering, 32 hex digits"},
    {"--content", kSample, false, "HEX32",
     "the content key, 32 hex digits (default 000102030405060708090a0b0c0d0e0f)"},
};

const char kExitCodes[] = "Every file written is named on standard output with its size.\n"
                          "Exit code 0; 1 when a file cannot be written; 2 for a refused command line.\n";

// Returns 2 so that callers can pass it straight on as the exit code of a refused command line.
int Usage()
{
    std::fprintf(stderr,
                 "usage: warpgen entry|bitmap|sample [options] OUT | warpgen seeds LOADERDIR IDENTDIR\n"
                 "(warpgen --help lists the options)\n");
    return 2;
}

// Compares with the command's single bit. It is false for seeds, which keeps PrintOptions from
// printing an empty heading.
bool HasOptions(unsigned command)
{
    for (const OptionDef& d : kOptions)
        if (d.command == command)
            return true;
    return false;
}

void PrintOptions(unsigned command, const char* heading)
{
    if (!HasOptions(command))
        return;
    std::printf("%s (before or after the output):\n", heading);
    for (const OptionDef& d : kOptions)
    {
        if (d.command != command)
            continue;
        // Name and placeholder form the left column, padded to 22 characters so the help texts
        // line up.
        const std::string left = std::string(d.name) + " " + d.value;
        std::printf("  %-22s %s\n", left.c_str(), d.help);
    }
}

// --help: every command with its options, or the one command given.
int Help(const CommandDef* only)
{
    // For one command: its usage line, its help sentence, then its options.
    if (only)
    {
        std::printf("usage: warpgen %s %s\n%s.\n", only->name, only->arguments, only->help);
        PrintOptions(only->bit, "Options");
    }
    else
    {
        // Without a command: a line per command, then an option section for each command that has
        // options.
        std::printf("usage: warpgen COMMAND ARGUMENTS, or warpgen [COMMAND] --help\n");
        for (const CommandDef& c : kCommands)
            std::printf("  %-6s %-20s %s\n", c.name, c.arguments, c.help);
        for (const CommandDef& c : kCommands)
            PrintOptions(c.bit, (std::string("Options of ") + c.name).c_str());
    }
    std::printf("%s", kExitCodes);
    return 0;
}

// Run tests every argument with this, option values included, so --help anywhere (even as the
// value of --desc) prints help instead of running.
bool IsHelp(const char* arg)
{
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// strtol with base 0 takes decimal, 0x hexadecimal and leading-zero octal, so "010" is 8 and
// "0x10" is 16. The text must be non-empty and fully consumed, so "12px" is refused, while leading
// whitespace and a sign are accepted.
bool IsNumber(const char* text)
{
    char* end = nullptr;
    std::strtol(text, &end, 0);
    return *text && end && !*end;
}

// argv[2..] into options and the one output path (options may come before or after it). Returns 0 or the
// exit code of a refused command line, with its message written.
int ParseOptions(int argc, char** argv, const char* command, unsigned kind,
                 std::map<std::string, std::string>& o, std::string& out)
{
    // Every argument not starting with "--" counts as an output. out keeps the last one, and any
    // count other than one ends in Usage.
    int outputs = 0;
    for (int i = 2; i < argc; ++i)
    {
        // A value such as "-3" works only right after its option, where the ++i below consumes it.
        // Standing alone it is taken as an output path.
        if (std::strncmp(argv[i], "--", 2) != 0)
        {
            out = argv[i];
            ++outputs;
            continue;
        }
        const OptionDef* def = nullptr;
        bool known = false;
        // The whole table is scanned. known tells an option of no command apart from an option of
        // another command, so the two get different messages: "warpgen bitmap --magic x" reports
        // that bitmap takes no option --magic.
        for (const OptionDef& d : kOptions)
        {
            if (std::strcmp(d.name, argv[i]) != 0)
                continue;
            known = true;
            if (d.command == kind)
                def = &d;
        }
        if (!known)
        {
            std::fprintf(stderr, "warpgen: unknown option %s\n", argv[i]);
            return 2;
        }
        if (!def)
        {
            std::fprintf(stderr, "warpgen: %s takes no option %s\n", command, argv[i]);
            return 2;
        }
        // The next argument is taken as the value, checked only for numeric options, so "--desc
        // --name" makes "--name" the description.
        if (i + 1 >= argc)
        {
            std::fprintf(stderr, "warpgen: option %s needs a value\n", argv[i]);
            return 2;
        }
        if (def->number && !IsNumber(argv[i + 1]))
        {
            std::fprintf(stderr, "warpgen: option %s takes a number, not \"%s\"\n", argv[i], argv[i + 1]);
            return 2;
        }
        // A repeated option overwrites its earlier value.
        o[argv[i]] = argv[i + 1];
        ++i;
    }
    return outputs == 1 ? 0 : Usage();
}

// Needs exactly 32 characters, read as 16 two-digit hexadecimal pairs in order: "0a" gives 10. A
// pair that strtol cannot fully consume, such as "zz", fails the whole key, and out may already be
// partly written when false is returned.
bool ParseHex16(const std::string& text, uint8_t out[16])
{
    if (text.size() != 32)
        return false;
    for (int i = 0; i < 16; ++i)
    {
        char* end = nullptr;
        const std::string pair = text.substr(size_t(i) * 2, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (!end || *end)
            return false;
        out[i] = uint8_t(v);
    }
    return true;
}

// An absent option gives fallback. A present numeric one was already checked by IsNumber and is
// read here with the same base 0. Callers narrow the long with casts such as uint32_t(...) and
// int32_t(...).
long Num(const std::map<std::string, std::string>& o, const char* key, long fallback)
{
    auto it = o.find(key);
    return it == o.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 0);
}

std::string Text(const std::map<std::string, std::string>& o, const char* key, const char* fallback)
{
    auto it = o.find(key);
    return it == o.end() ? fallback : it->second;
}

// Does nothing unless --master is given. --iv has no default, so its empty fallback fails
// ParseHex16 and the run ends with exit code 2; --content falls back to the counting key. When
// neither the header size field nor the magic's own header size reaches 5784, the field is raised
// to 6040. An explicit --header of 5784 or more is kept as it is.
bool ApplyCipher(const std::map<std::string, std::string>& o, WarpEntrySpec& spec)
{
    if (!o.count("--master"))
        return true;
    CipherSpec& c = spec.cipher;
    c.enabled = true;
    if (!ParseHex16(Text(o, "--master", ""), c.masterKey) || !ParseHex16(Text(o, "--iv", ""), c.iv) ||
        !ParseHex16(Text(o, "--content", "000102030405060708090a0b0c0d0e0f"), c.contentKey))
    {
        std::fprintf(stderr, "warpgen: --master, --iv and --content take 32 hexadecimal digits\n");
        return false;
    }
    if (spec.headerSizeField < 5784 && EffectiveHeaderSize(spec) < 5784)
        spec.headerSizeField = 6040;
    return true;
}

// errno is read at once, before printf can change it. When it is 0 the message has no reason after
// the path. The result is the exit code: 1 for an unwritten file, 0 otherwise.
int Written(const std::string& path, bool ok, uint64_t size)
{
    if (!ok)
    {
        const int error = errno;
        std::fprintf(stderr, "warpgen: cannot write %s%s%s\n", path.c_str(), error ? ": " : "",
                     error ? std::strerror(error) : "");
        return 1;
    }
    std::printf("%s: %llu bytes\n", path.c_str(), static_cast<unsigned long long>(size));
    return 0;
}

// The size reported is the buffer's size, and it is printed only when WriteFile reports success.
int WriteOrFail(const std::string& path, const Bytes& b)
{
    return Written(path, WriteFile(path, b), b.size());
}

// Both maps of a sample grid; a file not written has size 0.
int WriteSample(const std::string& out, const GridSpec& g, const WarpEntrySpec& e)
{
    // WriteSampleFiles sets both sizes, 0 for a file not written. Its own result is not used,
    // because a zero size already marks the failure.
    uint64_t sizes[2];
    WriteSampleFiles(out, g, e, sizes);
    const int rc = Written(out + ".wpx", sizes[0] != 0, sizes[0]);
    // Both files are reported, success or not. The codes are ORed, giving 1 if either file failed.
    return rc | Written(out + ".bmp", sizes[1] != 0, sizes[1]);
}

std::string Seed(const std::string& dir, const char* name)
{
    return dir + "/" + name;
}

// Every seed is tried even after an earlier one fails, and rc ORs the codes to 1. All entries
// carry one identification text, for a 2 x 2 grid of 1920 x 1080 displays.
int WriteSeeds(const std::string& loaderDir, const std::string& identDir)
{
    int rc = 0;
    const std::string ident = DisplayIdentXml("\\\\.\\DISPLAY1", 0x80061087, 0, 0, 2, 2, 1920, 1080);
    for (const char* magic : {"wpx0", "wpx2", "wpx3", "wpx4"})
    {
        WarpEntrySpec e;
        e.magic = magic;
        e.width = 3;
        // magic[3] is the magic's digit. Only wpx3 is stored bottom row first, and only wpx4
        // writes its 0,0,3,2 rectangle, though rect is filled for all.
        e.height = magic[3] == '3' ? -2 : 2;
        e.description = "seed";
        e.identText = ident;
        e.name = "seed name";
        e.hasRect = magic[3] == '4';
        e.rect[2] = 3;
        e.rect[3] = 2;
        rc |= WriteOrFail(Seed(loaderDir, (std::string("entry-") + magic).c_str()), BuildWarpEntry(e));
    }
    WarpEntrySpec small;
    small.magic = "wpx0";
    small.width = 2;
    small.height = 2;
    BitmapSpec bmp;
    bmp.width = 2;
    bmp.height = 2;
    BitmapSpec top = bmp;
    top.height = -2;
    top.kind = 2;
    rc |= WriteOrFail(Seed(loaderDir, "bitmap-bottom-up"), BuildBitmap(bmp));
    rc |= WriteOrFail(Seed(loaderDir, "bitmap-top-down-extra"), BuildBitmap(top));
    // A 20-byte head announcing four items: two copies of the small wpx0 entry around both bitmap
    // kinds, so a walk crosses from entries to bitmaps and back.
    rc |= WriteOrFail(
        Seed(loaderDir, "container"),
        BuildContainer(4, 20,
                       {BuildWarpEntry(small), BuildBitmap(bmp), BuildBitmap(top), BuildWarpEntry(small)}));
    // Built directly, not through ApplyCipher, so headerSizeField stays 0 and the magic's default
    // header size is used. The keys are counting patterns: master 0x01..0x10, iv 0xA0..0xAF,
    // content 0x30..0x3F.
    WarpEntrySpec enc = small;
    enc.magic = "wpx4";
    enc.cipher.enabled = true;
    for (int i = 0; i < 16; ++i)
    {
        enc.cipher.masterKey[i] = uint8_t(i + 1);
        enc.cipher.iv[i] = uint8_t(0xA0 + i);
        enc.cipher.contentKey[i] = uint8_t(0x30 + i);
    }
    rc |= WriteOrFail(Seed(loaderDir, "entry-enciphered"), BuildWarpEntry(enc));

    // The identification seeds are the text the entries carry, a minimal root with one
    // DisplayIdent, and a text with an element before the root, the DisplayIdent nested one level
    // deep and escaped entities in an attribute.
    rc |= WriteOrFail(Seed(identDir, "printed"), Bytes(ident.begin(), ident.end()));
    const std::string plain =
        "<QUOLT><DisplayIdent tAPI=\"Dwm\" strOSDispID=\"\" gridDisplayID=\"7\"/></QUOLT>";
    rc |= WriteOrFail(Seed(identDir, "minimal"), Bytes(plain.begin(), plain.end()));
    const std::string nested = "<a/><QUOLT><x><DisplayIdent strOSDispID=\"&lt;&amp;\"/></x></QUOLT>";
    rc |= WriteOrFail(Seed(identDir, "nested"), Bytes(nested.begin(), nested.end()));
    return rc;
}

int Run(int argc, char** argv)
{
    // The command is looked up before the help scan. "warpgen entry --help" therefore shows only
    // entry, while "warpgen --help", or a help after an unknown command, shows everything.
    const CommandDef* command = nullptr;
    if (argc >= 2)
        for (const CommandDef& c : kCommands)
            if (std::strcmp(c.name, argv[1]) == 0)
                command = &c;
    for (int i = 1; i < argc; ++i)
        if (IsHelp(argv[i]))
            return Help(i > 1 ? command : nullptr);
    if (argc < 3 || !command)
        return Usage();
    const unsigned kind = command->bit;
    const std::string cmd = command->name;
    // seeds takes exactly two directories and no options. Its arguments never go through
    // ParseOptions.
    if (kind == kSeeds)
        return argc == 4 ? WriteSeeds(argv[2], argv[3]) : Usage();

    std::map<std::string, std::string> o;
    std::string out;
    if (const int rc = ParseOptions(argc, argv, cmd.c_str(), kind, o, out))
        return rc;

    if (kind == kEntry)
    {
        WarpEntrySpec e;
        e.magic = Text(o, "--magic", "wpx2");
        // 0, the default, is below 380, so the magic's own header size is used.
        e.headerSizeField = uint32_t(Num(o, "--header", 0));
        e.width = int32_t(Num(o, "--width", 4));
        e.height = int32_t(Num(o, "--height", 3));
        e.monitor = uint32_t(Num(o, "--monitor", 0));
        e.description = Text(o, "--desc", "");
        e.identText = Text(o, "--ident", "");
        e.name = Text(o, "--name", "");
        if (o.count("--rect"))
        {
            // Anything other than four comma-separated numbers leaves hasRect false. The entry is
            // then written without a rectangle rather than refused.
            e.hasRect = std::sscanf(o["--rect"].c_str(), "%f,%f,%f,%f", &e.rect[0], &e.rect[1], &e.rect[2],
                                    &e.rect[3]) == 4;
        }
        // Runs after the other fields are set, so the header check in ApplyCipher sees the chosen
        // magic and --header.
        if (!ApplyCipher(o, e))
            return 2;
        return WriteOrFail(out, BuildWarpEntry(e));
    }
    if (kind == kBitmap)
    {
        BitmapSpec b;
        b.width = int32_t(Num(o, "--width", 3));
        b.height = int32_t(Num(o, "--height", 2));
        b.kind = uint16_t(Num(o, "--kind", 0));
        return WriteOrFail(out, BuildBitmap(b));
    }
    GridSpec g;
    const long rows = Num(o, "--rows", 2), cols = Num(o, "--cols", 2);
    const long cellW = Num(o, "--cell-width", 1920), cellH = Num(o, "--cell-height", 1080);
    // Checked before the casts to uint32_t and int32_t, so a zero or negative size never reaches
    // the grid. The overlaps are passed on as given.
    if (rows <= 0 || cols <= 0 || cellW <= 0 || cellH <= 0)
    {
        std::fprintf(stderr, "warpgen: --rows, --cols, --cell-width and --cell-height must be above 0\n");
        return 2;
    }
    // The entry's payload size field has 32 bits: 16 bytes a sample.
    if (double(rows) * double(cellH) * double(cols) * double(cellW) * 16 > double(0xFFFFFFFFu))
    {
        // The products are taken in double so they cannot overflow long first. The default 2 x 2
        // grid of 1920 x 1080 parts has 8,294,400 samples, which is 132,710,400 bytes and passes.
        // A 4 x 4 grid of 7680 x 4320 comes to 8,493,465,600 bytes and is refused.
        std::fprintf(stderr,
                     "warpgen: a sample of %ld x %ld parts of %ld x %ld is too large for a warp entry\n",
                     cols, rows, cellW, cellH);
        return 2;
    }
    g.rows = uint32_t(rows);
    g.cols = uint32_t(cols);
    g.cellWidth = int32_t(cellW);
    g.cellHeight = int32_t(cellH);
    g.overlapX = int32_t(Num(o, "--overlap-x", 0));
    g.overlapY = int32_t(Num(o, "--overlap-y", 0));
    const uint32_t displayId = uint32_t(Num(o, "--display-id", 0));
    WarpEntrySpec e = SampleEntrySpec(g, displayId);
    // The spec's own description and name serve as fallbacks. Text copies them before the
    // assignment replaces them.
    e.description = Text(o, "--desc", e.description.c_str());
    e.name = Text(o, "--name", e.name.c_str());
    // The identification text is built here in full from the grid's final sizes and replaces
    // whatever SampleEntrySpec gave.
    e.identText = DisplayIdentXml(Text(o, "--os-name", kSampleOsName), displayId,
                                  int32_t(Num(o, "--rotate-grid", 0)), int32_t(Num(o, "--rotate-display", 0)),
                                  g.rows, g.cols, uint32_t(g.cellWidth), uint32_t(g.cellHeight));
    // Runs after the name and ident text are set, so the header check sees the final spec.
    if (!ApplyCipher(o, e))
        return 2;
    return WriteSample(out, g, e);
}
} // namespace

// Only bad_alloc is caught. It is reported like an unwritten file, with exit code 1.
int main(int argc, char** argv)
{
    try
    {
        return Run(argc, argv);
    }
    catch (const std::bad_alloc&)
    {
        std::fprintf(stderr, "warpgen: out of memory\n");
        return 1;
    }
}

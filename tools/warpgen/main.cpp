// warpgen: writes warp entries, containers, bitmaps, sample warp/blend maps and fuzz seeds.
//
//   warpgen entry  [options] OUT.wpx      one warp entry
//   warpgen bitmap [options] OUT.bmp      one 24-bit bitmap
//   warpgen sample [options] OUTBASE      OUTBASE.wpx (warp map) and OUTBASE.bmp (blend map) for a grid
//   warpgen seeds  LOADERDIR IDENTDIR     seed corpora of the loader and identification fuzz targets
//
// Options: entry:  --magic wpx0|wpx2|wpx3|wpx4  --header N  --width N  --height N (negative: other row order)
//                  --monitor N  --rect L,T,R,B  --desc TEXT  --ident TEXT  --name TEXT
//                  --master HEX32 --iv HEX32 --content HEX32 (encipher the entry)
//          bitmap: --width N  --height N  --kind N
//          sample: --rows N --cols N --cell-width N --cell-height N --overlap-x N --overlap-y N
//                  --display-id N --os-name TEXT --rotate-grid DEG --rotate-display DEG
//                  --desc TEXT --name TEXT --master/--iv/--content as for entry
//
// Every file written is named on stdout with its size. Exit code 0, 1 when a file cannot be written, 2 for a
// refused command line (an unknown option, an option without its value, a bad value).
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
int Usage()
{
    std::fprintf(stderr, "usage: warpgen entry|bitmap|sample [options] OUT | warpgen seeds LOADERDIR IDENTDIR\n");
    return 2;
}

// The commands an option belongs to, as bits.
constexpr unsigned kEntry = 1, kBitmap = 2, kSample = 4;

struct OptionDef
{
    const char* name;
    unsigned commands;
    bool number;
};

const OptionDef kOptions[] = {
    {"--magic", kEntry, false},        {"--header", kEntry, true},       {"--width", kEntry | kBitmap, true},
    {"--height", kEntry | kBitmap, true}, {"--monitor", kEntry, true},   {"--rect", kEntry, false},
    {"--desc", kEntry | kSample, false}, {"--ident", kEntry, false},     {"--name", kEntry | kSample, false},
    {"--kind", kBitmap, true},         {"--master", kEntry | kSample, false}, {"--iv", kEntry | kSample, false},
    {"--content", kEntry | kSample, false}, {"--rows", kSample, true},   {"--cols", kSample, true},
    {"--cell-width", kSample, true},   {"--cell-height", kSample, true}, {"--overlap-x", kSample, true},
    {"--overlap-y", kSample, true},    {"--display-id", kSample, true},  {"--os-name", kSample, false},
    {"--rotate-grid", kSample, true},  {"--rotate-display", kSample, true},
};

bool IsNumber(const char* text)
{
    char* end = nullptr;
    std::strtol(text, &end, 0);
    return *text && end && !*end;
}

// argv[2..] into options and the one output path (options may come before or after it). Returns 0 or the
// exit code of a refused command line, with its message written.
int ParseOptions(int argc, char** argv, const char* command, unsigned kind, std::map<std::string, std::string>& o,
                 std::string& out)
{
    int outputs = 0;
    for (int i = 2; i < argc; ++i)
    {
        if (std::strncmp(argv[i], "--", 2) != 0)
        {
            out = argv[i];
            ++outputs;
            continue;
        }
        const OptionDef* def = nullptr;
        for (const OptionDef& d : kOptions)
            if (std::strcmp(d.name, argv[i]) == 0)
                def = &d;
        if (!def)
        {
            std::fprintf(stderr, "warpgen: unknown option %s\n", argv[i]);
            return 2;
        }
        if (!(def->commands & kind))
        {
            std::fprintf(stderr, "warpgen: %s takes no option %s\n", command, argv[i]);
            return 2;
        }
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
        o[argv[i]] = argv[i + 1];
        ++i;
    }
    return outputs == 1 ? 0 : Usage();
}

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

int Written(const std::string& path, bool ok, uint64_t size)
{
    if (!ok)
    {
        std::fprintf(stderr, "warpgen: cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("%s: %llu bytes\n", path.c_str(), static_cast<unsigned long long>(size));
    return 0;
}

int WriteOrFail(const std::string& path, const Bytes& b)
{
    return Written(path, WriteFile(path, b), b.size());
}

// Both maps of a sample grid; a file not written has size 0.
int WriteSample(const std::string& out, const GridSpec& g, const WarpEntrySpec& e)
{
    uint64_t sizes[2];
    WriteSampleFiles(out, g, e, sizes);
    const int rc = Written(out + ".wpx", sizes[0] != 0, sizes[0]);
    return rc | Written(out + ".bmp", sizes[1] != 0, sizes[1]);
}

std::string Seed(const std::string& dir, const char* name)
{
    return dir + "/" + name;
}

int WriteSeeds(const std::string& loaderDir, const std::string& identDir)
{
    int rc = 0;
    const std::string ident = DisplayIdentXml("\\\\.\\DISPLAY1", 0x80061087, 0, 0, 2, 2, 1920, 1080);
    for (const char* magic : {"wpx0", "wpx2", "wpx3", "wpx4"})
    {
        WarpEntrySpec e;
        e.magic = magic;
        e.width = 3;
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
    rc |= WriteOrFail(Seed(loaderDir, "container"),
                      BuildContainer(4, 20, {BuildWarpEntry(small), BuildBitmap(bmp), BuildBitmap(top), BuildWarpEntry(small)}));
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

    rc |= WriteOrFail(Seed(identDir, "printed"), Bytes(ident.begin(), ident.end()));
    const std::string plain = "<QUOLT><DisplayIdent tAPI=\"Dwm\" strOSDispID=\"\" gridDisplayID=\"7\"/></QUOLT>";
    rc |= WriteOrFail(Seed(identDir, "minimal"), Bytes(plain.begin(), plain.end()));
    const std::string nested = "<a/><QUOLT><x><DisplayIdent strOSDispID=\"&lt;&amp;\"/></x></QUOLT>";
    rc |= WriteOrFail(Seed(identDir, "nested"), Bytes(nested.begin(), nested.end()));
    return rc;
}

int Run(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string cmd = argv[1];
    if (cmd == "seeds")
        return argc == 4 ? WriteSeeds(argv[2], argv[3]) : Usage();
    const unsigned kind = cmd == "entry" ? kEntry : cmd == "bitmap" ? kBitmap : cmd == "sample" ? kSample : 0u;
    if (!kind)
        return Usage();

    std::map<std::string, std::string> o;
    std::string out;
    if (const int rc = ParseOptions(argc, argv, cmd.c_str(), kind, o, out))
        return rc;

    if (kind == kEntry)
    {
        WarpEntrySpec e;
        e.magic = Text(o, "--magic", "wpx2");
        e.headerSizeField = uint32_t(Num(o, "--header", 0));
        e.width = int32_t(Num(o, "--width", 4));
        e.height = int32_t(Num(o, "--height", 3));
        e.monitor = uint32_t(Num(o, "--monitor", 0));
        e.description = Text(o, "--desc", "");
        e.identText = Text(o, "--ident", "");
        e.name = Text(o, "--name", "");
        if (o.count("--rect"))
        {
            e.hasRect = std::sscanf(o["--rect"].c_str(), "%f,%f,%f,%f", &e.rect[0], &e.rect[1], &e.rect[2],
                                    &e.rect[3]) == 4;
        }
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
    if (rows <= 0 || cols <= 0 || cellW <= 0 || cellH <= 0)
    {
        std::fprintf(stderr, "warpgen: --rows, --cols, --cell-width and --cell-height must be above 0\n");
        return 2;
    }
    // The entry's payload size field has 32 bits: 16 bytes a sample.
    if (double(rows) * double(cellH) * double(cols) * double(cellW) * 16 > double(0xFFFFFFFFu))
    {
        std::fprintf(stderr, "warpgen: a sample of %ld x %ld parts of %ld x %ld is too large for a warp entry\n",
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
    e.description = Text(o, "--desc", e.description.c_str());
    e.name = Text(o, "--name", e.name.c_str());
    e.identText = DisplayIdentXml(Text(o, "--os-name", kSampleOsName), displayId, int32_t(Num(o, "--rotate-grid", 0)),
                                  int32_t(Num(o, "--rotate-display", 0)), g.rows, g.cols, uint32_t(g.cellWidth),
                                  uint32_t(g.cellHeight));
    if (!ApplyCipher(o, e))
        return 2;
    return WriteSample(out, g, e);
}
} // namespace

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

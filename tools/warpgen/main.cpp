// warpgen: writes warp entries, containers, bitmaps, sample warp/blend maps and fuzz seeds.
//
//   warpgen entry  [options] OUT.wpx      one warp entry
//   warpgen bitmap [options] OUT.bmp      one 24-bit bitmap
//   warpgen sample [options] OUTBASE      OUTBASE.wpx (warp map) and OUTBASE.bmp (blend map) for a grid
//   warpgen seeds  LOADERDIR IDENTDIR     seed corpora of the loader and identification fuzz targets
//
// Options: --magic wpx0|wpx2|wpx3|wpx4  --header N  --width N  --height N (negative: other row order)
//          --monitor N  --rect L,T,R,B  --desc TEXT  --ident TEXT  --name TEXT  --kind N
//          --master HEX32 --iv HEX32 --content HEX32 (encipher the entry)
//          sample: --rows N --cols N --cell-width N --cell-height N --overlap-x N --overlap-y N
//                  --display-id N --os-name TEXT --rotate-grid DEG --rotate-display DEG
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

int WriteOrFail(const std::string& path, const Bytes& b)
{
    if (!WriteFile(path, b))
    {
        std::fprintf(stderr, "warpgen: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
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
} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return Usage();
    const std::string cmd = argv[1];
    if (cmd == "seeds")
        return argc == 4 ? WriteSeeds(argv[2], argv[3]) : Usage();

    std::map<std::string, std::string> o;
    int i = 2;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2)
        o[argv[i]] = argv[i + 1];
    if (i != argc - 1)
        return Usage();
    const std::string out = argv[i];

    if (cmd == "entry")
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
    if (cmd == "bitmap")
    {
        BitmapSpec b;
        b.width = int32_t(Num(o, "--width", 3));
        b.height = int32_t(Num(o, "--height", 2));
        b.kind = uint16_t(Num(o, "--kind", 0));
        return WriteOrFail(out, BuildBitmap(b));
    }
    if (cmd == "sample")
    {
        GridSpec g;
        g.rows = uint32_t(Num(o, "--rows", 2));
        g.cols = uint32_t(Num(o, "--cols", 2));
        g.cellWidth = int32_t(Num(o, "--cell-width", 1920));
        g.cellHeight = int32_t(Num(o, "--cell-height", 1080));
        g.overlapX = int32_t(Num(o, "--overlap-x", 0));
        g.overlapY = int32_t(Num(o, "--overlap-y", 0));
        if (g.rows == 0 || g.cols == 0 || g.cellWidth <= 0 || g.cellHeight <= 0)
            return Usage();
        WarpEntrySpec e;
        e.magic = "wpx4";
        e.width = int32_t(g.cols) * g.cellWidth;
        e.height = int32_t(g.rows) * g.cellHeight;
        e.samples = SampleWarpMap(g);
        e.description = Text(o, "--desc", "sample warp map");
        e.name = Text(o, "--name", "sample");
        e.identText = DisplayIdentXml(Text(o, "--os-name", "\\\\.\\DISPLAY1"), uint32_t(Num(o, "--display-id", 0)),
                                      int32_t(Num(o, "--rotate-grid", 0)), int32_t(Num(o, "--rotate-display", 0)),
                                      g.rows, g.cols, uint32_t(g.cellWidth), uint32_t(g.cellHeight));
        if (!ApplyCipher(o, e))
            return 2;
        BitmapSpec b;
        b.width = e.width;
        b.height = e.height;
        b.pixels = SampleBlendPixels(g);
        const int rc = WriteOrFail(out + ".wpx", BuildWarpEntry(e));
        return rc | WriteOrFail(out + ".bmp", BuildBitmap(b));
    }
    return Usage();
}

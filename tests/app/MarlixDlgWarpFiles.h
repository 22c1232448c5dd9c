// Small warp files, blend bitmaps, a 1 x 2 rig and a fixture on it for the warp and blend tests of
// the main dialog.
#pragma once

#include "tests/app/MarlixDlgTestSupport.h"
#include "warpblend/Decipher.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace dlgtest
{
constexpr int kCellW = 64;
constexpr int kCellH = 48;
constexpr int kMapW = 2 * kCellW; // the grid's picture without its overlap
constexpr int kMapH = kCellH;

// Two 64 x 48 displays side by side in one Mosaic grid with an overlap of 8 pixels.
inline std::string WallRig()
{
    auto display = [](const char* id, const char* out)
    {
        return std::string("{ \"id\": \"") + id + "\", \"gpu\": 0, \"outputId\": \"" + out +
               "\", \"edidName\": \"P\", \"timing\": { \"w\": 64, \"h\": 48, \"rrx1k\": 60000 } }";
    };
    return "{ \"format\": \"nvapi-sim-rig 1\", \"driver\": { \"version\": 47214, \"branch\": \"r470_00\" },"
           " \"gpus\": [ { \"name\": \"G\", \"boardSerial\": \"000000000000000000000000000000A1\" } ],"
           " \"displays\": [" +
           display("0x1001", "0x1") + ", " + display("0x1002", "0x2") +
           "], \"grids\": [ { \"rows\": 1, \"columns\": 2, \"displaySettings\": { \"width\": 64, \"height\": "
           "48, "
           "\"bpp\": 32, \"freq\": 60 }, \"entries\": [ { \"display\": \"0x1001\" }, { \"display\": "
           "\"0x1002\", "
           "\"overlapX\": 8 } ] } ], \"paths\": [ { \"gdiName\": \"\\\\\\\\.\\\\DISPLAY1\", \"sourceMode\": "
           "{ \"width\": 120, \"height\": 48, \"x\": 0, \"y\": 0, \"primary\": true }, \"targets\": [ { "
           "\"display\": "
           "\"0x1001\", \"details\": { \"rotation\": 0, \"refreshRate1K\": 60000 } } ] } ] }";
}

// The identification of the rig's grid by its first display (4097 = 0x1001).
inline std::string WallIdent()
{
    return "<?xml version=\"1.0\"?>\n<QUOLT>\n    <DisplayIdent tAPI=\"nv\" strOSDispID=\"\\\\.\\DISPLAY1\" "
           "gridDisplayID=\"4097\" rotateGrid=\"360\" rotateDisplay=\"360\" qRowConf=\"1\" qColConf=\"2\" "
           "dispW=\"64\" dispH=\"48\"/>\n</QUOLT>\n";
}

inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    std::memcpy(b.data() + at, &v, 4);
}

// A "wpx2" warp entry: an identity warp over the whole picture, every sample valid. Marked
// enciphered, a "wpx4" entry whose fields say so, with the samples in plain: without a key they are
// used as stored, so the warp still applies.
inline bool WriteWarpFile(const std::string& path, const std::string& ident, int width = kMapW,
                          int height = kMapH, bool enciphered = false)
{
    const uint32_t headerSize = enciphered ? 6040 : 4484;
    std::vector<uint8_t> b(headerSize, 0);
    std::memcpy(b.data(), enciphered ? "wpx4" : "wpx2", 4);
    Put32(b, 4, headerSize);
    if (enciphered)
    {
        Put32(b, 8, 0x400); // flags: enciphered
        Put32(b, 5636, 16); // key length
    }
    Put32(b, 16, uint32_t(width * height * 16));
    Put32(b, 20, uint32_t(width));
    Put32(b, 24, uint32_t(height));
    std::memcpy(b.data() + 380, ident.data(), ident.size() < 4095 ? ident.size() : 4095);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            const float s[4] = {(x + 0.5f) / float(width), (y + 0.5f) / float(height), 1.0f, 0.0f};
            const auto* p = reinterpret_cast<const uint8_t*>(s);
            b.insert(b.end(), p, p + sizeof(s));
        }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return bool(out);
}

// A usable key for as long as it lives, not the one any test file was enciphered for.
struct ForeignKey
{
    ForeignKey()
    {
        EXPECT_TRUE(SetDecipherSettings("000102030405060708090a0b0c0d0e0f", "0f0e0d0c0b0a09080706050403020100"));
    }
    ~ForeignKey() { ClearDecipherSettings(); }
    ForeignKey(const ForeignKey&) = delete;
    ForeignKey& operator=(const ForeignKey&) = delete;
};

// The warning on a file whose enciphered data the installed key did not decipher.
inline std::u16string OtherKeyWarning(const std::u16string& path)
{
    return u"WARNING: The warp data of \"" + path +
           u"\" are enciphered for another key than the installed one and used as stored.\r\n";
}

// A white 24-bit bitmap, rows bottom first.
inline bool WriteBitmap(const std::string& path, int width = kMapW, int height = kMapH)
{
    const uint32_t stride = (uint32_t(width) * 3 + 3) & ~3u;
    const uint32_t pixels = stride * uint32_t(height);
    std::vector<uint8_t> b(54, 0);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, 54 + pixels);
    Put32(b, 10, 54);
    Put32(b, 14, 40);
    Put32(b, 18, uint32_t(width));
    Put32(b, 22, uint32_t(height));
    b[26] = 1;
    b[28] = 24;
    Put32(b, 34, pixels);
    b.resize(54 + pixels, 255);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return bool(out);
}

// The main dialog on the wall rig.
class DlgWallTest : public DlgTest
{
protected:
    void SetUp() override
    {
        DlgTest::SetUp();
        UseRig(WallRig());
    }
    bool Warped(uint32_t id) { return State().FindDisplay(id)->warp.enabled; }
    bool Blended(uint32_t id) { return State().FindDisplay(id)->intensity.enabled; }
    // The identified warp file wall.wpx and, withBitmap, its blend bitmap wall.bmp.
    void WriteWall(bool withBitmap = true)
    {
        ASSERT_TRUE(WriteWarpFile(Path("wall.wpx"), WallIdent()));
        if (withBitmap)
        {
            ASSERT_TRUE(WriteBitmap(Path("wall.bmp")));
        }
    }
};
} // namespace dlgtest

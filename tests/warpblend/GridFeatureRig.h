// Small rigs, textures and a fixture for the grid feature data tests: displays of 64 x 48 pixels,
// so that whole-grid warp maps stay small and the meshes build quickly.
#pragma once

#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/RecordArray.h"
#include "tests/support/ManagerFixture.h"
#include "tools/warpgen/WarpGen.h"
#include "warpblend/GridFeatureData.h"
#include "warpblend/Texture.h"

#include <cstring>
#include <string>
#include <vector>

namespace gfdtest
{
constexpr int32_t kCellW = 64;
constexpr int32_t kCellH = 48;

// Grid 0: 1 x 2 of 0x2001, 0x2002 (overlap 8); grid 1: 1 x 1 of 0x2003. desktopRotation is the
// rotation of grid 0's path.
inline std::string SmallRig(int desktopRotation = 0)
{
    const bool turned = desktopRotation == 1 || desktopRotation == 3;
    const std::string w0 = std::to_string(turned ? 48 : 120), h0 = std::to_string(turned ? 120 : 48);
    return R"({
  "format": "nvapi-sim-rig 1",
  "driver": { "version": 41131, "branch": "r411_24" },
  "gpus": [ { "name": "SimGPU", "boardSerial": "3F2A00C0FFEE00000000000000000002" } ],
  "displays": [
    { "id": "0x2001", "gpu": 0, "outputId": "0x1", "edidName": "SIM-A", "timing": { "w": 64, "h": 48 } },
    { "id": "0x2002", "gpu": 0, "outputId": "0x2", "edidName": "SIM-B", "timing": { "w": 64, "h": 48 } },
    { "id": "0x2003", "gpu": 0, "outputId": "0x4", "edidName": "SIM-C", "timing": { "w": 64, "h": 48 } }
  ],
  "grids": [
    { "rows": 1, "columns": 2, "entries": [ { "display": "0x2001" }, { "display": "0x2002", "overlapX": 8 } ] },
    { "rows": 1, "columns": 1, "entries": [ { "display": "0x2003" } ] }
  ],
  "paths": [
    { "sourceMode": { "width": )" + w0 + R"(, "height": )" + h0 + R"(, "x": 0, "y": 0, "primary": true },
      "targets": [ { "display": "0x2001", "details": { "rotation": )" + std::to_string(desktopRotation) + R"( } } ] },
    { "sourceMode": { "width": 64, "height": 48, "x": 200, "y": 0 },
      "targets": [ { "display": "0x2003", "details": { "rotation": 0 } } ] }
  ]
})";
}

// A warp texture (format 5) of w x h samples, four floats each, top-down.
inline Texture WarpTexture(int32_t w, int32_t h, const std::vector<float>& samples)
{
    Texture t{};
    if (CreateTexture(t, kTexWarp, w, h, 0))
        std::memcpy(t.data, samples.data(), std::min<size_t>(t.size, samples.size() * sizeof(float)));
    return t;
}

inline Texture SampleWarp(uint32_t rows, uint32_t cols)
{
    warpgen::GridSpec g;
    g.rows = rows;
    g.cols = cols;
    g.cellWidth = kCellW;
    g.cellHeight = kCellH;
    return WarpTexture(int32_t(cols) * kCellW, int32_t(rows) * kCellH, warpgen::SampleWarpMap(g));
}

// A 24-bit blend texture as the bitmap reader makes it: blue, green, red, rows padded to 4 bytes.
inline Texture BlendTexture(int32_t w, int32_t h, const warpgen::Bytes& bgr)
{
    Texture t{};
    if (CreateTexture(t, kTexRgb8, w, h, 1))
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(t.data + size_t(y) * t.stride, bgr.data() + size_t(y) * w * 3, size_t(w) * 3);
    return t;
}

inline Texture SampleBlend(uint32_t rows, uint32_t cols)
{
    warpgen::GridSpec g;
    g.rows = rows;
    g.cols = cols;
    g.cellWidth = kCellW;
    g.cellHeight = kCellH;
    g.overlapX = 8;
    return BlendTexture(int32_t(cols) * kCellW, int32_t(rows) * kCellH, warpgen::SampleBlendPixels(g));
}

struct ScopedTexture
{
    Texture t{};
    explicit ScopedTexture(Texture x) : t(x) {}
    ~ScopedTexture() { FreeTexture(t); }
    ScopedTexture(const ScopedTexture&) = delete;
    ScopedTexture& operator=(const ScopedTexture&) = delete;
};

inline std::string LogText(const CTextBuffer& log)
{
    return std::string(TextOf(log), TextLength(log));
}

inline std::vector<uint8_t> FileBytes(const std::string& path)
{
    const std::string s = marlix::test::ReadTextFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

inline void PutFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A feature data node of w x h for display id, holding the given warp and blend floats.
inline DisplayFeatureData* Node(uint32_t id, uint32_t w, uint32_t h, const std::vector<float>& warp,
                                const std::vector<float>& blend)
{
    DisplayFeatureData* n = CreateFeatureDataNode();
    n->displayId = id;
    n->width = w;
    n->height = h;
    for (float f : warp)
        AppendRecord(n->warp, f);
    for (float f : blend)
        AppendRecord(n->blend, f);
    return n;
}

// The list's file image.
inline std::vector<uint8_t> ImageOf(const FeatureDataList& list)
{
    CTextBuffer b;
    InitTextBuffer(b);
    EXPECT_TRUE(BuildFeatureDataImage(list, b));
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(b.data), static_cast<uint8_t*>(b.data) + b.count);
    Release(b);
    return bytes;
}

// A driver session on a rig with the live configuration read once.
class GfdRigTest : public marlix::test::ManagerTest
{
protected:
    std::string Path(const std::string& name) const { return Folder() + "/" + name; }

    GridFeatureFileRequest CreateRequest(const std::string& path, int32_t key = 0)
    {
        GridFeatureFileRequest r{};
        r.config = &live;
        r.sleepMs = 2000;
        r.key = key;
        r.displayRotation = 4;
        r.gridRotation = 4;
        r.useWarp = 1;
        r.useBlend = 1;
        r.tesselation = 16;
        std::snprintf(r.path, sizeof r.path, "%s", path.c_str());
        return r;
    }
};
} // namespace gfdtest

// Straightforward reference of interior point sampling: the brute-force distance map (every free
// pixel against every seed) and a full scan of the map for every added point. The product's
// sampler must give exactly the same chosen pixels; tests and the benchmark compare the two.
#pragma once

#include "engine/RecordArray.h"
#include "warpblend/ImageBuffer.h"
#include "warpblend/MeshSampling.h"

#include <cstdint>
#include <cstring>

namespace refmesh
{
// Offset into the row is computed in 64 bits, so stride times y cannot overflow on large images.
inline uint8_t* Row(const ImageBuffer& b, uint32_t plane, int32_t y)
{
    return ImagePlaneAt(b, plane)->data + uint64_t(y) * uint64_t(b.stride);
}

// Row y of plane 0 read as f32 values, with the same 64-bit offset.
inline float* MapRow(const ImageBuffer& m, int32_t y)
{
    return reinterpret_cast<float*>(ImagePlaneAt(m, 0)->data + uint64_t(y) * uint64_t(m.stride));
}

// Returns 1 on success, 0 for a bad map or bad masks, and -1 when the scratch lists cannot be
// reserved. Seeds are seed-plane pixels of value 0 that have a 255 pixel among their eight
// neighbours. Free pixels are those of 255, and each gets its smallest squared distance to any
// seed; every other pixel gets 0.
inline int32_t RefComputeDistanceMap(ImageBuffer& map, const ImageBuffer& masks)
{
    if (!IsValidImageDescriptor(map) || ImagePlaneCount(map) < 1 || map.sampleType != kSampleF32)
        return 0;
    ImagePlane* out = ImagePlaneAt(map, 0);
    // The map is zeroed before the masks are checked, so a mask failure still leaves an all-zero
    // map.
    std::memset(out->data, 0, out->byteSize);
    out->state = 0;
    if (!IsValidImageDescriptor(masks) || ImagePlaneCount(masks) < 4 || masks.pixelFormat != kPixelGray8 ||
        masks.width != map.width || masks.height != map.height)
        return 0;
    const int32_t w = map.width, h = map.height;
    CRecordArray seeds, frees;
    InitRecordArray<int32_t>(seeds);
    InitRecordArray<int32_t>(frees);
    // Each list holds an x,y pair per pixel, so room for every pixel is reserved up front and the
    // later writes need no growth.
    if (!Reserve<int32_t>(seeds, 2 * uint64_t(w) * h) || !Reserve<int32_t>(frees, 2 * uint64_t(w) * h))
    {
        Release(seeds);
        Release(frees);
        return -1;
    }
    int32_t* sp = static_cast<int32_t*>(seeds.data);
    int32_t* fp = static_cast<int32_t*>(frees.data);
    uint64_t ns = 0, nf = 0;
    for (int32_t y = 0; y < h; ++y)
    {
        const uint8_t* s = Row(masks, kSeedMap, y);
        for (int32_t x = 0; x < w; ++x)
        {
            if (s[x] == 0)
            {
                bool seed = false;
                for (int32_t yy = y - 1; yy <= y + 1; ++yy)
                    for (int32_t xx = x - 1; xx <= x + 1; ++xx)
                        if (yy >= 0 && yy < h && xx >= 0 && xx < w && Row(masks, kSeedMap, yy)[xx] == 255)
                            seed = true;
                if (seed)
                {
                    sp[2 * ns] = x;
                    sp[2 * ns + 1] = y;
                    ++ns;
                }
            }
            else if (s[x] == 255)
            {
                fp[2 * nf] = x;
                fp[2 * nf + 1] = y;
                ++nf;
            }
        }
    }
    // With no seed or no free pixel, the map stays all zero.
    if (ns && nf)
    {
        for (uint64_t i = 0; i < nf; ++i)
        {
            const int32_t x = fp[2 * i], y = fp[2 * i + 1];
            // Exact squares, rounded once to f32 (past 32 bits as well).
            int64_t best = INT64_MAX;
            for (uint64_t j = 0; j < ns; ++j)
            {
                const int64_t dx = x - sp[2 * j], dy = y - sp[2 * j + 1];
                const int64_t d = dx * dx + dy * dy;
                if (d < best)
                    best = d;
            }
            // For example, free pixel (5,2) with nearest seed (2,6) gets 9 + 16 = 25.
            MapRow(map, y)[x] = static_cast<float>(best);
        }
    }
    Release(seeds);
    Release(frees);
    return 1;
}

// Writes 0 at (c,r), then walks square rings of radius k = 1, 2, ... around it, lowering each
// pixel whose value exceeds its squared distance to (c,r). It stops after the first ring in which
// nothing was lowered and returns 1 plus the number of pixels lowered. It returns 0 for a bad map
// or an out-of-range point.
inline uint64_t RefAddMeshPoint(ImageBuffer& map, int32_t c, int32_t r)
{
    if (ImagePlaneCount(map) < 1 || map.width < 2 || map.height < 2 || map.pixelFormat != kPixelGrayFloat || c < 0 ||
        c >= map.width || r < 0 || r >= map.height)
        return 0;
    const int32_t w = map.width, h = map.height;
    MapRow(map, r)[c] = 0;
    uint64_t total = 1;
    for (int32_t k = 1;; ++k)
    {
        uint64_t changed = 0;
        // Cells off the image are skipped, so a ring lying wholly outside changes nothing and ends
        // the loop.
        auto visit = [&](int32_t x, int32_t y) {
            if (x < 0 || x >= w || y < 0 || y >= h)
                return;
            const int64_t dx = x - c, dy = y - r;
            // Pixels holding 0 (seeds, non-free pixels and chosen points) never change, since the
            // candidate is at least 1.
            const float cand = static_cast<float>(dx * dx + dy * dy);
            float& v = MapRow(map, y)[x];
            if (v > cand)
            {
                v = cand;
                ++changed;
            }
        };
        // Top and bottom rows include the corners and the side loop leaves them out, so ring k
        // visits 8k cells, for example 8 when k is 1.
        for (int32_t x = c - k; x <= c + k; ++x)
        {
            visit(x, r - k);
            visit(x, r + k);
        }
        for (int32_t y = r - k + 1; y <= r + k - 1; ++y)
        {
            visit(c - k, y);
            visit(c + k, y);
        }
        total += changed;
        if (changed == 0)
            return total;
    }
}

// Marks chosen points in kChosenMask until no pixel lies more than spacing from its nearest seed.
// Returns false if the map cannot be made or a point cannot be added.
inline bool RefSampleInteriorPoints(ImageBuffer& masks, uint32_t spacing)
{
    ImageBuffer map;
    InitImageBuffer(map);
    if (!InitImageDescriptor(map, masks.width, masks.height, kPixelGrayFloat, 1, 0) || !AllocImagePlanes(map, false))
        return false;
    for (int32_t y = 0; y < masks.height; ++y)
    {
        uint8_t* s = Row(masks, kSeedMap, y);
        const uint8_t* c = Row(masks, kChosenMask, y);
        const uint8_t* v = Row(masks, kValidPixelMask, y);
        for (int32_t x = 0; x < masks.width; ++x)
            s[x] = c[x] ? 0 : (v[x] ? 255 : 128);
    }
    bool ok = RefComputeDistanceMap(map, masks) == 1;
    // Squared spacing; for example, spacing 3 gives 9.
    const float limit = static_cast<float>(spacing * spacing);
    while (ok)
    {
        float best = 0;
        int32_t bc = 0, br = 0;
        for (int32_t y = 0; y < masks.height; ++y)
        {
            const float* m = MapRow(map, y);
            // The strict > keeps the first maximum in row order, so ties go to the lowest row,
            // then the lowest column.
            for (int32_t x = 0; x < masks.width; ++x)
                if (m[x] > best)
                {
                    best = m[x];
                    bc = x;
                    br = y;
                }
        }
        // Stops once the largest squared distance is at most the limit. An all-zero map gives best
        // 0 and stops at once. With a limit of 9, a pixel at 10 is still chosen.
        if (limit >= best)
            break;
        if (RefAddMeshPoint(map, bc, br) == 0)
            ok = false;
        else
            Row(masks, kChosenMask, br)[bc] = 255;
    }
    ReleaseImagePlanes(map);
    FreeImageBuffer(map);
    return ok;
}
} // namespace refmesh

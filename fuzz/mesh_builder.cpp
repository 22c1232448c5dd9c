// Builds warp meshes from arbitrary small parts and compares every output float with the build
// that uses the literal sampler; stops on the first difference or crash. Inputs whose fourth byte
// is 0xA0 to 0xAF build a hostile part instead (noise, one-pixel patterns, random samples) of up to
// a few hundred pixels a side, where a cost growing too fast shows as a time-out.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tests/mesh/Holders.h"
#include "tests/mesh/HostileParts.h"
#include "tests/mesh/ReferenceSampling.h"
#include "warpblend/ImageBuffer.h"
#include "warpblend/MeshSampling.h"
#include "warpblend/WarpMesh.h"

namespace
{
// Validity samples around the 0.5 threshold, NaN and infinities included.
const float kValidity[8] = {0.0f, 0.25f, 0.5f, 0.50000006f, 0.75f, 1.0f, NAN, -INFINITY};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    // Header: width, height, tesselation (bit 7: split seams), loops (bit 0: portable).
    const int32_t w = 1 + data[0] % 48, h = 1 + data[1] % 48;
    const uint32_t spacing = data[2] % 24;
    const bool split = (data[2] & 0x80) != 0;
    UseWideVectors((data[3] & 1) == 0);
    const uint8_t* px = data + 4;
    const size_t count = size - 4;

    meshtest::Image holder;
    ImageBuffer& img = holder.b;
    if ((data[3] & 0xF0) == 0xA0 && count >= 1)
    {
        // Kind in the fifth byte, sides from the first two and its high bits, the rest seeds it.
        const uint32_t kind = px[0] % meshtest::kHostileKinds;
        const int32_t hw = 2 + int32_t(data[0] | ((px[0] & 0x80) << 1)) % 255;
        const int32_t hh = 2 + int32_t(data[1] | ((px[0] & 0x40) << 2)) % 255;
        uint32_t seed = 2166136261u;
        for (size_t i = 1; i < count; ++i)
            seed = (seed ^ px[i]) * 16777619u;
        if (!meshtest::MakeHostilePart(img, kind, hw, hh, seed))
            return 0;
        meshtest::Floats out;
        int32_t status = -7;
        const int32_t r = BuildWarpTriangles(out.a, img, split, spacing, &status);
        if ((r == 1) != (status == 0) || (r == 1 && out.a.count % 18 != 0))
            std::abort();
        UseWideVectors(true);
        return 0;
    }
    if (!EnsureRgbFloatImage(img, w, h))
        return 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
        {
            // One byte a pixel, repeated when the input is short: validity in the low bits,
            // a jump of the warp coordinates (a seam) in the high ones.
            const size_t i = size_t(y) * size_t(w) + size_t(x);
            const uint8_t b = count ? px[i % count] : 0;
            float* p = reinterpret_cast<float*>(ImagePlaneAt(img, 0)->data + uint64_t(y) * uint64_t(img.stride)) + 3 * x;
            p[0] = std::fmod(float(x) / float(w) + ((b & 0x40) ? 0.5f : 0.0f), 1.0f);
            p[1] = std::fmod(float(y) / float(h) + ((b & 0x80) ? 0.5f : 0.0f), 1.0f);
            p[2] = kValidity[b & 7];
        }

    meshtest::Floats fast, ref;
    int32_t sFast = -7, sRef = -7;
    const int32_t rFast = BuildWarpTriangles(fast.a, img, split, spacing, &sFast);
    const int32_t rRef = BuildWarpTrianglesWith(ref.a, img, split, spacing, &sRef, refmesh::RefSampleInteriorPoints);
    if (rFast != rRef || sFast != sRef || fast.a.count != ref.a.count ||
        (fast.a.count && std::memcmp(fast.a.data, ref.a.data, fast.a.count * sizeof(float)) != 0))
        std::abort();
    UseWideVectors(true);
    return 0;
}

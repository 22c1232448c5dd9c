// Display parts no projector warp gives but a damaged or undecipherable file does: noisy validity,
// one-pixel patterns, random samples. The mesh builder must stay fast on them.
#pragma once

#include "tests/mesh/WarpParts.h"

#include <cstdint>
#include <cstring>
#include <random>

namespace meshtest
{
enum HostileKind : uint32_t
{
    kHostileRandom10 = 0, // each pixel valid with probability 0.1
    kHostileRandom50,
    kHostileRandom90,
    kHostileRandomSamples, // every pixel valid, warp coordinates random in 0..1
    kHostileChecker,       // one-pixel checkerboard
    kHostileStripesX,      // valid every other column
    kHostileStripesY,      // valid every other row
    kHostileSaltPepper,    // a valid rectangle with one-pixel holes (5 %) and specks outside it
    kHostileNoiseBits,     // every float random bits, as a payload used as stored
    kHostileComb,          // one-pixel teeth a pixel apart hanging from a bar: one outline chain
    kHostileCombRows,      // the same turned: teeth are rows
    kHostileSnake,         // a one-pixel path winding through every other row: one outline chain
    kHostileKinds
};

inline const char* HostileKindName(uint32_t kind)
{
    static const char* const names[kHostileKinds] = {"Random10",      "Random50",   "Random90",
                                                     "RandomSamples", "Checker",    "StripesX",
                                                     "StripesY",      "SaltPepper", "NoiseBits",
                                                     "Comb",          "CombRows",   "Snake"};
    return kind < kHostileKinds ? names[kind] : "?";
}

// Warp coordinates the pixel grid scaled to 0..1 unless the kind makes them random.
inline bool MakeHostilePart(ImageBuffer& img, uint32_t kind, int32_t w, int32_t h, uint32_t seed)
{
    if (kind >= kHostileKinds || !EnsureRgbFloatImage(img, w, h))
        return false;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    const int32_t mx = w / 20, my = h / 20;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
        {
            float* p = Pixel(img, x, y);
            p[0] = float(x) / float(w);
            p[1] = float(y) / float(h);
            bool valid = false;
            switch (kind)
            {
            case kHostileRandom10:
                valid = uni(rng) < 0.1f;
                break;
            case kHostileRandom50:
                valid = uni(rng) < 0.5f;
                break;
            case kHostileRandom90:
                valid = uni(rng) < 0.9f;
                break;
            case kHostileRandomSamples:
                p[0] = uni(rng);
                p[1] = uni(rng);
                valid = true;
                break;
            case kHostileChecker:
                valid = (x + y) % 2 == 0;
                break;
            case kHostileStripesX:
                valid = x % 2 == 0;
                break;
            case kHostileStripesY:
                valid = y % 2 == 0;
                break;
            case kHostileSaltPepper:
            {
                const bool inside = x >= mx && x < w - mx && y >= my && y < h - my;
                const float r = uni(rng);
                valid = inside ? r >= 0.05f : r < 0.05f;
                break;
            }
            case kHostileComb:
            case kHostileCombRows:
            {
                const bool rows = kind == kHostileCombRows;
                const int32_t along = rows ? y : x, across = rows ? x : y;
                const int32_t lo = rows ? my : mx, hi = rows ? h - my : w - mx;
                const int32_t start = rows ? mx : my, end = rows ? w - mx : h - my;
                const int32_t bar = start + (end - start) / 10;
                valid = along >= lo && along < hi && across >= start && across < end &&
                        (across < bar || (along - lo) % 2 == 0);
                break;
            }
            case kHostileSnake:
            {
                // Rows 0, 2, 4, .. joined at the right end after rows 0, 4, .. and at the left after 2, 6, ..
                valid = y % 2 == 0 || (y + 1 < h && x == (y % 4 == 1 ? w - 1 : 0));
                break;
            }
            case kHostileNoiseBits:
            {
                for (int c = 0; c < 3; ++c)
                {
                    const uint32_t bits = rng();
                    std::memcpy(p + c, &bits, sizeof(bits));
                }
                continue;
            }
            }
            p[2] = valid ? 1.0f : 0.0f;
        }
    return true;
}
} // namespace meshtest

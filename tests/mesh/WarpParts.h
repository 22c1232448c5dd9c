// Display parts of warp maps for mesh tests and benchmarks, as float RGB images of warp x, warp y
// and validity: realistic parts (curved valid border, mild distortion, optional wrap-around seams)
// and random blobs with holes, thin arms and specks.
#pragma once

#include "warpblend/ImageBuffer.h"

#include <cmath>
#include <cstdint>
#include <random>

namespace meshtest
{
struct WarpPartSpec
{
    int32_t width = 1920;
    int32_t height = 1080;
    uint32_t seed = 1;
    bool seamX = false; // warp x wraps from 1 to 0 inside the part
    bool seamY = false;
    double margin = 0.04; // invalid rim, as a fraction of the part
    double wobble = 0.015;
    bool hole = false; // an invalid island in the middle
    double dust = 0;   // share of the valid pixels made invalid one by one, as specks of dust
};

inline float* Pixel(ImageBuffer& img, int32_t x, int32_t y)
{
    return reinterpret_cast<float*>(ImagePlaneAt(img, 0)->data + uint64_t(y) * uint64_t(img.stride)) + 3 * x;
}

// A display part as a projector warp produces it: valid inside a rounded, slightly wavy outline,
// warp coordinates a smooth, mildly bent mapping of the pixel grid.
inline bool MakeWarpPart(ImageBuffer& img, const WarpPartSpec& s)
{
    if (!EnsureRgbFloatImage(img, s.width, s.height))
        return false;
    std::mt19937 rng(s.seed);
    std::uniform_real_distribution<double> uni(0, 1);
    const double ph1 = uni(rng) * 6.283, ph2 = uni(rng) * 6.283, bend = 0.02 + 0.02 * uni(rng);
    const double off = 0.3 + 0.4 * uni(rng);
    std::mt19937 dustRng(s.seed * 2654435761u + 1);
    for (int32_t y = 0; y < s.height; ++y)
    {
        const double v = (y + 0.5) / s.height;
        for (int32_t x = 0; x < s.width; ++x)
        {
            const double u = (x + 0.5) / s.width;
            const double cu = 2 * u - 1, cv = 2 * v - 1;
            const double ang = std::atan2(cv, cu);
            const double lim = 1 - 2 * s.margin + s.wobble * std::sin(3 * ang + ph1) + 0.5 * s.wobble * std::sin(7 * ang + ph2);
            const double r = std::pow(std::pow(std::fabs(cu), 8) + std::pow(std::fabs(cv), 8), 1.0 / 8);
            bool valid = r < lim;
            if (s.hole && (cu * cu + cv * cv * 2.5) < 0.02)
                valid = false;
            const bool speck = s.dust > 0 && valid && uni(dustRng) < s.dust;
            double wx = u + bend * std::sin(3.14159 * v) * (u - 0.5) + 0.01 * std::sin(6.283 * v + ph1);
            double wy = v + bend * std::sin(3.14159 * u) * (v - 0.5) + 0.01 * std::sin(6.283 * u + ph2);
            if (s.seamX)
                wx = std::fmod(wx + off, 1.0);
            if (s.seamY)
                wy = std::fmod(wy + off, 1.0);
            float* p = Pixel(img, x, y);
            p[0] = static_cast<float>(wx);
            p[1] = static_cast<float>(wy);
            p[2] = speck ? 0.0f : valid ? (r < lim - 0.01 ? 1.0f : 0.75f) : (r < lim + 0.01 ? 0.25f : 0.0f);
        }
    }
    return true;
}

// Random valid areas: unions of ellipses minus smaller ones, thin arms, isolated specks and
// straight runs, with warp coordinates that may wrap.
inline bool MakeRandomPart(ImageBuffer& img, int32_t w, int32_t h, uint32_t seed)
{
    if (!EnsureRgbFloatImage(img, w, h))
        return false;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(0, 1);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            Pixel(img, x, y)[2] = 0;
    auto ellipse = [&](float value) {
        const double cx = uni(rng) * w, cy = uni(rng) * h;
        const double rx = 2 + uni(rng) * w * 0.4, ry = 2 + uni(rng) * h * 0.4;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
            {
                const double dx = (x - cx) / rx, dy = (y - cy) / ry;
                if (dx * dx + dy * dy < 1)
                    Pixel(img, x, y)[2] = value;
            }
    };
    const int blobs = 1 + int(uni(rng) * 4);
    for (int i = 0; i < blobs; ++i)
        ellipse(1.0f);
    const int holes = int(uni(rng) * 3);
    for (int i = 0; i < holes; ++i)
        ellipse(0.0f);
    const int arms = int(uni(rng) * 3);
    for (int i = 0; i < arms; ++i)
    {
        const bool horizontal = uni(rng) < 0.5;
        const int32_t at = int32_t(uni(rng) * (horizontal ? h : w));
        const int32_t thick = 1 + int32_t(uni(rng) * 2);
        for (int32_t t = 0; t < thick; ++t)
            for (int32_t k = 0; k < (horizontal ? w : h); ++k)
            {
                const int32_t x = horizontal ? k : at + t, y = horizontal ? at + t : k;
                if (x < w && y < h && uni(rng) < 0.9)
                    Pixel(img, x, y)[2] = 1.0f;
            }
    }
    const int specks = int(uni(rng) * 8);
    for (int i = 0; i < specks; ++i)
        Pixel(img, int32_t(uni(rng) * w), int32_t(uni(rng) * h))[2] = 1.0f;
    const bool wrapX = uni(rng) < 0.5, wrapY = uni(rng) < 0.3;
    const double offX = uni(rng), offY = uni(rng);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
        {
            double wx = double(x) / w + 0.03 * std::sin(y * 0.1), wy = double(y) / h + 0.03 * std::cos(x * 0.1);
            if (wrapX)
                wx = std::fmod(wx + offX + 1, 1.0);
            if (wrapY)
                wy = std::fmod(wy + offY + 1, 1.0);
            Pixel(img, x, y)[0] = static_cast<float>(wx);
            Pixel(img, x, y)[1] = static_cast<float>(wy);
        }
    return true;
}
} // namespace meshtest

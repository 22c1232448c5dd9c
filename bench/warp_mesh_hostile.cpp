// BuildWarpTriangles (tesselation 50, seams split, as a default apply) on display parts a damaged
// or undecipherable warp file gives: noisy validity, one-pixel patterns, random samples, and the
// 2 x 2 sample's enciphered payload read as stored; and a realistic part with specks of dust (single
// invalid pixels), which makes many outline chains. Four sizes of each, to show the growth; the
// dusty part also at 7680 x 4320 with 1 % dust.
// Counters: triangles, status of the build, the peak heap of one build, and the time of the first
// build of the process's run of the benchmark, before the timed ones (which find the allocator
// warm, as the builds after the first of an apply do). Without it the largest size, timed once,
// would be the only size timed cold. The heap is set up as the program sets it at start: the
// blocks a build frees stay for the next one. MESH_ITERS=n runs n timed builds of each (for
// profiles, which then compare like with like).
#include "tests/mesh/HostileParts.h"
#include "tests/mesh/Holders.h"
#include "tests/mesh/WarpParts.h"
#include "tools/warpgen/WarpGen.h"
#include "warpblend/WarpMesh.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/HeapCount.h"

namespace
{
// The stored bytes of the sample's enciphered warp payload at the part's place: the sample rows
// enciphered in one chained run, read as floats.
bool MakeEncipheredSamplePart(ImageBuffer& img, int32_t w, int32_t h)
{
    warpgen::GridSpec grid;
    grid.overlapX = 200;
    grid.overlapY = 100;
    const warpgen::SampleRows rows(grid);
    if (!EnsureRgbFloatImage(img, w, h) || rows.Width() < w || rows.Height() < h)
        return false;
    uint8_t key[16], iv[16];
    for (int i = 0; i < 16; ++i)
    {
        key[i] = uint8_t(0x11 * i + 3);
        iv[i] = uint8_t(0xA5 ^ (7 * i));
    }
    warpgen::CbcStream cipher(key, iv);
    std::vector<float> row(size_t(rows.Width()) * 4);
    for (int32_t y = 0; y < h; ++y)
    {
        rows.Warp(y, row.data());
        if (!cipher.Encipher(reinterpret_cast<uint8_t*>(row.data()), row.size() * sizeof(float)))
            return false;
        for (int32_t x = 0; x < w; ++x)
            std::memcpy(meshtest::Pixel(img, x, y), &row[size_t(x) * 4], 3 * sizeof(float));
    }
    return true;
}

constexpr uint32_t kEnciphered = meshtest::kHostileKinds;
constexpr uint32_t kDusty = meshtest::kHostileKinds + 1;

// A projector part, valid inside a rounded outline, with the third argument's per mille of its valid
// pixels invalid.
bool MakeDustyPart(ImageBuffer& img, int32_t w, int32_t h, int64_t perMille)
{
    meshtest::WarpPartSpec s;
    s.width = w;
    s.height = h;
    s.seed = 11;
    s.dust = double(perMille) / 1000;
    return meshtest::MakeWarpPart(img, s);
}

void Run(benchmark::State& state, uint32_t kind)
{
    const int32_t w = int32_t(state.range(0)), h = int32_t(state.range(1));
    meshtest::Image img;
    const bool made = kind == kEnciphered ? MakeEncipheredSamplePart(img.b, w, h)
                      : kind == kDusty    ? MakeDustyPart(img.b, w, h, state.range(2))
                                          : meshtest::MakeHostilePart(img.b, kind, w, h, 7);
    if (!made)
    {
        state.SkipWithError("no part");
        return;
    }
    CRecordArray floats;
    InitRecordArray<float>(floats);
    int32_t status = -1;
    uint64_t triangles = 0;
    g_live = g_peak = 0;
    g_tracking = true;
    const auto start = std::chrono::steady_clock::now();
    BuildWarpTriangles(floats, img.b, true, 50, &status);
    const std::chrono::duration<double, std::milli> firstBuild = std::chrono::steady_clock::now() - start;
    g_tracking = false;
    Release(floats);
    for (auto _ : state)
    {
        BuildWarpTriangles(floats, img.b, true, 50, &status);
        triangles = floats.count / 18;
        benchmark::DoNotOptimize(floats.data);
        Release(floats);
    }
    state.counters["triangles"] = double(triangles);
    state.counters["status"] = double(status);
    state.counters["heapPeakMB"] = double(g_peak) / 1e6;
    state.counters["firstBuildMs"] = firstBuild.count();
}

void Register()
{
    for (uint32_t kind = 0; kind <= kDusty; ++kind)
    {
        const std::string name = kind < meshtest::kHostileKinds ? meshtest::HostileKindName(kind)
                                 : kind == kEnciphered          ? "EncipheredSample"
                                                                : "Dusty";
        const int64_t dust = kind == kDusty ? 40 : 0;
        auto* b = benchmark::RegisterBenchmark(name.c_str(), [kind](benchmark::State& s) { Run(s, kind); })
                      ->Args({480, 270, dust})
                      ->Args({960, 540, dust})
                      ->Args({1920, 1080, dust})
                      ->Args({3840, 2160, dust})
                      ->ArgNames({"w", "h", "dust"})
                      ->Unit(benchmark::kMillisecond);
        if (kind == kDusty)
            b->Args({7680, 4320, 10});
        if (const char* it = std::getenv("MESH_ITERS"))
            b->Iterations(std::atoi(it));
        else
            b->MinTime(0.5);
    }
}
} // namespace

int main(int argc, char** argv)
{
    Register();
    return RunBenchmarksWithProgramHeap(argc, argv);
}

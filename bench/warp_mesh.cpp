// BuildWarpTriangles on a display part of a realistic warp map (curved valid border, mild
// distortion; seam-free and seam-crossing), beside the literal reference sampler.
// Counters: triangles, peak memory of one build (resident high-water mark above the resident
// size before it, and the whole process's peak during it) against the part's warp data
// (16 bytes per sample).
#include "tests/mesh/ReferenceSampling.h"
#include "tests/mesh/WarpParts.h"
#include "warpblend/WarpMesh.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace
{
struct Part
{
    ImageBuffer image;
};

ImageBuffer& GetPart(int32_t w, int32_t h, bool seam)
{
    static std::map<std::string, Part*> cache;
    const std::string key = std::to_string(w) + "x" + std::to_string(h) + (seam ? "s" : "");
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second->image;
    Part* p = new Part;
    InitImageBuffer(p->image);
    meshtest::WarpPartSpec spec;
    spec.width = w;
    spec.height = h;
    spec.seed = 42;
    spec.seamX = seam;
    spec.seamY = seam;
    meshtest::MakeWarpPart(p->image, spec);
    cache[key] = p;
    return p->image;
}

long StatusKb(const char* field)
{
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0)
            return std::stol(line.substr(n + 1));
    return -1;
}

bool ResetPeak()
{
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    return bool(f);
}

void Run(benchmark::State& state, int32_t w, int32_t h, bool seam, bool reference)
{
    const uint32_t spacing = static_cast<uint32_t>(state.range(0));
    ImageBuffer& img = GetPart(w, h, seam);
    InteriorSampler sampler = reference ? refmesh::RefSampleInteriorPoints : SampleInteriorPoints;
    CRecordArray floats;
    InitRecordArray<float>(floats);

    // One untimed build for the memory figures.
    const long before = StatusKb("VmRSS:");
    const bool peakReset = ResetPeak();
    int32_t status = -1;
    BuildWarpTrianglesWith(floats, img, true, spacing, &status, sampler);
    const long peak = StatusKb("VmHWM:");
    Release(floats);
    if (status != 0)
    {
        state.SkipWithError(MeshStatusText(status));
        return;
    }

    uint64_t triangles = 0;
    for (auto _ : state)
    {
        BuildWarpTrianglesWith(floats, img, true, spacing, &status, sampler);
        triangles = floats.count / 18;
        benchmark::DoNotOptimize(floats.data);
        Release(floats);
    }
    const double warpData = double(w) * double(h) * 16.0;
    state.counters["triangles"] = double(triangles);
    state.counters["warpDataMB"] = warpData / 1e6;
    if (peakReset && peak > 0)
    {
        state.counters["buildPeakMB"] = double(peak - before) * 1024 / 1e6;
        state.counters["buildPeak/warpData"] = double(peak - before) * 1024 / warpData;
        state.counters["processPeakMB"] = double(peak) * 1024 / 1e6;
    }
}

void Fast1080(benchmark::State& s) { Run(s, 1920, 1080, false, false); }
void Fast1080Seam(benchmark::State& s) { Run(s, 1920, 1080, true, false); }
void Reference1080(benchmark::State& s) { Run(s, 1920, 1080, false, true); }
void Reference1080Seam(benchmark::State& s) { Run(s, 1920, 1080, true, true); }
// A quarter of each side (1/16 of the pixels): the literal sampler at tesselation 10 on the full
// part takes minutes, so both are compared on this size too.
void Fast480(benchmark::State& s) { Run(s, 480, 270, false, false); }
void Fast480Seam(benchmark::State& s) { Run(s, 480, 270, true, false); }
void Reference480(benchmark::State& s) { Run(s, 480, 270, false, true); }
void Reference480Seam(benchmark::State& s) { Run(s, 480, 270, true, true); }
} // namespace

BENCHMARK(Fast1080)->Arg(50)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(Fast1080Seam)->Arg(50)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference1080)->Arg(50)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference1080Seam)->Arg(50)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Fast480)->Arg(50)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(Fast480Seam)->Arg(50)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference480)->Arg(50)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference480Seam)->Arg(50)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

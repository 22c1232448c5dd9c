// BuildWarpTriangles on a display part of a realistic warp map (curved valid border, mild
// distortion; seam-free and seam-crossing), beside the literal reference sampler.
// Counters: triangles, and the peak heap of one build (every block allocated during it through
// malloc, which OpenCV, Triangle and the record arrays all use) against the part's warp data
// (16 bytes per sample); the input image (12 bytes per sample) is not included.
#include "tests/mesh/ReferenceSampling.h"
#include "tests/mesh/WarpParts.h"
#include "warpblend/WarpMesh.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchMain.h"
#include "bench/HeapCount.h"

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

void Run(benchmark::State& state, int32_t w, int32_t h, bool seam, bool reference)
{
    const uint32_t spacing = static_cast<uint32_t>(state.range(0));
    ImageBuffer& img = GetPart(w, h, seam);
    InteriorSampler sampler = reference ? refmesh::RefSampleInteriorPoints : SampleInteriorPoints;
    CRecordArray floats;
    InitRecordArray<float>(floats);

    // One untimed build for the memory figure.
    g_live = g_peak = 0;
    g_tracking = true;
    int32_t status = -1;
    BuildWarpTrianglesWith(floats, img, true, spacing, &status, sampler);
    Release(floats);
    g_tracking = false;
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
    state.counters["heapPeakMB"] = double(g_peak) / 1e6;
    state.counters["heapPeak/warpData"] = double(g_peak) / warpData;
}

void Fast1080(benchmark::State& s) { Run(s, 1920, 1080, false, false); }
void Fast1080Seam(benchmark::State& s) { Run(s, 1920, 1080, true, false); }
void Reference1080(benchmark::State& s) { Run(s, 1920, 1080, false, true); }
void Reference1080Seam(benchmark::State& s) { Run(s, 1920, 1080, true, true); }
// The literal reference runs once per argument on the full part (about 1.3 s at tesselation 50
// and 27 s at 10 here); a part of a quarter of each side (1/16 of the pixels) compares both
// over many iterations.
void Fast480(benchmark::State& s) { Run(s, 480, 270, false, false); }
void Fast480Seam(benchmark::State& s) { Run(s, 480, 270, true, false); }
void Reference480(benchmark::State& s) { Run(s, 480, 270, false, true); }
void Reference480Seam(benchmark::State& s) { Run(s, 480, 270, true, true); }
} // namespace

// The machine is shared: the fastest of several repetitions is the figure that shows the code.
double MinOf(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

BENCHMARK(Fast1080)->Arg(50)->Arg(10)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", MinOf);
BENCHMARK(Fast1080Seam)->Arg(50)->Arg(10)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", MinOf);
BENCHMARK(Reference1080)->Arg(50)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference1080Seam)->Arg(50)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Fast480)->Arg(50)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(Fast480Seam)->Arg(50)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference480)->Arg(50)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Reference480Seam)->Arg(50)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return RunBenchmarksWithProgramHeap(argc, argv);
}

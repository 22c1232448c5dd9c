// Applying the blend map and the warp map of a six-projector wall (3 x 2 displays of 1920 x 1200,
// overlaps 320 and 240) to the simulated rig platform/nvapi/rigs/wall-3x2-2gpu.json, as the
// command-line run does it, in one process: the files are loaded once, the requests have no wait.
// The sample files (221 MB warp map, 41 MB bitmap) are written once into the temp folder and
// reused by later runs. The rig runs in memory: no rig file is written back.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/BenchMain.h"
#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/RecordArray.h"
#include "platform/nvapi/Simulator.h"
#include "tools/warpgen/WarpGen.h"
#include "warpblend/DisplayIdent.h"
#include "warpblend/Texture.h"
#include "warpblend/WarpBlendApply.h"
#include "warpblend/WarpBlendFiles.h"

namespace
{
constexpr uint32_t kDisplayId = 12289; // the wall's first display, 0x3001
constexpr uint32_t kTesselation = 50;  // the setting's default

warpgen::GridSpec Wall()
{
    warpgen::GridSpec g;
    g.rows = 2;
    g.cols = 3;
    g.cellWidth = 1920;
    g.cellHeight = 1200;
    g.overlapX = 320;
    g.overlapY = 240;
    return g;
}

// The sample as `warpgen sample` writes it for this wall; written once, then reused.
std::string SampleBase()
{
    const std::string base = (std::filesystem::temp_directory_path() / "marlix-bench-wall-3x2").string();
    const warpgen::GridSpec g = Wall();
    const warpgen::WarpEntrySpec e = warpgen::SampleEntrySpec(g, kDisplayId);
    const uint64_t warpBytes = warpgen::EffectiveHeaderSize(e) + uint64_t(e.width) * uint64_t(e.height) * 16;
    std::error_code ec;
    if (std::filesystem::file_size(base + ".wpx", ec) == warpBytes && std::filesystem::exists(base + ".bmp", ec))
        return base;
    // Each file is replaced whole, so an interrupted run leaves no short file behind.
    uint64_t sizes[2];
    if (!warpgen::WriteSampleFiles(base, g, e, sizes))
        std::abort();
    return base;
}

std::string ReadText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// The loaded sample, the live configuration of the wall and the grid it was matched to.
struct WallRun
{
    CNvDisplayManager manager;
    CDisplaySetup live;
    WarpBlendSet set;
    const WarpBlendInfo* info = nullptr;
    int32_t gridIndex = -1;
    bool ready = false;

    WallRun()
    {
        InitWarpBlendSet(set);
        const std::string base = SampleBase();
        std::string error;
        if (!nvsim::LoadRigText(ReadText(std::string(MARLIX_SOURCE_DIR) + "/platform/nvapi/rigs/wall-3x2-2gpu.json"),
                                &error))
            return;
        if (!manager.Initialize() || !manager.GetDesktopConfiguration(&live, kSectionAll))
            return;
        CRecordArray entries;
        InitFileEntryList(entries);
        for (const char* ext : {".wpx", ".bmp"})
        {
            const std::string path = base + ext;
            const std::u16string wide(path.begin(), path.end());
            WarpBlendFileEntry entry;
            ClearFileEntry(entry);
            if (SetFilePath(entry, wide.c_str()))
                AppendFileEntry(entries, entry);
        }
        uint32_t failed = 0;
        const uint32_t taken = LoadWarpBlendFiles(set, failed, entries);
        Release(entries);
        CRecordArray assignments;
        InitAssignmentList(assignments);
        if (taken == 2 && failed == 0 && BuildDisplayAssignments(set, assignments) &&
            AssignToGrids(&live, assignments) && SectionCount(assignments) == 1)
        {
            const DisplayAssignment& a = *RecordAt<DisplayAssignment>(assignments, 0);
            info = WarpBlendInfoAt(set, uint64_t(a.entries[0].infoIndex));
            gridIndex = a.gridIndex;
            ready = info && gridIndex >= 0;
        }
        Release(assignments);
    }
    ~WallRun() { FreeWarpBlendSet(set); }

    WarpBlendRequest Request()
    {
        WarpBlendRequest r = {};
        r.config = &live;
        r.status = -1;
        r.key = gridIndex;
        r.displayRotation = 0;
        r.gridRotation = 0;
        r.tesselation = kTesselation;
        return r;
    }
};

WallRun& Run()
{
    static WallRun run;
    return run;
}

// One operation per iteration; fails the benchmark unless every display was set.
template <typename Apply> void ApplyLoop(benchmark::State& state, Apply apply)
{
    WallRun& run = Run();
    if (!run.ready)
    {
        state.SkipWithError("the sample or the rig could not be loaded");
        return;
    }
    for (auto _ : state)
        if (!apply(run))
        {
            state.SkipWithError("an operation failed");
            break;
        }
    state.counters["displays"] = 6;
}

bool Blend(WallRun& run)
{
    WarpBlendRequest r = run.Request();
    return ApplyBlendMap(run.manager, run.info->blendTexture, &r, nullptr) && r.errorCount == 0 && r.changed;
}

bool Warp(WallRun& run)
{
    WarpBlendRequest r = run.Request();
    return ApplyWarpMap(run.manager, run.info->warpTexture, &r, nullptr) && r.errorCount == 0 && r.changed;
}

void BM_ApplyBlendMap(benchmark::State& state)
{
    ApplyLoop(state, Blend);
}
BENCHMARK(BM_ApplyBlendMap)->Unit(benchmark::kMillisecond);

void BM_ApplyWarpMap(benchmark::State& state)
{
    ApplyLoop(state, Warp);
}
BENCHMARK(BM_ApplyWarpMap)->Unit(benchmark::kMillisecond);

void BM_ApplyBlendThenWarp(benchmark::State& state)
{
    ApplyLoop(state, [](WallRun& run) { return Blend(run) && Warp(run); });
}
BENCHMARK(BM_ApplyBlendThenWarp)->Unit(benchmark::kMillisecond);

// The single pass over the whole warp map before its parts are cut.
void BM_GetWarpBounds(benchmark::State& state)
{
    WallRun& run = Run();
    if (!run.ready)
    {
        state.SkipWithError("the sample could not be loaded");
        return;
    }
    for (auto _ : state)
    {
        float min[2], max[2];
        benchmark::DoNotOptimize(GetWarpBounds(min, max, run.info->warpTexture));
        benchmark::DoNotOptimize(min[0] + max[1]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * run.info->warpTexture.size);
}
BENCHMARK(BM_GetWarpBounds)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    return RunBenchmarksWithProgramHeap(argc, argv);
}

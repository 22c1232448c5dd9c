// Reading a 1920 x 1080 warp entry beside a plain read of the same file: the reader should be
// bound by the disk (here: the page cache), not by its own work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/warpgen/WarpGen.h"
#include "warpblend/WarpBlendFiles.h"
#include "warpblend/WarpFormats.h"

namespace
{
// Builds the sample file on the first call only; the function-local static makes every later call,
// from any benchmark, reuse the same path.
const std::string& SampleFile()
{
    static const std::string path = [] {
        const std::string p = (std::filesystem::temp_directory_path() / "marlix-bench-1920x1080.wpx").string();
        warpgen::GridSpec grid;
        grid.rows = 1;
        grid.cols = 1;
        warpgen::WarpEntrySpec e;
        e.magic = "wpx4";
        e.width = 1920;
        e.height = -1080; // stored bottom-up: the reader also turns the rows
        e.samples = warpgen::SampleWarpMap(grid);
        // Every benchmark reads this file, so no run goes on without it.
        if (!warpgen::WriteFile(p, warpgen::BuildWarpEntry(e)))
            std::abort();
        return p;
    }();
    return path;
}

uint64_t FileBytes()
{
    return std::filesystem::file_size(SampleFile());
}

void BM_PlainRead(benchmark::State& state)
{
    // Sized once from the file and outside the timed loop, so only open, read and close are
    // measured.
    std::vector<uint8_t> block(FileBytes());
    for (auto _ : state)
    {
        FILE* f = std::fopen(SampleFile().c_str(), "rb");
        const size_t n = std::fread(block.data(), 1, block.size(), f);
        std::fclose(f);
        // Keeps the read count and the buffer contents observable, so the read cannot be dropped.
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    // Each of the three benchmarks counts the whole file per iteration, so their throughputs
    // compare directly.
    state.SetBytesProcessed(int64_t(state.iterations() * FileBytes()));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

void BM_ReadWarpTexture(benchmark::State& state)
{
    std::vector<uint8_t> buffer(kLookAheadSize);
    // One Texture is reused across iterations, and its data is freed once, after the loop.
    Texture t{};
    for (auto _ : state)
    {
        FILE* f = std::fopen(SampleFile().c_str(), "rb");
        uint64_t valid = 0;
        uint32_t headerSize = 0;
        if (!ReadWarpTexture(t, valid, headerSize, buffer.data(), f))
            state.SkipWithError("read failed");
        std::fclose(f);
        benchmark::DoNotOptimize(t.data);
    }
    FreeTexture(t);
    state.SetBytesProcessed(int64_t(state.iterations() * FileBytes()));
}
BENCHMARK(BM_ReadWarpTexture)->Unit(benchmark::kMillisecond);

void BM_LoadWarpBlendFiles(benchmark::State& state)
{
    // The one-entry list is built outside the loop; each iteration initialises, loads and frees
    // its own set.
    CRecordArray entries;
    InitFileEntryList(entries);
    WarpBlendFileEntry e;
    // The path is widened by copying each char into one char16_t unit.
    const std::u16string wide(SampleFile().begin(), SampleFile().end());
    SetFilePath(e, wide.c_str());
    AppendFileEntry(entries, e);
    for (auto _ : state)
    {
        WarpBlendSet set;
        InitWarpBlendSet(set);
        uint32_t failed = 0;
        // A return other than 1, or a nonzero failed count, is reported as an error.
        if (LoadWarpBlendFiles(set, failed, entries) != 1 || failed)
            state.SkipWithError("load failed");
        FreeWarpBlendSet(set);
    }
    Release(entries);
    state.SetBytesProcessed(int64_t(state.iterations() * FileBytes()));
}
BENCHMARK(BM_LoadWarpBlendFiles)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();

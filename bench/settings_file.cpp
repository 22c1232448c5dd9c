// Loading and saving the settings from a settings file of 26 MB (other tools' sections, or a
// "common" section grown large): each should be one read or one write of the file, so both
// should take a small part of a second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/Settings.h"
#include "platform/win/CodePage.h"

namespace
{
constexpr size_t kFileBytes = 26u << 20;

// kind 0: the program's two sections first, then other tools' sections; kind 1: the bulk is
// inside "common", so looking the keys up walks all of it.
std::string MakeFile(int kind)
{
    std::string text = "[common]\ntmWait=200\nqTesselate=50\n";
    std::string bulk;
    for (int n = 0; bulk.size() < kFileBytes; ++n)
    {
        if (kind == 0 && n % 50 == 0)
            bulk += "[tool" + std::to_string(n / 50) + "]\n";
        bulk += "entry" + std::to_string(n) + "=some value of a modest length " + std::to_string(n * 7) + "\n";
    }
    if (kind == 1)
        text += bulk + "[api]\nbApiDriverReload=1\n";
    else
        text += "[api]\nbApiDriverReload=1\n" + bulk;
    return text;
}

struct Sample
{
    std::string folder;
    std::u16string file;
    explicit Sample(int kind)
    {
        folder = (std::filesystem::temp_directory_path() / ("marlix-bench-settings-" + std::to_string(kind))).string();
        std::filesystem::create_directories(folder);
        const std::string path = folder + "/marlix.ini";
        std::ofstream(path, std::ios::binary) << MakeFile(kind);
        file = Utf8ToWide(path);
    }
    ~Sample() { std::filesystem::remove_all(folder); }
};

void BM_LoadSettings(benchmark::State& state)
{
    Sample sample(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        CAppSettings s;
        benchmark::DoNotOptimize(LoadSettings(s, sample.file.c_str()));
        ApplyDefaultSettings(s);
        benchmark::DoNotOptimize(s.changedCommon);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}
BENCHMARK(BM_LoadSettings)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Every one of the twenty keys changed: read once, written once (with its flush to the disk).
void BM_SaveSettings(benchmark::State& state)
{
    Sample sample(static_cast<int>(state.range(0)));
    CAppSettings s;
    LoadSettings(s, sample.file.c_str());
    ApplyDefaultSettings(s);
    for (auto _ : state)
    {
        s.changedCommon = kSetCommonAll;
        s.changedApi = kSetApiAll;
        s.tmWait = 200 + int32_t(state.iterations() % 2);
        if (!SaveSettings(s))
            state.SkipWithError("the save failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kFileBytes));
}
BENCHMARK(BM_SaveSettings)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();

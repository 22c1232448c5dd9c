// The benchmark programs' main: the heap set up as the program sets it at start (the blocks a
// mesh build frees stay for the next one), then Google Benchmark's run of what is registered.
#pragma once

#include "warpblend/WarpMesh.h"

#include <benchmark/benchmark.h>

inline int RunBenchmarksWithProgramHeap(int argc, char** argv)
{
    KeepFreedMemoryForNextBuild();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Arbitrary bytes as a grid feature data file: parsed on their own, then applied through the
// whole operation against the simulated driver's built-in rig (a 2 x 2 grid of 0x1001 to 0x1004).
//
// MARLIX_GFD_WRITE_SEEDS=<folder> makes the target write its seed files there and exit.
#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/RecordArray.h"
#include "fuzz/FuzzFiles.h"
#include "platform/nvapi/Simulator.h"
#include "platform/win/SysTime.h"
#include "warpblend/GridFeatureApply.h"
#include "warpblend/GridFeatureData.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
CNvDisplayManager* g_manager = nullptr;
CDisplaySetup* g_live = nullptr;
const std::string& g_path = fuzzfiles::g_scratch.files[0];

void NoSleep(DWORD) {}

DisplayFeatureData* Node(uint32_t id, uint32_t w, uint32_t h, uint32_t warpFloats, bool blend)
{
    DisplayFeatureData* n = CreateFeatureDataNode();
    n->displayId = id;
    n->width = w;
    n->height = h;
    static const float square[18] = {0, 0, 0.1f, 0.1f, 0, 1, 1, 0, 0.9f, 0.1f, 0, 1, 0, 1, 0.1f, 0.9f, 0, 1};
    for (uint32_t i = 0; i < warpFloats; ++i)
        AppendRecord(n->warp, square[i % 18]);
    if (blend)
        for (uint32_t i = 0; i < w * h * 3; ++i)
            AppendRecord(n->blend, float(i % 7) / 6.0f);
    return n;
}

bool WriteSeed(const std::string& folder, const char* name, FeatureDataList& list)
{
    const bool ok = WriteFeatureDataFile(list, (folder + "/" + name).c_str());
    ClearFeatureDataList(list);
    return ok;
}

int WriteSeeds(const std::string& folder)
{
    FeatureDataList list;
    InitFeatureDataList(list);
    bool ok = true;
    // The built-in grid, every display with a mesh and a 2 x 2 blend grid.
    list.header = GridFeatureDataHeader{0, 2, 2, 1920, 1080, 0, 0, 0};
    for (uint32_t id = 0x1001; id <= 0x1004; ++id)
        AppendFeatureDataNode(list, Node(id, 2, 2, 18, true));
    ok = WriteSeed(folder, "grid-2x2", list) && ok;
    // Written at another desktop rotation: the meshes and blend grids are turned.
    list.header = GridFeatureDataHeader{0, 2, 2, 1920, 1080, 0, 3, 0};
    for (uint32_t id = 0x1001; id <= 0x1004; ++id)
        AppendFeatureDataNode(list, Node(id, 3, 2, 36, true));
    ok = WriteSeed(folder, "grid-2x2-turned", list) && ok;
    // One display, an odd warp count, no blend; a node of a display outside the grid.
    list.header = GridFeatureDataHeader{7, 2, 2, 1920, 1080, 0, 0, 0};
    AppendFeatureDataNode(list, Node(0x1002, 4, 4, 21, false));
    AppendFeatureDataNode(list, Node(0x9999, 1, 1, 6, true));
    ok = WriteSeed(folder, "partial", list) && ok;
    // No node at all.
    list.header = GridFeatureDataHeader{0, 2, 2, 1920, 1080, 0, 0, 0};
    ok = WriteSeed(folder, "empty", list) && ok;
    return ok ? 0 : 1;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (const char* seeds = std::getenv("MARLIX_GFD_WRITE_SEEDS"))
        std::exit(WriteSeeds(seeds));
    std::string error;
    if (!nvsim::LoadRigText(nvsim::DefaultRigText(), &error))
    {
        std::fprintf(stderr, "rig: %s\n", error.c_str());
        std::abort();
    }
    SetSleepHook(NoSleep);
    g_manager = new CNvDisplayManager;
    g_live = new CDisplaySetup;
    if (!g_manager->Initialize() || !g_manager->GetDesktopConfiguration(g_live, kSectionAll))
        std::abort();
    if (!fuzzfiles::MakeScratch("gfd", "input.gfd"))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The readers on the bytes in a block of exactly their size.
    {
        std::vector<uint8_t> copy(data, data + size);
        FeatureDataList list;
        InitFeatureDataList(list);
        const uint8_t* cursor = copy.data();
        ReadFeatureDataList(list, &cursor, copy.data() + copy.size());
        if (cursor < copy.data() || cursor > copy.data() + copy.size())
            std::abort();
        ClearFeatureDataList(list);
    }
    // The driver's call log would grow with every input.
    nvsim::ClearCalls();
    // The whole operation from a file.
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (!f)
        return 0;
    if (size)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
    ApplyGridFeatureFileRequest request{};
    request.config = g_live;
    request.applyWarp = 1;
    request.applyBlend = 1;
    request.options = (size & 1) ? kOptImmediateDataRefresh : 0;
    std::snprintf(request.path, sizeof request.path, "%s", g_path.c_str());
    CTextBuffer log;
    InitTextBuffer(log);
    ApplyGridFeatureDataFile(*g_manager, &request, (size & 2) ? &log : nullptr);
    Release(log);
    return 0;
}

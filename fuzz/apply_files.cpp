// The road of a user's files after loading: arbitrary bytes as a warp file and a blend bitmap,
// loaded, identified, grouped, matched to the grids and applied (blend, then warp) to a small
// simulated rig, a 2 x 2 grid of 8 x 6 displays. Only maps of the grid's picture size (16 x 12, or
// 12 x 16 to be turned) get past the size check, so the mesh builder only ever sees small parts.
//
// Input: byte 0 the options (below), byte 1 the mesh point spacing, bytes 2 to 5 the length of
// the warp file's bytes (little-endian, cut to what follows), then those bytes, then the bitmap's.
//
// MARLIX_APPLY_WRITE_SEEDS=<folder> makes the target write its seed files there and exit.
#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/RecordArray.h"
#include "fuzz/FuzzFiles.h"
#include "platform/nvapi/Simulator.h"
#include "platform/win/SysTime.h"
#include "tools/warpgen/WarpGen.h"
#include "warpblend/ClearWarpBlend.h"
#include "warpblend/Decipher.h"
#include "warpblend/DisplayIdent.h"
#include "warpblend/WarpBlendApply.h"
#include "warpblend/WarpBlendFiles.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using fuzzfiles::Wide;
using fuzzfiles::WriteBytes;

namespace
{
enum InputOptions : uint8_t
{
    kInSimpleTriangulation = 0x01,
    kInNoScaling = 0x02,
    kInImmediateRefresh = 0x04,
    kInLog = 0x08,
    kInIdentRotations = 0x10, // the identification's rotations, else any (4)
    kInKeyInstalled = 0x20,
    kInBitmapFirst = 0x40,
};

constexpr size_t kHead = 6;
// Larger inputs add nothing the loader fuzz target does not already cover.
constexpr size_t kMaxInput = 64 * 1024;

// The test key material; no installation's.
const char kMaster[] = "0102030405060708090a0b0c0d0e0f10";
const char kIv[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// The built-in rig's 2 x 2 grid shrunk to 8 x 6 displays with overlaps of 1 pixel.
const char kRig[] = R"({
  "format": "nvapi-sim-rig 1",
  "driver": { "version": 41131, "branch": "r411_24" },
  "gpus": [ { "name": "SimGPU", "boardSerial": "3F2A00C0FFEE00000000000000000001" } ],
  "displays": [
    { "id": "0x1001", "gpu": 0, "outputId": "0x1", "edidName": "P", "timing": { "w": 8, "h": 6, "rrx1k": 60000 } },
    { "id": "0x1002", "gpu": 0, "outputId": "0x2", "edidName": "P", "timing": { "w": 8, "h": 6, "rrx1k": 60000 } },
    { "id": "0x1003", "gpu": 0, "outputId": "0x4", "edidName": "P", "timing": { "w": 8, "h": 6, "rrx1k": 60000 } },
    { "id": "0x1004", "gpu": 0, "outputId": "0x8", "edidName": "P", "timing": { "w": 8, "h": 6, "rrx1k": 60000 } }
  ],
  "grids": [ {
    "rows": 2, "columns": 2,
    "displaySettings": { "width": 8, "height": 6, "bpp": 32, "freq": 60 },
    "entries": [
      { "display": "0x1001" }, { "display": "0x1002", "overlapX": 1 },
      { "display": "0x1003", "overlapY": 1 }, { "display": "0x1004", "overlapX": 1, "overlapY": 1 }
    ]
  } ],
  "paths": [ {
    "gdiName": "\\\\.\\DISPLAY1", "monitor": "0x00010001",
    "sourceMode": { "width": 15, "height": 11, "colorDepth": 32, "x": 0, "y": 0, "primary": true },
    "targets": [ { "display": "0x1001", "details": { "rotation": 0, "refreshRate1K": 60000 } } ]
  } ]
})";

CNvDisplayManager* g_manager = nullptr;
const std::string& g_warpPath = fuzzfiles::g_scratch.files[0];
const std::string& g_bitmapPath = fuzzfiles::g_scratch.files[1];

void NoSleep(DWORD) {}

void AddPath(CRecordArray& entries, const std::string& path)
{
    WarpBlendFileEntry e;
    if (SetFilePath(e, Wide(path).c_str()))
        AppendFileEntry(entries, e);
}

// A result and the request's outputs must tell the same story.
void CheckOutcome(bool ok, const WarpBlendRequest& r)
{
    if (ok ? r.status != 0 : r.status == 0)
        std::abort();
    if (r.errorCount > 4 || (r.changed && !ok))
        std::abort();
}

int WriteSeed(const std::string& folder, const char* name, uint8_t options, uint8_t spacing,
              const warpgen::Bytes& warp, const warpgen::Bytes& bitmap)
{
    warpgen::Bytes seed = {options, spacing};
    for (int i = 0; i < 4; ++i)
        seed.push_back(uint8_t(warp.size() >> (8 * i)));
    seed.insert(seed.end(), warp.begin(), warp.end());
    seed.insert(seed.end(), bitmap.begin(), bitmap.end());
    return warpgen::WriteFile(folder + "/" + name, seed) ? 0 : 1;
}

int WriteSeeds(const std::string& folder)
{
    warpgen::GridSpec g;
    g.cellWidth = 8;
    g.cellHeight = 6;
    g.overlapX = 1;
    g.overlapY = 1;
    warpgen::WarpEntrySpec e = warpgen::SampleEntrySpec(g, 0x1001);
    e.magic = "wpx2"; // the shortest header that carries an identification
    e.samples = warpgen::SampleWarpMap(g);
    warpgen::BitmapSpec b;
    b.width = e.width;
    b.height = e.height;
    b.pixels = warpgen::SampleBlendPixels(g);
    const warpgen::Bytes bitmap = warpgen::BuildBitmap(b);
    const uint8_t common = kInLog | kInIdentRotations;
    int failures = WriteSeed(folder, "sample", common, 4, warpgen::BuildWarpEntry(e), bitmap);

    // Identified by the monitor handle alone, the bitmap listed first.
    warpgen::WarpEntrySpec byMonitor = e;
    byMonitor.identText.clear();
    byMonitor.monitor = 0x00010001;
    failures += WriteSeed(folder, "monitor", kInLog | kInBitmapFirst | kInNoScaling, 2,
                          warpgen::BuildWarpEntry(byMonitor), bitmap);

    // Made for a desktop turned by 90 degrees: a 12 x 16 map, turned before it is cut.
    warpgen::WarpEntrySpec turned = e;
    turned.width = e.height;
    turned.height = e.width;
    turned.samples.clear();
    turned.identText = warpgen::DisplayIdentXml(warpgen::kSampleOsName, 0x1001, 90, 0, 2, 2, 8, 6);
    failures +=
        WriteSeed(folder, "turned", common | kInSimpleTriangulation, 3, warpgen::BuildWarpEntry(turned), {});

    // Enciphered with the test key: once with the key installed, once without.
    warpgen::WarpEntrySpec enciphered = e;
    enciphered.magic = "wpx4";
    enciphered.cipher.enabled = true;
    for (int i = 0; i < 16; ++i)
    {
        enciphered.cipher.masterKey[i] = uint8_t(i + 1);
        enciphered.cipher.iv[i] = uint8_t(0xa0 + i);
        enciphered.cipher.contentKey[i] = uint8_t(0x40 + 3 * i);
    }
    const warpgen::Bytes cipherBytes = warpgen::BuildWarpEntry(enciphered);
    failures += WriteSeed(folder, "enciphered-key", common | kInKeyInstalled, 4, cipherBytes, bitmap);
    failures += WriteSeed(folder, "enciphered-nokey", common | kInImmediateRefresh, 4, cipherBytes, {});
    return failures == 0 ? 0 : 1;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (const char* seeds = std::getenv("MARLIX_APPLY_WRITE_SEEDS"))
        std::exit(WriteSeeds(seeds));
    std::string error;
    if (!nvsim::LoadRigText(kRig, &error))
    {
        std::fprintf(stderr, "rig: %s\n", error.c_str());
        std::abort();
    }
    SetSleepHook(NoSleep);
    g_manager = new CNvDisplayManager;
    if (!g_manager->Initialize())
        std::abort();
    if (!fuzzfiles::MakeScratch("apply", "input.wpx", "input.bmp"))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHead || size > kMaxInput)
        return 0;
    const uint8_t options = data[0];
    const uint32_t spacing = data[1];
    uint32_t warpSize = 0;
    std::memcpy(&warpSize, data + 2, 4);
    const size_t rest = size - kHead;
    const size_t warpBytes = warpSize < rest ? warpSize : rest;
    if (!WriteBytes(g_warpPath, data + kHead, warpBytes) ||
        !WriteBytes(g_bitmapPath, data + kHead + warpBytes, rest - warpBytes))
    {
        fuzzfiles::RemoveScratchFiles();
        return 0;
    }

    if (options & kInKeyInstalled)
        SetDecipherSettings(kMaster, kIv);
    else
        ClearDecipherSettings();
    // The driver's call log would grow with every input.
    nvsim::ClearCalls();

    CRecordArray entries;
    InitFileEntryList(entries);
    if (options & kInBitmapFirst)
        AddPath(entries, g_bitmapPath);
    AddPath(entries, g_warpPath);
    if (!(options & kInBitmapFirst))
        AddPath(entries, g_bitmapPath);
    WarpBlendSet set;
    InitWarpBlendSet(set);
    uint32_t failed = 0;
    LoadWarpBlendFiles(set, failed, entries);
    fuzzfiles::RemoveScratchFiles();
    if (failed > 2)
        std::abort();

    // Read for each input: "Immediate data refresh" changes the configuration it is given.
    CDisplaySetup live;
    if (!g_manager->GetDesktopConfiguration(&live, kSectionAll))
        std::abort();
    for (uint64_t i = 0; i < WarpBlendInfoCount(set); ++i)
    {
        WarpBlendInfo* info = WarpBlendInfoAt(set, i);
        if ((info->flags & kInfoCipherAsStored) && HasDecipherKey())
            std::abort();
        if ((info->flags & kInfoMonitor) && !(info->flags & kInfoIdent) &&
            CreateDisplayIdentXml(&live, info->identText,
                                  reinterpret_cast<HMONITOR>(uintptr_t(info->monitor))))
            info->flags |= kInfoIdent;
    }
    CRecordArray assignments;
    InitAssignmentList(assignments);
    if (BuildDisplayAssignments(set, assignments))
        AssignToGrids(&live, assignments);

    CTextBuffer log;
    InitTextBuffer(log);
    CTextBuffer* logOrNone = (options & kInLog) ? &log : nullptr;
    WarpBlendRequest request{};
    request.config = &live;
    request.options = ((options & kInSimpleTriangulation) ? uint32_t(kOptSimpleTriangulation) : 0u) |
                      ((options & kInNoScaling) ? uint32_t(kOptNoScaling) : 0u) |
                      ((options & kInImmediateRefresh) ? uint32_t(kOptImmediateDataRefresh) : 0u);
    request.tesselation = spacing;
    for (uint64_t i = 0; i < SectionCount(assignments); ++i)
    {
        const DisplayAssignment& a = *RecordAt<DisplayAssignment>(assignments, i);
        const WarpBlendInfo* info =
            IsUsableAssignment(a) ? WarpBlendInfoAt(set, uint64_t(a.entries[0].infoIndex)) : nullptr;
        if (!info)
            continue;
        // As the command-line run takes them: degrees divided by 90, whatever the value.
        request.displayRotation = (options & kInIdentRotations) ? uint32_t(a.ident.rotateDisplay / 90) : 4u;
        request.gridRotation = (options & kInIdentRotations) ? uint32_t(a.ident.rotateGrid / 90) : 4u;
        request.key = a.gridIndex;
        CheckOutcome(ApplyBlendMap(*g_manager, info->blendTexture, &request, logOrNone), request);
        CheckOutcome(ApplyWarpMap(*g_manager, info->warpTexture, &request, logOrNone), request);
    }

    // The rig as it was for the next input.
    ClearWarpBlendRequest clear{};
    clear.config = &live;
    clear.key = -1;
    clear.clearWarp = 1;
    clear.clearBlend = 1;
    ClearWarpBlend(*g_manager, &clear, nullptr);

    Release(log);
    Release(assignments);
    FreeWarpBlendSet(set);
    Release(entries);
    ClearDecipherSettings();
    return 0;
}

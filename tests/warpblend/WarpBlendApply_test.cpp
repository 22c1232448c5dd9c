// Applying warp and blend maps against the simulated driver: the checks, the turn of a map made
// for another desktop rotation, the cutting into display parts and what each display receives.
#include "warpblend/WarpBlendApply.h"

#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/GridLayout.h"
#include "engine/RecordArray.h"
#include "tests/support/ManagerFixture.h"
#include "tools/warpgen/WarpGen.h"
#include "warpblend/ImageBuffer.h"
#include "warpblend/Texture.h"
#include "warpblend/WarpMesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{
constexpr int kCellW = 64;
constexpr int kCellH = 48;
constexpr int kDesktopX = 100;
constexpr int kDesktopY = 50;

struct RigShape
{
    int desktopRotation = 0; // the path target's rotation
    int mosaicRotation = 0;  // the grid entries' rotation
    int overlapX = 8;        // between the two columns (the entries' overlapY in a turned grid)
    bool clonePath = false;  // one operating-system path on both displays, the second not primary
    bool secondGpu = false;  // the second display on another GPU
    std::string display1Extra;
    std::string display2Extra;
    std::string extra;       // more top-level keys
};

std::string Rig(const RigShape& s)
{
    const bool turned = s.desktopRotation == 1 || s.desktopRotation == 3;
    const bool turnedGrid = s.mosaicRotation == 1 || s.mosaicRotation == 3;
    // A turned grid stacks its two columns from top to bottom.
    const int mosaicW = turnedGrid ? kCellW : 2 * kCellW - s.overlapX;
    const int mosaicH = turnedGrid ? 2 * kCellH - s.overlapX : kCellH;
    const int w = turned ? mosaicH : mosaicW;
    const int h = turned ? mosaicW : mosaicH;
    auto display = [](const char* id, int gpu, const char* out, const std::string& extra) {
        return std::string("{ \"id\": \"") + id + "\", \"gpu\": " + std::to_string(gpu) + ", \"outputId\": \"" + out +
               "\", \"edidName\": \"P\", \"timing\": { \"w\": 64, \"h\": 48, \"rrx1k\": 60000 }" + extra + " }";
    };
    const std::string rotation =
        s.mosaicRotation ? ", \"rotation\": " + std::to_string(s.mosaicRotation) : std::string();
    auto target = [&](const char* id, bool primary) {
        return std::string("{ \"display\": \"") + id + "\", \"details\": { \"rotation\": " +
               std::to_string(s.desktopRotation) + ", \"refreshRate1K\": 60000" + (primary ? ", \"primary\": true" : "") +
               " } }";
    };
    const std::string targets =
        s.clonePath ? target("0x1001", true) + ", " + target("0x1002", false) : target("0x1001", false);
    return std::string("{ \"format\": \"nvapi-sim-rig 1\", \"driver\": { \"version\": 47214, \"branch\": \"r470_00\" },"
           " \"gpus\": [ { \"name\": \"G\", \"boardSerial\": \"000000000000000000000000000000A1\" }") +
           (s.secondGpu ? ", { \"name\": \"G\", \"boardSerial\": \"000000000000000000000000000000A2\" }" : "") +
           " ], \"displays\": [" + display("0x1001", 0, "0x1", s.display1Extra) + ", " +
           display("0x1002", s.secondGpu ? 1 : 0, "0x2", s.display2Extra) +
           "], \"grids\": [ { \"rows\": 1, \"columns\": 2, \"displaySettings\": { \"width\": 64, \"height\": 48, "
           "\"bpp\": 32, \"freq\": 60 }, \"entries\": [ { \"display\": \"0x1001\"" + rotation +
           " }, { \"display\": \"0x1002\"" + rotation + (turnedGrid ? ", \"overlapY\": " : ", \"overlapX\": ") +
           std::to_string(s.overlapX) +
           " } ] } ], \"paths\": [ { \"gdiName\": \"\\\\\\\\.\\\\DISPLAY1\", \"sourceMode\": { \"width\": " +
           std::to_string(w) + ", \"height\": " + std::to_string(h) + ", \"x\": " + std::to_string(kDesktopX) +
           ", \"y\": " + std::to_string(kDesktopY) + ", \"primary\": true }, \"targets\": [ " + targets + " ] } ]" +
           s.extra + " }";
}

// Blend map whose every pixel is unique: stored blue = x, green = y, red = 7.
void MakeBlend(Texture& t, int width, int height)
{
    ASSERT_TRUE(CreateTexture(t, kTexRgb8, width, height, 1));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            uint8_t* p = t.data + size_t(y) * t.stride + size_t(x) * 3;
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            p[2] = 7;
        }
}

// The blend pixel (x, y) as the driver receives it (red, green, blue floats).
std::vector<float> BlendPixel(int x, int y)
{
    return {7 / 255.0f, float(y) / 255.0f, float(x) / 255.0f};
}

// Warp map of the whole 1 x 2 grid (samples top-down, x, y, valid, unused).
void MakeWarp(Texture& t, bool secondPartEmpty = false)
{
    warpgen::GridSpec grid;
    grid.rows = 1;
    grid.cols = 2;
    grid.cellWidth = kCellW;
    grid.cellHeight = kCellH;
    std::vector<float> samples = warpgen::SampleWarpMap(grid);
    ASSERT_EQ(samples.size(), size_t(2 * kCellW * kCellH * 4));
    ASSERT_TRUE(CreateTexture(t, kTexWarp, 2 * kCellW, kCellH, 0));
    if (secondPartEmpty)
        for (int y = 0; y < kCellH; ++y)
            for (int x = kCellW; x < 2 * kCellW; ++x)
                samples[(size_t(y) * 2 * kCellW + x) * 4 + 2] = 0.0f;
    std::memcpy(t.data, samples.data(), samples.size() * sizeof(float));
}

class WarpBlendApplyTest : public marlix::test::SessionPerRigTest
{
protected:
    Texture map;
    WarpBlendRequest request;

    void SetUp() override
    {
        SessionPerRigTest::SetUp();
        std::memset(&map, 0, sizeof(map));
        std::memset(&request, 0, sizeof(request));
        request.sleepMs = 25;
        request.displayRotation = 4;
        request.gridRotation = 4;
        request.tesselation = 16;
    }
    void TearDown() override
    {
        FreeTexture(map);
        SessionPerRigTest::TearDown();
    }
    const nvsim::Display& Sim(uint32_t id) { return *State().FindDisplay(id); }
    // The driver fails the call for the display with NVAPI_ERROR, times times (0: every time).
    static void FailFor(const char* call, uint32_t display, int times = 1)
    {
        nvsim::FaultSpec fault;
        fault.call = call;
        fault.display = display;
        fault.status = NVAPI_ERROR;
        fault.times = times;
        nvsim::AddFault(fault);
    }

    // The driver calls of one function with their display arguments, in order.
    std::vector<std::string> CallsOf(const std::string& function) const
    {
        std::vector<std::string> out;
        for (const nvsim::CallRecord& c : Calls())
            if (c.function == function)
                out.push_back(c.args);
        return out;
    }
    // Index in the call log of the first record of function after position from.
    static int Find(const std::string& function, int from = 0, const std::string& argsPrefix = "")
    {
        for (size_t i = size_t(from); i < Calls().size(); ++i)
            if (Calls()[i].function == function && Calls()[i].args.compare(0, argsPrefix.size(), argsPrefix) == 0)
                return int(i);
        return -1;
    }
    // The set call for the first display (failed or not) is followed by the wait and, before the
    // second display's set, by the re-read of the first display ("Immediate data refresh").
    static void ExpectWaitAndReReadAfterSet(const std::string& setCall)
    {
        const int set = Find(setCall, 0, "display=0x1001");
        ASSERT_GE(set, 0);
        EXPECT_EQ(Calls()[size_t(set) + 1].function, "Sleep");
        const int reread = Find("NvAPI_SYS_GetGpuAndOutputIdFromDisplayId", set);
        ASSERT_GT(reread, set);
        EXPECT_EQ(Calls()[size_t(reread)].args.rfind("display=0x1001", 0), 0u);
        EXPECT_LT(reread, Find(setCall, 0, "display=0x1002"));
    }
};

const char* const kBlendOk = "Information: ApplyBlendMap() finished with NV status: \"Success\"\r\n"
                             "             ApplyBlendMap() was successful.\r\n";

// ---------------------------------------------------------------------------------------------
// Blend

TEST_F(WarpBlendApplyTest, BlendSetsEveryDisplayWithItsPartAndWaitsAfterEachSet)
{
    Start(Rig({}));
    MakeBlend(map, 2 * kCellW, kCellH); // the overlap-free desktop size, whatever the real overlap
    EXPECT_TRUE(ApplyBlendMap(*manager, map, &request, &log));
    EXPECT_EQ(request.status, 0);
    EXPECT_EQ(request.changed, 1u);
    EXPECT_EQ(request.errorCount, 0u);
    EXPECT_EQ(Log(), std::string("Options: \r\n"
                                 "Information: Blending texture set for ID: \"4097\"\r\n"
                                 "Information: Blending texture set for ID: \"4098\"\r\n") +
                         kBlendOk);

    // Each set is followed directly by the wait.
    std::vector<std::string> sequence;
    for (const nvsim::CallRecord& c : Calls())
        if (c.function == "NvAPI_GPU_SetScanoutIntensity" || c.function == "Sleep")
            sequence.push_back(c.function + " " + c.args);
    EXPECT_EQ(sequence, (std::vector<std::string>{
                            "NvAPI_GPU_SetScanoutIntensity display=0x1001 size=64x48 texture=set", "Sleep ms=25",
                            "NvAPI_GPU_SetScanoutIntensity display=0x1002 size=64x48 texture=set", "Sleep ms=25"}));

    // The second display gets the right half, converted to red, green, blue floats.
    const nvsim::IntensityState& second = Sim(0x1002).intensity;
    ASSERT_TRUE(second.enabled);
    EXPECT_EQ(second.sticky, 1);
    ASSERT_EQ(second.floats.size(), size_t(kCellW * kCellH * 3));
    const std::vector<float> first(second.floats.begin(), second.floats.begin() + 3);
    EXPECT_EQ(first, BlendPixel(64, 0));
    const size_t last = second.floats.size() - 3;
    EXPECT_EQ(std::vector<float>(second.floats.begin() + last, second.floats.end()), BlendPixel(127, 47));
    EXPECT_EQ(std::vector<float>(Sim(0x1001).intensity.floats.begin(), Sim(0x1001).intensity.floats.begin() + 3),
              BlendPixel(0, 0));
}

TEST_F(WarpBlendApplyTest, RequestWithoutConfigurationReadsTheFourSectionsItself)
{
    Start(Rig({}));
    MakeBlend(map, 128, 48);
    ASSERT_TRUE(ApplyBlendMap(*manager, map, &request, nullptr));
    EXPECT_GT(CountCalls("NvAPI_Mosaic_EnumDisplayGrids"), 0);
    EXPECT_GT(CountCalls("NvAPI_DISP_GetDisplayConfig"), 0);
    EXPECT_EQ(CountCalls("NvAPI_EnumLogicalGPUs"), 0); // logical GPUs are not part of the read

    // With a configuration handed in, nothing is read.
    CDisplaySetup live;
    ASSERT_TRUE(manager->GetDesktopConfiguration(&live, kSectionAll));
    nvsim::ClearCalls();
    request.config = &live;
    ASSERT_TRUE(ApplyBlendMap(*manager, map, &request, nullptr));
    EXPECT_EQ(CountCalls("NvAPI_Mosaic_EnumDisplayGrids"), 0);
    EXPECT_EQ(CountCalls("NvAPI_GPU_SetScanoutIntensity"), 2);
}

TEST_F(WarpBlendApplyTest, FailingDisplayIsCountedAndTheWalkGoesOn)
{
    Start(Rig({}));
    FailFor("NvAPI_GPU_SetScanoutIntensity", 0x1001);
    MakeBlend(map, 128, 48);
    request.options = kOptImmediateDataRefresh;
    EXPECT_TRUE(ApplyBlendMap(*manager, map, &request, &log));
    EXPECT_EQ(request.status, 0);
    EXPECT_EQ(request.errorCount, 1u);
    EXPECT_EQ(request.changed, 1u);
    EXPECT_EQ(Log(), "Options: Immediate data refresh\r\n"
                     "ERROR: Could not apply blending texture for ID: \"4097\", error: \"Error\"\r\n"
                     "Information: Blending texture set for ID: \"4098\"\r\n"
                     "Information: ApplyBlendMap() finished with NV status: \"Success\"\r\n"
                     "             ApplyBlendMap() was successful with some errors.\r\n");
    EXPECT_FALSE(Sim(0x1001).intensity.enabled);
    EXPECT_TRUE(Sim(0x1002).intensity.enabled);

    ExpectWaitAndReReadAfterSet("NvAPI_GPU_SetScanoutIntensity");
}

TEST_F(WarpBlendApplyTest, OperatingSystemClonePathSetsOnlyThePrimaryTarget)
{
    RigShape shape;
    shape.clonePath = true;
    Start(Rig(shape));
    MakeBlend(map, 128, 48);
    EXPECT_TRUE(ApplyBlendMap(*manager, map, &request, &log));
    EXPECT_EQ(CallsOf("NvAPI_GPU_SetScanoutIntensity"),
              (std::vector<std::string>{"display=0x1001 size=64x48 texture=set"}));
    EXPECT_EQ(request.errorCount, 0u);
    EXPECT_EQ(Log(), std::string("Options: \r\n"
                                 "Information: Blending texture set for ID: \"4097\"\r\n") +
                         kBlendOk);
}

TEST_F(WarpBlendApplyTest, MosaicCloneGridSkipsEntriesWithOverlap)
{
    Start(Rig({}));
    CDisplaySetup live;
    ASSERT_TRUE(manager->GetDesktopConfiguration(&live, kRequestMaskWarpBlend));
    RecordAt<GridInfo>(live.gridInfos, 0)->features |= kGridFeatureClone;
    request.config = &live;
    MakeBlend(map, 128, 48);
    EXPECT_TRUE(ApplyBlendMap(*manager, map, &request, &log));
    EXPECT_EQ(CallsOf("NvAPI_GPU_SetScanoutIntensity"),
              (std::vector<std::string>{"display=0x1001 size=64x48 texture=set"}));
    EXPECT_EQ(request.errorCount, 0u);
}

// A map made for another desktop rotation is turned: counter-clockwise by the difference when the
// map's rotation is the larger one, clockwise otherwise.
TEST_F(WarpBlendApplyTest, MapForAnotherDesktopRotationIsTurned)
{
    struct Case
    {
        int desktop;
        uint32_t made;
        int ccw; // quarter turns; negative: clockwise
    };
    const Case cases[] = {{1, 3, 2}, {1, 2, 1}, {2, 0, -2}, {2, 1, -1}, {3, 0, -3}, {0, 3, 3}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE("desktop " + std::to_string(c.desktop) + ", map " + std::to_string(c.made));
        RigShape shape;
        shape.desktopRotation = c.desktop;
        Start(Rig(shape));
        GridLayout layout;
        ASSERT_TRUE(BuildGridLayout(&layout, kCellW, kCellH, 0, c.desktop, 1, 2, nullptr, nullptr, 0x1001));
        // The map has the desktop size before the turn.
        const bool odd = (c.ccw & 1) != 0;
        const int w = odd ? layout.desktopHeight : layout.desktopWidth;
        const int h = odd ? layout.desktopWidth : layout.desktopHeight;
        FreeTexture(map);
        MakeBlend(map, w, h);
        request.gridRotation = c.made;
        log.count = 0;
        ASSERT_TRUE(ApplyBlendMap(*manager, map, &request, &log)) << Log();
        EXPECT_EQ(request.errorCount, 0u) << Log();

        for (uint32_t p = 0; p < 2; ++p)
        {
            const GridCell* cell = nullptr;
            for (uint32_t k = 0; k < 2; ++k)
                if (layout.desktopCells[k].index == int32_t(p))
                    cell = &layout.desktopCells[k];
            ASSERT_NE(cell, nullptr);
            // Source pixel that lands on the cell's top-left corner (tx, ty) after the turn.
            const int tx = cell->x, ty = cell->y;
            int sx = 0, sy = 0;
            const int turns = ((c.ccw % 4) + 4) % 4; // counter-clockwise quarter turns
            if (turns == 1)
                sx = w - 1 - ty, sy = tx;
            else if (turns == 2)
                sx = w - 1 - tx, sy = h - 1 - ty;
            else if (turns == 3)
                sx = ty, sy = h - 1 - tx;
            const std::vector<float>& floats = Sim(p == 0 ? 0x1001 : 0x1002).intensity.floats;
            ASSERT_GE(floats.size(), 3u);
            EXPECT_EQ(std::vector<float>(floats.begin(), floats.begin() + 3), BlendPixel(sx, sy)) << "position " << p;
        }
    }
}

// Refusals: the result is false, the status -5, the log holds the reason and the result lines.
TEST_F(WarpBlendApplyTest, BlendRefusals)
{
    struct Case
    {
        const char* name;
        int32_t key;
        uint32_t displayRotation;
        int width;
        int height;
        const char* text;
    };
    const std::string failed = "Information: ApplyBlendMap() finished with NV status: \"Invalid argument\"\r\n"
                               "             ApplyBlendMap() failed.\r\n";
    const Case cases[] = {
        {"key -1", -1, 4, 128, 48, "ERROR: Missing Parameter\r\n"},
        {"key = grid count", 1, 4, 128, 48, "ERROR: Missing Parameter\r\n"},
        {"display rotation", 0, 1, 128, 48,
         "Options: \r\nERROR: Display Rotation must be the same. Current: \"0\xB0\", Blend texture: \"90\xB0\" \r\n"},
        {"size with the real overlap", 0, 4, 120, 48,
         "Options: \r\nERROR: Blending texture has wrong size: ( 120 x 48 ), must be ( 128 x 48 ) \r\n"},
        {"turned size", 0, 0, 48, 128,
         "Options: \r\nERROR: Blending texture has wrong size: ( 48 x 128 ), must be ( 128 x 48 ) \r\n"},
    };
    Start(Rig({}));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FreeTexture(map);
        MakeBlend(map, c.width, c.height);
        request.key = c.key;
        request.displayRotation = c.displayRotation;
        log.count = 0;
        nvsim::ClearCalls();
        EXPECT_FALSE(ApplyBlendMap(*manager, map, &request, &log));
        EXPECT_EQ(request.status, -5);
        EXPECT_EQ(Log(), c.text + failed);
        EXPECT_EQ(CountCalls("NvAPI_GPU_SetScanoutIntensity"), 0);
        EXPECT_EQ(CountCalls("Sleep"), 0);
    }
}

TEST_F(WarpBlendApplyTest, NoSessionRefusesWithoutLog)
{
    MakeBlend(map, 128, 48);
    EXPECT_FALSE(ApplyBlendMap(*manager, map, &request, &log));
    EXPECT_EQ(request.status, -4);
    EXPECT_FALSE(ApplyWarpMap(*manager, map, &request, &log));
    EXPECT_EQ(request.status, -4);
    EXPECT_EQ(log.count, 0u);
}

TEST_F(WarpBlendApplyTest, BlendPartThatCannotBeConvertedIsCounted)
{
    Start(Rig({}));
    // A warp texture has the right size but no RGB channels: every part fails, so the walk set
    // nothing and the operation failed.
    MakeWarp(map);
    EXPECT_FALSE(ApplyBlendMap(*manager, map, &request, &log));
    EXPECT_EQ(request.status, NVAPI_ERROR);
    EXPECT_EQ(request.errorCount, 2u);
    EXPECT_EQ(request.changed, 0u);
    EXPECT_EQ(Log(), "Options: \r\n"
                     "ERROR: Extraction of display blending part for ID: \"4097\" failed\r\n"
                     "ERROR: Extraction of display blending part for ID: \"4098\" failed\r\n"
                     "Information: ApplyBlendMap() finished with NV status: \"Error\"\r\n"
                     "             ApplyBlendMap() failed.\r\n");
}

// A walk in which every display's set failed gave nobody a map: the operation failed, while one
// display that got its map keeps it a success with some errors.
TEST_F(WarpBlendApplyTest, WalkThatSetNoDisplayFails)
{
    struct Case
    {
        bool warp;
        std::vector<uint32_t> failing;
        bool result;
        std::string tail;
    };
    const Case cases[] = {
        {true, {0x1001, 0x1002}, false,
         "ERROR: Could not apply warping texture for ID: \"4098\", error: \"Error\"\r\n"
         "Information: ApplyWarpMap() finished with NV status: \"Error\"\r\n"
         "             ApplyWarpMap() failed.\r\n"},
        {true, {0x1001}, true,
         "Information: Warping texture set for ID: \"4098\"\r\n"
         "Information: ApplyWarpMap() finished with NV status: \"Success\"\r\n"
         "             ApplyWarpMap() was successful with some errors.\r\n"},
        {false, {0x1001, 0x1002}, false,
         "ERROR: Could not apply blending texture for ID: \"4098\", error: \"Error\"\r\n"
         "Information: ApplyBlendMap() finished with NV status: \"Error\"\r\n"
         "             ApplyBlendMap() failed.\r\n"},
        {false, {0x1002}, true,
         "ERROR: Could not apply blending texture for ID: \"4098\", error: \"Error\"\r\n"
         "Information: ApplyBlendMap() finished with NV status: \"Success\"\r\n"
         "             ApplyBlendMap() was successful with some errors.\r\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.warp ? "warp" : "blend") + ", failing " + std::to_string(c.failing.size()));
        Start(Rig({}));
        const char* call = c.warp ? "NvAPI_GPU_SetScanoutWarping" : "NvAPI_GPU_SetScanoutIntensity";
        for (uint32_t id : c.failing)
            FailFor(call, id);
        FreeTexture(map);
        if (c.warp)
            MakeWarp(map);
        else
            MakeBlend(map, 128, 48);
        log.count = 0;
        const bool result = c.warp ? ApplyWarpMap(*manager, map, &request, &log)
                                   : ApplyBlendMap(*manager, map, &request, &log);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(request.status, c.result ? 0 : NVAPI_ERROR);
        EXPECT_EQ(request.errorCount, uint32_t(c.failing.size()));
        EXPECT_EQ(request.changed, c.result ? 1u : 0u);
        const std::string text = Log();
        ASSERT_GE(text.size(), c.tail.size());
        EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail) << text;
    }
}

// ---------------------------------------------------------------------------------------------
// Warp

// A warp map of a width x height desktop made of two-valued parts: in each part (rect) the warp
// x is u in the part's left half and u + 0.25 in its right half, the warp y v in its top half
// and v + 0.25 in its bottom half. Every mesh vertex takes one of those values, so what a
// display receives shows the mapping's scale and offset on both axes.
struct StepPart
{
    int x, y, w, h;
    float u, v;
};

void MakeStepWarp(Texture& t, int width, int height, std::initializer_list<StepPart> parts)
{
    ASSERT_TRUE(CreateTexture(t, kTexWarp, width, height, 0));
    std::memset(t.data, 0, t.size);
    for (const StepPart& p : parts)
        for (int y = p.y; y < p.y + p.h; ++y)
            for (int x = p.x; x < p.x + p.w; ++x)
            {
                float* f = reinterpret_cast<float*>(t.data + size_t(y) * t.stride + size_t(x) * 16);
                f[0] = p.u + (x - p.x < p.w / 2 ? 0.0f : 0.25f);
                f[1] = p.v + (y - p.y < p.h / 2 ? 0.0f : 0.25f);
                f[2] = 1.0f;
            }
}

// What one display must receive, worked out by hand: x and y scaled to the part's rectangle
// (w x h; the texture part has partW x partH pixels, mesh x = column / partW), u and v mapped to
// desktop pixels: (W - 1) * warp + (dx + 100.5) and (H - 1) * warp + (dy + 50.5) for the
// desktop origin (100, 50).
struct Received
{
    uint32_t id;
    float w, h;
    int partW, partH;
    float u[2]; // for the warp x of the left and the right half
    float v[2]; // for the warp y of the top and the bottom half
};

void ExpectReceived(const nvsim::WarpState& warp, const Received& e)
{
    SCOPED_TRACE(e.id);
    ASSERT_TRUE(warp.enabled);
    ASSERT_FALSE(warp.vertices.empty());
    EXPECT_EQ(warp.numVertices * 6, int(warp.vertices.size()));
    std::set<float> us, vs;
    float maxX = 0, maxY = 0;
    bool origin = false;
    for (size_t i = 0; i < warp.vertices.size(); i += 6)
    {
        const float* f = &warp.vertices[i];
        us.insert(f[2]);
        vs.insert(f[3]);
        EXPECT_GE(f[0], 0.0f);
        EXPECT_GE(f[1], 0.0f);
        maxX = std::max(maxX, f[0]);
        maxY = std::max(maxY, f[1]);
        EXPECT_EQ(f[4], 0.0f);
        EXPECT_EQ(f[5], 1.0f);
        if (f[0] == 0.0f && f[1] == 0.0f)
        {
            // The part's first pixel: left and top halves.
            origin = true;
            EXPECT_EQ(f[2], e.u[0]);
            EXPECT_EQ(f[3], e.v[0]);
        }
    }
    EXPECT_TRUE(origin);
    EXPECT_EQ(us, (std::set<float>{e.u[0], e.u[1]}));
    EXPECT_EQ(vs, (std::set<float>{e.v[0], e.v[1]}));
    // The last column and row of the part.
    EXPECT_NEAR(maxX, e.w * float(e.partW - 1) / float(e.partW), 1e-4);
    EXPECT_NEAR(maxY, e.h * float(e.partH - 1) / float(e.partH), 1e-4);
}

// The 1 x 2 grid of 64 x 48 displays overlapping by 8 (X[1] = 8), at desktop (100, 50), in every
// orientation. The driver's scanout rotation is the desktop rotation unless a case sets it.
// Desktop sizes without overlaps: 128 x 48, turned 48 x 128; a turned grid 64 x 96 (its two
// columns stacked, position 1 on top), turned as well 96 x 64.
TEST_F(WarpBlendApplyTest, WarpMapsEachMeshToItsPlaceInTheGrid)
{
    struct Case
    {
        const char* name;
        RigShape shape;
        int32_t correctionH, correctionV;
        int width, height;
        StepPart parts[2]; // position 0, position 1
        Received display[2];
    };
    RigShape plain, desk, grid, both, otherGpu;
    desk.desktopRotation = 1;
    grid.mosaicRotation = 1;
    both.desktopRotation = 1;
    both.mosaicRotation = 1;
    otherGpu.desktopRotation = 1;
    otherGpu.secondGpu = true;
    otherGpu.display1Extra = ", \"scanout\": { \"sourceToTargetRotation\": 0 }";
    otherGpu.display2Extra = otherGpu.display1Extra;
    const Case cases[] = {
        // Cells at x 0 and 56; total 120 x 48, parts 64 x 48 at x 0 and 56: dx = dy = 0.
        // u: 119 * {.25, .5} + 100.5 = {130.25, 160}, 119 * {.125, .375} + 100.5 = {115.375, 145.125};
        // v: 47 * {.25, .5} + 50.5 = {62.25, 74}, 47 * {.125, .375} + 50.5 = {56.375, 68.125}.
        {"unrotated", plain, 0, 0, 128, 48,
         {{0, 0, 64, 48, 0.25f, 0.25f}, {64, 0, 64, 48, 0.125f, 0.125f}},
         {{0x1001, 64, 48, 64, 48, {130.25f, 160.0f}, {62.25f, 74.0f}},
          {0x1002, 64, 48, 64, 48, {115.375f, 145.125f}, {56.375f, 68.125f}}}},
        // D 1, scanout 1: the cells turn to 48 x 64 at y 0 and 56; the overlaps swap (Y' = 0, 8),
        // rule of turned scanout: steps 48 and 64, y = 0 and 64 - 8 = 56; total 48 x 120; dx = dy = 0.
        // u: 47 * {.25, .5} + 100.5 = {112.25, 124}, 47 * {.125, .375} + 100.5 = {106.375, 118.125};
        // v: 119 * {.25, .5} + 50.5 = {80.25, 110}, 119 * {.125, .375} + 50.5 = {65.375, 95.125}.
        {"rotated desktop", desk, 0, 0, 48, 128,
         {{0, 0, 48, 64, 0.25f, 0.25f}, {0, 64, 48, 64, 0.125f, 0.125f}},
         {{0x1001, 48, 64, 48, 64, {112.25f, 124.0f}, {80.25f, 110.0f}},
          {0x1002, 48, 64, 48, 64, {106.375f, 118.125f}, {65.375f, 95.125f}}}},
        // M 1: Mosaic table 2 x 1, position 1 at y 0, position 0 at y 48 - 8 = 40; picture 64 x 88;
        // overlaps swap; parts 64 x 48 at y 0 and 40: dx = dy = 0, total 64 x 88.
        // u: 63 * {.25, .5} + 100.5 = {116.25, 132}, 63 * {.125, .375} + 100.5 = {108.375, 124.125};
        // v: 87 * {.25, .5} + 50.5 = {72.25, 94}, 87 * {.125, .375} + 50.5 = {61.375, 83.125}.
        {"rotated grid", grid, 0, 0, 64, 96,
         {{0, 48, 64, 48, 0.25f, 0.25f}, {0, 0, 64, 48, 0.125f, 0.125f}},
         {{0x1001, 64, 48, 64, 48, {116.25f, 132.0f}, {72.25f, 94.0f}},
          {0x1002, 64, 48, 64, 48, {108.375f, 124.125f}, {61.375f, 83.125f}}}},
        // M 1 and D 1, scanout 1: cells turned to 48 x 64 at x 88 - 40 - 48 = 0 (position 0) and
        // 88 - 0 - 48 = 40 (position 1); no swap; steps 48 and 64, x = 0 and 48 - 8 = 40; total
        // 88 x 64; dx = dy = 0.
        // u: 87 * {.25, .5} + 100.5 = {122.25, 144}, 87 * {.125, .375} + 100.5 = {111.375, 133.125};
        // v: 63 * {.25, .5} + 50.5 = {66.25, 82}, 63 * {.125, .375} + 50.5 = {58.375, 74.125}.
        {"rotated grid and desktop", both, 0, 0, 96, 64,
         {{0, 0, 48, 64, 0.25f, 0.25f}, {48, 0, 48, 64, 0.125f, 0.125f}},
         {{0x1001, 48, 64, 48, 64, {122.25f, 144.0f}, {66.25f, 82.0f}},
          {0x1002, 48, 64, 48, 64, {111.375f, 133.125f}, {58.375f, 74.125f}}}},
        // D 1 with scanout 0, the second display on another GPU, corrections H 2 and V 4. Position 0
        // (the reference GPU): plain steps 64 and 48 over the swapped overlaps, part 64 x 48 at
        // (0, 0), total 64 x (2 * 48 - 8) = 64 x 88, dx = dy = 0. Position 1 (desktop row 1):
        // row step H - Y'[1] + half(Y'[1]) - H correction = 48 - 8 + 4 - 2 = 42, so the part lies
        // at (0, 42), total 64 x (42 + 48) = 64 x 90; the cell is at (56, 0): dx = 56, dy = -42
        // (the V correction only enters column steps, and there is one column).
        // Position 0: u 63 * {.25, .5} + 100.5 = {116.25, 132}, v 87 * {.25, .5} + 50.5 = {72.25, 94}.
        // Position 1: u 63 * {.125, .375} + (56 + 100.5) = {164.375, 180.125},
        //             v 89 * {.125, .375} + (-42 + 50.5) = {19.625, 41.875}.
        {"other GPU with corrections", otherGpu, 2, 4, 48, 128,
         {{0, 0, 48, 64, 0.25f, 0.25f}, {0, 64, 48, 64, 0.125f, 0.125f}},
         {{0x1001, 64, 48, 48, 64, {116.25f, 132.0f}, {72.25f, 94.0f}},
          {0x1002, 64, 48, 48, 64, {164.375f, 180.125f}, {19.625f, 41.875f}}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Start(Rig(c.shape));
        FreeTexture(map);
        MakeStepWarp(map, c.width, c.height, {c.parts[0], c.parts[1]});
        request.options = kOptNoScaling; // the map's coordinates go to the mesh unchanged
        request.overlapCorrectionH = c.correctionH;
        request.overlapCorrectionV = c.correctionV;
        log.count = 0;
        EXPECT_TRUE(ApplyWarpMap(*manager, map, &request, &log));
        EXPECT_EQ(request.status, 0);
        EXPECT_EQ(request.errorCount, 0u) << Log();
        EXPECT_EQ(request.changed, 1u);
        for (const Received& r : c.display)
        {
            const nvsim::WarpState& warp = Sim(r.id).warp;
            ExpectReceived(warp, r);
            EXPECT_EQ(warp.vertexFormat, 1u);
            EXPECT_EQ(warp.sticky, 1);
            EXPECT_EQ(warp.lastMaxNumVertices, warp.numVertices);
            ASSERT_TRUE(warp.textureRect.has_value());
            EXPECT_EQ(warp.textureRect->sX, kDesktopX);
            EXPECT_EQ(warp.textureRect->sY, kDesktopY);
            EXPECT_EQ(warp.textureRect->sWidth, 0);
            EXPECT_EQ(warp.textureRect->sHeight, 0);
        }
    }
}

TEST_F(WarpBlendApplyTest, WarpLogsAndWaitsPerDisplay)
{
    Start(Rig({}));
    MakeWarp(map);
    request.options = kOptNoScaling;
    EXPECT_TRUE(ApplyWarpMap(*manager, map, &request, &log));
    EXPECT_EQ(Log(), "Options: No Scaling\r\n"
                     "Information: Scanout Rectangle matchs for ID: \"4097\" (Pos: 0)\r\n"
                     "Information: Warping texture set for ID: \"4097\"\r\n"
                     "Information: Scanout Rectangle matchs for ID: \"4098\" (Pos: 1)\r\n"
                     "Information: Warping texture set for ID: \"4098\"\r\n"
                     "Information: ApplyWarpMap() finished with NV status: \"Success\"\r\n"
                     "             ApplyWarpMap() was successful.\r\n");
    // Warp set, then the wait, per display.
    const int first = Find("NvAPI_GPU_SetScanoutWarping", 0, "display=0x1001");
    const int second = Find("NvAPI_GPU_SetScanoutWarping", 0, "display=0x1002");
    ASSERT_GE(first, 0);
    ASSERT_GT(second, first);
    EXPECT_EQ(Calls()[size_t(first) + 1].function, "Sleep");
    EXPECT_EQ(Calls()[size_t(second) + 1].function, "Sleep");
}

TEST_F(WarpBlendApplyTest, WarpRescalesTheMapToTheUnitSquareUnlessNoScaling)
{
    // Warp x and y of the valid samples run from 0.25 to 0.75: rescaled, (w - 0.25) * 2, so the
    // parts' values {.25, .5} and {.5, .75} become {0, .5} and {.5, 1}. Unrotated: W 120, H 48.
    // Rescaled:  u 119 * {0, .5} + 100.5 = {100.5, 160}, 119 * {.5, 1} + 100.5 = {160, 219.5};
    //            v 47 * {0, .5} + 50.5 = {50.5, 74}, 47 * {.5, 1} + 50.5 = {74, 97.5}.
    // As it is:  u 119 * {.25, .5} + 100.5 = {130.25, 160}, 119 * {.5, .75} + 100.5 = {160, 189.75};
    //            v 47 * {.25, .5} + 50.5 = {62.25, 74}, 47 * {.5, .75} + 50.5 = {74, 85.75}.
    const Received rescaled[2] = {{0x1001, 64, 48, 64, 48, {100.5f, 160.0f}, {50.5f, 74.0f}},
                                  {0x1002, 64, 48, 64, 48, {160.0f, 219.5f}, {74.0f, 97.5f}}};
    const Received unchanged[2] = {{0x1001, 64, 48, 64, 48, {130.25f, 160.0f}, {62.25f, 74.0f}},
                                   {0x1002, 64, 48, 64, 48, {160.0f, 189.75f}, {74.0f, 85.75f}}};
    Start(Rig({}));
    MakeStepWarp(map, 128, 48, {{0, 0, 64, 48, 0.25f, 0.25f}, {64, 0, 64, 48, 0.5f, 0.5f}});
    EXPECT_TRUE(ApplyWarpMap(*manager, map, &request, nullptr));
    for (const Received& r : rescaled)
        ExpectReceived(Sim(r.id).warp, r);
    request.options = kOptNoScaling;
    EXPECT_TRUE(ApplyWarpMap(*manager, map, &request, nullptr));
    for (const Received& r : unchanged)
        ExpectReceived(Sim(r.id).warp, r);
}

TEST_F(WarpBlendApplyTest, WarpFailingSetIsStillWaitedForAndReRead)
{
    Start(Rig({}));
    FailFor("NvAPI_GPU_SetScanoutWarping", 0x1001);
    MakeWarp(map);
    request.options = kOptImmediateDataRefresh;
    EXPECT_TRUE(ApplyWarpMap(*manager, map, &request, &log));
    EXPECT_EQ(request.errorCount, 1u);
    EXPECT_NE(Log().find("ERROR: Could not apply warping texture for ID: \"4097\", error: \"Error\"\r\n"),
              std::string::npos);
    ExpectWaitAndReReadAfterSet("NvAPI_GPU_SetScanoutWarping");
}

TEST_F(WarpBlendApplyTest, WarpPerDisplayFailuresAreCounted)
{
    struct Case
    {
        const char* name;
        bool secondPartEmpty;
        const char* faultCall;
        std::string extra; // scanout override of the second display
        std::string line;  // what the second display logs
        bool scanoutLine;
    };
    const Case cases[] = {
        {"empty part", true, nullptr, "",
         "ERROR: Triangulation for ID: \"4098\" failed, error: \"Could not calculate due to empty list.\"\r\n", true},
        {"set fails", false, "NvAPI_GPU_SetScanoutWarping", "",
         "ERROR: Could not apply warping texture for ID: \"4098\", error: \"Error\"\r\n", true},
        {"no scanout record", false, "NvAPI_GPU_GetScanoutConfigurationEx", "",
         "ERROR: Could not find extended display information for ID: \"4098\"\r\n", false},
        {"no GPU", false, "NvAPI_SYS_GetPhysicalGpuFromDisplayId", "",
         "ERROR: Could not determine GPU for ID: \"4098\" failed\r\n", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Start(Rig({}));
        if (c.faultCall)
            FailFor(c.faultCall, 0x1002, 0);
        FreeTexture(map);
        MakeWarp(map, c.secondPartEmpty);
        log.count = 0;
        EXPECT_TRUE(ApplyWarpMap(*manager, map, &request, &log));
        EXPECT_EQ(request.status, 0);
        EXPECT_EQ(request.errorCount, 1u);
        EXPECT_EQ(request.changed, 1u);
        EXPECT_EQ(Log(), std::string("Options: \r\n"
                                     "Information: Scanout Rectangle matchs for ID: \"4097\" (Pos: 0)\r\n"
                                     "Information: Warping texture set for ID: \"4097\"\r\n") +
                             (c.scanoutLine ? "Information: Scanout Rectangle matchs for ID: \"4098\" (Pos: 1)\r\n"
                                            : "") +
                             c.line +
                             "Information: ApplyWarpMap() finished with NV status: \"Success\"\r\n"
                             "             ApplyWarpMap() was successful with some errors.\r\n");
        EXPECT_TRUE(Sim(0x1001).warp.enabled);
        EXPECT_FALSE(Sim(0x1002).warp.enabled);
    }
}

TEST_F(WarpBlendApplyTest, ScanoutMismatchWarnsWithoutCountingAndNeedsALog)
{
    RigShape shape;
    shape.display2Extra = ", \"scanout\": { \"sourceViewportRect\": [1, 0, 64, 48] }";
    Start(Rig(shape));
    MakeWarp(map);
    EXPECT_TRUE(ApplyWarpMap(*manager, map, &request, &log));
    EXPECT_EQ(request.errorCount, 0u);
    EXPECT_NE(Log().find("WARNING: Scanout Rectangle does not match for ID: \"4098\" (Pos: 1)\r\n"),
              std::string::npos);
    EXPECT_NE(Log().find("             ApplyWarpMap() was successful.\r\n"), std::string::npos);

    // Without a log the walk is the same.
    nvsim::ClearCalls();
    EXPECT_TRUE(ApplyWarpMap(*manager, map, &request, nullptr));
    EXPECT_EQ(request.errorCount, 0u);
    EXPECT_EQ(CountCalls("NvAPI_GPU_SetScanoutWarping"), 2);
}

TEST_F(WarpBlendApplyTest, WarpRefusals)
{
    struct Case
    {
        const char* name;
        const char* faultCall; // fails for the reference display
        int kind;              // 0 sample map, 1 no valid sample, 2 blend bitmap, 3 display rotation 2
        const char* text;
    };
    const std::string failed = "Information: ApplyWarpMap() finished with NV status: \"Invalid argument\"\r\n"
                               "             ApplyWarpMap() failed.\r\n";
    const Case cases[] = {
        {"reference GPU", "NvAPI_SYS_GetPhysicalGpuFromDisplayId", 0, "ERROR: Missing Parameter\r\n"},
        {"no valid sample", nullptr, 1, "ERROR: Warping texture has wrong format or is empty\r\n"},
        {"not a warp map", nullptr, 2, "ERROR: Warping texture has wrong format or is empty\r\n"},
        {"display rotation", nullptr, 3,
         "ERROR: Display Rotation must be the same. Current: \"0\xB0\", Warp file: \"180\xB0\" \r\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Start(Rig({}));
        if (c.faultCall)
            FailFor(c.faultCall, 0x1001);
        FreeTexture(map);
        request.displayRotation = 4;
        if (c.kind == 2)
            MakeBlend(map, 128, 48);
        else
            MakeWarp(map);
        if (c.kind == 1)
            for (size_t i = 2; i < map.size / 4; i += 4)
                reinterpret_cast<float*>(map.data)[i] = 0.5f; // not above 0.5: not valid
        if (c.kind == 3)
            request.displayRotation = 2;
        log.count = 0;
        EXPECT_FALSE(ApplyWarpMap(*manager, map, &request, &log));
        EXPECT_EQ(request.status, -5);
        EXPECT_EQ(Log(), std::string("Options: \r\n") + c.text + failed);
        EXPECT_EQ(CountCalls("NvAPI_GPU_SetScanoutWarping"), 0);
    }
}

TEST_F(WarpBlendApplyTest, MissingSectionsRefuseBeforeTheOptionsLine)
{
    Start(Rig({}));
    CDisplaySetup live;
    ASSERT_TRUE(manager->GetDesktopConfiguration(&live, kSectionGrids | kSectionGridInfos | kSectionDisplays));
    request.config = &live;
    MakeWarp(map);
    EXPECT_FALSE(ApplyWarpMap(*manager, map, &request, &log));
    EXPECT_EQ(request.status, -5);
    EXPECT_EQ(Log(), "ERROR: Missing Parameter\r\n"
                     "Information: ApplyWarpMap() finished with NV status: \"Invalid argument\"\r\n"
                     "             ApplyWarpMap() failed.\r\n");
}
TEST_F(WarpBlendApplyTest, WarpNeedsTheGridPathsSourceMode)
{
    Start(Rig({}));
    CDisplaySetup live;
    ASSERT_TRUE(manager->GetDesktopConfiguration(&live, kRequestMaskWarpBlend));
    auto* path = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(live.paths, 0);
    NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1* mode = path->sourceModeInfo;
    path->sourceModeInfo = nullptr;
    request.config = &live;
    MakeWarp(map);
    const bool result = ApplyWarpMap(*manager, map, &request, &log);
    path->sourceModeInfo = mode; // the configuration frees it
    EXPECT_FALSE(result);
    EXPECT_EQ(request.status, -5);
    EXPECT_EQ(Log(), "Options: \r\n"
                     "ERROR: Missing Parameter\r\n"
                     "Information: ApplyWarpMap() finished with NV status: \"Invalid argument\"\r\n"
                     "             ApplyWarpMap() failed.\r\n");

    // The blend map needs no source mode.
    path->sourceModeInfo = nullptr;
    FreeTexture(map);
    MakeBlend(map, 128, 48);
    EXPECT_TRUE(ApplyBlendMap(*manager, map, &request, nullptr));
    path->sourceModeInfo = mode;
    EXPECT_EQ(request.errorCount, 0u);
}
} // namespace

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

#include <cmath>
#include <cstring>
#include <memory>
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
    int overlapX = 8;
    bool clonePath = false;  // one operating-system path on both displays, the second not primary
    std::string display2Extra;
    std::string extra;       // more top-level keys
};

std::string Rig(const RigShape& s)
{
    const bool turned = s.desktopRotation == 1 || s.desktopRotation == 3;
    const int mosaicW = 2 * kCellW - s.overlapX;
    const int w = turned ? kCellH : mosaicW;
    const int h = turned ? mosaicW : kCellH;
    auto display = [](const char* id, const char* out, const std::string& extra) {
        return std::string("{ \"id\": \"") + id + "\", \"gpu\": 0, \"outputId\": \"" + out +
               "\", \"edidName\": \"P\", \"timing\": { \"w\": 64, \"h\": 48, \"rrx1k\": 60000 }" + extra + " }";
    };
    auto target = [&](const char* id, bool primary) {
        return std::string("{ \"display\": \"") + id + "\", \"details\": { \"rotation\": " +
               std::to_string(s.desktopRotation) + ", \"refreshRate1K\": 60000" + (primary ? ", \"primary\": true" : "") +
               " } }";
    };
    const std::string targets =
        s.clonePath ? target("0x1001", true) + ", " + target("0x1002", false) : target("0x1001", false);
    return "{ \"format\": \"nvapi-sim-rig 1\", \"driver\": { \"version\": 47214, \"branch\": \"r470_00\" },"
           " \"gpus\": [ { \"name\": \"G\", \"boardSerial\": \"000000000000000000000000000000A1\" } ],"
           " \"displays\": [" +
           display("0x1001", "0x1", "") + ", " + display("0x1002", "0x2", s.display2Extra) +
           "], \"grids\": [ { \"rows\": 1, \"columns\": 2, \"displaySettings\": { \"width\": 64, \"height\": 48, "
           "\"bpp\": 32, \"freq\": 60 }, \"entries\": [ { \"display\": \"0x1001\" }, { \"display\": \"0x1002\", "
           "\"overlapX\": " +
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

    // The failed set is still followed by the wait and by the re-read of that display.
    const int set = Find("NvAPI_GPU_SetScanoutIntensity", 0, "display=0x1001");
    ASSERT_GE(set, 0);
    EXPECT_EQ(Calls()[size_t(set) + 1].function, "Sleep");
    const int reread = Find("NvAPI_SYS_GetGpuAndOutputIdFromDisplayId", set);
    ASSERT_GT(reread, set);
    EXPECT_EQ(Calls()[size_t(reread)].args.rfind("display=0x1001", 0), 0u);
    EXPECT_LT(reread, Find("NvAPI_GPU_SetScanoutIntensity", 0, "display=0x1002"));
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
    // A warp texture has the right size but no RGB channels: every part fails, the walk still ran.
    MakeWarp(map);
    EXPECT_TRUE(ApplyBlendMap(*manager, map, &request, &log));
    EXPECT_EQ(request.errorCount, 2u);
    EXPECT_EQ(request.changed, 0u);
    EXPECT_EQ(Log(), "Options: \r\n"
                     "ERROR: Extraction of display blending part for ID: \"4097\" failed\r\n"
                     "ERROR: Extraction of display blending part for ID: \"4098\" failed\r\n"
                     "Information: ApplyBlendMap() finished with NV status: \"Success\"\r\n"
                     "             ApplyBlendMap() was successful with some errors.\r\n");
}

// ---------------------------------------------------------------------------------------------
// Warp

// What the driver must receive for one display: the part's own mesh, mapped to display pixels
// (x, y) and desktop pixels (u, v).
std::vector<float> ExpectedVertices(const Texture& warp, const GridLayout& gridLayout, uint32_t position, int cellX)
{
    Texture part;
    std::memset(&part, 0, sizeof(part));
    ImageBuffer image;
    InitImageBuffer(image);
    CRecordArray floats;
    InitRecordArray<float>(floats);
    std::vector<float> out;
    const TextureRect rect = {cellX, 0, kCellW, kCellH};
    int32_t status = 0;
    if (CropTexture(part, warp, rect) && WarpTextureToImage(image, part) &&
        BuildWarpTriangles(floats, image, true, 16, &status) == 1)
    {
        float dx, dy, W, H, w, h;
        GetGridPartRect(&gridLayout, position, 1, 0, nullptr, &dx, &dy, &W, &H, &w, &h);
        const float* f = static_cast<const float*>(floats.data);
        for (uint64_t i = 0; i < floats.count; i += 6)
        {
            out.push_back(f[i] * w);
            out.push_back(f[i + 1] * h);
            out.push_back((W - 1.0f) * f[i + 2] + (dx + (float(kDesktopX) + 0.5f)));
            out.push_back((H - 1.0f) * f[i + 3] + (dy + (float(kDesktopY) + 0.5f)));
            out.push_back(f[i + 4]);
            out.push_back(f[i + 5]);
        }
    }
    Release(floats);
    FreeImageBuffer(image);
    FreeTexture(part);
    return out;
}

TEST_F(WarpBlendApplyTest, WarpHandsEachDisplayItsMeshInDesktopPixels)
{
    Start(Rig({}));
    MakeWarp(map);
    request.options = kOptNoScaling; // the map's coordinates go to the mesh unchanged
    CDisplaySetup live;
    ASSERT_TRUE(manager->GetDesktopConfiguration(&live, kRequestMaskWarpBlend));
    request.config = &live;
    EXPECT_TRUE(ApplyWarpMap(*manager, map, &request, &log));
    EXPECT_EQ(request.status, 0);
    EXPECT_EQ(request.errorCount, 0u);
    EXPECT_EQ(request.changed, 1u);
    EXPECT_EQ(Log(), "Options: No Scaling\r\n"
                     "Information: Scanout Rectangle matchs for ID: \"4097\" (Pos: 0)\r\n"
                     "Information: Warping texture set for ID: \"4097\"\r\n"
                     "Information: Scanout Rectangle matchs for ID: \"4098\" (Pos: 1)\r\n"
                     "Information: Warping texture set for ID: \"4098\"\r\n"
                     "Information: ApplyWarpMap() finished with NV status: \"Success\"\r\n"
                     "             ApplyWarpMap() was successful.\r\n");

    const GridLayout& gridLayout = RecordAt<GridInfo>(live.gridInfos, 0)->layout;
    for (uint32_t p = 0; p < 2; ++p)
    {
        SCOPED_TRACE(p);
        const nvsim::WarpState& warp = Sim(p == 0 ? 0x1001 : 0x1002).warp;
        ASSERT_TRUE(warp.enabled);
        EXPECT_EQ(warp.vertexFormat, 1u);
        EXPECT_EQ(warp.sticky, 1);
        EXPECT_EQ(warp.lastMaxNumVertices, warp.numVertices);
        ASSERT_TRUE(warp.textureRect.has_value());
        EXPECT_EQ(warp.textureRect->sX, kDesktopX);
        EXPECT_EQ(warp.textureRect->sY, kDesktopY);
        EXPECT_EQ(warp.textureRect->sWidth, 0);
        EXPECT_EQ(warp.textureRect->sHeight, 0);
        const std::vector<float> expected = ExpectedVertices(map, gridLayout, p, int(p) * kCellW);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(warp.numVertices * 6, int(warp.vertices.size()));
        EXPECT_EQ(warp.vertices, expected);
        for (size_t i = 0; i < warp.vertices.size(); i += 6)
        {
            EXPECT_GE(warp.vertices[i], 0.0f);
            EXPECT_LE(warp.vertices[i], float(kCellW));
            EXPECT_LE(warp.vertices[i + 1], float(kCellH));
            EXPECT_EQ(warp.vertices[i + 4], 0.0f);
            EXPECT_EQ(warp.vertices[i + 5], 1.0f);
        }
    }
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
    Start(Rig({}));
    MakeWarp(map);
    float min[2], max[2];
    ASSERT_TRUE(GetWarpBounds(min, max, map));
    ASSERT_GT(min[0], 0.0f); // the sample map has a border of invalid samples
    Texture scaled;
    std::memset(&scaled, 0, sizeof(scaled));
    ASSERT_TRUE(RescaleWarp(scaled, map, 0, 0, 1, 1, min, max));

    EXPECT_TRUE(ApplyWarpMap(*manager, map, &request, nullptr));
    CDisplaySetup live;
    ASSERT_TRUE(manager->GetDesktopConfiguration(&live, kRequestMaskWarpBlend));
    const GridLayout& gridLayout = RecordAt<GridInfo>(live.gridInfos, 0)->layout;
    EXPECT_EQ(Sim(0x1002).warp.vertices, ExpectedVertices(scaled, gridLayout, 1, kCellW));
    FreeTexture(scaled);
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

/*
 * Tests ApplyGridFeatureDataFile, which loads a grid feature data file and sets each display's
 * warp mesh and blend intensity through the nvsim driver. The ApplyGfd fixture builds apply
 * requests, and it writes files either by hand from FeatureDataList nodes or through
 * CreateGridFeatureDataFile from sample textures. Each test then reads back nvsim's per-display
 * state, the counted driver calls and the log text. The cases cover equality with the direct
 * ApplyWarpMap and ApplyBlendMap path, refusal of damaged or unsuitable files with their status
 * codes, per-display errors against warnings, blend-only runs, the refresh option and turning for
 * a changed desktop rotation. A table test covers TurnFeatureMesh alone.
 */
#include "warpblend/GridFeatureApply.h"

#include "engine/LogTexts.h"
#include "tests/support/FileConditions.h"
#include "tests/warpblend/GridFeatureRig.h"
#include "warpblend/WarpBlendApply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace gfdtest;

namespace
{
struct DriverData
{
    std::vector<float> vertices;
    int numVertices = 0;
    std::vector<float> intensity;
    uint32_t width = 0, height = 0;
};

DriverData DataOf(uint32_t displayId)
{
    // Stays empty when nvsim knows no such display, so an unknown id reads as zero vertices and no
    // intensity.
    DriverData d;
    const nvsim::Display* disp = nvsim::CurrentState()->FindDisplay(displayId);
    if (disp)
    {
        d.vertices = disp->warp.vertices;
        d.numVertices = disp->warp.numVertices;
        d.intensity = disp->intensity.floats;
        d.width = disp->intensity.width;
        d.height = disp->intensity.height;
    }
    return d;
}

// Two triangles over the unit square.
const std::vector<float> kSquare = {0, 0, 0.1f, 0.2f, 0, 1, 1, 0, 0.9f, 0.2f, 0, 1, 0, 1, 0.1f, 0.8f, 0, 1,
                                    1, 0, 0.9f, 0.2f, 0, 1, 1, 1, 0.9f, 0.8f, 0, 1, 0, 1, 0.1f, 0.8f, 0, 1};

// A 3 x 2 blend grid with distinct values.
std::vector<float> Blend3x2()
{
    // 18 floats are 3 wide by 2 high cells of 3 values each; each value i / 20 is distinct, so any
    // misplaced cell after a turn shows.
    std::vector<float> f;
    for (int i = 0; i < 18; ++i)
        f.push_back(float(i) / 20.f);
    return f;
}
} // namespace

class ApplyGfd : public GfdRigTest
{
protected:
    ApplyGridFeatureFileRequest ApplyRequest(const std::string& path)
    {
        // Both warp and blend are requested with a 7 ms sleep; the path is cut to the size of
        // r.path.
        ApplyGridFeatureFileRequest r{};
        r.config = &live;
        r.sleepMs = 7;
        r.applyWarp = 1;
        r.applyBlend = 1;
        std::snprintf(r.path, sizeof r.path, "%s", path.c_str());
        return r;
    }
    bool Apply(ApplyGridFeatureFileRequest& r, bool withLog = true)
    {
        // Passing no log lets BlendOnlyAndNoLog check that nothing is written.
        return ApplyGridFeatureDataFile(manager, &r, withLog ? &log : nullptr);
    }
    // A hand-made file for grid 0 of the small rig.
    std::string WriteList(const std::string& name, uint32_t desktopRotation,
                          std::vector<DisplayFeatureData*> nodes, int32_t gridIndex = 0)
    {
        FeatureDataList list;
        InitFeatureDataList(list);
        // Header for a 1 x 2 grid of 64 x 48 at the given grid index and desktop rotation; byte 4
        // holds the row count and byte 12 the width, as the refusal test patches them.
        list.header = GridFeatureDataHeader{gridIndex, 1, 2, 64, 48, 0, desktopRotation, 0};
        for (DisplayFeatureData* n : nodes)
            AppendFeatureDataNode(list, n);
        const std::string path = Path(name);
        PutFile(path, ImageOf(list));
        ClearFeatureDataList(list);
        return path;
    }
    std::string Created(const std::string& name)
    {
        // Creates a file from the sample 1 x 2 textures on the live configuration, then clears the
        // log so later checks see only the apply.
        ScopedTexture warp{SampleWarp(1, 2)}, blend{SampleBlend(1, 2)};
        GridFeatureFileRequest r = CreateRequest(Path(name));
        EXPECT_TRUE(CreateGridFeatureDataFile(manager, warp.t, blend.t, &r, &log)) << LogText(log);
        log.count = 0;
        return r.path;
    }
};

TEST_F(ApplyGfd, RoundTripEqualsTheDirectWay)
{
    // Through a file: create on the live configuration, then apply it.
    Start(SmallRig());
    const std::string path = Created("round.gfd");
    // Call counts cover only the apply from here on.
    nvsim::ClearCalls();
    ApplyGridFeatureFileRequest r = ApplyRequest(path);
    ASSERT_TRUE(Apply(r)) << LogText(log);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(r.errorCount, 0u) << LogText(log);
    EXPECT_EQ(CountCalls("NvAPI_GPU_SetScanoutWarping"), 2);
    EXPECT_EQ(CountCalls("NvAPI_GPU_SetScanoutIntensity"), 2);
    // Two displays each get one warping and one intensity set, and each set is followed by a
    // sleep: 2 + 2 sets give 4 sleeps.
    EXPECT_EQ(CountCalls("Sleep"), 4);
    const DriverData fromFile[2] = {DataOf(0x2001), DataOf(0x2002)};
    const std::string text = LogText(log);
    // Display ids are logged in decimal: 0x2001 is 8193 and 0x2002 is 8194.
    EXPECT_NE(text.find("Information: Warping texture set for ID: \"8193\"\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Information: Blending texture set for ID: \"8194\"\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Scanout Rectangle"), std::string::npos) << text;
    EXPECT_NE(text.find("             ApplyGridFeatureDataFile() was successful.\r\n"), std::string::npos) << text;

    // The direct way on a fresh driver.
    Start(SmallRig());
    ScopedTexture warp{SampleWarp(1, 2)}, blend{SampleBlend(1, 2)};
    WarpBlendRequest direct{};
    direct.config = &live;
    direct.sleepMs = 7;
    direct.key = 0;
    direct.displayRotation = 4;
    direct.gridRotation = 4;
    direct.tesselation = 16;
    // The direct way must leave the same vertices and intensities as the file did, display by
    // display.
    ASSERT_TRUE(ApplyBlendMap(manager, blend.t, &direct, nullptr));
    ASSERT_TRUE(ApplyWarpMap(manager, warp.t, &direct, nullptr));
    ASSERT_EQ(direct.errorCount, 0u);
    const uint32_t ids[2] = {0x2001, 0x2002};
    for (int i = 0; i < 2; ++i)
    {
        const DriverData d = DataOf(ids[i]);
        ASSERT_GT(d.numVertices, 0);
        EXPECT_EQ(fromFile[i].numVertices, d.numVertices) << i;
        EXPECT_EQ(fromFile[i].vertices, d.vertices) << i;
        EXPECT_EQ(fromFile[i].width, d.width) << i;
        EXPECT_EQ(fromFile[i].height, d.height) << i;
        EXPECT_EQ(fromFile[i].intensity, d.intensity) << i;
    }
}

TEST_F(ApplyGfd, DamagedFilesAreRefusedWhole)
{
    Start(SmallRig());
    const std::string path = Created("good.gfd");
    const std::vector<uint8_t> good = FileBytes(path);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged;
    // Cuts fall on empty, 1 byte, both sides of byte 36 and byte 60, half the file, and just short
    // of the end.
    for (size_t len : {size_t(0), size_t(1), size_t(35), size_t(36), size_t(59), size_t(60), good.size() / 2,
                       good.size() - 4, good.size() - 1})
        damaged.push_back({"cut to " + std::to_string(len), std::vector<uint8_t>(good.begin(), good.begin() + len)});
    std::vector<uint8_t> extra = good;
    extra.push_back(0);
    damaged.push_back({"one byte more", extra});
    std::vector<uint8_t> count = good;
    // Byte 32 holds the node count, raised to 3 here.
    count[32] = 3; // one node more than the file holds
    damaged.push_back({"node count", count});
    std::vector<uint8_t> warpCount = good;
    // Flips one bit in the byte this case treats as the warp count, so the sizes no longer add up.
    warpCount[36 + 16] ^= 0x40;
    damaged.push_back({"warp count", warpCount});
    for (auto& [what, bytes] : damaged)
    {
        PutFile(Path("bad.gfd"), bytes);
        log.count = 0;
        nvsim::ClearCalls();
        ApplyGridFeatureFileRequest r = ApplyRequest(Path("bad.gfd"));
        EXPECT_FALSE(Apply(r)) << what;
        // Every load failure reports -132 and makes no set call, so a damaged file changes nothing
        // at all.
        EXPECT_EQ(r.status, -132) << what;
        EXPECT_EQ(r.changed, 0u) << what;
        const std::string text = LogText(log);
        EXPECT_EQ(text.rfind("ERROR: Could not load grid feature data file\r\n", 0), 0u) << what << ": " << text;
        EXPECT_NE(text.find("             ApplyGridFeatureDataFile() failed.\r\n"), std::string::npos) << what;
        EXPECT_EQ(CountCalls("NvAPI_GPU_SetScanoutWarping") + CountCalls("NvAPI_GPU_SetScanoutIntensity"), 0) << what;
    }
    // Neither a missing file nor a FIFO with no writer (which must not be waited on) loads.
    const std::string fifo = Path("fifo.gfd");
    ASSERT_TRUE(marlix::test::MakeFifo(fifo));
    for (const std::string& path : {Path("missing.gfd"), fifo})
    {
        // Fired reports the open as having waited, as the failure message says; a FIFO with no
        // writer must fail without blocking.
        marlix::test::FifoWatch watch(fifo);
        log.count = 0;
        ApplyGridFeatureFileRequest r = ApplyRequest(path);
        EXPECT_FALSE(Apply(r)) << path;
        EXPECT_EQ(r.status, -132) << path;
        EXPECT_EQ(LogText(log).rfind("ERROR: Could not load grid feature data file\r\n", 0), 0u) << path;
        EXPECT_FALSE(watch.Fired()) << path << " waited in its open";
    }
}

TEST_F(ApplyGfd, Refusals)
{
    Start(SmallRig());
    const std::string wrongSize = WriteList("size.gfd", 0, {Node(0x2001, 64, 48, kSquare, {})});
    {
        // 1 x 2 of 96 x 48 matches no grid.
        std::vector<uint8_t> b = FileBytes(wrongSize);
        const uint32_t w = 96;
        // Width 96 at byte 12 gives a size that no grid of the rig has.
        std::memcpy(b.data() + 12, &w, 4);
        PutFile(wrongSize, b);
    }
    const std::string noNode = WriteList("none.gfd", 0, {});
    std::vector<uint8_t> zeroRows = FileBytes(WriteList("rows.gfd", 0, {Node(0x2001, 64, 48, kSquare, {})}));
    zeroRows[4] = 0;
    PutFile(Path("rows.gfd"), zeroRows);
    struct Case
    {
        std::string what, path;
        int32_t status;
        std::string text;
    } cases[] = {
        {"no grid fits", wrongSize, -5, "ERROR: No matching grid topology found\r\n"},
        {"no node", noNode, -5, "ERROR: Grid feature data are not suitable\r\n"},
        {"zero rows", Path("rows.gfd"), -5, "ERROR: Grid feature data are not suitable\r\n"},
        {"empty path", "", -5, ""},
    };
    for (const Case& c : cases)
    {
        log.count = 0;
        ApplyGridFeatureFileRequest r = ApplyRequest(c.path);
        EXPECT_FALSE(Apply(r)) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        const std::string text = LogText(log);
        if (c.text.empty())
            EXPECT_EQ(text, "") << c.what;
        else
            EXPECT_NE(text.find(c.text), std::string::npos) << c.what << ": " << text;
    }
    // Nothing asked for; no session.
    ApplyGridFeatureFileRequest r = ApplyRequest(noNode);
    // Asking for neither warp nor blend is refused with -5 before anything is done.
    r.applyWarp = r.applyBlend = 0;
    EXPECT_FALSE(Apply(r));
    EXPECT_EQ(r.status, -5);
    CNvDisplayManager idle;
    ApplyGridFeatureFileRequest q = ApplyRequest(noNode);
    // A manager with no session is refused with -4.
    EXPECT_FALSE(ApplyGridFeatureDataFile(idle, &q, &log));
    EXPECT_EQ(q.status, -4);
}

TEST_F(ApplyGfd, DisplaysWithoutDataAndOddCounts)
{
    Start(SmallRig());
    std::vector<float> warp = kSquare;
    // 6 vertices of 6 floats plus 3 more make 39 floats; the three extra floats are ignored, and 6
    // vertices are set.
    warp.insert(warp.end(), {0.5f, 0.5f, 0.5f}); // 6 V + 3 floats: V vertices
    const std::string path =
        WriteList("odd.gfd", 0,
                  {Node(0x2003, 64, 48, kSquare, {}),            // not in the grid: ignored
                   Node(0x2001, 3, 2, warp, Blend3x2()),
                   Node(0x2001, 3, 2, {}, {})},                  // a later node of the same display: unused
                  /*gridIndex*/ 5);                             // no such grid: the first that fits
    nvsim::ClearCalls();
    ApplyGridFeatureFileRequest r = ApplyRequest(path);
    ASSERT_TRUE(Apply(r)) << LogText(log);
    // Display 0x2002 has no node and counts one error; the node for 0x2003 lies outside the grid
    // and is ignored, and the second 0x2001 node is never read because the first one is used.
    EXPECT_EQ(r.errorCount, 1u); // 0x2002 has no node
    const std::string text = LogText(log);
    EXPECT_NE(text.find("ERROR: Could not find display feature data for ID: \"8194\"\r\n"), std::string::npos) << text;
    EXPECT_EQ(DataOf(0x2001).numVertices, 6);
    EXPECT_EQ(DataOf(0x2001).width, 3u);
    // Without a node, 0x2002 gets no blend either, not just no warp.
    EXPECT_EQ(DataOf(0x2002).intensity.size(), 0u); // no blend either
    EXPECT_EQ(DataOf(0x2003).numVertices, 0);
    EXPECT_NE(text.find("was successful with some errors.\r\n"), std::string::npos);
}

// Every display of the grid failed (here: no data for either, then every set refused by the
// driver): nothing was set, so the file was not applied.
TEST_F(ApplyGfd, WalkThatSetNothingFails)
{
    Start(SmallRig());
    const std::string path = WriteList("other.gfd", 0, {Node(0x2003, 3, 2, kSquare, Blend3x2())});
    ApplyGridFeatureFileRequest r = ApplyRequest(path);
    EXPECT_FALSE(Apply(r));
    // Each display found no node, so nothing was set and the whole apply fails with NVAPI_ERROR.
    EXPECT_EQ(r.status, NVAPI_ERROR);
    EXPECT_EQ(r.errorCount, 2u);
    EXPECT_EQ(r.changed, 0u);
    std::string text = LogText(log);
    EXPECT_NE(text.find("ERROR: Could not find display feature data for ID: \"8193\"\r\n"
                        "ERROR: Could not find display feature data for ID: \"8194\"\r\n"
                        "Information: ApplyGridFeatureDataFile() finished with NV status: \"Error\"\r\n"
                        "             ApplyGridFeatureDataFile() failed.\r\n"),
              std::string::npos)
        << text;

    const std::string created = Created("refused.gfd");
    // Both set calls are faulted, so each of the 2 displays counts an error per refused call: 4.
    for (const char* call : {"NvAPI_GPU_SetScanoutWarping", "NvAPI_GPU_SetScanoutIntensity"})
    {
        nvsim::FaultSpec fault;
        fault.call = call;
        fault.status = NVAPI_INVALID_ARGUMENT;
        fault.times = 0;
        nvsim::AddFault(fault);
    }
    log.count = 0;
    r = ApplyRequest(created);
    EXPECT_FALSE(Apply(r));
    EXPECT_EQ(r.errorCount, 4u);
    text = LogText(log);
    EXPECT_NE(text.find("             ApplyGridFeatureDataFile() failed.\r\n"), std::string::npos) << text;
}

TEST_F(ApplyGfd, MissingPartsWarnWithoutCounting)
{
    Start(SmallRig());
    // Each display lacks one part: a missing part is a warning and does not raise errorCount.
    const std::string path = WriteList("warn.gfd", 0,
                                       {Node(0x2001, 3, 2, {}, Blend3x2()), Node(0x2002, 3, 2, kSquare, {})});
    ApplyGridFeatureFileRequest r = ApplyRequest(path);
    ASSERT_TRUE(Apply(r));
    EXPECT_EQ(r.errorCount, 0u);
    const std::string text = LogText(log);
    EXPECT_NE(text.find("WARNING: No warping informations available for ID: \"8193\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("WARNING: No blending informations available for ID: \"8194\"\r\n"), std::string::npos);
}

TEST_F(ApplyGfd, BlendOnlyAndNoLog)
{
    Start(SmallRig());
    const std::string path = Created("blend.gfd");
    nvsim::ClearCalls();
    ApplyGridFeatureFileRequest r = ApplyRequest(path);
    r.applyWarp = 0;
    ASSERT_TRUE(Apply(r, false));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(r.errorCount, 0u);
    // Only the grid's reference display is looked up for its GPU, and no warping call is made.
    EXPECT_EQ(CountCalls("NvAPI_SYS_GetPhysicalGpuFromDisplayId"), 1); // the grid's reference display only
    EXPECT_EQ(CountCalls("NvAPI_GPU_SetScanoutWarping"), 0);
    EXPECT_EQ(CountCalls("NvAPI_GPU_SetScanoutIntensity"), 2);
    EXPECT_EQ(log.count, 0u);
}

TEST_F(ApplyGfd, ImmediateRefreshRereadsEveryDisplay)
{
    Start(SmallRig());
    const std::string path = Created("refresh.gfd");
    nvsim::ClearCalls();
    ApplyGridFeatureFileRequest r = ApplyRequest(path);
    r.options = kOptImmediateDataRefresh;
    ASSERT_TRUE(Apply(r));
    EXPECT_NE(LogText(log).find("Options: Immediate data refresh\r\n"), std::string::npos);
    // Four sets each followed by one configuration read give 4 calls.
    EXPECT_EQ(CountCalls("NvAPI_GPU_GetScanoutConfigurationEx"), 4); // one refresh after each set
}

TEST_F(ApplyGfd, TurnsMeshAndBlendWhenTheDesktopRotationChanged)
{
    // Written at desktop rotation 0, applied at 1: (x, y) becomes (Y - y, x), the blend grid turns
    // clockwise once. The same file written already turned, for rotation 1, gives the same driver state.
    std::vector<float> mesh = kSquare;
    for (size_t i = 0; i < mesh.size(); i += 6)
        mesh[i] *= 0.5f, mesh[i + 1] = 0.25f + mesh[i + 1] * 0.5f; // x 0..0.5, y 0.25..0.75: X = 0.5, Y = 1
    std::vector<float> turnedMesh = mesh;
    for (size_t i = 0; i < mesh.size(); i += 6)
        turnedMesh[i] = 1.0f - mesh[i + 1], turnedMesh[i + 1] = mesh[i];
    const std::vector<float> blend = Blend3x2(); // 3 wide, 2 high
    std::vector<float> turnedBlend(18);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int k = 0; k < 3; ++k) // clockwise: (x, y) goes to (H - 1 - y, x) of a 2 x 3 grid
                turnedBlend[(size_t(x) * 2 + (1 - y)) * 3 + k] = blend[(size_t(y) * 3 + x) * 3 + k];

    // SmallRig(1) runs the rig at desktop rotation 1, so the file written at 0 must be turned and
    // the one written at 1 must not.
    Start(SmallRig(1));
    const std::string atZero = WriteList("zero.gfd", 0, {Node(0x2001, 3, 2, mesh, blend)});
    const std::string atOne = WriteList("one.gfd", 1, {Node(0x2001, 2, 3, turnedMesh, turnedBlend)});
    ApplyGridFeatureFileRequest r = ApplyRequest(atZero);
    ASSERT_TRUE(Apply(r)) << LogText(log);
    const DriverData a = DataOf(0x2001);
    EXPECT_EQ(a.width, 2u);
    EXPECT_EQ(a.height, 3u);
    // After the turn the blend is 2 wide and 3 high and equals the hand-turned grid.
    EXPECT_EQ(a.intensity, turnedBlend);
    r = ApplyRequest(atOne);
    ASSERT_TRUE(Apply(r)) << LogText(log);
    const DriverData b = DataOf(0x2001);
    // Both files leave the same mesh, so the turn on apply matches one made before writing.
    EXPECT_EQ(a.vertices, b.vertices);
    EXPECT_EQ(a.numVertices, 6);
}

TEST(GridFeatureMeshTurn, Table)
{
    // Vertex (0.25, 0.5) of a mesh whose other vertex is (0.75, 2): X = 1, Y = 2.5.
    struct Case
    {
        int64_t s, c;
        float x, y;
    } cases[] = {
        {1, 0, 0.5f, 0.75f},  // s - c = 1: (y, X - x)
        {2, 0, 0.75f, 2.0f},  // 2: (X - x, Y - y)
        {3, 0, 2.0f, 0.25f},  // 3: (Y - y, x)
        {0, 1, 2.0f, 0.25f},  // c - s = 1: (Y - y, x)
        {0, 2, 0.75f, 2.0f},  // 2
        {1, 4, 0.5f, 0.75f},  // c - s = 3: (y, X - x)
        {0, 4, 0.25f, 0.5f},  // a difference of 4 turns nothing
        {2, 2, 0.25f, 0.5f},
    };
    for (const Case& c : cases)
    {
        // Two vertices of 6 floats each; only the first two floats of a vertex move.
        float v[12] = {0.25f, 0.5f, 7, 8, 0, 1, 0.75f, 2.0f, 0, 0, 0, 1};
        TurnFeatureMesh(v, 2, c.s, c.c);
        EXPECT_FLOAT_EQ(v[0], c.x) << c.s << " " << c.c;
        EXPECT_FLOAT_EQ(v[1], c.y) << c.s << " " << c.c;
        EXPECT_EQ(v[2], 7.f); // u, v, r, q untouched
        EXPECT_EQ(v[3], 8.f);
        EXPECT_EQ(v[5], 1.f);
    }
}

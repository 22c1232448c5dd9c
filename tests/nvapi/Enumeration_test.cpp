// Count-then-fill enumerations with short, exact and long buffers, and set calls that must show
// in the next enumeration.
#include "platform/nvapi/nvapi.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/RigFixture.h"

namespace {

using marlix::test::ExampleRig;

// One GPU; a clone path on 0x1001 + 0x1002; 0x1003 unlisted and inactive.
const char* kCloneRig = R"({
  "format": "nvapi-sim-rig 1", "driver": { "version": 41131, "branch": "r411" },
  "gpus": [ { "name": "G" } ],
  "displays": [ { "id": "0x1001", "gpu": 0 }, { "id": "0x1002", "gpu": 0 },
                { "id": "0x1003", "gpu": 0, "listed": false } ],
  "paths": [ { "targets": [ { "display": "0x1001" }, { "display": "0x1002" } ] } ]
})";

// Four single displays, one path each.
const char* kSinglesRig = R"({
  "format": "nvapi-sim-rig 1", "driver": { "version": 41131, "branch": "r411" },
  "gpus": [ { "name": "G" } ],
  "displays": [ { "id": "0x1001", "gpu": 0 }, { "id": "0x1002", "gpu": 0 },
                { "id": "0x1003", "gpu": 0 }, { "id": "0x1004", "gpu": 0 } ],
  "paths": [
    { "sourceMode": { "x": 0, "y": 0 }, "targets": [ { "display": "0x1001" } ] },
    { "sourceMode": { "x": 1920, "y": 0 }, "targets": [ { "display": "0x1002" } ] },
    { "sourceMode": { "x": 3840, "y": 0 }, "targets": [ { "display": "0x1003" } ] },
    { "sourceMode": { "x": 5760, "y": 0 }, "targets": [ { "display": "0x1004" } ] } ]
})";

// Marker written into one field of every record the helpers build; it differs from each value the
// tests expect the driver to write, so a field still holding it shows the driver left that record
// alone.
constexpr NvU32 kMarker = 0xA5A5A5A5u;

// Fixture over RigTest whose helpers run the driver's two- and three-pass enumerations and return
// plain vectors, so each test can check either the raw passes or their final result.
class EnumerationTest : public marlix::test::RigTest
{
public:
    // The fatal assertion only returns from this helper, so a failed initialize lets the calling
    // test go on; the rig's own error text is streamed to explain it.
    void Start(const std::string& rig)
    {
        UseRig(rig);
        ASSERT_EQ(NvAPI_Initialize(), 0) << nvsim::LastRigError();
    }

    // Enumerates afresh on each call and returns slot i; the array starts zeroed, so an index at
    // or past the reported count but within the array gives a null handle.
    static NvPhysicalGpuHandle Gpu(int i)
    {
        NvPhysicalGpuHandle h[NVAPI_MAX_PHYSICAL_GPUS] = {};
        NvU32 n = 0;
        EXPECT_EQ(NvAPI_EnumPhysicalGPUs(h, &n), 0);
        return h[i];
    }

    // n zeroed records of the version, with kMarker in one field to show which ones the driver filled.
    template <class Record>
    static std::vector<Record> Marked(size_t n, NvU32 version, NvU32 Record::*field)
    {
        // Each record is cleared byte for byte before the version and marker go in, so every other
        // field reads zero.
        std::vector<Record> v(n);
        for (auto& x : v)
        {
            memset(&x, 0, sizeof x);
            x.version = version;
            // Pointer-to-member access: for IdRecords this sets displayId, for GridRecords rows,
            // for PathRecords sourceId.
            x.*field = kMarker;
        }
        return v;
    }

    // The version can be overridden so a test can pass version-0 entries and see them refused.
    static std::vector<NV_GPU_DISPLAYIDS> IdRecords(size_t n, NvU32 version = NV_GPU_DISPLAYIDS_VER)
    {
        return Marked(n, version, &NV_GPU_DISPLAYIDS::displayId);
    }

    // The grid entries stay version 0, as the engine passes them.
    static std::vector<NV_MOSAIC_GRID_TOPO_V2> GridRecords(size_t n)
    {
        // Only the outer record gets a version; its display slots stay version 0, which
        // DisplayGridsCountThenFill checks the driver versions itself.
        return Marked(n, NV_MOSAIC_GRID_TOPO_VER, &NV_MOSAIC_GRID_TOPO_V2::rows);
    }

    static std::vector<NV_DISPLAYCONFIG_PATH_INFO_V2> PathRecords(size_t n)
    {
        // sourceId carries the marker, so a count-only pass that writes nothing but
        // targetInfoCount leaves it intact.
        return Marked(n, NV_DISPLAYCONFIG_PATH_INFO_VER, &NV_DISPLAYCONFIG_PATH_INFO_V2::sourceId);
    }

    // Count pass with a null array, then one fill pass; a zero count skips the fill and returns an
    // empty vector, and the vector keeps the first count even if the fill reports fewer.
    std::vector<NV_MOSAIC_GRID_TOPO_V2> Grids()
    {
        NvU32 n = 0;
        EXPECT_EQ(NvAPI_Mosaic_EnumDisplayGrids(nullptr, &n), 0);
        auto g = GridRecords(n);
        if (n)
        {
            EXPECT_EQ(NvAPI_Mosaic_EnumDisplayGrids(g.data(), &n), 0);
        }
        return g;
    }

    // One path plus the storage its pointers refer to; info.targetInfo and info.sourceModeInfo
    // point into this same record, so it must stay where it is while those pointers are used.
    struct PathRead
    {
        NV_DISPLAYCONFIG_PATH_INFO_V2 info;
        std::vector<NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2> targets;
        std::vector<NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO> details;
        NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1 mode;
    };

    // Three passes: a null array yields the path count, a second pass writes each path's
    // targetInfoCount, and a third pass with caller-supplied targets, details and source mode
    // fills them in.
    std::vector<PathRead> Paths()
    {
        NvU32 n = 0;
        EXPECT_EQ(NvAPI_DISP_GetDisplayConfig(&n, nullptr), 0);
        auto recs = PathRecords(n);
        if (n)
        {
            EXPECT_EQ(NvAPI_DISP_GetDisplayConfig(&n, recs.data()), 0);
        }
        // Sized once before any pointer is taken, so no later growth moves the records the
        // pointers refer to.
        std::vector<PathRead> out(n);
        for (NvU32 i = 0; i < n; ++i)
        {
            PathRead& r = out[i];
            r.info = recs[i];
            r.targets.assign(r.info.targetInfoCount, {});
            r.details.assign(r.info.targetInfoCount, {});
            for (size_t t = 0; t < r.targets.size(); ++t)
            {
                // Each details record needs the current version;
                // DisplayConfigPassThreeTakesTheCallersParts shows a wrong one refuses the whole
                // call.
                r.details[t].version = NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO_VER;
                r.targets[t].details = &r.details[t];
            }
            r.mode = {};
            r.info.targetInfo = r.targets.data();
            r.info.sourceModeInfo = &r.mode;
            // The request record handed to pass three now points at this path's own buffers.
            recs[i] = r.info;
        }
        if (n)
        {
            EXPECT_EQ(NvAPI_DISP_GetDisplayConfig(&n, recs.data()), 0);
        }
        for (NvU32 i = 0; i < n; ++i)
        {
            // Takes sourceId and the other fields pass three wrote; the next two lines point the
            // copy back at this record's own storage.
            out[i].info = recs[i];
            out[i].info.targetInfo = out[i].targets.data();
            out[i].info.sourceModeInfo = &out[i].mode;
        }
        return out;
    }
};

// GetConnectedDisplayIds: rig 2's GPU 1 lists three displays.
TEST_F(EnumerationTest, ConnectedDisplayIdsCountThenFill)
{
    Start(ExampleRig("example-2gpu.json"));
    NvPhysicalGpuHandle gpu = Gpu(1);
    NvU32 n = 0;
    // A null array makes this a count pass; GPU 1 of this rig lists 0x2101 through 0x2103.
    ASSERT_EQ(NvAPI_GPU_GetConnectedDisplayIds(gpu, nullptr, &n, NV_GPU_CONNECTED_IDS_FLAG_LIST_ALL), 0);
    ASSERT_EQ(n, 3u);
    // countBack is the count after the call and filled is how many leading entries get ids. For
    // example, "two extra" passes 5 of 6 records: count comes back 3, entries 0 to 2 get ids and 3
    // to 5 keep the marker.
    struct Case
    {
        const char* what;
        NvU32 count;
        NvU32 version;
        NvAPI_Status want;
        NvU32 countBack, filled;
    } cases[] = {
        {"exact", 3, NV_GPU_DISPLAYIDS_VER, 0, 3, 3},
        {"one short", 2, NV_GPU_DISPLAYIDS_VER, NVAPI_INSUFFICIENT_BUFFER, 2, 2},
        {"two extra", 5, NV_GPU_DISPLAYIDS_VER, 0, 3, 3},
        {"entries of version 0", 3, 0, NVAPI_INCOMPATIBLE_STRUCT_VERSION, 3, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto ids = IdRecords(c.count + 1, c.version);  // one more than passed: never touched
        NvU32 count = c.count;
        EXPECT_EQ(NvAPI_GPU_GetConnectedDisplayIds(gpu, ids.data(), &count, NV_GPU_CONNECTED_IDS_FLAG_LIST_ALL), c.want);
        EXPECT_EQ(count, c.countBack);
        const NvU32 expectIds[] = {0x2101, 0x2102, 0x2103};
        for (NvU32 i = 0; i < ids.size(); ++i)
            EXPECT_EQ(ids[i].displayId, i < c.filled ? expectIds[i] : kMarker) << i;
        // A version-0 call is refused and also recorded as a violation; clearing it keeps the next
        // case and the rest of the test starting from none.
        if (c.version != NV_GPU_DISPLAYIDS_VER)
        {
            EXPECT_FALSE(nvsim::Violations().empty());
            ClearViolations();
        }
    }
    // An unlisted display is not counted.
    ASSERT_TRUE(nvsim::SetListed(0x2102, false));
    // Same count pass after 0x2102 is hidden: 3 becomes 2.
    ASSERT_EQ(NvAPI_GPU_GetConnectedDisplayIds(gpu, nullptr, &n, NV_GPU_CONNECTED_IDS_FLAG_LIST_ALL), 0);
    EXPECT_EQ(n, 2u);
}

// EnumDisplayGrids: rig 2 has the 1 x 3 grid and the portrait 1 x 1.
TEST_F(EnumerationTest, DisplayGridsCountThenFill)
{
    Start(ExampleRig("example-2gpu.json"));
    // Both grids have one row, so rows == 1 marks the entries the driver filled and the marker
    // marks the rest.
    struct Case
    {
        const char* what;
        NvU32 count;
        NvAPI_Status want;
        NvU32 countBack;
    } cases[] = {
        {"exact", 2, 0, 2},
        {"one short", 1, NVAPI_INSUFFICIENT_BUFFER, 1},
        {"one extra", 3, 0, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto g = GridRecords(c.count + 1);
        NvU32 count = c.count;
        EXPECT_EQ(NvAPI_Mosaic_EnumDisplayGrids(g.data(), &count), c.want);
        EXPECT_EQ(count, c.countBack);
        for (NvU32 i = 0; i < g.size(); ++i)
            EXPECT_EQ(g[i].rows, i < c.countBack ? 1u : kMarker) << i;
        // Entries passed with version 0 come back versioned, the unused ones zero.
        EXPECT_EQ(g[0].displayCount, 3u);
        // For the 1 x 3 grid, slots 0 to 2 are given the display version and every later slot
        // stays zero.
        for (NvU32 k = 0; k < NV_MOSAIC_MAX_DISPLAYS; ++k)
            EXPECT_EQ(g[0].displays[k].version, k < 3 ? NV_MOSAIC_GRID_TOPO_DISPLAY_VER : 0u) << k;
        EXPECT_EQ(g[0].displays[3].displayId, 0u);
    }
}

// GetDisplayConfig passes 2 and 3 on rig 2 (two paths of one target each) and on a clone path.
TEST_F(EnumerationTest, DisplayConfigPassesTwoAndThree)
{
    Start(ExampleRig("example-2gpu.json"));
    struct Case
    {
        NvU32 count;
        NvAPI_Status want;
        NvU32 countBack;
    } cases[] = {{2, 0, 2}, {1, NVAPI_INSUFFICIENT_BUFFER, 1}, {4, 0, 2}};
    for (const Case& c : cases)
    {
        // The passed count labels the case: 2 is exact, 1 is one short, 4 has two to spare.
        SCOPED_TRACE(c.count);
        auto p = PathRecords(c.count + 1);
        NvU32 count = c.count;
        EXPECT_EQ(NvAPI_DISP_GetDisplayConfig(&count, p.data()), c.want);
        EXPECT_EQ(count, c.countBack);
        for (NvU32 i = 0; i < p.size(); ++i)
        {
            // Only the target count is written; no parts appear and nothing else changes.
            EXPECT_EQ(p[i].targetInfoCount, i < c.countBack ? 1u : 0u) << i;
            // The marker surviving shows this pass writes no sourceId.
            EXPECT_EQ(p[i].sourceId, kMarker) << i;
            EXPECT_EQ(p[i].targetInfo, nullptr);
            EXPECT_EQ(p[i].sourceModeInfo, nullptr);
            EXPECT_EQ(p[i].pOSAdapterId, nullptr);
        }
    }
}

// Pass three where the caller brings its own target array and chooses, target by target, whether
// details are wanted.
TEST_F(EnumerationTest, DisplayConfigPassThreeTakesTheCallersParts)
{
    Start(kCloneRig);
    NvU32 n = 0;
    // The clone rig has one path carrying two targets, 0x1001 and 0x1002.
    ASSERT_EQ(NvAPI_DISP_GetDisplayConfig(&n, nullptr), 0);
    ASSERT_EQ(n, 1u);
    auto p = PathRecords(1);
    ASSERT_EQ(NvAPI_DISP_GetDisplayConfig(&n, p.data()), 0);
    ASSERT_EQ(p[0].targetInfoCount, 2u);

    NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2 t[2] = {};
    NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO det = {};
    det.version = NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO_VER;
    t[1].details = &det;  // the first target has none
    p[0].targetInfo = t;
    p[0].targetInfoCount = 1;  // below the real count
    // With room for 1 of 2 targets the call fails, and the second target is not touched.
    EXPECT_EQ(NvAPI_DISP_GetDisplayConfig(&n, p.data()), NVAPI_INSUFFICIENT_BUFFER);
    EXPECT_EQ(t[1].displayId, 0u);

    p[0].targetInfoCount = 2;
    ASSERT_EQ(NvAPI_DISP_GetDisplayConfig(&n, p.data()), 0);
    EXPECT_EQ(p[0].targetInfo, t);  // the caller's pointers stay
    // The marker is replaced: pass three writes sourceId.
    EXPECT_EQ(p[0].sourceId, 0u);
    EXPECT_EQ(t[0].displayId, 0x1001u);
    // A target passed without details stays without; the driver does not supply a record.
    EXPECT_EQ(t[0].details, nullptr);
    EXPECT_EQ(t[1].displayId, 0x1002u);
    EXPECT_EQ(t[1].details, &det);
    EXPECT_EQ(det.version, NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO_VER);
    EXPECT_EQ(det.refreshRate1K, 60000u);
    EXPECT_EQ(det.primary, 0u);  // the second target of the clone path
    EXPECT_EQ(det.timing.HVisible, 1920u);

    // A details record of the wrong version is refused.
    det.version = 0x10000;
    // The version check on details happens on pass three, so the refusal comes from the same call
    // that filled it before; the violation it records is cleared.
    EXPECT_EQ(NvAPI_DISP_GetDisplayConfig(&n, p.data()), NVAPI_INCOMPATIBLE_STRUCT_VERSION);
    ClearViolations();
}

// countDelta changes what a count pass writes, and the fill pass then copes.
TEST_F(EnumerationTest, CountsThatChangeBetweenPasses)
{
    Start(ExampleRig("example-2gpu.json"));
    // A pass-1 fault with delta +1 makes the count pass report 3 of the rig's 2 paths.
    nvsim::FaultSpec grow;
    grow.call = "NvAPI_DISP_GetDisplayConfig";
    grow.pass = 1;
    grow.countDelta = 1;
    nvsim::AddFault(grow);
    NvU32 n = 0;
    ASSERT_EQ(NvAPI_DISP_GetDisplayConfig(&n, nullptr), 0);
    EXPECT_EQ(n, 3u);  // a path that "vanishes" before pass 2
    auto p = PathRecords(n);
    // The fill pass, given 3 records, reports the real 2 and still succeeds.
    EXPECT_EQ(NvAPI_DISP_GetDisplayConfig(&n, p.data()), 0);
    EXPECT_EQ(n, 2u);

    // A pass-2 delta of -1 makes a fill with room for 2 report only 1.
    nvsim::FaultSpec shrink;
    shrink.call = "NvAPI_DISP_GetDisplayConfig";
    shrink.pass = 2;
    shrink.countDelta = -1;
    nvsim::AddFault(shrink);
    n = 2;
    p = PathRecords(2);
    EXPECT_EQ(NvAPI_DISP_GetDisplayConfig(&n, p.data()), 0);
    EXPECT_EQ(n, 1u);

    nvsim::FaultSpec none;
    none.call = "NvAPI_Mosaic_EnumDisplayGrids";
    none.pass = 1;
    // This rig has 2 grids; 2 - 5 is held at 0 rather than wrapping round.
    none.countDelta = -5;  // never below 0
    nvsim::AddFault(none);
    ASSERT_EQ(NvAPI_Mosaic_EnumDisplayGrids(nullptr, &n), 0);
    EXPECT_EQ(n, 0u);

    nvsim::FaultSpec ids;
    ids.call = "NvAPI_GPU_GetConnectedDisplayIds";
    ids.pass = 2;
    ids.countDelta = -1;
    nvsim::AddFault(ids);
    auto rec = IdRecords(3);
    n = 3;
    // The fill pass on GPU 1's 3 ids reports 2 and still succeeds; Gpu(1) enumerates GPUs first,
    // which this fault does not match.
    EXPECT_EQ(NvAPI_GPU_GetConnectedDisplayIds(Gpu(1), rec.data(), &n, NV_GPU_CONNECTED_IDS_FLAG_LIST_ALL), 0);
    EXPECT_EQ(n, 2u);
}

// Set calls on rig 1, each followed by a fresh enumeration.
TEST_F(EnumerationTest, SetCallsShowInTheNextEnumeration)
{
    // Each case names a rig, a set call to run on it, and the reads that must show its effect.
    struct Case
    {
        const char* what;
        const char* rig;
        std::function<void(EnumerationTest&)> run;
        std::function<void(EnumerationTest&)> check;
    };
    // Reads the single 2 x 2 grid, zeroes every tile's overlap, asks for a driver reload and
    // applies that one grid.
    auto zeroOverlaps = [](EnumerationTest& t) {
        auto g = t.Grids();
        for (NvU32 k = 0; k < g[0].displayCount; ++k)
            g[0].displays[k].overlapX = g[0].displays[k].overlapY = 0;
        g[0].driverReloadAllowed = 1;
        ASSERT_EQ(NvAPI_Mosaic_SetDisplayGrids(g.data(), 1, 0), 0);
    };
    // Kept in a named string because the cases hold only its c_str pointer, which must outlive the
    // loop.
    const std::string rig1 = ExampleRig("example-2x2.json");
    const Case cases[] = {
        {"zero overlaps", rig1.c_str(), zeroOverlaps,
         [](EnumerationTest& t) {
             auto g = t.Grids();
             ASSERT_EQ(g.size(), 1u);
             for (NvU32 k = 0; k < 4; ++k)
                 EXPECT_EQ(g[0].displays[k].overlapX | g[0].displays[k].overlapY, 0);
             EXPECT_EQ(g[0].driverReloadAllowed, 0u);  // a request, never reported
             auto p = t.Paths();
             ASSERT_EQ(p.size(), 1u);
             // 3840 is two 1920-wide tiles side by side once the overlap is gone.
             EXPECT_EQ(p[0].mode.resolution.width, 3840u);
             EXPECT_EQ(p[0].mode.resolution.height, 2160u);
             // State() reads the simulator directly, showing the grid kept the first GDI name and
             // monitor.
             EXPECT_EQ(t.State().paths[0].gdiName, "\\\\.\\DISPLAY1");
             EXPECT_EQ(t.State().paths[0].monitor, 0x10001u);
         }},
        {"release to single displays", rig1.c_str(),
         [](EnumerationTest& t) {
             auto g = t.Grids();
             // Four 1 x 1 grids, each holding one display of the old grid with the old grid's
             // settings.
             std::vector<NV_MOSAIC_GRID_TOPO_V2> rel = GridRecords(4);
             for (int i = 0; i < 4; ++i)
             {
                 rel[i].rows = rel[i].columns = rel[i].displayCount = 1;
                 rel[i].displaySettings = g[0].displaySettings;
                 rel[i].displays[0].version = NV_MOSAIC_GRID_TOPO_DISPLAY_VER;
                 rel[i].displays[0].displayId = g[0].displays[i].displayId;
             }
             ASSERT_EQ(NvAPI_Mosaic_SetDisplayGrids(rel.data(), 4, 0), 0);
         },
         [](EnumerationTest& t) {
             ASSERT_EQ(t.Grids().size(), 4u);
             auto p = t.Paths();
             ASSERT_EQ(p.size(), 4u);
             // The checks pair State().paths[i] with the i-th enumerated path, so both must list
             // paths in the same order.
             const auto& st = t.State().paths;
             int primaries = 0;
             for (size_t i = 0; i < 4; ++i)
             {
                 EXPECT_EQ(p[i].mode.resolution.width, 1920u);
                 primaries += p[i].mode.bGDIPrimary;
                 // Every pair of paths must differ in GDI name, monitor and source id.
                 for (size_t j = 0; j < i; ++j)
                 {
                     EXPECT_NE(st[i].gdiName, st[j].gdiName);
                     EXPECT_NE(st[i].monitor, st[j].monitor);
                     EXPECT_NE(p[i].info.sourceId, p[j].info.sourceId);
                 }
                 // The display that led the grid keeps DISPLAY1, its monitor and primary.
                 if (p[i].targets[0].displayId == 0x1001)
                 {
                     EXPECT_EQ(st[i].gdiName, "\\\\.\\DISPLAY1");
                     EXPECT_EQ(st[i].monitor, 0x10001u);
                     EXPECT_EQ(p[i].mode.bGDIPrimary, 1u);
                 }
             }
             EXPECT_EQ(primaries, 1);
         }},
        {"one path of four single displays", kSinglesRig,
         [](EnumerationTest&) {
             // One path with a single target and no source mode; the other three displays are left
             // out of the config.
             NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2 tg = {};
             tg.displayId = 0x1001;
             NV_DISPLAYCONFIG_PATH_INFO_V2 p = {};
             p.version = NV_DISPLAYCONFIG_PATH_INFO_VER;
             p.targetInfoCount = 1;
             p.targetInfo = &tg;
             ASSERT_EQ(NvAPI_DISP_SetDisplayConfig(1, &p, 0), 0);
         },
         [](EnumerationTest& t) {
             auto p = t.Paths();
             ASSERT_EQ(p.size(), 1u);
             EXPECT_EQ(p[0].mode.bGDIPrimary, 1u);
             EXPECT_EQ(t.Grids().size(), 1u);
             auto ids = IdRecords(4);
             NvU32 n = 4;
             ASSERT_EQ(NvAPI_GPU_GetConnectedDisplayIds(Gpu(0), ids.data(), &n, NV_GPU_CONNECTED_IDS_FLAG_LIST_ALL), 0);
             for (NvU32 i = 0; i < 4; ++i)
             {
                 // All four stay connected, but only 0x1001 is active.
                 EXPECT_EQ(ids[i].isActive, i == 0 ? 1u : 0u) << i;
                 EXPECT_EQ(ids[i].isConnected, 1u) << i;
                 NV_SCANOUT_INFORMATION s = {};
                 s.version = NV_SCANOUT_INFORMATION_VER;
                 // The left-out displays refuse scanout queries with NVAPI_DISPLAY_NOT_ACTIVE.
                 EXPECT_EQ(NvAPI_GPU_GetScanoutConfigurationEx(0x1001 + i, &s), i == 0 ? 0 : NVAPI_DISPLAY_NOT_ACTIVE);
                 NV_SCANOUT_WARPING_STATE_DATA w = {NV_SCANOUT_WARPING_STATE_DATA_VER, 0};
                 EXPECT_EQ(NvAPI_GPU_GetScanoutWarpingState(0x1001 + i, &w), i == 0 ? 0 : NVAPI_DISPLAY_NOT_ACTIVE);
             }
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case loads its own rig first, so one case's set call does not carry into the next.
        Start(c.rig);
        c.run(*this);
        c.check(*this);
    }
}

// Validations, whether their own call or a set's validate-only flag, change nothing.
TEST_F(EnumerationTest, ValidationsLeaveTheStateAlone)
{
    Start(ExampleRig("example-2x2.json"));
    // Both the serialized state and the rig file text are captured, so any change in memory or on
    // disk shows.
    const std::string before = nvsim::SerializeRig(State());
    const std::string file = RigFileText();

    auto g = Grids();
    // The same release to four single displays as in SetCallsShowInTheNextEnumeration, but only
    // validated; st receives one status per grid.
    std::vector<NV_MOSAIC_GRID_TOPO_V2> rel = GridRecords(4);
    for (int i = 0; i < 4; ++i)
    {
        rel[i].rows = rel[i].columns = rel[i].displayCount = 1;
        rel[i].displaySettings = g[0].displaySettings;
        rel[i].displays[0].version = NV_MOSAIC_GRID_TOPO_DISPLAY_VER;
        rel[i].displays[0].displayId = g[0].displays[i].displayId;
    }
    std::vector<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1> st(4);
    for (auto& s : st)
    {
        memset(&s, 0, sizeof s);
        s.version = NV_MOSAIC_DISPLAY_TOPO_STATUS_VER;
    }
    EXPECT_EQ(NvAPI_Mosaic_ValidateDisplayGrids(0, rel.data(), st.data(), 4), 0);

    // The path as read, moved elsewhere: validated only.
    auto p = Paths();
    ASSERT_EQ(p.size(), 1u);
    // info.sourceModeInfo points at p[0].mode, so this move reaches the validate-only call.
    p[0].mode.position = {100, 50};
    EXPECT_EQ(NvAPI_DISP_SetDisplayConfig(1, &p[0].info, NV_DISPLAYCONFIG_VALIDATE_ONLY), 0);

    EXPECT_EQ(nvsim::SerializeRig(State()), before);
    EXPECT_EQ(RigFileText(), file);
}

}  // namespace

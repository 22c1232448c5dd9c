// Injected faults (matching, skip, times, before/after, count changes), the status texts, and
// which rig a session runs on when a test gives one as text.
#include "platform/nvapi/nvapi.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/nvapi/DriverReads.h"
#include "tests/support/RigFixture.h"
#include "tests/support/ScopedEnv.h"

namespace {

using marlix::test::ExampleRig;

class FaultsTest : public marlix::test::RigTest
{
protected:
    void Start(const std::string& rig = ExampleRig("example-2x2.json"))
    {
        UseRig(rig);
        ASSERT_EQ(NvAPI_Initialize(), 0) << nvsim::LastRigError();
    }

    static nvsim::FaultSpec Fault(const char* call, NvAPI_Status status)
    {
        nvsim::FaultSpec f;
        f.call = call;
        f.status = status;
        return f;
    }

    static NvAPI_Status Timing(NvU32 id)
    {
        NV_TIMING_INPUT in = {};
        in.version = NV_TIMING_INPUT_VER;
        NV_TIMING t = {};
        return NvAPI_DISP_GetTiming(id, &in, &t);
    }

    static NvAPI_Status PathCount(NvU32* n)
    {
        *n = 0;
        return NvAPI_DISP_GetDisplayConfig(n, nullptr);
    }
};

// Each row: faults added, then the statuses of a run of GetTiming calls on the given displays.
TEST_F(FaultsTest, MatchingSkipAndTimes)
{
    struct Case
    {
        const char* what;
        std::vector<nvsim::FaultSpec> faults;
        std::vector<NvU32> displays;
        std::vector<NvAPI_Status> want;
    };
    auto f = [](NvAPI_Status s, int skip, int times, std::optional<uint32_t> display = std::nullopt) {
        nvsim::FaultSpec x = Fault("NvAPI_DISP_GetTiming", s);
        x.skip = skip;
        x.times = times;
        x.display = display;
        return x;
    };
    const Case cases[] = {
        {"once by default", {f(-11, 0, 1)}, {0x1001, 0x1001}, {-11, 0}},
        {"skip two, then twice", {f(-11, 2, 2)}, {0x1001, 0x1001, 0x1001, 0x1001, 0x1001}, {0, 0, -11, -11, 0}},
        {"times 0 is every time", {f(-11, 0, 0)}, {0x1001, 0x1002, 0x1003}, {-11, -11, -11}},
        {"only the matching display, and skip counts only those",
         {f(-11, 1, 1, 0x1003)},
         {0x1003, 0x1001, 0x1002, 0x1003, 0x1003},
         {0, 0, 0, -11, 0}},
        {"the first matching fault wins; a spent one passes on",
         {f(-11, 0, 1), f(-22, 0, 0)},
         {0x1001, 0x1001, 0x1002},
         {-11, -22, -22}},
        {"a fault for another display does not hide a later one", {f(-11, 0, 0, 0x1002), f(-22, 0, 1)}, {0x1001, 0x1002}, {-22, -11}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Start();
        for (const auto& x : c.faults)
            nvsim::AddFault(x);
        for (size_t i = 0; i < c.displays.size(); ++i)
        {
            EXPECT_EQ(Timing(c.displays[i]), c.want[i]) << i;
            // The log shows the status the caller saw, and that a fault fired.
            EXPECT_EQ(Calls().back().status, c.want[i]);
            EXPECT_EQ(Calls().back().args.find("fault") != std::string::npos, c.want[i] != 0);
        }
    }
}

TEST_F(FaultsTest, ArgumentMatches)
{
    Start(ExampleRig("example-2gpu.json"));
    nvsim::FaultSpec pass3 = Fault("NvAPI_DISP_GetDisplayConfig", -31);
    pass3.pass = 3;
    pass3.times = 0;
    nvsim::AddFault(pass3);
    NvU32 n = 0;
    EXPECT_EQ(PathCount(&n), 0);

    nvsim::FaultSpec validate = Fault("NvAPI_DISP_SetDisplayConfig", -32);
    validate.flagsAll = NV_DISPLAYCONFIG_VALIDATE_ONLY;
    validate.times = 0;
    nvsim::FaultSpec set = Fault("NvAPI_DISP_SetDisplayConfig", -33);
    set.flagsNone = NV_DISPLAYCONFIG_VALIDATE_ONLY;
    set.times = 0;
    nvsim::AddFault(validate);
    nvsim::AddFault(set);
    NV_DISPLAYCONFIG_PATH_INFO_V2 p = {};
    EXPECT_EQ(NvAPI_DISP_SetDisplayConfig(1, &p, NV_DISPLAYCONFIG_VALIDATE_ONLY | NV_DISPLAYCONFIG_DRIVER_RELOAD_ALLOWED), -32);
    EXPECT_EQ(NvAPI_DISP_SetDisplayConfig(1, &p, NV_DISPLAYCONFIG_DRIVER_RELOAD_ALLOWED), -33);

    nvsim::FaultSpec gpu = Fault("NvAPI_GPU_GetFullName", -34);
    gpu.gpu = 1;
    nvsim::AddFault(gpu);
    NvPhysicalGpuHandle h[NVAPI_MAX_PHYSICAL_GPUS] = {};
    ASSERT_EQ(NvAPI_EnumPhysicalGPUs(h, &n), 0);
    NvAPI_ShortString name;
    EXPECT_EQ(NvAPI_GPU_GetFullName(h[0], name), 0);
    EXPECT_EQ(NvAPI_GPU_GetFullName(h[1], name), -34);

    nvsim::FaultSpec index = Fault("NvAPI_GetAssociatedNvidiaDisplayName", -35);
    index.index = 1;
    nvsim::AddFault(index);
    NvDisplayHandle d0 = nullptr, d1 = nullptr;
    ASSERT_EQ(NvAPI_EnumNvidiaDisplayHandle(0, &d0), 0);
    ASSERT_EQ(NvAPI_EnumNvidiaDisplayHandle(1, &d1), 0);
    EXPECT_EQ(NvAPI_GetAssociatedNvidiaDisplayName(d0, name), 0);
    EXPECT_EQ(NvAPI_GetAssociatedNvidiaDisplayName(d1, name), -35);

    nvsim::FaultSpec byName = Fault("NvAPI_DISP_GetDisplayIdByDisplayName", -36);
    byName.name = "\\\\.\\DISPLAY2";
    nvsim::AddFault(byName);
    NvU32 id = 0;
    EXPECT_EQ(NvAPI_DISP_GetDisplayIdByDisplayName("\\\\.\\DISPLAY1", &id), 0);
    EXPECT_EQ(NvAPI_DISP_GetDisplayIdByDisplayName("\\\\.\\DISPLAY2", &id), -36);

    // GetEDID is matched by the display that its GPU and output id name.
    nvsim::FaultSpec edid = Fault("NvAPI_GPU_GetEDID", -37);
    edid.display = 0x2102;
    nvsim::AddFault(edid);
    NV_EDID e = {};
    e.version = NV_EDID_VER;
    EXPECT_EQ(NvAPI_GPU_GetEDID(h[1], 0x1, &e), 0);
    EXPECT_EQ(NvAPI_GPU_GetEDID(h[1], 0x2, &e), -37);
}

// "before" leaves outputs and state alone; "after" lets the call work, then fails it.
TEST_F(FaultsTest, BeforeAndAfter)
{
    Start();
    nvsim::FaultSpec before = Fault("NvAPI_DISP_GetDisplayConfig", -41);
    before.pass = 1;
    nvsim::AddFault(before);
    NvU32 n = 77;
    EXPECT_EQ(NvAPI_DISP_GetDisplayConfig(&n, nullptr), -41);
    EXPECT_EQ(n, 77u);
    nvsim::FaultSpec after = before;
    after.status = -42;
    after.after = true;
    nvsim::AddFault(after);
    n = 77;
    EXPECT_EQ(NvAPI_DISP_GetDisplayConfig(&n, nullptr), -42);
    EXPECT_EQ(n, 1u);

    std::vector<float> mesh(18, 0.25f);
    NvSBox rect = {0, 0, 0, 0};
    NV_SCANOUT_WARPING_DATA w = nvtest::TriangleWarp(mesh.data(), 3, &rect);
    nvsim::FaultSpec warpBefore = Fault("NvAPI_GPU_SetScanoutWarping", -43);
    nvsim::AddFault(warpBefore);
    const std::string start = nvsim::SerializeRig(State());
    int maxV = 3, sticky = 1;
    EXPECT_EQ(NvAPI_GPU_SetScanoutWarping(0x1001, &w, &maxV, &sticky), -43);
    EXPECT_FALSE(State().FindDisplay(0x1001)->warp.enabled);
    EXPECT_EQ(nvsim::SerializeRig(State()), start);
    nvsim::FaultSpec warpAfter = warpBefore;
    warpAfter.status = -44;
    warpAfter.after = true;
    nvsim::AddFault(warpAfter);
    EXPECT_EQ(NvAPI_GPU_SetScanoutWarping(0x1001, &w, &maxV, &sticky), -44);
    EXPECT_TRUE(State().FindDisplay(0x1001)->warp.enabled);
    EXPECT_EQ(State().FindDisplay(0x1001)->warp.vertices, mesh);
    // The change is kept in the rig file like any other.
    EXPECT_NE(RigFileText().find("\"warp\""), std::string::npos);
}

// Faults written in the rig behave as those added in code, and fire on the platform calls too.
TEST_F(FaultsTest, RigFaults)
{
    std::string rig = ExampleRig("example-2x2.json");
    rig.replace(rig.rfind('}'), 1,
                ", \"faults\": [ { \"call\": \"NvAPI_DISP_GetTiming\", \"status\": -51, \"match\": { \"display\": "
                "\"0x1002\" }, \"skip\": 1, \"times\": 0 },"
                " { \"call\": \"NvAPI_Initialize\", \"status\": -52 } ] }");
    UseRig(rig);
    EXPECT_EQ(NvAPI_Initialize(), -52);
    EXPECT_FALSE(nvsim::SessionUp());
    ASSERT_EQ(NvAPI_Initialize(), 0);
    EXPECT_EQ(Timing(0x1002), 0);
    EXPECT_EQ(Timing(0x1002), -51);
    EXPECT_EQ(Timing(0x1002), -51);
    EXPECT_EQ(Timing(0x1001), 0);
}

// Texts of statuses: any code, any rig override, always a terminated short string.
TEST_F(FaultsTest, ErrorTexts)
{
    std::string rig = ExampleRig("example-2x2.json");
    const std::string longText(63, 'L');  // the most a rig may give
    rig.replace(rig.rfind('}'), 1,
                ", \"session\": { \"errorTexts\": { \"-77\": \"Seventy-seven\", \"-5\": \"" + longText + "\" } } }");
    UseRig(rig);
    // Texts work before and without a session, as long as the library is there.
    NvAPI_ShortString text;
    ASSERT_EQ(NvAPI_GetErrorMessage(NVAPI_INVALID_ARGUMENT, text), 0);
    EXPECT_STREQ(text, "Invalid argument");
    ASSERT_EQ(NvAPI_Initialize(), 0);

    int known = 0;
    for (NvAPI_Status s = -1100; s <= 20; ++s)
    {
        char buf[NVAPI_SHORT_STRING_MAX + 8];
        memset(buf, 'x', sizeof buf);
        NvAPI_Status r = NvAPI_GetErrorMessage(s, buf);
        size_t len = strnlen(buf, NVAPI_SHORT_STRING_MAX);
        ASSERT_LT(len, NVAPI_SHORT_STRING_MAX) << s;
        EXPECT_EQ(buf[NVAPI_SHORT_STRING_MAX], 'x') << "wrote past the buffer for " << s;
        if (r == 0)
        {
            EXPECT_GT(len, 0u) << s;
            ++known;
        }
        else
        {
            EXPECT_EQ(r, NVAPI_INVALID_ARGUMENT) << s;
            EXPECT_EQ(len, 0u) << s;
        }
    }
    EXPECT_GE(known, 20);
    ASSERT_EQ(NvAPI_GetErrorMessage(-77, text), 0);
    EXPECT_STREQ(text, "Seventy-seven");
    ASSERT_EQ(NvAPI_GetErrorMessage(NVAPI_INVALID_ARGUMENT, text), 0);
    EXPECT_EQ(std::string(text), longText);
    EXPECT_EQ(NvAPI_GetErrorMessage(-906, nullptr), NVAPI_INVALID_ARGUMENT);

    // A fault on one status's text only.
    nvsim::FaultSpec f = Fault("NvAPI_GetErrorMessage", -1);
    f.matchStatus = -909;
    nvsim::AddFault(f);
    EXPECT_EQ(NvAPI_GetErrorMessage(-908, text), 0);
    EXPECT_NE(NvAPI_GetErrorMessage(-909, text), 0);
}

TEST_F(FaultsTest, NoLibraryNoTexts)
{
    std::string rig = ExampleRig("example-2x2.json");
    rig.replace(rig.rfind('}'), 1, ", \"session\": { \"libraryPresent\": false } }");
    const std::string path = UseRig(rig);
    EXPECT_EQ(NvAPI_Initialize(), NVAPI_LIBRARY_NOT_FOUND);
    EXPECT_FALSE(nvsim::SessionUp());
    // The rig that makes it so is named (the program can only tell the status).
    EXPECT_EQ(nvsim::LastRigError(),
              "the rig " + path + " has no driver library (\"session\": { \"libraryPresent\": false })");
    NvAPI_ShortString text;
    memset(text, 'x', sizeof text);
    EXPECT_NE(NvAPI_GetErrorMessage(NVAPI_LIBRARY_NOT_FOUND, text), 0);
    EXPECT_EQ(text[0], 0);
}

// A rig given as text stays for every session until Reset: neither the state file nor
// MARLIX_RIG replaces it, and faults added before NvAPI_Initialize still fire.
TEST_F(FaultsTest, RigGivenAsTextSurvivesInitialize)
{
    const std::string stateHome = Folder() + "/state";
    const marlix::test::ScopedEnv xdg("XDG_STATE_HOME", stateHome);
    unsetenv(nvsim::kRigEnvVar);

    std::string err;
    ASSERT_TRUE(nvsim::LoadRigText(ExampleRig("example-2gpu.json"), &err)) << err;
    nvsim::AddFault(Fault("NvAPI_DISP_GetTiming", -61));
    ASSERT_EQ(NvAPI_Initialize(), 0);
    EXPECT_EQ(State().displays.size(), 5u);  // rig 2, not the built-in rig 1
    EXPECT_EQ(Timing(0x2001), -61);
    EXPECT_EQ(nvsim::RigFilePath(), "");
    EXPECT_FALSE(std::ifstream(stateHome + "/marlix/rig.json").good()) << "the state file was written";

    // A later session, even with a rig file named, keeps it.
    NvAPI_Unload();
    const std::string file = Folder() + "/other.json";
    std::ofstream(file, std::ios::binary) << ExampleRig("example-2x2.json");
    setenv(nvsim::kRigEnvVar, file.c_str(), 1);
    ASSERT_EQ(NvAPI_Initialize(), 0);
    EXPECT_EQ(State().displays.size(), 5u);

    // Reset drops it: the named file serves.
    nvsim::Reset();
    ASSERT_EQ(NvAPI_Initialize(), 0);
    EXPECT_EQ(State().displays.size(), 4u);
}

// Faults added before the session's first load join the rig's.
TEST_F(FaultsTest, FaultsAddedBeforeTheFirstLoadFire)
{
    UseRig(ExampleRig("example-2x2.json"));
    nvsim::AddFault(Fault("NvAPI_DISP_GetTiming", -62));
    ASSERT_EQ(NvAPI_Initialize(), 0);
    EXPECT_EQ(Timing(0x1001), -62);
    EXPECT_EQ(Timing(0x1001), 0);
}

}  // namespace

// The whole report of simulated rigs, byte for byte. MARLIX_UPDATE_GOLDEN=1 rewrites the expected
// files (review the difference before keeping it).
#include "engine/DisplayManager.h"
#include "engine/Report.h"
#include "tests/engine/DriverRig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace
{
const std::string kDir = std::string(MARLIX_TEST_DATA) + "/reports/";

std::string ReportOfRig(const std::string& rigFile)
{
    DriverRig rig;
    rig.Load(ReadTextFile(kDir + rigFile));
    CNvDisplayManager m;
    EXPECT_TRUE(m.Initialize());
    CDisplaySetup s;
    int32_t status = 1;
    EXPECT_TRUE(m.GetDesktopConfiguration(&s, kSectionAll, &status));
    EXPECT_EQ(status, 0);
    CTextBuffer log;
    InitTextBuffer(log);
    EXPECT_TRUE(ReportConfiguration(s, log));
    std::string text(TextOf(log), TextLength(log));
    Release(log);
    return text;
}

void ExpectGolden(const std::string& rigFile, const std::string& expectedFile)
{
    const std::string text = ReportOfRig(rigFile);
    const char* update = std::getenv("MARLIX_UPDATE_GOLDEN");
    if (update && update[0] == '1')
    {
        std::ofstream(kDir + expectedFile, std::ios::binary | std::ios::trunc) << text;
        GTEST_SKIP() << "rewrote " << expectedFile;
    }
    const std::string expected = ReadTextFile(kDir + expectedFile);
    ASSERT_FALSE(expected.empty()) << "missing " << expectedFile;
    EXPECT_EQ(text, expected);
}
} // namespace

// One GPU driving one 1 x 2 grid with an overlap.
TEST(ReportGolden, OneGpuOneGrid) { ExpectGolden("rig-1gpu.json", "report-1gpu.txt"); }

// Two GPUs in one logical GPU, a three-display grid across both, a turned display of its own
// and an inactive display without EDID.
TEST(ReportGolden, TwoGpusRotatedAndInactiveDisplays) { ExpectGolden("rig-2gpu.json", "report-2gpu.txt"); }

/*
 * Checks the writers that turn driver flag words, topology statuses, results and option bits into
 * report lines, plus the mapping from request options to driver flag words. Each case writes into
 * a fresh marlix::test::Log; the writers append to its buffer b, and Text() returns what they
 * wrote. A writer returns false when its buffer cannot grow, and the allocation hook below is used
 * to force that case.
 */
#include "engine/DisplaySetup.h"
#include "engine/LogTexts.h"
#include "engine/Requests.h"
#include "tests/support/TextHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{
using marlix::test::Log;

// One writer, the flag word handed to it, and the exact text it must leave in an empty log.
struct FlagCase
{
    bool (*writer)(CTextBuffer&, uint32_t);
    uint32_t flags;
    const char* expected;
};

// While set, AllocHook refuses every record-array allocation, once it has been installed with
// SetRecordAllocHook.
bool g_failAlloc = false;
bool AllocHook(uint64_t) { return !g_failAlloc; }
} // namespace

TEST(LogTexts, FlagWriters)
{
    // The three-line notice that must follow the warning line when the warning flags are 0x3.
    const char* reload = " - To enable MOSAIC the NVIDIA driver will need to be re-loaded.\r\n"
                         "   Please close any running 3D applications before proceeding.\r\n"
                         "   Failure to do so may make the system or application unstable!\r\n";
    // Each named bit gets its own line. All unnamed bits together give one "Unknown" line after
    // them, and a zero word gives the "No ..." line. For 0x801, bit 0x1 gives the invalid-GPU line
    // and 0x800 gives only the unknown line.
    const FlagCase cases[] = {
        {AppendMosaicProblems, 0, " - No problems\r\n"},
        {AppendMosaicProblems, 0x801, " - Display is on invalid GPU\r\n - Unknown problems\r\n"},
        {AppendMosaicProblems, 0x400, " - GPU topology not supported\r\n"},
        {AppendMosaicProblems, 0x80000000u, " - Unknown problems\r\n"},
        {AppendMosaicWarnings, 0, " - No warnings\r\n"},
        {AppendMosaicWarnings, 0x4, " - Unknown warnings\r\n"},
        {AppendPerfDecreaseReasons, 0, " - All okay\r\n"},
        {AppendPerfDecreaseReasons, 0x1F,
         " - Thermal slowdown/shutdown/POR thermal protection\r\n - Power capping / pstate cap\r\n"
         " - AC -> BATT event\r\n - API triggered slowdown\r\n - Power connector missing\r\n"},
        {AppendPerfDecreaseReasons, 0x60, " - Unknown reason\r\n"},
    };
    // A new Log per case keeps each expected text free of the previous case's output.
    for (const FlagCase& c : cases)
    {
        Log log;
        ASSERT_TRUE(c.writer(log.b, c.flags));
        EXPECT_EQ(log.Text(), c.expected) << "flags " << c.flags;
    }
    Log log;
    // Flags 0x3 give the sub-optimal-position line followed by the reload notice, rather than a
    // separate line per bit.
    ASSERT_TRUE(AppendMosaicWarnings(log.b, 0x3));
    EXPECT_EQ(log.Text(), std::string(" - Display's position in the grid is sub-optimal\r\n") + reload);
}

// An empty status array succeeds and writes nothing.
TEST(LogTexts, TopoStatusNumbersSinglesAndGroupsApart)
{
    CRecordArray statuses;
    InitRecordArray<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1>(statuses);
    Log log;
    ASSERT_TRUE(AppendTopoStatus(log.b, statuses));
    EXPECT_EQ(log.Text(), "");

    // Reserve leaves count at zero, so count is set by hand and the three records are zeroed
    // before they are filled in.
    ASSERT_TRUE(Reserve<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1>(statuses, 3));
    statuses.count = 3;
    auto* s = RecordAt<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1>(statuses, 0);
    std::memset(s, 0, 3 * sizeof(*s));
    // displayCount 1 and 0 both count as single displays and 4 counts as a group. Singles and
    // groups are numbered apart, so the third record prints as "Display 2", not 3.
    s[0].displayCount = 1;
    s[1].displayCount = 4;
    // Error bit 0x4 reads "No common timings" and warning bit 0x1 reads as the sub-optimal
    // position, here with no reload notice.
    s[1].errorFlags = 0x4;
    s[1].warningFlags = 0x1;
    s[2].displayCount = 0;
    ASSERT_TRUE(AppendTopoStatus(log.b, statuses));
    EXPECT_EQ(log.Text(), "Display 1\r\nProblems:\r\n - No problems\r\nWarnings:\r\n - No warnings\r\n"
                          "Mosaic/Clone Group 1\r\nProblems:\r\n - No common timings\r\nWarnings:\r\n"
                          " - Display's position in the grid is sub-optimal\r\n"
                          "Display 2\r\nProblems:\r\n - No problems\r\nWarnings:\r\n - No warnings\r\n");
    Release(statuses);
}

// The line is indented to sit under the "Information: " prefix that comes before it in operation
// logs.
TEST(LogTexts, ResultLines)
{
    struct Case
    {
        // A false result gives the failure line whatever the error count. A true result adds "with
        // some errors" only when errors is nonzero.
        bool result;
        uint32_t errors;
        const char* expected;
    } cases[] = {
        {true, 0, "             Apply() was successful.\r\n"},
        {true, 3, "             Apply() was successful with some errors.\r\n"},
        {false, 3, "             Apply() failed.\r\n"},
    };
    for (const Case& c : cases)
    {
        Log log;
        ASSERT_TRUE(AppendResult(log.b, kOpApply, c.result, c.errors, nullptr));
        EXPECT_EQ(log.Text(), c.expected);
    }
}

// Names are joined with ", " and ended by a line break; zero gives just the line break. In the
// last case bits 0x1, 0x80 and 0x400 are named, while 0x800 and 0x80000000 add nothing.
TEST(LogTexts, OptionAndFeatureNames)
{
    struct Case
    {
        ApplyOptions options;
        const char* expected;
    } cases[] = {
        {0, "\r\n"},
        {0x300, "Simple Triangulation, No Scaling\r\n"},
        {0x1 | 0x80 | 0x400 | 0x800 | 0x80000000u, "Force OS mode enum, Complete new config, Immediate data refresh\r\n"},
    };
    for (const Case& c : cases)
    {
        Log log;
        ASSERT_TRUE(AppendOptionNames(log.b, c.options));
        EXPECT_EQ(log.Text(), c.expected);
    }
    GridInfo info;
    InitGridInfo(&info);
    // Three bits are set but only two names come out, each preceded by a space, with no line break
    // at the end.
    info.features = 0x5 | 0x8;
    Log log;
    ASSERT_TRUE(AppendGridFeatureNames(info, log.b));
    EXPECT_EQ(log.Text(), " Overlap Passive-Stereo");
}

TEST(LogTexts, RotationNames)
{
    // Codes 0 to 3 are angles, 4 is "Ignored", and any other code, including negative ones, is
    // "Unknown".
    EXPECT_STREQ(NvRotationName(0), "0\xB0");
    EXPECT_STREQ(NvRotationName(3), "270\xB0");
    EXPECT_STREQ(NvRotationName(4), "Ignored");
    EXPECT_STREQ(NvRotationName(5), "Unknown");
    EXPECT_STREQ(NvRotationName(-1), "Unknown");
}

TEST(LogTexts, WriterStopsWhenTheBufferCannotGrow)
{
    Log log;
    ASSERT_TRUE(Append(log.b, "x"));
    // Setting count one past the text length, with capacity equal to it, leaves no spare byte, so
    // the writer's first append has to allocate.
    log.b.count = TextLength(log.b) + 1; // no room left: the next append must grow
    log.b.capacity = log.b.byteCapacity = log.b.count;
    SetRecordAllocHook(AllocHook);
    g_failAlloc = true;
    // The failed growth makes the writer return false without adding a partial line, as the
    // unchanged "x" shows.
    EXPECT_FALSE(AppendPerfDecreaseReasons(log.b, 0x3));
    g_failAlloc = false;
    // Removing the hook keeps the refusal from reaching later tests.
    SetRecordAllocHook(nullptr);
    EXPECT_EQ(log.Text(), "x");
}

TEST(Requests, FlagWordsFromOptions)
{
    // The validate-only bit 0x1 does not come from the options here; the caller ORs
    // kPathFlagValidateOnly in itself.
    EXPECT_EQ(PathFlagsFromOptions(0), 0u);
    EXPECT_EQ(PathFlagsFromOptions(0) | kPathFlagValidateOnly, 0x1u);
    EXPECT_EQ(PathFlagsFromOptions(kOptAllowDriverReload), 0x4u);
    EXPECT_EQ(FinalPathFlagsFromOptions(kOptForceOsModeEnum | kOptSaveToPersistence), 0xAu);
    // Driver reload appears in the validation flag word as 0x4 but is absent from the final one.
    EXPECT_EQ(FinalPathFlagsFromOptions(kOptAllowDriverReload), 0u);
    // Options 0x8, 0x10, 0x20 and 0x40 map one to one onto grid flags 0x4, 0x8, 0x1 and 0x2.
    EXPECT_EQ(GridFlagsFromOptions(0x8), 0x4u);
    EXPECT_EQ(GridFlagsFromOptions(0x10), 0x8u);
    EXPECT_EQ(GridFlagsFromOptions(0x20), 0x1u);
    EXPECT_EQ(GridFlagsFromOptions(0x40), 0x2u);
    // Bits that steer other operations, and bits above 10, change no flag word.
    const ApplyOptions others = 0x80 | 0x100 | 0x200 | 0x400 | 0xFFFFF800u;
    EXPECT_EQ(PathFlagsFromOptions(others) | FinalPathFlagsFromOptions(others) | GridFlagsFromOptions(others), 0u);
    EXPECT_TRUE(DriverReloadFromOptions(kOptAllowDriverReload));
    // 0xFFFFFFFD has every bit set except 0x2 and still reads as no reload, so only the bit it
    // lacks can request a reload.
    EXPECT_FALSE(DriverReloadFromOptions(0xFFFFFFFDu));
    // Bit 11 is named "undefined", which fits the option-name writer leaving 0x800 out.
    EXPECT_STREQ(kApplyOptionNames[11], "undefined");

    OverlapRequest r{};
    r.status = 5;
    r.changed = 1;
    r.errorCount = 2;
    // BeginRequest resets the outcome fields whatever they held: status to -1, changed and
    // errorCount to zero.
    BeginRequest(&r);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.changed, 0u);
    EXPECT_EQ(r.errorCount, 0u);
}

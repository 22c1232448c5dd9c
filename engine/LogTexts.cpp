/*
 * Supplies the log texts shared by the engine's operations, and the writers that turn driver flag
 * words, Mosaic validation statuses, operation results and option masks into CR LF lines appended
 * to a CTextBuffer. The three flag writers share one template: a "none" text for zero, each known
 * bit's text in bit order, then one catch-all text for bits past the table. Formatted lines are
 * built in stack buffers before they are appended, so a line longer than its buffer is cut rather
 * than split. The writers return false at the first append that fails.
 */
#include "engine/LogTexts.h"

#include "engine/DisplaySetup.h"
#include "platform/nvapi/nvapi.h"
#include "platform/win/Format.h"

#include <cstdarg>
#include <cstring>

const char* const kResultFailed = "failed";
const char* const kResultSomeErrors = "was successful with some errors";
const char* const kResultSuccessful = "was successful";

const char* const kOpApply = "Apply()";
const char* const kOpClearOverlap = "ClearOverlap()";
const char* const kOpSetOverlap = "SetOverlap()";
const char* const kOpApplyBlendMap = "ApplyBlendMap()";
const char* const kOpApplyWarpMap = "ApplyWarpMap()";
const char* const kOpClearWarpBlend = "ClearWarpBlend()";
const char* const kOpCreateGridFeatureDataFile = "CreateGridFeatureDataFile()";
const char* const kOpApplyGridFeatureDataFile = "ApplyGridFeatureDataFile()";

namespace
{
// Entry k is the text for bit k of the problem flags, because AppendFlagTexts maps table position
// to bit position; reordering entries relabels bits.
const char* const kProblemTexts[] = {
    " - Display is on invalid GPU\r\n", " - Display on wrong connector\r\n",
    " - No common timings\r\n",         " - No EDID available\r\n",
    " - Mismatched output type\r\n",    " - No display connected\r\n",
    " - No GPU topology\r\n",           " - Display timing not supported\r\n",
    " - No SLI bridge\r\n",             " - ECC enabled\r\n",
    " - GPU topology not supported\r\n",
};

// Bit 0 and bit 1 of the warning flags; the second entry is three log lines that are always
// written together.
const char* const kWarningTexts[] = {
    " - Display's position in the grid is sub-optimal\r\n",
    " - To enable MOSAIC the NVIDIA driver will need to be re-loaded.\r\n"
    "   Please close any running 3D applications before proceeding.\r\n"
    "   Failure to do so may make the system or application unstable!\r\n",
};

const char* const kPerfTexts[] = {
    " - Thermal slowdown/shutdown/POR thermal protection\r\n",
    " - Power capping / pstate cap\r\n",
    " - AC -> BATT event\r\n",
    " - API triggered slowdown\r\n",
    " - Power connector missing\r\n",
};

// Zero: the "none" text. Otherwise each named bit, lowest first, then the "other" text once.
template <size_t N>
bool AppendFlagTexts(CTextBuffer& log, uint32_t flags, const char* none, const char* const (&named)[N],
                     const char* other)
{
    if (flags == 0)
        return Append(log, none);
    for (size_t i = 0; i < N; ++i)
        if ((flags & (1u << i)) && !Append(log, named[i]))
            return false;
    // Bits the table covers; the N >= 32 branch exists because shifting 1u by 32 is undefined.
    // Example: the 11 problem texts give 0x7FF, so flags 0x801 write the first problem text and
    // then "Unknown problems" once.
    const uint32_t namedMask = (N >= 32) ? 0xFFFFFFFFu : ((1u << N) - 1);
    if ((flags & ~namedMask) && !Append(log, other))
        return false;
    return true;
}

bool VAppendFormatted(CTextBuffer& log, char* buf, size_t size, const char* fmt, va_list args)
{
    VFormatA(buf, size, fmt, args); // a line that does not fit is kept cut
    return Append(log, buf);
}
} // namespace

const char* NvRotationName(int64_t rotation)
{
    switch (rotation)
    {
    case 0: return "0\xB0";
    case 1: return "90\xB0";
    case 2: return "180\xB0";
    case 3: return "270\xB0";
    case 4: return "Ignored";
    default: return "Unknown";
    }
}

bool AppendFormattedN(CTextBuffer& log, size_t bufferSize, const char* fmt, ...)
{
    char small[1024];
    // A size of 0 or above 1,024 falls back to the 1,024-byte stack buffer: 260 stays 260, 4096
    // becomes 1024.
    if (bufferSize == 0 || bufferSize > sizeof(small))
        bufferSize = sizeof(small);
    va_list args;
    va_start(args, fmt);
    const bool ok = VAppendFormatted(log, small, bufferSize, fmt, args);
    va_end(args);
    return ok;
}

bool AppendMosaicProblems(CTextBuffer& log, uint32_t flags)
{
    return AppendFlagTexts(log, flags, " - No problems\r\n", kProblemTexts, " - Unknown problems\r\n");
}

bool AppendMosaicWarnings(CTextBuffer& log, uint32_t flags)
{
    return AppendFlagTexts(log, flags, " - No warnings\r\n", kWarningTexts, " - Unknown warnings\r\n");
}

bool AppendPerfDecreaseReasons(CTextBuffer& log, uint32_t flags)
{
    return AppendFlagTexts(log, flags, " - All okay\r\n", kPerfTexts, " - Unknown reason\r\n");
}

bool AppendTopoStatus(CTextBuffer& log, const CRecordArray& statuses)
{
    // An empty or unallocated array writes nothing and counts as success.
    if (statuses.count == 0 || statuses.data == nullptr)
        return true;
    // Two separate 1-based sequences: entries with at most one display are numbered as displays,
    // the others as groups, so display counts 1, 3, 1 give Display 1, Mosaic/Clone Group 1,
    // Display 2.
    int singles = 1, groups = 1;
    // Bounded by capacity as well as count, so a count larger than the allocation is never read
    // past.
    for (uint64_t i = 0; i < statuses.count && i < statuses.capacity; ++i)
    {
        const NV_MOSAIC_DISPLAY_TOPO_STATUS_V1& s = *RecordAt<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1>(statuses, i);
        char line[260];
        if (s.displayCount <= 1)
            FormatA(line, "Display %.1i\r\nProblems:\r\n", singles++);
        else
            FormatA(line, "Mosaic/Clone Group %.1i\r\nProblems:\r\n", groups++);
        if (!Append(log, line) || !AppendMosaicProblems(log, s.errorFlags) || !Append(log, "Warnings:\r\n") ||
            !AppendMosaicWarnings(log, s.warningFlags))
            return false;
    }
    return true;
}

bool AppendResult(CTextBuffer& log, const char* name, bool result, uint32_t errorCount, const int32_t* status)
{
    char line[260];
    if (status)
    {
        NvAPI_ShortString text;
        std::memset(text, 0, sizeof(text));
        // The information line is written only when the driver can name the status; otherwise only
        // the result line follows.
        if (NvAPI_GetErrorMessage(static_cast<NvAPI_Status>(*status), text) == NVAPI_OK)
        {
            // The last byte is forced to 0 so the text stays terminated even when the driver fills
            // the whole short string.
            text[sizeof(text) - 1] = 0;
            FormatA(line, "Information: %s finished with NV status: \"%s\"\r\n", name, text);
            if (!Append(log, line))
                return false;
        }
    }
    // Failure outranks the error count: a successful call with errorCount 2 reads "was successful
    // with some errors".
    const char* word = !result ? kResultFailed : (errorCount != 0 ? kResultSomeErrors : kResultSuccessful);
    FormatA(line, "             %s %s.\r\n", name, word);
    return Append(log, line);
}

bool AppendOptionNames(CTextBuffer& log, ApplyOptions options)
{
    // A separator is written before the second and later names only: options with bits 0 and 2
    // give "name0, name2". The line end is written even when no bit is set.
    bool first = true;
    for (uint32_t i = 0; i < kApplyOptionCount; ++i)
    {
        if (!(options & (1u << i)))
            continue;
        if (!first && !Append(log, ", "))
            return false;
        if (!Append(log, kApplyOptionNames[i]))
            return false;
        first = false;
    }
    return Append(log, "\r\n");
}

bool AppendGridFeatureNames(const GridInfo& grid, CTextBuffer& log)
{
    // Each name carries its own leading space so they run together; bit 0 Overlap, bit 1 Clone,
    // bit 2 Passive-Stereo, and higher bits are not written.
    static const char* const names[] = {" Overlap", " Clone", " Passive-Stereo"};
    for (uint32_t i = 0; i < 3; ++i)
        if ((grid.features & (1u << i)) && !Append(log, names[i]))
            return false;
    return true;
}

// The fixed texts and small writers that every engine operation shares for its log.
// All texts are single-byte ANSI (Windows-1252) with CR LF line ends.
#pragma once

#include "engine/RecordArray.h"
#include "engine/Requests.h"

#include <cstdint>

struct GridInfo;

// Result words of AppendResult.
extern const char* const kResultFailed;           // "failed"
extern const char* const kResultSomeErrors;       // "was successful with some errors"
extern const char* const kResultSuccessful;       // "was successful"

// Operation names of the result lines.
extern const char* const kOpApply;                     // "Apply()"
extern const char* const kOpClearOverlap;              // "ClearOverlap()"
extern const char* const kOpSetOverlap;                // "SetOverlap()", also for SetUniformOverlap
extern const char* const kOpApplyBlendMap;             // "ApplyBlendMap()"
extern const char* const kOpApplyWarpMap;              // "ApplyWarpMap()"
extern const char* const kOpClearWarpBlend;            // "ClearWarpBlend()"
extern const char* const kOpCreateGridFeatureDataFile; // "CreateGridFeatureDataFile()"
extern const char* const kOpApplyGridFeatureDataFile;  // "ApplyGridFeatureDataFile()"

// Names of the driver's rotation codes: "0°", "90°", "180°", "270°" (degree sign 0xB0),
// "Ignored" for 4, "Unknown" for anything else.
const char* NvRotationName(int64_t rotation);

// Every writer appends with Append and returns false as soon as the buffer cannot grow
// (what was appended before stays, nothing further is written).
bool AppendMosaicProblems(CTextBuffer& log, uint32_t flags);
bool AppendMosaicWarnings(CTextBuffer& log, uint32_t flags);
// statuses: a CRecordArray of NV_MOSAIC_DISPLAY_TOPO_STATUS_V1 as a Mosaic validation filled it.
bool AppendTopoStatus(CTextBuffer& log, const CRecordArray& statuses);
bool AppendPerfDecreaseReasons(CTextBuffer& log, uint32_t flags);
// status may be null: then only the result line is written.
bool AppendResult(CTextBuffer& log, const char* name, bool result, uint32_t errorCount, const int32_t* status);
bool AppendOptionNames(CTextBuffer& log, ApplyOptions options);
bool AppendGridFeatureNames(const GridInfo& grid, CTextBuffer& log);

// Formats one line into a fixed buffer of bufferSize bytes (a longer line is cut to fit)
// and appends it, with the Windows format rules of FormatA. The line buffers of the engine are
// 1,024 bytes; result lines use 260.
bool AppendFormattedN(CTextBuffer& log, size_t bufferSize, const char* fmt, ...);

// Identification of the display a warp/blend set was made for, the grouping of loaded sets by
// identification and position, and the matching of each group to a Mosaic grid.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/RecordArray.h"
#include "platform/win/WinTypes.h"

class CDisplaySetup;

constexpr uint32_t kNoDisplayId = 0xFFFFFFFFu;
constexpr int32_t kNoRotation = 360;
constexpr uint32_t kIdentTextSize = 4096;
constexpr uint32_t kMaxAssignmentEntries = 64;

enum DisplayIdentApi : uint32_t
{
    kApiUnspecific = 0,
    kApiNv = 1,
    kApiAti = 2,
    kApiDwm = 3,
    kApiUnknown = 4,
};

struct DisplayIdent
{
    uint32_t gridDisplayID;
    char strOSDispID[72];
    uint32_t tAPI;
    int32_t rotateGrid;    // degrees; 360 none
    int32_t rotateDisplay; // degrees; 360 none
    uint32_t qRowConf;
    uint32_t qColConf;
    uint32_t dispW;
    uint32_t dispH;
};

struct AssignmentEntry
{
    int32_t x;
    int32_t y;
    int32_t infoIndex; // index into the WarpBlendSet; -1 none
};

struct DisplayAssignment
{
    DisplayIdent ident;
    int32_t gridIndex; // index of the matched grid in the live configuration; -1 none
    uint32_t entryCount;
    AssignmentEntry entries[kMaxAssignmentEntries];
};

void InitDisplayIdent(DisplayIdent& ident);
void InitAssignmentEntry(AssignmentEntry& entry);
void InitDisplayAssignment(DisplayAssignment& a);
inline void InitRecord(DisplayAssignment* a)
{
    InitDisplayAssignment(*a);
}

// A list of DisplayAssignment values (CRecordArray set up for that element size).
void InitAssignmentList(CRecordArray& list);

bool ParseDisplayIdent(DisplayIdent* out, const char* text);
// Whether degrees name a rotation the requests know: 0, 90, 180, 270, or 360 for none. Any other
// value still divides into some code, which the callers warn about.
bool IsIdentRotation(int32_t degrees);
// Prints the identification text (byte-order mark, declaration, QUOLT, DisplayIdent); false when it does not fit.
bool PrintDisplayIdentXml(const DisplayIdent& ident, char* out, size_t outSize);

bool FillDisplayIdent(const CDisplaySetup* setup, DisplayIdent* out, HMONITOR monitor);
// out holds kIdentTextSize bytes.
bool CreateDisplayIdentXml(const CDisplaySetup* setup, char* out, HMONITOR monitor);

// infos: the WarpBlendSet's list of WarpBlendInfo* (entries may be null).
bool BuildDisplayAssignments(const CRecordArray& infos, CRecordArray& assignments);
// Whether an assignment pairs with its grid without the user: it names a display and holds one
// set, at position (0, 0).
bool IsUsableAssignment(const DisplayAssignment& a);
bool AssignToGrids(const CDisplaySetup* setup, CRecordArray& assignments);

// The parsed command line and the values of the settings file.
#pragma once

#include "platform/afx/afxstr.h"
#include "platform/win/WinTypes.h"

#include <cstdint>
#include <string>
#include <vector>

// Fields holding a path or an option value: 259 characters and the terminator.
constexpr int kAppPathSize = 260;

// Bounds of the numbers the command line can give (the unsigned reading turns "-1" into a
// wait of almost 50 days otherwise).
constexpr uint32_t kMaxCommandLineWaitMs = 600000;
constexpr uint32_t kMaxCommandLineTesselation = 16384;
constexpr int32_t kDefaultCommandLineWaitMs = 3000;

// CCommandLineOptions::given
enum CmdLineGiven : uint32_t
{
    kGivenFolder = 0x1,
    kGivenWarpFiles = 0x2,
    kGivenOperations = 0x4,
    kGivenWait = 0x8,
    kGivenTesselation = 0x10,
    kGivenFeatures = 0x20,
};

// The keywords of /O.
enum CmdLineOperations : uint32_t
{
    kOpApplyWarp = 0x1,
    kOpApplyBlend = 0x2,
    kOpApplyBlack = 0x4,
    kOpClearWarp = 0x8,
    kOpClearBlend = 0x10,
    kOpClearBlack = 0x20,
    kOpClearWarpAll = 0x40,
    kOpClearBlendAll = 0x80,
    kOpClearBlackAll = 0x100,
    kOpClose = 0x200,
    kOpClearAll = 0x1C0,
    kOpApplyAll = 0x7,
    kOpAllBits = 0x3FF,
};

// The keywords of /F.
enum CmdLineFeatures : uint32_t
{
    kFeatUiRotate = 0x1,
    kFeatNoRotate = 0x2,
    kFeatNoWarpScale = 0x4,
    kFeatSimpleWarp = 0x8,
    kFeatImmediateRefresh = 0x10,
};

// What the command line gave that is not taken as it stands; the start-up tells each one.
enum CmdLineNoteKind : uint32_t
{
    kNoteNegative,    // /W or /T below 0: the setting's value is used
    kNoteBounded,     // /W or /T above its bound: the bound is used
    kNoteUnknownWord, // an /O or /F word that is no keyword: ignored
    kNoteTooLong,     // a /D, /F, /O or /V value of kAppPathSize characters or more: the argument is ignored
    kNoteNotANumber,  // a /W or /T value that is not all a number: what wcstoul reads of it is used
    // Arguments that look like options but are none; each is ignored (text: the whole argument).
    kNoteNoSuchOption, // '/' and a letter that names no option
    kNoteNoColon,      // '/' and an option letter without the colon that must follow it
    kNoteNoValue,      // /D, /F, /O, /T or /V with nothing after the colon
    kNoteDash,         // begins with '-' instead of '/'
};

struct CmdLineNote
{
    WCHAR option; // 'D', 'F', 'O', 'T', 'V' or 'W'; 0 for an argument that names no option
    CmdLineNoteKind kind;
    std::u16string text; // the value as given, the word, or the whole argument
};

struct CCommandLineOptions
{
    int32_t parsed;                 // 1 once Parse has walked the arguments
    uint32_t given;                 // CmdLineGiven
    WCHAR folder[kAppPathSize];     // /D
    std::vector<CString> warpFiles; // /V in order; full paths after ResolveWarpFilePaths
    WCHAR operationsText[kAppPathSize];
    uint32_t operations; // CmdLineOperations
    WCHAR featuresText[kAppPathSize];
    uint32_t features;   // CmdLineFeatures
    int32_t waitMs;      // /W; 3000 when not given
    int32_t tesselation; // /T; 0 when not given
    std::vector<CmdLineNote> notes; // in command-line order; a later value of an option drops its notes

    CCommandLineOptions() { Reset(); }

    // Empties warpFiles; every other field 0, waitMs 3000.
    void Reset();
    // Reset, then parses the process command line (GetCommandLineW). Result: parsed.
    int32_t Parse();
    // Reset, then parses an argument list whose element 0 is the program.
    int32_t ParseArguments(int argc, const WCHAR* const* argv);
    // Puts the base folder in front of every relative warp file; false (nothing changed)
    // when the base is empty or /V was not given.
    bool ResolveWarpFilePaths(const WCHAR* baseFolder);
};

uint32_t ParseOperationKeywords(const WCHAR* text);
uint32_t ParseFeatureKeywords(const WCHAR* text);

// A path is absolute when it begins with the separator '/'.
bool IsAbsolutePath(const WCHAR* path);

// Present and changed bits of section "common" (not in field order: 0x200 and 0x400 are the
// sixth and seventh fields).
enum SettingsCommonBits : uint32_t
{
    kSetTmWait = 0x1,
    kSetTesselate = 0x2,
    kSetCorrOverlapH = 0x4,
    kSetCorrOverlapV = 0x8,
    kSetSimpleTriangulation = 0x10,
    kSetFeatureWarp = 0x20,
    kSetFeatureBlend = 0x40,
    kSetRotateDisplay = 0x80,
    kSetRotateGrid = 0x100,
    kSetNoWarpScaling = 0x200,
    kSetImmediateDataRefresh = 0x400,
    kSetCommonAll = 0x7FF,
};

// Present and changed bits of section "api" (field order).
enum SettingsApiBits : uint32_t
{
    kSetApiDriverReload = 0x1,
    kSetApiForceOSModeEnum = 0x2,
    kSetApiSaveToPersistence = 0x4,
    kSetApiCompleteNewConfig = 0x8,
    kSetApiCommonWarnings = 0x10,
    kSetApiBestPerformanceTopo = 0x20,
    kSetApiAllowInvalidConfig = 0x40,
    kSetApiCurrentTopo = 0x80,
    kSetApiNoDriverReload = 0x100,
    kSetApiAll = 0x1FF,
};

struct CAppSettings
{
    WCHAR fileName[kAppPathSize]; // full path of the settings file; empty: none
    uint32_t presentCommon;
    uint32_t changedCommon;
    int32_t tmWait;
    int32_t qTesselate;
    int32_t corrOverlapH;
    int32_t corrOverlapV;
    int32_t bUseSimpleTriangulation;
    int32_t bNoWarpScaling;
    int32_t bImmediateDataRefresh;
    int32_t bFeatureWarp;
    int32_t bFeatureBlend;
    int32_t tRotateDisplay;
    int32_t tRotateGrid;
    uint32_t presentApi;
    uint32_t changedApi;
    int32_t bApiDriverReload;
    int32_t bApiForceOSModeEnum;
    int32_t bApiSaveToPersistence;
    int32_t bApiCompleteNewConfig;
    int32_t bApiCommonWarnings;
    int32_t bApiBestPerformanceTopo;
    int32_t bApiAllowInvalidConfig;
    int32_t bApiCurrentTopo;
    int32_t bApiNoDriverReload;
};

// Zeroes the record; reads the file when it is readable. False for an empty name (no file
// name kept) or an unreadable file (no key present). A file too large to be a settings file
// (kMaxProfileFileBytes) is refused with a line on stderr and its name is not kept, so that the
// run neither reads nor replaces it.
bool LoadSettings(CAppSettings& settings, const WCHAR* fileName);
// Every key without a value gets its default; with a file name also its changed bit.
void ApplyDefaultSettings(CAppSettings& settings);
// Writes the changed keys; true when every one was written.
bool SaveSettings(CAppSettings& settings);

// The settings file of a program: base folder + the program's file name with its extension
// (looked for in the file name only) replaced by "ini", or ".ini" appended. False (out empty)
// when the program's name is unknown or the result does not fit kAppPathSize.
bool MakeSettingsFileName(const WCHAR* baseFolder, const WCHAR* exePath, WCHAR out[kAppPathSize]);
// The file name part of that path (empty when the program's name is unknown).
std::u16string SettingsFileNameOf(const WCHAR* exePath);

// The installation's deciphering keys: "masterKey=<32 hex>" and "iv=<32 hex>" lines in
// marlix.keys beside the program, else in $XDG_CONFIG_HOME/marlix/keys (~/.config/marlix/keys).
// A file that others may read or write, or that is not the user's, is refused with a note on
// stderr. The values are never logged. Result: true when both keys were handed over.
bool LoadDecipherKeys(const WCHAR* programFolder);
// The same for one named file (UTF-8 path); false when it is missing, refused or incomplete.
bool LoadDecipherKeyFile(const std::string& path, bool* refused = nullptr);

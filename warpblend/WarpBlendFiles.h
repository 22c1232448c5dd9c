// Chosen warp/blend files, the sets loaded from them and the pairing of bitmaps with warp entries.
#pragma once

#include <cstdint>

#include "engine/RecordArray.h"
#include "platform/win/WinTypes.h"
#include "warpblend/Texture.h"

constexpr uint32_t kWarpBlendPathSize = 260;

enum WarpBlendFileType : uint32_t
{
    kFileOther = 0,
    kFileBitmap = 1,
    kFileWarp = 2,
};

enum WarpBlendSourceKind : uint32_t
{
    kSourceFile = 1,      // a warp or bitmap file of its own
    kSourceContainer = 2, // an item of a warp container
};

// WarpBlendInfo::flags
enum WarpBlendInfoFlags : uint32_t
{
    kInfoWarp = 0x1,
    kInfoBlend = 0x2,
    kInfoMonitor = 0x4,
    kInfoRect = 0x8,
    kInfoSize = 0x10,
    kInfoDescription = 0x20,
    kInfoIdent = 0x40,
    kInfoName = 0x1000,
    kInfoExtra = 0x20000,
    kInfoCipher = 0x40000,
    // warpTexture holds an enciphered entry's payload as stored: no usable key was installed
    kInfoCipherAsStored = 0x80000,
    // the same with a usable key installed that did not decipher it: the entry was enciphered for another key
    kInfoCipherOtherKey = 0x100000,
};

struct WarpBlendFileEntry
{
    WCHAR path[kWarpBlendPathSize];
    uint32_t length;
    uint32_t nameLength;
    int32_t nameStart;    // first character after the last separator; -1 when cleared
    int32_t extensionPos; // last '.' in the whole path, length without one; -1 when cleared
    uint32_t type;        // WarpBlendFileType
};

struct WarpBlendInfo
{
    WarpBlendFileEntry source; // path cut at the extension: the base path
    uint32_t sourceKind;
    uint32_t flags;
    uint64_t monitor;
    int32_t width;
    int32_t height;
    int32_t rect[4]; // left, top, right, bottom
    WCHAR description[256];
    char identText[4096];
    WCHAR name[256];
    int32_t keyLength;
    uint8_t keyBlock[128];
    uint8_t cipherName[16];
    Texture warpTexture;
    Texture blendTexture;
    Texture extraTexture;
};

// CRecordArray of WarpBlendInfo* in creation order, owning them; an index into it names a set.
struct WarpBlendSet : CRecordArray
{
};

void InitWarpBlendSet(WarpBlendSet& set);
uint64_t WarpBlendInfoCount(const WarpBlendSet& set);
WarpBlendInfo* WarpBlendInfoAt(const WarpBlendSet& set, uint64_t index);

// A list of WarpBlendFileEntry records (CRecordArray set up for that element size).
void InitFileEntryList(CRecordArray& list);

void ClearFileEntry(WarpBlendFileEntry& entry);
bool SetFilePath(WarpBlendFileEntry& entry, const WCHAR* path);
void AppendFileEntry(CRecordArray& list, const WarpBlendFileEntry& entry);

uint32_t LoadWarpBlendFiles(WarpBlendSet& set, uint32_t& failed, const CRecordArray& entries);
void FreeWarpBlendSet(WarpBlendSet& set);

WarpBlendInfo& InitWarpBlendInfo(WarpBlendInfo& info);
// A new record made by InitWarpBlendInfo; null when out of memory.
WarpBlendInfo* NewWarpBlendInfo();
void DeleteWarpBlendInfo(WarpBlendInfo* info);

void SetInfoSource(WarpBlendInfo& info, const WarpBlendFileEntry& entry, uint32_t sourceKind, int32_t width,
                   int32_t height);
bool FindWarpBlendInfo(const WarpBlendSet& set, int32_t& index, const WarpBlendFileEntry& entry, uint32_t sourceKind,
                       int32_t width, int32_t height, uint64_t monitor, const float* rect);
void TakeWarpHeaderFields(WarpBlendInfo& info, const uint8_t* header, uint32_t headerSize);
void TakeCipherFields(WarpBlendInfo& info, const uint8_t* header, uint32_t headerSize);
// Whether the set was taken from the file of the entry (the same base path, as the loader pairs them).
bool InfoCameFromEntry(const WarpBlendInfo& info, const WarpBlendFileEntry& entry);

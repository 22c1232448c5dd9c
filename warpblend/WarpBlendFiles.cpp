/*
 * Loads the chosen bitmap and warp files into a set of heap records, one per map, each holding up
 * to a warp, a blend and an extra texture. LoadWarpBlendFiles walks the entry list and hands each
 * file to LoadBitmapFile or LoadWarpFile; a warp file holds either one warp entry or a container
 * of warp entries, each followed by its bitmaps. All readers share one LoadRun: a look-ahead
 * buffer with its count of valid bytes, and a scratch texture that is swapped into the record it
 * belongs to. Records pair by base path (the path before its extension, compared without ASCII
 * case), source kind and size, and warp entries also pair by monitor and rectangle.
 */
#include "warpblend/WarpBlendFiles.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/win/Files.h"
#include "warpblend/Decipher.h"
#include "warpblend/WarpFormats.h"

namespace
{
WCHAR FoldAscii(WCHAR c)
{
    // Only ASCII A to Z are folded, so any other letter must match by exact code.
    return (c >= u'A' && c <= u'Z') ? WCHAR(c - u'A' + u'a') : c;
}

bool SameTextNoCase(const WCHAR* a, const WCHAR* b, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}

// The entry's base path (the first extensionPos characters) names the info's source.
bool SameBase(const WarpBlendInfo& info, const WarpBlendFileEntry& entry)
{
    // The extension positions must be equal first, so "maps/wall.bmp" meets a record cut from
    // "MAPS/Wall.wpx" (both 9) but not one from "maps/wall2.wpx"; a cleared position of -1 never
    // meets anything.
    if (info.source.extensionPos != entry.extensionPos || entry.extensionPos < 0 ||
        uint32_t(entry.extensionPos) >= kWarpBlendPathSize)
        return false;
    return SameTextNoCase(info.source.path, entry.path, uint32_t(entry.extensionPos));
}

// Exchanges every field of the scratch texture and the slot: the slot takes the new map.
void FileInto(WarpBlendInfo& info, Texture& x)
{
    // kind comes from ReadBitmap, which keeps only 0 to 2: a kind of 2 goes to the extra slot, 0
    // or 1 to the blend slot, and the slot's previous texture comes back as scratch.
    if (x.kind == 2)
    {
        std::swap(info.extraTexture, x);
        info.flags |= kInfoExtra;
    }
    else
    {
        std::swap(info.blendTexture, x);
        info.flags |= kInfoBlend;
    }
}

// Copies a one-byte header text into wide characters, byte value for code; false when it does not end in its field.
bool TakeByteText(WCHAR* out, const uint8_t* field, uint32_t fieldSize)
{
    // The text must end inside the field; a field with no zero byte yields an empty string and
    // false, so the caller leaves its flag clear.
    const void* end = std::memchr(field, 0, fieldSize);
    if (!end)
    {
        out[0] = 0;
        return false;
    }
    const size_t n = static_cast<const uint8_t*>(end) - field;
    for (size_t i = 0; i < n; ++i)
        out[i] = WCHAR(field[i]);
    out[n] = 0;
    return true;
}

// A rectangle value truncated toward zero; values an i32 cannot hold saturate. False for NaN.
bool TruncateRectValue(float v, int32_t& out)
{
    // NaN is the only value unequal to itself. Example: 1919.7 gives 1919, -0.5 gives 0 and 3e9
    // gives INT32_MAX.
    if (v != v)
        return false;
    if (v >= 2147483648.0f)
        out = INT32_MAX;
    else if (v <= -2147483648.0f)
        out = INT32_MIN;
    else
        out = int32_t(v);
    return true;
}

bool AppendInfo(WarpBlendSet& set, WarpBlendInfo* info)
{
    // A set left zeroed is set up on its first use.
    if (set.elementSize == 0)
        InitWarpBlendSet(set);
    return PushPointer(set, info);
}

// A new info for the entry appended to the set; null when out of memory.
WarpBlendInfo* CreateInfo(WarpBlendSet& set, const WarpBlendFileEntry& entry, uint32_t sourceKind, int32_t width,
                          int32_t height)
{
    WarpBlendInfo* info = NewWarpBlendInfo();
    if (!info)
        return nullptr;
    // The record is appended before its source is set; if appending fails, it is freed here, since
    // nothing else holds it.
    if (!AppendInfo(set, info))
    {
        DeleteWarpBlendInfo(info);
        return nullptr;
    }
    SetInfoSource(*info, entry, sourceKind, width, height);
    return info;
}

// State shared by every reader during one LoadWarpBlendFiles call.
struct LoadRun
{
    WarpBlendSet& set;
    // A look-ahead block of kLookAheadSize bytes whose first byte is the first byte of the item
    // being read.
    uint8_t* buffer;
    // How many bytes of buffer hold file data; the file position is that many bytes past the
    // item's start.
    uint64_t valid;
    // The swap also returns a record's replaced texture to x, which the next read or the end of
    // the run frees.
    Texture x; // scratch texture every reader reads into
    // The number of textures filed into records, which LoadWarpBlendFiles returns.
    uint32_t taken;
};

// Reads one warp entry at the file position and files it; null when the file fails.
WarpBlendInfo* TakeWarpEntry(LoadRun& run, FILE* file, const WarpBlendFileEntry& entry, uint32_t sourceKind)
{
    uint32_t headerSize = 0;
    // On failure, run.x.lastError tells why, and LoadContainer reads it to decide whether to go
    // on.
    if (!ReadWarpTexture(run.x, run.valid, headerSize, run.buffer, file))
        return nullptr;
    // The buffer still holds the header, because ReadWarpTexture reads the payload into the
    // texture's own block and only resets valid.
    const uint8_t* header = run.buffer;
    float rect[4];
    // The raw rectangle is used for matching even when TakeWarpHeaderFields would refuse to store
    // it.
    const bool hasRect = (LoadU32(header + kWarpOffFlags) & kWarpFlagRect) != 0;
    if (hasRect)
        for (int i = 0; i < 4; ++i)
            rect[i] = LoadF32(header + kWarpOffParams + 4 * i);
    const uint64_t monitor = LoadU32(header + kWarpOffMonitor);

    int32_t index = -1;
    WarpBlendInfo* info = nullptr;
    // An entry whose base path, kind, size, monitor and rectangle equal an earlier record's
    // replaces that record's warp; a zero monitor or no rectangle matches any record.
    if (FindWarpBlendInfo(run.set, index, entry, sourceKind, run.x.width, int32_t(run.x.height), monitor,
                          hasRect ? rect : nullptr))
        info = WarpBlendInfoAt(run.set, uint64_t(index));
    else
        info = CreateInfo(run.set, entry, sourceKind, run.x.width, int32_t(run.x.height));
    if (!info)
        return nullptr;
    // Header and cipher fields are taken again even for a found record, so its description, name
    // and key fields become the latest entry's.
    TakeWarpHeaderFields(*info, header, headerSize);
    TakeCipherFields(*info, header, headerSize);
    // Deciphering runs in place only when the record carries cipher fields, the payload is not
    // empty and the cipher name passes IsAes128CipherName.
    const bool enciphered = (info->flags & kInfoCipher) && run.x.data && run.x.size;
    const bool deciphered = enciphered && IsAes128CipherName(info->cipherName) &&
                            DecipherPayload(run.x.data, run.x.size, info->keyLength, info->keyBlock);
    // Marked so that the callers can tell the user why the warp comes out as noise; a later map
    // of the set replaces the marks with its own.
    info->flags &= ~uint32_t(kInfoCipherAsStored | kInfoCipherOtherKey);
    if (enciphered && !deciphered)
        info->flags |= HasDecipherKey() ? kInfoCipherOtherKey : kInfoCipherAsStored;
    std::swap(info->warpTexture, run.x);
    info->flags |= kInfoWarp;
    ++run.taken;
    return info;
}

bool LoadBitmapFile(LoadRun& run, FILE* file, const WarpBlendFileEntry& entry)
{
    // Each bitmap file is read from its start, so look-ahead left from the previous file is
    // dropped.
    run.valid = 0;
    if (!ReadBitmap(run.x, run.valid, run.buffer, file))
        return false;
    WarpBlendInfo* info = nullptr;
    // Only records from standalone files (not container items) with a known size equal to the
    // bitmap's are paired, and the first in creation order wins.
    for (uint64_t i = 0; i < WarpBlendInfoCount(run.set) && !info; ++i)
    {
        WarpBlendInfo* c = WarpBlendInfoAt(run.set, i);
        if (c && c->sourceKind == kSourceFile && SameBase(*c, entry) && (c->flags & kInfoSize) &&
            c->width == run.x.width && c->height == int32_t(run.x.height))
            info = c;
    }
    if (!info)
        info = CreateInfo(run.set, entry, kSourceFile, run.x.width, int32_t(run.x.height));
    if (!info)
        return false;
    FileInto(*info, run.x);
    ++run.taken;
    return true;
}

bool LoadContainer(LoadRun& run, FILE* file, const WarpBlendFileEntry& entry)
{
    // The fixed part of the head is read first to learn the item count and the full head size,
    // which must fit in the look-ahead.
    if (!FillLookAhead(run.valid, kContainerMinHead, run.buffer, file))
        return false;
    const uint32_t count = LoadU32(run.buffer + kContainerOffCount);
    const uint32_t headSize = LoadU32(run.buffer + kContainerOffHeadSize);
    if (headSize < kContainerMinHead || headSize > kLookAheadSize || !FillLookAhead(run.valid, headSize, run.buffer, file))
        return false;
    // FillLookAhead stops exactly at headSize, so dropping the buffered bytes leaves the file at
    // the first item.
    run.valid = 0;
    // A container that declares no items loads nothing and still succeeds.
    if (count == 0)
        return true;
    uint32_t items = 0;
    for (;;)
    {
        // Each round must start at a warp entry; anything else ends the file as failed, though
        // maps filed so far stay in the set.
        if (!FillLookAhead(run.valid, 4, run.buffer, file) || WarpMagicDefaultHeader(run.buffer) == 0)
            return false;
        WarpBlendInfo* info = TakeWarpEntry(run, file, entry, kSourceContainer);
        if (!info)
            return false;
        // items counts the warp entry and every bitmap after it against the declared count.
        // Example: with count 3, one warp and two bitmaps, both bitmaps are read, the next read
        // fails at end of file with nothing buffered, items reaches 4 and the load succeeds.
        if (++items >= count)
            return true;
        // The bitmaps behind a warp entry are read until one fails, whatever the count says.
        while (ReadBitmap(run.x, run.valid, run.buffer, file))
        {
            ++items;
            // Only bitmaps of the warp's size are filed; the others are counted and freed by the
            // next read.
            if (run.x.width == info->width && int32_t(run.x.height) == info->height)
            {
                FileInto(*info, run.x);
                ++run.taken;
            }
        }
        // Only a refusal (not a bitmap, or a malformed one) lets the walk go on; running out of
        // memory or a failed seek ends the file as failed.
        if (run.x.lastError != kTexErrInvalid)
            return false;
        // A valid count of 0 means the refused bitmap's bytes were skipped (or nothing was left),
        // so it counts as an item; otherwise the buffered bytes stay for the next round's magic
        // test.
        if (run.valid == 0)
            ++items;
        if (items >= count)
            return true;
    }
}

bool LoadWarpFile(LoadRun& run, FILE* file, const WarpBlendFileEntry& entry)
{
    // Each file starts with an empty look-ahead.
    run.valid = 0;
    if (!FillLookAhead(run.valid, 4, run.buffer, file))
        return false;
    // "wpx" followed by 0, 2, 3 or 4 is one warp entry; "wpx1" gives 0 here and is tested as a
    // container next.
    if (WarpMagicDefaultHeader(run.buffer) != 0)
        return TakeWarpEntry(run, file, entry, kSourceFile) != nullptr;
    if (IsContainerMagic(run.buffer))
        return LoadContainer(run, file, entry);
    return false;
}
} // namespace

void InitWarpBlendSet(WarpBlendSet& set)
{
    InitRecordArray(set, sizeof(WarpBlendInfo*));
}

uint64_t WarpBlendInfoCount(const WarpBlendSet& set)
{
    // A set with no data block counts as empty.
    return set.data ? set.count : 0;
}

WarpBlendInfo* WarpBlendInfoAt(const WarpBlendSet& set, uint64_t index)
{
    if (index >= WarpBlendInfoCount(set))
        return nullptr;
    // Slots hold pointers, and the record stays owned by the set.
    return *RecordAt<WarpBlendInfo*>(set, index);
}

void InitFileEntryList(CRecordArray& list)
{
    InitRecordArray(list, sizeof(WarpBlendFileEntry));
}

void ClearFileEntry(WarpBlendFileEntry& entry)
{
    std::memset(&entry, 0, sizeof(entry));
    entry.nameStart = -1;
    entry.extensionPos = -1;
}

bool SetFilePath(WarpBlendFileEntry& entry, const WCHAR* path)
{
    // The entry is cleared first, so each false return leaves it cleared with type kFileOther.
    ClearFileEntry(entry);
    if (!path)
        return false;
    uint32_t length = 0;
    // Paths of kWarpBlendPathSize characters or more are refused, because the entry needs room for
    // the terminator.
    while (length < kWarpBlendPathSize && path[length])
        ++length;
    if (length >= kWarpBlendPathSize)
        return false;
    // An empty path is accepted but stays cleared.
    if (length == 0)
        return true;
    std::memcpy(entry.path, path, length * sizeof(WCHAR));
    entry.path[length] = 0;
    entry.length = length;

    // Only '/' counts as a separator, and the last '.' anywhere in the path marks the extension.
    // Example: "maps/wall.WPX" gives nameStart 5, nameLength 8, extensionPos 9 and kFileWarp.
    int32_t nameStart = 0;
    int32_t dot = -1;
    for (uint32_t i = 0; i < length; ++i)
    {
        if (path[i] == u'/')
            nameStart = int32_t(i + 1);
        else if (path[i] == u'.')
            dot = int32_t(i);
    }
    entry.nameStart = nameStart;
    entry.nameLength = length - uint32_t(nameStart);
    if (dot < 0)
    {
        // Without a dot, the base path is the whole path.
        entry.extensionPos = int32_t(length);
        entry.type = kFileOther;
        return true;
    }
    entry.extensionPos = dot;
    const WCHAR* ext = entry.path + dot + 1;
    const uint32_t extLength = length - uint32_t(dot) - 1;
    if (extLength == 3 && SameTextNoCase(ext, u"wpx", 3))
        entry.type = kFileWarp;
    else if (extLength == 3 && SameTextNoCase(ext, u"bmp", 3))
        entry.type = kFileBitmap;
    else
        entry.type = kFileOther;
    return true;
}

void AppendFileEntry(CRecordArray& list, const WarpBlendFileEntry& entry)
{
    if (list.elementSize == 0)
        InitFileEntryList(list);
    // A list set up for another element size is left untouched.
    if (list.elementSize != sizeof(WarpBlendFileEntry))
        return;
    AppendRecord(list, entry);
}

WarpBlendInfo& InitWarpBlendInfo(WarpBlendInfo& info)
{
    std::memset(&info, 0, sizeof(info));
    info.source.nameStart = -1;
    info.source.extensionPos = -1;
    return info;
}

WarpBlendInfo* NewWarpBlendInfo()
{
    WarpBlendInfo* info = static_cast<WarpBlendInfo*>(std::malloc(sizeof(WarpBlendInfo)));
    if (info)
        InitWarpBlendInfo(*info);
    return info;
}

void DeleteWarpBlendInfo(WarpBlendInfo* info)
{
    if (!info)
        return;
    // The three textures are freed before the block that holds them.
    FreeTexture(info->extraTexture);
    FreeTexture(info->blendTexture);
    FreeTexture(info->warpTexture);
    std::free(info);
}

void FreeWarpBlendSet(WarpBlendSet& set)
{
    const uint64_t n = WarpBlendInfoCount(set);
    for (uint64_t i = 0; i < n; ++i)
    {
        // Slots are nulled before the array is released.
        WarpBlendInfo** slot = RecordAt<WarpBlendInfo*>(set, i);
        DeleteWarpBlendInfo(*slot);
        *slot = nullptr;
    }
    Release(set);
}

void SetInfoSource(WarpBlendInfo& info, const WarpBlendFileEntry& entry, uint32_t sourceKind, int32_t width,
                   int32_t height)
{
    // The stored source keeps only the base path. Example: "maps/wall.wpx" with extensionPos 9
    // becomes "maps/wall", with length 9 and extensionPos 9.
    info.source = entry;
    if (info.source.extensionPos >= 0 && uint32_t(info.source.extensionPos) < info.source.length)
    {
        info.source.path[info.source.extensionPos] = 0;
        info.source.length = uint32_t(info.source.extensionPos);
    }
    else if (info.source.extensionPos > 0 && uint32_t(info.source.extensionPos) > info.source.length)
    {
        info.source.extensionPos = int32_t(info.source.length);
    }
    info.sourceKind = sourceKind;
    // With a non-positive size, the record has no size, and size-matched searches pass it over.
    if (width > 0 && height > 0)
    {
        info.width = width;
        info.height = height;
        info.flags |= kInfoSize;
    }
    else
    {
        info.flags &= ~uint32_t(kInfoSize);
    }
}

bool FindWarpBlendInfo(const WarpBlendSet& set, int32_t& index, const WarpBlendFileEntry& entry, uint32_t sourceKind,
                       int32_t width, int32_t height, uint64_t monitor, const float* rect)
{
    index = -1;
    const uint64_t n = WarpBlendInfoCount(set);
    for (uint64_t i = 0; i < n; ++i)
    {
        const WarpBlendInfo* info = WarpBlendInfoAt(set, i);
        if (!info || info->sourceKind != sourceKind || !SameBase(*info, entry))
            continue;
        // Each test is skipped when its argument is unset: a non-positive size, a zero monitor or
        // a null rect matches any record.
        if (width > 0 && height > 0 && (!(info->flags & kInfoSize) || info->width != width || info->height != height))
            continue;
        if (monitor != 0 && (!(info->flags & kInfoMonitor) || info->monitor != monitor))
            continue;
        if (rect)
        {
            if (!(info->flags & kInfoRect))
                continue;
            bool same = true;
            for (int k = 0; k < 4 && same; ++k)
            {
                // Truncated as the header fields are taken, so equal rectangles always meet.
                int32_t v = 0;
                same = TruncateRectValue(rect[k], v) && v == info->rect[k];
            }
            if (!same)
                continue;
        }
        index = int32_t(i);
        return true;
    }
    return false;
}

void TakeWarpHeaderFields(WarpBlendInfo& info, const uint8_t* header, uint32_t headerSize)
{
    // Flags from an earlier entry are dropped first, so a field the new header lacks does not
    // survive from the old one.
    info.flags &= ~uint32_t(kInfoMonitor | kInfoRect | kInfoDescription | kInfoIdent | kInfoName);
    const uint32_t monitor = LoadU32(header + kWarpOffMonitor);
    if (monitor != 0)
    {
        info.monitor = monitor;
        info.flags |= kInfoMonitor;
    }
    float rect[4];
    // Only rectangles that IsAcceptedWarpRect takes are stored.
    if (WarpHeaderRect(header, rect))
    {
        // Accepted rectangles are not negative; values an i32 cannot hold saturate.
        for (int i = 0; i < 4; ++i)
            TruncateRectValue(rect[i], info.rect[i]);
        info.flags |= kInfoRect;
    }
    if (header[kWarpOffDescription] != 0 &&
        TakeByteText(info.description, header + kWarpOffDescription, kWarpDescriptionSize))
        info.flags |= kInfoDescription;
    // Ident and name are read only when headerSize covers their whole field.
    if (WarpHeaderHas(headerSize, kWarpOffIdent + kWarpIdentSize) && header[kWarpOffIdent] != 0)
    {
        const void* end = std::memchr(header + kWarpOffIdent, 0, kWarpIdentSize);
        if (end)
        {
            // The ident keeps its bytes as they are, terminator included; a field with no
            // terminator empties the text and leaves kInfoIdent clear.
            std::memcpy(info.identText, header + kWarpOffIdent,
                        size_t(static_cast<const uint8_t*>(end) - (header + kWarpOffIdent)) + 1);
            info.flags |= kInfoIdent;
        }
        else
        {
            info.identText[0] = 0;
        }
    }
    if (WarpHeaderHas(headerSize, kWarpOffName + kWarpNameSize) && header[kWarpOffName] != 0 &&
        TakeByteText(info.name, header + kWarpOffName, kWarpNameSize))
        info.flags |= kInfoName;
}

void TakeCipherFields(WarpBlendInfo& info, const uint8_t* header, uint32_t headerSize)
{
    // Without the enciphered flag, or with a header too short for the cipher name, only
    // kInfoCipher is cleared; the old key fields stay in the record.
    if (!(LoadU32(header + kWarpOffFlags) & kWarpFlagEnciphered) ||
        !WarpHeaderHas(headerSize, kWarpOffCipherName + kWarpCipherNameSize))
    {
        info.flags &= ~uint32_t(kInfoCipher);
        return;
    }
    info.keyLength = LoadI32(header + kWarpOffKeyLength);
    std::memcpy(info.keyBlock, header + kWarpOffKeyBlock, kWarpKeyBlockSize);
    std::memcpy(info.cipherName, header + kWarpOffCipherName, kWarpCipherNameSize);
    // DecipherCipherFields gets the copied key length, key block and cipher name, not the header
    // bytes.
    DecipherCipherFields(info.keyLength, info.keyBlock, info.cipherName);
    info.flags |= kInfoCipher;
}

bool InfoCameFromEntry(const WarpBlendInfo& info, const WarpBlendFileEntry& entry)
{
    return SameBase(info, entry);
}

uint32_t LoadWarpBlendFiles(WarpBlendSet& set, uint32_t& failed, const CRecordArray& entries)
{
    // failed counts entries of another type, files that did not open and files whose load returned
    // false; a failing file may still have filed textures.
    failed = 0;
    if (set.elementSize == 0)
        InitWarpBlendSet(set);
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(kLookAheadSize));
    // Without the look-ahead block, nothing is read and failed stays 0.
    if (!buffer)
        return 0;
    LoadRun run{set, buffer, 0, Texture{}, 0};
    // A list of another element size is treated as empty.
    const uint64_t n = (entries.data && entries.elementSize == sizeof(WarpBlendFileEntry)) ? entries.count : 0;
    for (uint64_t i = 0; i < n; ++i)
    {
        const WarpBlendFileEntry& entry = *RecordAt<WarpBlendFileEntry>(entries, i);
        if (entry.type != kFileBitmap && entry.type != kFileWarp)
        {
            ++failed;
            continue;
        }
        FILE* file = OpenFileW(entry.path, u"rb");
        if (!file)
        {
            ++failed;
            continue;
        }
        const bool ok = entry.type == kFileBitmap ? LoadBitmapFile(run, file, entry) : LoadWarpFile(run, file, entry);
        std::fclose(file);
        if (!ok)
            ++failed;
    }
    // The scratch texture may still hold a record's replaced map or a bitmap that was not filed.
    FreeTexture(run.x);
    std::free(buffer);
    // This counts textures filed, not records: a warp with its blend counts as 2.
    return run.taken;
}

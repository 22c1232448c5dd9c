/*
 * Converts a CDisplaySetup to and from its snapshot image, and computes the image's size.
 * GetSnapshotSize, WriteSnapshot and ReadSnapshot walk the six sections in one order, the order
 * that Sections indexes and that the validMask bits follow. Fixed-size sections go as raw records,
 * while each display path goes through WritePath and ReadPath as its head plus tagged parts.
 * Writer and Reader are bounded cursors that refuse any piece that does not fit before copying it,
 * so a failure leaves the cursor just after the last whole piece.
 */
#include "engine/Snapshot.h"

#include <bit>
#include <cstdlib>
#include <cstring>

// Records are stored as they lie in memory, so the image is little-endian only on such hosts.
static_assert(std::endian::native == std::endian::little);

namespace
{
constexpr uint32_t kSectionCount = 6;
// Index of the display paths, the only section whose records have images of varying length.
constexpr uint32_t kPathSection = 2;

// Element sizes in section-mask order; the table's only format check.
constexpr uint32_t kElementSize[kSectionCount] = {
    sizeof(NV_MOSAIC_GRID_TOPO_V2), sizeof(GridInfo), sizeof(NV_DISPLAYCONFIG_PATH_INFO_V2),
    sizeof(DisplayInfo),            sizeof(GpuInfo),  sizeof(LogicalGpuInfo)};
// Pins the record layouts that the image stores byte for byte: a changed structure fails to
// compile instead of producing images of another shape.
static_assert(kElementSize[0] == 1832 && kElementSize[1] == 6960 && kElementSize[2] == 48 &&
              kElementSize[3] == 272 && kElementSize[4] == 248 && kElementSize[5] == 584);
static_assert(sizeof(DisplaySetupHeader) == kSnapshotHeaderSize);
static_assert(sizeof(NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2) == 24);
static_assert(sizeof(NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO) == 128);
static_assert(sizeof(NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1) == 32);
static_assert(sizeof(LUID) == 8);

// Maps a section index to its array, in the order of the validMask bits and kElementSize; i must
// be below kSectionCount.
const CRecordArray* Sections(const CDisplaySetup& s, uint32_t i)
{
    const CRecordArray* all[kSectionCount] = {&s.grids, &s.gridInfos, &s.paths, &s.displays, &s.gpus, &s.logicalGpus};
    return all[i];
}

CRecordArray* Sections(CDisplaySetup& s, uint32_t i)
{
    return const_cast<CRecordArray*>(Sections(const_cast<const CDisplaySetup&>(s), i));
}

bool HasTargets(const NV_DISPLAYCONFIG_PATH_INFO_V2& p)
{
    // A count with a null pointer, or a pointer with a zero count, counts as no targets, both when
    // writing and when reading back.
    return p.targetInfoCount != 0 && p.targetInfo != nullptr;
}

uint64_t PathImageSize(const NV_DISPLAYCONFIG_PATH_INFO_V2& p)
{
    // A path with two targets, one of them with details, plus a source mode and an adapter id,
    // takes 48 + 4 + 2 * 24 + (4 + 128) + (4 + 32) + (4 + 8) = 280 bytes; each 4 is a tag.
    uint64_t n = sizeof(NV_DISPLAYCONFIG_PATH_INFO_V2);
    if (HasTargets(p))
    {
        n += 4 + uint64_t(p.targetInfoCount) * sizeof(NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2);
        for (uint32_t t = 0; t < p.targetInfoCount; ++t)
            if (p.targetInfo[t].details)
                n += 4 + sizeof(NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO);
    }
    if (p.sourceModeInfo)
        n += 4 + sizeof(NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1);
    if (p.pOSAdapterId)
        n += 4 + sizeof(LUID);
    return n;
}

struct Writer
{
    uint8_t* p;
    const uint8_t* end;

    bool Put(const void* src, size_t n)
    {
        // The size is checked before copying, so a piece that does not fit writes nothing and
        // leaves p at its start; p must not be past end.
        if (size_t(end - p) < n)
            return false;
        std::memcpy(p, src, n);
        p += n;
        return true;
    }
    bool PutU32(uint32_t v) { return Put(&v, sizeof(v)); }
};

struct Reader
{
    const uint8_t* p;
    const uint8_t* end;

    size_t Left() const { return size_t(end - p); }
    bool Take(void* dst, size_t n)
    {
        if (Left() < n)
            return false;
        std::memcpy(dst, p, n);
        p += n;
        return true;
    }
    // A short read and a wrong value both give false; the 4 bytes are consumed only when they were
    // there.
    bool Tag(uint32_t expected)
    {
        uint32_t v = 0;
        return Take(&v, sizeof(v)) && v == expected;
    }
};

// Lays out a path as its head, then (when it has targets) one targets tag and each target followed
// by its own details tag and record, then the source mode and adapter id parts; ReadPath expects
// exactly this order.
bool WritePath(Writer& w, const NV_DISPLAYCONFIG_PATH_INFO_V2& p)
{
    // The three part pointers go out as they are: readers only test them for zero.
    if (!w.Put(&p, sizeof(p)))
        return false;
    if (HasTargets(p))
    {
        if (!w.PutU32(kSnapshotTagTargets))
            return false;
        for (uint32_t t = 0; t < p.targetInfoCount; ++t)
        {
            const NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2& target = p.targetInfo[t];
            if (!w.Put(&target, sizeof(target)))
                return false;
            if (target.details && (!w.PutU32(kSnapshotTagDetails) || !w.Put(target.details, sizeof(*target.details))))
                return false;
        }
    }
    if (p.sourceModeInfo &&
        (!w.PutU32(kSnapshotTagSourceMode) || !w.Put(p.sourceModeInfo, sizeof(*p.sourceModeInfo))))
        return false;
    if (p.pOSAdapterId && (!w.PutU32(kSnapshotTagAdapterId) || !w.Put(p.pOSAdapterId, sizeof(*p.pOSAdapterId))))
        return false;
    return true;
}

// One stored path into a section slot that already counts (so that whatever it got is freed with it).
bool ReadPath(Reader& r, NV_DISPLAYCONFIG_PATH_INFO_V2* slot)
{
    NV_DISPLAYCONFIG_PATH_INFO_V2 stored;
    if (!r.Take(&stored, sizeof(stored)))
        return false;
    const uint32_t targets = stored.targetInfo ? stored.targetInfoCount : 0;
    // Targets need at least their tag and 24 bytes each: refuse a count the image cannot hold
    // before anything is allocated for it.
    if (targets && r.Left() < 4 + uint64_t(targets) * sizeof(NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2))
        return false;
    if (!AllocPathInfo(slot, true, targets, stored.sourceModeInfo != nullptr, stored.pOSAdapterId != nullptr, false))
        return false;
    // Head fields as stored; the parts are the new ones.
    NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2* targetInfo = slot->targetInfo;
    NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1* mode = slot->sourceModeInfo;
    LUID* luid = slot->pOSAdapterId;
    *slot = stored;
    slot->targetInfo = targetInfo;
    slot->sourceModeInfo = mode;
    slot->pOSAdapterId = luid;
    slot->targetInfoCount = targets;

    if (targets)
    {
        if (!r.Tag(kSnapshotTagTargets))
            return false;
        for (uint32_t t = 0; t < targets; ++t)
        {
            NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2 target;
            if (!r.Take(&target, sizeof(target)))
                return false;
            const bool withDetails = target.details != nullptr;
            // Cleared before the target is stored, so a target's details never hold an image
            // address; a failing tag or allocation below leaves them null.
            target.details = nullptr;
            targetInfo[t] = target;
            if (!withDetails)
                continue;
            if (!r.Tag(kSnapshotTagDetails))
                return false;
            auto* details = static_cast<NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO*>(
                std::calloc(1, sizeof(NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO)));
            if (!details)
                return false;
            // Attached before it is filled, so a short read leaves the zeroed block reachable from
            // the slot.
            targetInfo[t].details = details;
            if (!r.Take(details, sizeof(*details)))
                return false;
        }
    }
    // Each part was allocated only when its stored pointer was nonzero, so a tag is expected
    // exactly where WritePath put one.
    if (mode && (!r.Tag(kSnapshotTagSourceMode) || !r.Take(mode, sizeof(*mode))))
        return false;
    if (luid && (!r.Tag(kSnapshotTagAdapterId) || !r.Take(luid, sizeof(*luid))))
        return false;
    return true;
}

bool ReserveSection(CRecordArray& a, uint32_t section, uint64_t n)
{
    // Section must be 0 to 5; the default arm serves 5, the logical GPUs.
    switch (section)
    {
    case 0: return Reserve<NV_MOSAIC_GRID_TOPO_V2>(a, n);
    case 1: return Reserve<GridInfo>(a, n);
    case 2: return Reserve<NV_DISPLAYCONFIG_PATH_INFO_V2>(a, n);
    case 3: return Reserve<DisplayInfo>(a, n);
    case 4: return Reserve<GpuInfo>(a, n);
    default: return Reserve<LogicalGpuInfo>(a, n);
    }
}

// Only a text without any zero is cut; a terminated one keeps every stored byte.
void Terminate(char* text, size_t size)
{
    if (!std::memchr(text, 0, size))
        text[size - 1] = 0;
}
} // namespace

uint32_t GetSnapshotSize(const CDisplaySetup& setup)
{
    // Example: with only section 3 valid and 4 displays, the size is 400 + 4 * 272 = 1488 bytes; a
    // section whose bit is clear adds nothing even if it holds records.
    uint64_t total = kSnapshotFixedSize;
    for (uint32_t i = 0; i < kSectionCount; ++i)
    {
        if (!(setup.header.validMask & (1u << i)))
            continue;
        const CRecordArray& a = *Sections(setup, i);
        const uint64_t n = SectionCount(a);
        if (i != kPathSection)
        {
            total += n * kElementSize[i];
            continue;
        }
        for (uint64_t k = 0; k < n; ++k)
            total += PathImageSize(*RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(a, k));
    }
    return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(total);
}

bool WriteSnapshot(const CDisplaySetup& setup, uint8_t** cursor, const uint8_t* end)
{
    // Bad arguments return false with the cursor untouched; *cursor must not be past end.
    if (!cursor || !*cursor || !end || *cursor >= end)
        return false;
    Writer w{*cursor, end};
    bool ok = w.Put(&setup.header, sizeof(setup.header));
    // Sections whose bit is clear keep a zero count and a zero element size, so ReadSnapshot skips
    // them.
    uint32_t table[kSectionCount * 2] = {};
    for (uint32_t i = 0; i < kSectionCount; ++i)
        if (setup.header.validMask & (1u << i))
        {
            const uint64_t n = SectionCount(*Sections(setup, i));
            // A count over 32 bits is clamped, and only that many records are then written.
            table[2 * i] = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(n);
            table[2 * i + 1] = kElementSize[i];
        }
    ok = ok && w.Put(table, sizeof(table));
    for (uint32_t i = 0; ok && i < kSectionCount; ++i)
    {
        const uint32_t n = table[2 * i];
        if (n == 0)
            continue;
        const CRecordArray& a = *Sections(setup, i);
        if (i != kPathSection)
        {
            // Record by record, so that a short range keeps every whole record that fitted.
            const auto* records = static_cast<const uint8_t*>(a.data);
            for (uint32_t k = 0; ok && k < n; ++k)
                ok = w.Put(records + size_t(k) * kElementSize[i], kElementSize[i]);
            continue;
        }
        for (uint32_t k = 0; ok && k < n; ++k)
            ok = WritePath(w, *RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(a, k));
    }
    *cursor = w.p;
    return ok;
}

bool ReadSnapshot(CDisplaySetup& setup, const uint8_t** cursor, const uint8_t* end)
{
    // The setup is emptied before the arguments are checked, so a failing call never leaves its
    // earlier contents.
    setup.ClearSections(kSectionAll);
    std::memset(&setup.header, 0, sizeof(setup.header));
    if (!cursor || !*cursor || !end || *cursor >= end || size_t(end - *cursor) < kSnapshotHeaderSize)
        return false;
    Reader r{*cursor, end};
    r.Take(&setup.header, sizeof(setup.header));
    // A damaged file may hold texts without their zero: cut them at the field's last byte.
    Terminate(setup.header.source, sizeof(setup.header.source));
    Terminate(setup.header.branch, sizeof(setup.header.branch));
    // The stored mask only selects what to read; validMask is rebuilt bit by bit as each section
    // is read whole.
    const uint32_t storedMask = setup.header.validMask;
    setup.header.validMask = 0;

    uint32_t table[kSectionCount * 2];
    bool ok = r.Take(table, sizeof(table));
    for (uint32_t i = 0; ok && i < kSectionCount; ++i)
    {
        const uint32_t n = table[2 * i];
        // A section with its bit set but a zero count is skipped too, and comes back with its bit
        // clear.
        if (!(storedMask & (1u << i)) || n == 0)
            continue;
        if (table[2 * i + 1] != kElementSize[i])
        {
            ok = false;
            break;
        }
        CRecordArray& a = *Sections(setup, i);
        // Every record takes at least its element size in the image (a path its 48-byte head), so a
        // count the bytes cannot hold is refused before anything is allocated for it.
        if (r.Left() / kElementSize[i] < n || !ReserveSection(a, i, uint64_t(n) + 5))
        {
            ok = false;
            break;
        }
        if (i != kPathSection)
        {
            // This read cannot fall short, as the check above proved that n records of this size
            // are left.
            r.Take(a.data, size_t(n) * kElementSize[i]);
            a.count = n;
        }
        else
        {
            for (uint32_t k = 0; ok && k < n; ++k)
            {
                auto* slot = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(a, k);
                // Each slot is zeroed, versioned and counted before ReadPath runs, so a path read
                // only in part still belongs to the section.
                std::memset(slot, 0, sizeof(*slot));
                slot->version = NV_DISPLAYCONFIG_PATH_INFO_VER;
                a.count = k + 1;
                ok = ReadPath(r, slot);
            }
            if (!ok)
                break;
        }
        setup.header.validMask |= 1u << i;
    }
    *cursor = r.p;
    return ok;
}

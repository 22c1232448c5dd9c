/*
 * Sets up the records of a display configuration and manages the heap parts that each path record
 * owns: the target array, each target's details, the source mode and the adapter id. The element
 * initialisers zero a record and fill in the version and size fields. The constructor prepares the
 * six section arrays, ClearSections empties them while keeping their blocks, and the destructor
 * releases the blocks. Every allocation of a path part goes through an optional hook that can
 * refuse it. CopyPathInfos deep-copies a path section so that the copy owns separate parts.
 */
#include "engine/DisplaySetup.h"

#include <cstdlib>
#include <cstring>

namespace
{
RecordAllocHook g_pathAllocHook = nullptr;

// The hook is asked first with the byte count; when it refuses, the result is null, as if calloc
// had failed.
template <typename T> T* AllocZeroed()
{
    if (g_pathAllocHook && !g_pathAllocHook(sizeof(T)))
        return nullptr;
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// The version is written after the zeroing, so a reset record carries its version and null part
// pointers, and freeing it again does nothing.
void ResetPath(NV_DISPLAYCONFIG_PATH_INFO_V2* path)
{
    std::memset(path, 0, sizeof(*path));
    path->version = NV_DISPLAYCONFIG_PATH_INFO_VER;
}
} // namespace

void SetPathAllocHook(RecordAllocHook hook)
{
    g_pathAllocHook = hook;
}

GridInfo* InitGridInfo(GridInfo* info)
{
    std::memset(info, 0, sizeof(*info));
    InitGridLayout(&info->layout);
    // dmSize is the only field set beyond the zeroing; DEVMODEA carries its own size in that
    // field.
    info->devMode.dmSize = sizeof(DEVMODEA);
    return info;
}

DisplayInfo* InitDisplayInfo(DisplayInfo* info)
{
    std::memset(info, 0, sizeof(*info));
    info->ids.version = NV_GPU_DISPLAYIDS_VER;
    info->scanout.version = NV_SCANOUT_INFORMATION_VER;
    return info;
}

GpuInfo* InitGpuInfo(GpuInfo* info)
{
    std::memset(info, 0, sizeof(*info));
    return info;
}

LogicalGpuInfo* InitLogicalGpuInfo(LogicalGpuInfo* info)
{
    std::memset(info, 0, sizeof(*info));
    info->data.version = NV_LOGICAL_GPU_DATA_VER;
    // The pointer aims into this same record, so it stays valid only while the record keeps its
    // address; a byte-wise copy still points at the original.
    info->data.pOSAdapterId = &info->adapterLuid;
    return info;
}

CDisplaySetup::CDisplaySetup()
{
    std::memset(&header, 0, sizeof(header));
    InitRecordArray<NV_MOSAIC_GRID_TOPO_V2>(grids);
    InitRecordArray<GridInfo>(gridInfos);
    InitRecordArray<NV_DISPLAYCONFIG_PATH_INFO_V2>(paths);
    InitRecordArray<DisplayInfo>(displays);
    InitRecordArray<GpuInfo>(gpus);
    InitRecordArray<LogicalGpuInfo>(logicalGpus);
}

CDisplaySetup::~CDisplaySetup()
{
    ClearSections(kSectionAll);
    std::memset(&header, 0, sizeof(header));
    // Paths are freed by their full block: a section whose mask is clear may still hold parts.
    ReleasePathInfos(paths);
    Release(grids);
    Release(gridInfos);
    Release(displays);
    Release(gpus);
    Release(logicalGpus);
}

void CDisplaySetup::ClearSections(uint32_t mask)
{
    // The array order follows the mask bits: bit 0 is grids and bit 2 is paths. For example, mask
    // 5 clears grids and paths and leaves the other four sections and their validMask bits alone.
    CRecordArray* sections[6] = {&grids, &gridInfos, &paths, &displays, &gpus, &logicalGpus};
    for (uint32_t bit = 0; bit < 6; ++bit)
    {
        if (!(mask & (1u << bit)))
            continue;
        // Path records own heap parts, so those are freed before the count drops; otherwise they
        // would be lost.
        if (bit == 2)
        {
            const uint64_t n = SectionCount(paths);
            for (uint64_t i = 0; i < n; ++i)
                FreePathInfo(RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(paths, i));
        }
        // Only the count is reset; the block and its capacity stay for reuse.
        sections[bit]->count = 0;
        header.validMask &= ~(1u << bit);
    }
}

void FreePathInfo(NV_DISPLAYCONFIG_PATH_INFO_V2* path)
{
    if (!path)
        return;
    if (path->targetInfo)
    {
        // Each target's details are freed before the target array that holds their pointers.
        for (uint32_t i = 0; i < path->targetInfoCount; ++i)
            std::free(path->targetInfo[i].details);
        std::free(path->targetInfo);
    }
    std::free(path->sourceModeInfo);
    std::free(path->pOSAdapterId);
    // After the reset, the pointers are null, so a second call on the same record frees nothing
    // twice.
    ResetPath(path);
}

bool AllocPathInfo(NV_DISPLAYCONFIG_PATH_INFO_V2* path, bool fresh, uint32_t targetCount, bool withSourceMode,
                   bool withAdapterId, bool withDetails)
{
    // fresh skips the freeing, for a record whose pointers are not its own, such as a new blank or
    // a byte copy.
    if (fresh)
        ResetPath(path);
    else
        FreePathInfo(path);
    if (targetCount > 0)
    {
        const size_t bytes = sizeof(NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2) * targetCount;
        // The hook is asked once for the whole target array (the record size times targetCount).
        if (g_pathAllocHook && !g_pathAllocHook(bytes))
            return false;
        path->targetInfo = static_cast<NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2*>(
            std::calloc(targetCount, sizeof(NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2)));
        if (!path->targetInfo)
            return false;
        // The count is set before the details are allocated, so if details fail partway,
        // FreePathInfo still reaches the ones made so far. With 3 targets and the third detail
        // failing, two details and the array stay with the record; calloc left the third pointer
        // null.
        path->targetInfoCount = targetCount;
        if (withDetails)
            for (uint32_t i = 0; i < targetCount; ++i)
            {
                auto* d = AllocZeroed<NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO>();
                if (!d)
                    return false;
                d->version = NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO_VER;
                path->targetInfo[i].details = d;
            }
    }
    // The source mode and the adapter id are each allocated only when asked for; a failure returns
    // with the earlier parts still attached.
    if (withSourceMode && !(path->sourceModeInfo = AllocZeroed<NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1>()))
        return false;
    if (withAdapterId && !(path->pOSAdapterId = AllocZeroed<LUID>()))
        return false;
    return true;
}

bool CopyPathInfos(CRecordArray& target, const CRecordArray& source)
{
    // The target must own no parts, because its old records are dropped here without being freed.
    target.count = 0;
    const uint64_t n = SectionCount(source);
    if (n == 0)
        return true;
    // The array is reserved for n plus five records before the loop.
    if (!Reserve<NV_DISPLAYCONFIG_PATH_INFO_V2>(target, n + 5, false))
        return false;
    bool all = true;
    for (uint64_t i = 0; i < n; ++i)
    {
        const NV_DISPLAYCONFIG_PATH_INFO_V2& src = *RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(source, i);
        NV_DISPLAYCONFIG_PATH_INFO_V2 blank;
        ResetPath(&blank);
        if (!AppendRecord(target, blank))
        {
            all = false;
            continue;
        }
        NV_DISPLAYCONFIG_PATH_INFO_V2* dst = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(target, target.count - 1);
        // A source with a null target array counts as having no targets, whatever its
        // targetInfoCount says.
        const uint32_t t = src.targetInfo ? src.targetInfoCount : 0;
        // Details are always allocated here; the ones whose source target has none are freed again
        // below.
        if (!AllocPathInfo(dst, true, t, src.sourceModeInfo != nullptr, src.pOSAdapterId != nullptr, true))
        {
            // A record that could not get its parts is left out, and its parts are freed.
            FreePathInfo(dst);
            // The failed record is the last one appended, so decrementing the count removes it,
            // and the copy goes on with the next source record.
            --target.count;
            all = false;
            continue;
        }
        // Head fields (version, source id, flags) come along with the whole record; the
        // part pointers stay the copy's own.
        NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2* targets = dst->targetInfo;
        NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1* mode = dst->sourceModeInfo;
        LUID* luid = dst->pOSAdapterId;
        *dst = src;
        dst->targetInfo = targets;
        dst->sourceModeInfo = mode;
        dst->pOSAdapterId = luid;
        dst->targetInfoCount = t;
        for (uint32_t k = 0; k < t; ++k)
        {
            NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO* details = targets[k].details;
            // The target is copied whole, and then its details pointer is pointed back at this
            // record's own block or set to null.
            targets[k] = src.targetInfo[k];
            if (src.targetInfo[k].details)
            {
                std::memcpy(details, src.targetInfo[k].details, sizeof(*details));
                targets[k].details = details;
            }
            else
            {
                std::free(details);
                targets[k].details = nullptr;
            }
        }
        if (mode)
            *mode = *src.sourceModeInfo;
        if (luid)
            *luid = *src.pOSAdapterId;
    }
    // True only when every source record was copied; the records that failed are missing from the
    // target.
    return all;
}

void ReleasePathInfos(CRecordArray& paths)
{
    // The parts are freed before Release drops the block that holds the records.
    const uint64_t n = SectionCount(paths);
    for (uint64_t i = 0; i < n; ++i)
        FreePathInfo(RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(paths, i));
    Release(paths);
}

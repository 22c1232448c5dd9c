// The command-line run: the warp and blend steps that /O names, once, inside the visible dialog,
// ending the dialog with a result when "close" was given.
#include "app/MarlixApp.h"
#include "app/MarlixDlg.h"
#include "app/DialogHelpers.h"
#include "platform/win/CodePage.h"
#include "platform/win/Files.h"
#include "platform/win/Folders.h"
#include "platform/win/SysTime.h"
#include "warpblend/ClearWarpBlend.h"
#include "warpblend/DisplayIdent.h"
#include "warpblend/WarpBlendApply.h"
#include "warpblend/WarpBlendFiles.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace
{
// Degrees of an identification as a rotation code (360, none, gives 4).
uint32_t RotationCode(int32_t degrees)
{
    return static_cast<uint32_t>(degrees / 90);
}

// Why a /V file cannot be loaded, or the empty text when it can be tried.
std::u16string SkipReason(const WCHAR* path)
{
    const std::u16string_view wide(path);
    // The one path SetFilePath refuses, so an empty reason means the entry takes it.
    if (wide.size() >= kWarpBlendPathSize)
        return u"its path is longer than " + Utf8ToWide(std::to_string(kWarpBlendPathSize - 1)) + u" characters";
    std::string utf8;
    // The wide name lost nothing (a '?' in it is the name's own); a lone surrogate names no file.
    if (!WidePathToUtf8(path, &utf8) || utf8.empty())
        return u"its name holds a broken character, which cannot name a file";
    struct stat st;
    if (::stat(utf8.c_str(), &st) != 0)
    {
        if (errno != ENOENT)
            return u"it cannot be opened (" + Utf8ToWide(std::strerror(errno)) + u")";
        const WCHAR* notUtf8 = NotUtf8Reason(wide);
        return notUtf8 ? notUtf8 : u"it does not exist";
    }
    if (!S_ISREG(st.st_mode))
        return u"it is not a regular file";
    if (_waccess_s(path, 4) != 0)
        return u"it cannot be read";
    return std::u16string();
}

constexpr const WCHAR* kNothingToClear = u"ERROR: No warp/blend information names a grid to clear.\r\n";
constexpr const WCHAR* kNoDisplayCleared = u"ERROR: No display could be cleared.\r\n";
constexpr const WCHAR* kNothingForBlends = u"ERROR: No usable warp/blend information was loaded for the blends.\r\n";
constexpr const WCHAR* kNoDisplayBlended = u"ERROR: No display got its blend map.\r\n";
constexpr const WCHAR* kNothingForWarps = u"ERROR: No usable warp/blend information was loaded for the warps.\r\n";
constexpr const WCHAR* kNoDisplayWarped = u"ERROR: No display got its warp map.\r\n";
} // namespace

int32_t CMarlixDlg::RunCommandLineOperations()
{
    if (!m_manager.initialized)
        return 0;
    const CCommandLineOptions& cmd = theApp.m_cmdLine;
    const CAppSettings& settings = theApp.m_settings;
    uint32_t operations = cmd.operations;
    if ((operations & kOpAllBits) == 0)
        return 1;

    const uint32_t features = cmd.features;
    const uint32_t waitMs = static_cast<uint32_t>((cmd.given & kGivenWait) ? cmd.waitMs : settings.tmWait);
    const uint32_t tesselation =
        static_cast<uint32_t>((cmd.given & kGivenTesselation) ? cmd.tesselation : settings.qTesselate);
    const uint32_t uiDisplayRotation = static_cast<uint32_t>(RotationOf(m_comboRotateDisplay));
    const uint32_t uiGridRotation = static_cast<uint32_t>(RotationOf(m_comboRotateGrid));
    const uint32_t refresh = (features & kFeatImmediateRefresh) ? uint32_t(kOptImmediateDataRefresh) : 0u;

    CTextBuffer log;
    InitTextBuffer(log);
    CRecordArray entries;
    InitFileEntryList(entries);
    WarpBlendSet set;
    InitWarpBlendSet(set);
    CRecordArray assignments;
    InitAssignmentList(assignments);

    ClearWarpBlendRequest clearRequest = {};
    clearRequest.status = -1;
    clearRequest.key = -1;
    clearRequest.clearWarp = 1;
    clearRequest.clearBlend = 1;
    WarpBlendRequest blendRequest = {};
    blendRequest.status = -1;
    WarpBlendRequest warpRequest = {};
    warpRequest.status = -1;

    EnableControls(FALSE);
    Sleep(1);
    AddText(u" \r\n \r\n    please wait ...\r\n \r\n \r\n");
    PumpMessages(m_hWnd);

    // The end of a step: its engine log into the pane (emptied for the next step), the reason
    // when the step failed on its own although the engine did not, then the rule.
    auto showLog = [&](const WCHAR* failure)
    {
        AddEngineLog(log, false);
        if (log.data && log.byteCapacity > 0)
            static_cast<char*>(log.data)[0] = 0;
        log.count = 0;
        if (failure)
            AddNotice(failure);
        AddRule();
        PumpMessages(m_hWnd);
    };

    for (const CString& path : cmd.warpFiles)
    {
        WarpBlendFileEntry entry;
        ClearFileEntry(entry);
        const std::u16string why = SkipReason(path);
        if (why.empty() && SetFilePath(entry, path))
            AppendFileEntry(entries, entry);
        else
            AddNotice(CString(u"WARNING: The warp/blend file \"") + path + u"\" is skipped: " + why + u".\r\n");
    }
    if (SectionCount(entries) > 0)
    {
        if (LoadWarpBlendFilesWithWarnings(set, entries) > 0)
        {
            const uint64_t count = WarpBlendInfoCount(set);
            for (uint64_t i = 0; i < count; ++i)
            {
                WarpBlendInfo* info = WarpBlendInfoAt(set, i);
                if (!info || !(info->flags & kInfoMonitor) || (info->flags & kInfoIdent))
                    continue;
                if (CreateDisplayIdentXml(&m_liveSetup, info->identText,
                                          reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(info->monitor))))
                    info->flags |= kInfoIdent;
            }
            if (!BuildAssignmentsWithWarnings(entries, set, assignments) ||
                !AssignToGrids(&m_liveSetup, assignments))
                AddNotice(u"ERROR: Could not get/ assign warp/blend identifications.\r\n");
        }
        else
            AddNotice(u"INFORMATION: No warp/blend informations load.\r\n");
        PumpMessages(m_hWnd);
    }

    const uint64_t assignmentCount = SectionCount(assignments);
    bool ok = true;
    // Whether a display of the step got its change: a request tells only of its last call, and a
    // step makes one call per grid.
    bool stepChanged = false;

    // A step fails when why is given: it did nothing, or no display of it got its change; and when
    // one of its calls failed, which ends it there (a grid whose every display failed: the later
    // grids are not done). A call that did part of its work stays a success. The text to show;
    // after a call that failed, only when it failed in its walk (every display it tried failed),
    // not on a refusal that says why.
    auto judge = [&](const WCHAR* why, const NvRequest& last) -> const WCHAR*
    {
        if (!ok)
            return last.errorCount > 0 ? why : nullptr;
        ok = why == nullptr;
        return why;
    };
    // Every display a clear tried failed.
    auto noDisplayCleared = [&] { return clearRequest.errorCount > 0 && !stepChanged; };

    // Clear-all step.
    if (operations & (kOpClearWarpAll | kOpClearBlendAll | kOpClearBlackAll))
    {
        clearRequest.config = &m_liveSetup;
        clearRequest.sleepMs = waitMs;
        clearRequest.options = refresh;
        if (operations & kOpClearWarpAll)
        {
            AddNotice(u"INFORMATION: Clear all warps.\r\n");
            operations &= ~static_cast<uint32_t>(kOpClearWarp);
        }
        if (operations & kOpClearBlendAll)
        {
            AddNotice(u"INFORMATION: Clear all blends.\r\n");
            operations &= ~static_cast<uint32_t>(kOpClearBlend);
        }
        ok = ClearWarpBlend(m_manager, &clearRequest, &log);
        stepChanged = clearRequest.changed != 0;
        showLog(judge(noDisplayCleared() ? kNoDisplayCleared : nullptr, clearRequest));
    }

    // Per-grid clear step.
    if (ok && (operations & (kOpClearWarp | kOpClearBlend | kOpClearBlack)))
    {
        clearRequest.status = -1;
        clearRequest.changed = 0;
        clearRequest.errorCount = 0;
        clearRequest.key = -1;
        clearRequest.clearWarp = 1;
        clearRequest.clearBlend = 1;
        clearRequest.sleepMs = waitMs;
        clearRequest.config = &m_liveSetup;
        clearRequest.options = refresh;
        if (operations & kOpClearWarp)
            AddNotice(u"INFORMATION: Clear individual warps.\r\n");
        if (operations & kOpClearBlend)
            AddNotice(u"INFORMATION: Clear individual blends.\r\n");
        stepChanged = false;
        for (uint64_t i = 0; ok && i < assignmentCount; ++i)
        {
            clearRequest.key = RecordAt<DisplayAssignment>(assignments, i)->gridIndex;
            ok = ClearWarpBlend(m_manager, &clearRequest, &log);
            stepChanged = stepChanged || clearRequest.changed != 0;
        }
        showLog(judge(assignmentCount == 0 ? kNothingToClear : noDisplayCleared() ? kNoDisplayCleared : nullptr,
                      clearRequest));
    }

    // Rotations of a blend or warp request for one assignment.
    auto setRotations = [&](WarpBlendRequest& r, const DisplayAssignment& a)
    {
        if (features & kFeatUiRotate)
        {
            r.displayRotation = uiDisplayRotation;
            r.gridRotation = uiGridRotation;
        }
        else if (features & kFeatNoRotate)
        {
            r.displayRotation = 4;
            r.gridRotation = 4;
        }
        else
        {
            r.displayRotation = RotationCode(a.ident.rotateDisplay);
            r.gridRotation = RotationCode(a.ident.rotateGrid);
        }
        r.key = a.gridIndex;
    };
    auto infoOf = [&](const DisplayAssignment& a) -> const WarpBlendInfo*
    {
        const int32_t index = a.entries[0].infoIndex;
        if (index < 0 || static_cast<uint64_t>(index) >= WarpBlendInfoCount(set))
            return nullptr;
        return WarpBlendInfoAt(set, static_cast<uint64_t>(index));
    };
    // One map of each assignment with usable information, until a call fails; the number of
    // assignments that had such information.
    auto applyEach = [&](WarpBlendRequest& request, const Texture WarpBlendInfo::*map,
                         bool (*apply)(CNvDisplayManager&, const Texture&, WarpBlendRequest*, CTextBuffer*))
    {
        uint64_t used = 0;
        stepChanged = false;
        for (uint64_t i = 0; ok && i < assignmentCount; ++i)
        {
            const DisplayAssignment& a = *RecordAt<DisplayAssignment>(assignments, i);
            const WarpBlendInfo* info = IsUsableAssignment(a) ? infoOf(a) : nullptr;
            if (!info)
                continue;
            ++used;
            setRotations(request, a);
            ok = apply(m_manager, info->*map, &request, &log);
            stepChanged = stepChanged || request.changed != 0;
        }
        return used;
    };

    // Blend step.
    if (ok && (operations & kOpApplyBlend))
    {
        blendRequest.sleepMs = waitMs;
        blendRequest.config = &m_liveSetup;
        blendRequest.options = refresh;
        AddNotice(u"INFORMATION: Apply individual blends.\r\n");
        const uint64_t used = applyEach(blendRequest, &WarpBlendInfo::blendTexture, ApplyBlendMap);
        showLog(judge(used == 0 ? kNothingForBlends : !stepChanged ? kNoDisplayBlended : nullptr,
                      blendRequest));
    }

    // Warp step.
    if (ok && (operations & kOpApplyWarp))
    {
        warpRequest.options = refresh |
                              ((features & kFeatSimpleWarp) ? uint32_t(kOptSimpleTriangulation) : 0u) |
                              ((features & kFeatNoWarpScale) ? uint32_t(kOptNoScaling) : 0u);
        warpRequest.status = -1;
        warpRequest.changed = 0;
        warpRequest.errorCount = 0;
        warpRequest.key = 0;
        warpRequest.displayRotation = 4;
        warpRequest.gridRotation = 4;
        warpRequest.overlapCorrectionH = settings.corrOverlapH;
        warpRequest.overlapCorrectionV = settings.corrOverlapV;
        warpRequest.sleepMs = waitMs;
        warpRequest.config = &m_liveSetup;
        warpRequest.tesselation = tesselation;
        AddNotice(u"INFORMATION: Apply individual warps.\r\n");
        const uint64_t used = applyEach(warpRequest, &WarpBlendInfo::warpTexture, ApplyWarpMap);
        showLog(judge(used == 0 ? kNothingForWarps : !stepChanged ? kNoDisplayWarped : nullptr,
                      warpRequest));
    }

    if (operations & kOpClose)
        EndDialog(ok ? 1 : 3);
    else
    {
        FillGridCombo();
        EnableControls(TRUE);
    }

    FreeWarpBlendSet(set);
    Release(entries);
    Release(assignments);
    Release(log);
    return ok ? 1 : 0;
}

// The warp, blend and grid-feature buttons: loading warp files and bitmaps, pairing them with
// Mosaic grids, writing and applying grid feature data files, applying and clearing warp and
// blend on the displays.
#include "app/AssignDlg.h"
#include "app/DialogHelpers.h"
#include "app/MarlixApp.h"
#include "app/MarlixDlg.h"
#include "platform/win/CodePage.h"
#include "platform/win/Files.h"
#include "platform/win/Format.h"
#include "warpblend/ClearWarpBlend.h"
#include "warpblend/DisplayIdent.h"
#include "warpblend/GridFeatureApply.h"
#include "warpblend/GridFeatureData.h"
#include "warpblend/WarpBlendApply.h"
#include "warpblend/WarpBlendFiles.h"
#include "warpblend/WarpMesh.h"

#include <cstring>
#include <vector>

namespace
{
const WCHAR kFeatureFilter[] = u"feature data files|*.gfd|all files|*.*||";

// What one click loads and pairs; everything is released when the click ends.
struct WarpBlendWork
{
    // The files chosen in this click, in the order the user gave them; WarpFileOf and EntryPath
    // index into this list.
    CRecordArray entries;
    // The warp/blend infos loaded from those entries; assignments and pairs refer to them by
    // infoIndex.
    WarpBlendSet set;
    // Assignments built automatically from identifications; OnBnClickedApplyWarpBlend turns the
    // usable ones into pairs.
    CRecordArray assignments;
    // Pairs of info index and grid index, filled either from the automatic assignments or by the
    // assignment dialog.
    CRecordArray pairs;
    // Engine log shared by every call of one click; EmptyLog clears it between calls when each
    // call's log is shown on its own.
    CTextBuffer log;

    WarpBlendWork()
    {
        InitFileEntryList(entries);
        InitWarpBlendSet(set);
        InitAssignmentList(assignments);
        InitRecordArray<WarpBlendGridAssignment>(pairs);
        InitTextBuffer(log);
    }
    // The set is freed through FreeWarpBlendSet, and every array and the log are released. Copying
    // is deleted because two copies would release the same storage twice.
    ~WarpBlendWork()
    {
        FreeWarpBlendSet(set);
        Release(entries);
        Release(assignments);
        Release(pairs);
        Release(log);
    }
    WarpBlendWork(const WarpBlendWork&) = delete;
    WarpBlendWork& operator=(const WarpBlendWork&) = delete;

    uint64_t PairCount() const { return SectionCount(pairs); }
    const WarpBlendGridAssignment& Pair(uint64_t i) const
    {
        return *RecordAt<WarpBlendGridAssignment>(pairs, i);
    }
    const WarpBlendInfo* InfoOf(const WarpBlendGridAssignment& pair) const
    {
        // A negative index, or one past the loaded infos, gives null, and the callers skip that
        // pair silently.
        if (pair.infoIndex < 0 || static_cast<uint64_t>(pair.infoIndex) >= WarpBlendInfoCount(set))
            return nullptr;
        return WarpBlendInfoAt(set, static_cast<uint64_t>(pair.infoIndex));
    }
    void EmptyLog()
    {
        // Only the first byte is zeroed and the count reset. The capacity stays, so the next call
        // writes into the same storage from its start.
        if (log.data && log.byteCapacity > 0)
            static_cast<char*>(log.data)[0] = 0;
        log.count = 0;
    }
};

// The first warp file of the list the set was taken from; -1 when none is.
int64_t WarpFileOf(const CRecordArray& entries, const WarpBlendInfo& info)
{
    // The scan is linear and ignores entries that are not warp files, so an info found only
    // through bitmap entries gives -1.
    const uint64_t n = SectionCount(entries);
    for (uint64_t i = 0; i < n; ++i)
    {
        const WarpBlendFileEntry& e = *RecordAt<WarpBlendFileEntry>(entries, i);
        if (e.type == kFileWarp && InfoCameFromEntry(info, e))
            return static_cast<int64_t>(i);
    }
    return -1;
}

const WCHAR* EntryPath(const CRecordArray& entries, int64_t index)
{
    // -1 maps to an empty string, so a warning whose info has no warp file prints "" as its path.
    return index < 0 ? u"" : RecordAt<WarpBlendFileEntry>(entries, static_cast<uint64_t>(index))->path;
}
} // namespace

// Returns the number of infos taken. A nonzero failed count is logged first with %.1u, so at least
// one digit always prints.
uint32_t CMarlixDlg::LoadWarpBlendFilesWithWarnings(WarpBlendSet& set, const CRecordArray& entries)
{
    uint32_t failed = 0;
    const uint32_t taken = LoadWarpBlendFiles(set, failed, entries);
    if (failed > 0)
        LogPrintf(u"ERROR: Could not load %.1u warp/blend informations.\r\n", failed);
    // One line per file, also for a container of many such entries. Without a usable key no entry
    // deciphers; with one, an entry that does not was enciphered for another key. Never the key itself.
    std::vector<uint32_t> marks(SectionCount(entries), 0);
    for (uint64_t i = 0; i < WarpBlendInfoCount(set); ++i)
    {
        const WarpBlendInfo* info = WarpBlendInfoAt(set, i);
        const uint32_t mark = info ? info->flags & (kInfoCipherAsStored | kInfoCipherOtherKey) : 0;
        if (!mark)
            continue;
        const int64_t file = WarpFileOf(entries, *info);
        // WarpFileOf returns only indexes below the entry count, so marks is never indexed out of
        // range.
        if (file >= 0)
            marks[static_cast<size_t>(file)] |= mark;
    }
    for (size_t i = 0; i < marks.size(); ++i)
    {
        const WCHAR* path = EntryPath(entries, static_cast<int64_t>(i));
        if (marks[i] & kInfoCipherAsStored)
            LogPrintf(
                u"WARNING: The warp data of \"%s\" are enciphered and used as stored, because no usable key "
                u"is installed.\r\n",
                path);
        if (marks[i] & kInfoCipherOtherKey)
            LogPrintf(u"WARNING: The warp data of \"%s\" are enciphered for another key than the installed one "
                      u"and used as stored.\r\n",
                      path);
    }
    return taken;
}

bool CMarlixDlg::BuildAssignmentsWithWarnings(const CRecordArray& entries, const WarpBlendSet& set,
                                              CRecordArray& assignments)
{
    // The grouping result is returned unchanged. The rotation warnings below are only logged and
    // never make the build fail.
    const bool grouped = BuildDisplayAssignments(set, assignments);
    const uint64_t count = SectionCount(assignments);
    for (uint64_t i = 0; i < count; ++i)
    {
        const DisplayAssignment& a = *RecordAt<DisplayAssignment>(assignments, i);
        // Only the first entry of an assignment names the file in a warning. An assignment with no
        // entries, or a negative info index, gets an empty path.
        const WarpBlendInfo* info = a.entryCount > 0 && a.entries[0].infoIndex >= 0
                                        ? WarpBlendInfoAt(set, static_cast<uint64_t>(a.entries[0].infoIndex))
                                        : nullptr;
        const WCHAR* path = EntryPath(entries, info ? WarpFileOf(entries, *info) : -1);
        const struct
        {
            const WCHAR* name;
            int32_t degrees;
        } rotations[] = {{u"rotateGrid", a.ident.rotateGrid}, {u"rotateDisplay", a.ident.rotateDisplay}};
        // Each rotation that IsIdentRotation rejects gives its own line, the grid rotation before
        // the display rotation.
        for (const auto& r : rotations)
            if (!IsIdentRotation(r.degrees))
                LogPrintf(u"WARNING: The display identification in \"%s\" gives %s=\"%d\", which is none of "
                          u"0, 90, 180, 270 and 360 degrees.\r\n",
                          path, r.name, r.degrees);
    }
    return grouped;
}

bool CMarlixDlg::PathToField(const CString& path, char* field, size_t fieldSize)
{
    // The conversion writes into the caller's fixed field. A path that cannot fit makes it fail,
    // and the caller skips that operation.
    if (WidePathToAnsi(path, field, fieldSize))
        return true;
    // Never handed to the engine cut short.
    LogPrintf(u"ERROR: The file name is too long to be used: \"%s\"\r\n", static_cast<const WCHAR*>(path));
    return false;
}

// Asks for warp files and bitmaps and loads them; false when there is nothing to work on (the
// user cancelled, no usable file, or nothing loaded: then with its notice).
static bool LoadChosenWarpFiles(CMarlixDlg& dlg, WarpBlendWork& work)
{
    // The caller's work must still be empty, because entries are appended to work.entries.
    std::vector<CString> files;
    if (!SelectWarpFiles(files, &dlg))
        return false;
    for (const CString& path : files)
    {
        WarpBlendFileEntry entry;
        ClearFileEntry(entry);
        // A path that SetFilePath refuses is dropped without a notice. If every path is dropped,
        // the function returns false without any message.
        if (SetFilePath(entry, path))
            AppendFileEntry(work.entries, entry);
    }
    if (SectionCount(work.entries) == 0)
        return false;
    if (dlg.LoadWarpBlendFilesWithWarnings(work.set, work.entries) == 0)
    {
        dlg.LogPrintf(u"%s", u"INFORMATION: No warp/blend informations load.\r\n");
        return false;
    }
    return true;
}

// Identifications for sets that carry a monitor handle but no identification text.
static void IdentifyWarpBlendSets(WarpBlendWork& work, const CDisplaySetup& live)
{
    // The monitor is stored as an integer and turned back into an HMONITOR here.
    const uint64_t count = WarpBlendInfoCount(work.set);
    for (uint64_t i = 0; i < count; ++i)
    {
        WarpBlendInfo* info = WarpBlendInfoAt(work.set, i);
        // Sets that already carry an identification, or that have no monitor handle, are left as
        // they are.
        if (!info || !(info->flags & kInfoMonitor) || (info->flags & kInfoIdent))
            continue;
        HMONITOR monitor = reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(info->monitor));
        // The flag is set only when the identification text was created, so a set that fails stays
        // unidentified and cannot be matched by identification.
        if (CreateDisplayIdentXml(&live, info->identText, monitor))
            info->flags |= kInfoIdent;
    }
}

// The assignment dialog on the loaded sets; false when cancelled or no pair was made (then with
// its notice).
static bool AssignByHand(CMarlixDlg& dlg, WarpBlendWork& work)
{
    // The dialog writes its choices straight into work.pairs and reads the loaded sets and the
    // live configuration through the pointers it is given.
    CKRTDLG_AssignWarpBlend assign(&dlg);
    assign.m_pSets = &work.set;
    assign.m_pConfig = &dlg.m_liveSetup;
    assign.m_pAssignments = &work.pairs;
    if (assign.DoModal() != IDOK)
        return false;
    if (work.PairCount() == 0)
    {
        dlg.LogPrintf(u"%s", u"INFORMATION: No warp/blend to display assignment information available.\r\n");
        return false;
    }
    return true;
}

// "RxC Mosaic \"name\"" for the grid of a pair, in ANSI; empty when the grid does not qualify.
static void DescribeGrid(const CDisplaySetup& live, int64_t gridIndex, char (&text)[260])
{
    // Text starts empty, so every early return leaves "".
    text[0] = 0;
    const uint32_t m = live.header.validMask;
    const uint64_t grids = SectionCount(live.grids);
    // Needs both of the first two sections of the live configuration, the same number of grid and
    // grid-info records, and an index inside them.
    if ((m & 0x3) != 0x3 || grids != SectionCount(live.gridInfos) || gridIndex < 0 ||
        static_cast<uint64_t>(gridIndex) >= grids)
        return;
    const auto* grid = RecordAt<NV_MOSAIC_GRID_TOPO_V2>(live.grids, static_cast<uint64_t>(gridIndex));
    const auto* info = RecordAt<GridInfo>(live.gridInfos, static_cast<uint64_t>(gridIndex));
    // A grid of one display, or a cloned one, is not described. A grid of 2 rows and 3 columns
    // gives "2x3 Mosaic".
    if (grid->rows * grid->columns <= 1 || (info->features & kGridFeatureClone))
        return;
    if (FormatA(text, "%.1ux%.1u Mosaic", grid->rows, grid->columns) < 0)
    {
        text[0] = 0;
        return;
    }
    // The display whose name is shown: the layout's display when the layout is valid, otherwise
    // the grid's first display.
    const uint32_t named = info->layout.valid ? info->displayId : grid->displays[0].displayId;
    // Without the displays section the text stays "RxC Mosaic" with no name.
    if (!(m & kSectionDisplays))
        return;
    const uint64_t displays = SectionCount(live.displays);
    for (uint64_t i = 0; i < displays; ++i)
    {
        const DisplayInfo* d = RecordAt<DisplayInfo>(live.displays, i);
        if (d->ids.displayId != named)
            continue;
        if (d->validBits & kDisplayValidName)
        {
            // The name field may be filled completely without a terminating zero, so it is copied
            // into a buffer one byte larger and terminated there.
            char name[sizeof(d->name) + 1];
            std::memcpy(name, d->name, sizeof(d->name));
            name[sizeof(d->name)] = 0;
            const size_t len = std::strlen(text);
            // If the quoted name does not fit, the text is cut back to the grid part alone.
            if (FormatA(text + len, sizeof(text) - len, " \"%s\"", name) < 0)
                text[len] = 0;
        }
        // The search stops at the first display with the matching id, whether or not that display
        // has a name.
        break;
    }
}

// Refresh when the operation changed something, else the controls back on.
void CMarlixDlg::FinishOperation(bool changed)
{
    if (changed)
        OnBnClickedRefresh();
    else
        EnableControls(TRUE);
}

void CMarlixDlg::OnBnClickedCreateGfd()
{
    const CReturnFreedMemoryAtEnd returnFreed; // first: it runs after the work's clean-up
    const bool warp = IsChecked(m_chkFeatureWarp);
    const bool blend = IsChecked(m_chkFeatureBlend);
    // Needs a running manager, the first three sections of the live configuration and at least one
    // of warp or blend checked.
    if (!m_manager.initialized || (m_liveSetup.header.validMask & 0x7) != 0x7 || (!warp && !blend))
        return;

    GridFeatureFileRequest request = {};
    request.config = &m_liveSetup;
    // The wait for this request is a fixed 2000 ms, not the tmWait setting that the other buttons
    // use.
    request.sleepMs = 2000;
    request.options = (IsChecked(m_chkSimpleTriangulation) ? uint32_t(kOptSimpleTriangulation) : 0u) |
                      (IsChecked(m_chkNoWarpScaling) ? uint32_t(kOptNoScaling) : 0u) |
                      (IsChecked(m_chkImmediateDataRefresh) ? uint32_t(kOptImmediateDataRefresh) : 0u);
    request.status = -1;
    request.displayRotation = static_cast<uint32_t>(RotationOf(m_comboRotateDisplay));
    request.gridRotation = static_cast<uint32_t>(RotationOf(m_comboRotateGrid));
    request.useWarp = warp ? 1 : 0;
    request.useBlend = blend ? 1 : 0;
    request.tesselation = static_cast<uint32_t>(theApp.m_settings.qTesselate);

    // Pairs come only from the assignment dialog here; no automatic identification is tried.
    WarpBlendWork work;
    if (!LoadChosenWarpFiles(*this, work) || !AssignByHand(*this, work))
        return;

    BeginOperation();
    CString fileName;
    // Each pair asks for its own file. Cancelling that dialog skips only the current pair, and
    // later pairs are still offered.
    for (uint64_t i = 0; i < work.PairCount(); ++i)
    {
        const WarpBlendGridAssignment pair = work.Pair(i);
        const WarpBlendInfo* info = work.InfoOf(pair);
        if (!info)
            continue;
        char gridText[260];
        DescribeGrid(m_liveSetup, pair.gridIndex, gridText);

        CString title;
        // %S puts the ANSI grid text into the wide title; an empty text leaves the title ending
        // after the colon.
        title.Format(u"Select file for: %S", gridText);
        CFileDialog fileDlg(FALSE, u"gfd", fileName, OFN_PATHMUSTEXIST | OFN_EXPLORER | OFN_LONGNAMES,
                            kFeatureFilter, this, 0, FALSE);
        fileDlg.m_ofn.lpstrTitle = title;
        fileDlg.m_ofn.nFilterIndex = 1;
        if (fileDlg.DoModal() != IDOK)
            continue;
        // The chosen path becomes the default name of the next pair's dialog.
        fileName = fileDlg.GetPathName();

        // The log is emptied for each pair, so the engine log shown below holds only this pair's
        // call.
        work.EmptyLog();
        LogPrintf(u"Create feature data file for: %S.\r\n", gridText);
        // A path that does not fit is logged as an error after the create line and skips this
        // pair.
        if (!PathToField(fileName, request.path, sizeof(request.path)))
            continue;
        // The pair's grid index is narrowed to int32 without a range check.
        request.key = static_cast<int32_t>(pair.gridIndex);
        CreateGridFeatureDataFile(m_manager, info->warpTexture, info->blendTexture, &request, &work.log);
        AddEngineLog(work.log, false);
    }
    AddRule();
    // Controls are re-enabled after all pairs; no refresh follows creating files.
    EnableControls(TRUE);
}

void CMarlixDlg::OnBnClickedApplyGfd()
{
    const CReturnFreedMemoryAtEnd returnFreed; // first: it runs after the work's clean-up
    const CAppSettings& s = theApp.m_settings;
    ApplyGridFeatureFileRequest request = {};
    request.config = &m_liveSetup;
    request.sleepMs = static_cast<uint32_t>(s.tmWait);
    request.options = IsChecked(m_chkImmediateDataRefresh) ? uint32_t(kOptImmediateDataRefresh) : 0u;
    request.status = -1;
    request.applyWarp = IsChecked(m_chkFeatureWarp) ? 1 : 0;
    request.applyBlend = IsChecked(m_chkFeatureBlend) ? 1 : 0;
    request.overlapCorrectionH = s.corrOverlapH;
    request.overlapCorrectionV = s.corrOverlapV;
    // The function returns before any file dialog when neither warp nor blend is checked.
    if (!request.applyWarp && !request.applyBlend)
        return;

    CString path;
    if (!SelectFile(path, true, this, kFeatureFilter, u"gfd", u"Select file to use"))
        return;
    // A path that does not fit is refused before BeginOperation, so no operation is started.
    if (!PathToField(path, request.path, sizeof(request.path)))
        return;

    BeginOperation();
    LogPrintf(u"Apply grid feature data file: \"%s\".\r\n", static_cast<const WCHAR*>(path));
    CTextBuffer log;
    InitTextBuffer(log);
    ApplyGridFeatureDataFile(m_manager, &request, &log);
    // The dialog refreshes only when the engine reports a change; otherwise the controls just come
    // back on.
    FinishOperation(request.changed != 0);
    AddEngineLog(log, true);
    Release(log);
}

void CMarlixDlg::OnBnClickedApplyWarpBlend()
{
    const CReturnFreedMemoryAtEnd returnFreed; // first: it runs after the work's clean-up
    const bool warp = IsChecked(m_chkFeatureWarp);
    const bool blend = IsChecked(m_chkFeatureBlend);
    // Needs the first four sections of the live configuration, one more than creating a feature
    // data file.
    if (!m_manager.initialized || (m_liveSetup.header.validMask & 0xF) != 0xF || (!warp && !blend))
        return;

    WarpBlendWork work;
    if (!LoadChosenWarpFiles(*this, work))
        return;
    // Identification texts are made before assigning, so sets that carry only a monitor handle can
    // still be matched to a grid.
    IdentifyWarpBlendSets(work, m_liveSetup);

    // When building or assigning fails, no automatic pairs are made and the assignment dialog
    // below is used instead.
    if (BuildAssignmentsWithWarnings(work.entries, work.set, work.assignments) &&
        AssignToGrids(&m_liveSetup, work.assignments))
    {
        const uint64_t count = SectionCount(work.assignments);
        for (uint64_t i = 0; i < count; ++i)
        {
            const DisplayAssignment* a = RecordAt<DisplayAssignment>(work.assignments, i);
            if (!IsUsableAssignment(*a))
                continue;
            WarpBlendGridAssignment pair;
            InitWarpBlendGridAssignment(&pair);
            // Each automatic pair uses the info of the assignment's first entry and the grid the
            // assignment was given.
            pair.infoIndex = a->entries[0].infoIndex;
            pair.gridIndex = a->gridIndex;
            AppendAssignment(work.pairs, pair);
        }
    }
    // The dialog is shown only when no automatic pair exists; when it is cancelled or yields no
    // pair, the click ends.
    if (work.PairCount() == 0 && !AssignByHand(*this, work))
        return;

    BeginOperation();
    const CAppSettings& s = theApp.m_settings;
    WarpBlendRequest blendRequest = {};
    WarpBlendRequest warpRequest = {};
    // Fields common to both requests: the live configuration, the wait, a reset status and the
    // rotations chosen in the dialog.
    for (WarpBlendRequest* r : {&blendRequest, &warpRequest})
    {
        r->config = &m_liveSetup;
        r->sleepMs = static_cast<uint32_t>(s.tmWait);
        r->status = -1;
        r->displayRotation = static_cast<uint32_t>(RotationOf(m_comboRotateDisplay));
        r->gridRotation = static_cast<uint32_t>(RotationOf(m_comboRotateGrid));
    }
    const uint32_t refresh = IsChecked(m_chkImmediateDataRefresh) ? uint32_t(kOptImmediateDataRefresh) : 0u;
    blendRequest.options = refresh;
    warpRequest.options = refresh |
                          (IsChecked(m_chkSimpleTriangulation) ? uint32_t(kOptSimpleTriangulation) : 0u) |
                          (IsChecked(m_chkNoWarpScaling) ? uint32_t(kOptNoScaling) : 0u);
    warpRequest.overlapCorrectionH = s.corrOverlapH;
    warpRequest.overlapCorrectionV = s.corrOverlapV;
    warpRequest.tesselation = static_cast<uint32_t>(s.qTesselate);

    bool changed = false;
    for (uint64_t i = 0; i < work.PairCount(); ++i)
    {
        const WarpBlendGridAssignment pair = work.Pair(i);
        const WarpBlendInfo* info = work.InfoOf(pair);
        if (!info)
            continue;
        const int32_t key =
            pair.gridIndex < 0 || pair.gridIndex > INT32_MAX ? -1 : static_cast<int32_t>(pair.gridIndex);
        // Per pair, the blend is applied before the warp, and both calls write into the same log.
        if (blend)
        {
            blendRequest.key = key;
            ApplyBlendMap(m_manager, info->blendTexture, &blendRequest, &work.log);
            // A change on any call of any pair makes the whole click refresh.
            changed = changed || blendRequest.changed != 0;
        }
        if (warp)
        {
            warpRequest.key = key;
            ApplyWarpMap(m_manager, info->warpTexture, &warpRequest, &work.log);
            changed = changed || warpRequest.changed != 0;
        }
    }
    FinishOperation(changed);
    // The log of every pair is shown once, after the refresh or the re-enabled controls.
    AddEngineLog(work.log, true);
}

void CMarlixDlg::OnBnClickedClearFeature()
{
    const bool warp = IsChecked(m_chkFeatureWarp);
    const bool blend = IsChecked(m_chkFeatureBlend);
    // Clearing needs no loaded files and no section check, only a running manager and one of the
    // two features.
    if (!m_manager.initialized || (!warp && !blend))
        return;
    BeginOperation();
    ClearWarpBlendRequest request = {};
    request.config = &m_liveSetup;
    request.sleepMs = static_cast<uint32_t>(theApp.m_settings.tmWait);
    request.options = IsChecked(m_chkImmediateDataRefresh) ? uint32_t(kOptImmediateDataRefresh) : 0u;
    request.status = -1;
    // Key -1 with both features selected is the same request the command-line clear-all step
    // sends. The checkboxes choose whether warp, blend or both are cleared.
    request.key = -1;
    request.clearWarp = warp ? 1 : 0;
    request.clearBlend = blend ? 1 : 0;
    CTextBuffer log;
    InitTextBuffer(log);
    ClearWarpBlend(m_manager, &request, &log);
    FinishOperation(request.changed != 0);
    AddEngineLog(log, true);
    Release(log);
}

/*
 * Turns a CDisplaySetup snapshot into a readable text report that is written into a CTextBuffer.
 * ReportConfiguration empties the buffer and writes a rule line; ReportWriter::Run then writes the
 * sections in a fixed order (header, GPUs, logical GPUs, grids, displays, paths) and stops at the
 * first append that fails. Each section reads its bit in header.validMask and its record count.
 * The grid section links a grid's display ids to the path and display sections through a search of
 * the paths and FindDisplay. Fixed-size text fields are read through FieldText, and counts taken
 * from records are capped to the arrays' sizes.
 */
#include "engine/Report.h"

#include "engine/GridLayout.h"
#include "engine/LogTexts.h"
#include "platform/win/Format.h"

#include <cstring>

namespace
{
// Separates the report's blocks: it is written at the start and again at the end of the report.
const char* const kRule = "________________________________________________________________\r\n\r\n";

// A text field copied with a terminating zero, so that a field without one (a damaged
// snapshot) is read no further than its own bytes.
template <size_t N> struct FieldText
{
    // One byte more than the field, so s[N] can always hold the terminating zero.
    char s[N + 1];
    explicit FieldText(const char (&field)[N])
    {
        std::memcpy(s, field, N);
        s[N] = 0;
    }
    bool empty() const { return s[0] == 0; }
};

// "NO" is in capitals, which makes a false flag easy to spot in the report.
const char* YesNo(bool b) { return b ? "yes" : "NO"; }

const char* ConnectorName(uint32_t type)
{
    static const char* const names[] = {"Uninitialized", "VGA", "Component", "SVideo", "HDMI",
                                        "DVI",           "LVDS", "DP",        "Composite"};
    // Connector types 0 to 8 index the table; 9 and above give "Unknown".
    return type < 9 ? names[type] : "Unknown";
}

const char* BusName(uint32_t type)
{
    switch (type)
    {
    case 1: return "PCI";
    case 2: return "AGP";
    case 3: return "PCIe";
    case 4: return "FPCI";
    case 5: return "AXI";
    default: return "Unknown";
    }
}

// Without DM_DISPLAYORIENTATION in dmFields, the orientation field is not read at all; values
// other than 1, 2 and 3 print as 0°.
const char* DevModeRotationName(const DEVMODEA& mode)
{
    if (!(mode.dmFields & DM_DISPLAYORIENTATION))
        return "Ignored";
    switch (mode.dmDisplayOrientation)
    {
    case 1: return "90\xB0";
    case 2: return "180\xB0";
    case 3: return "270\xB0";
    default: return "0\xB0";
    }
}

int64_t LuidValue(const LUID& luid)
{
    // Joins the two halves into one number: HighPart 1 and LowPart 5 give 4294967296 + 5 =
    // 4294967301.
    return static_cast<int64_t>(luid.HighPart) * 4294967296LL + static_cast<int64_t>(luid.LowPart);
}

uint64_t HandleValue(const void* h) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)); }

inline bool SectionValid(const CDisplaySetup& s, uint32_t bit, const CRecordArray& a)
{
    // A section counts only when its bit is set in validMask and it holds at least one record.
    return (s.header.validMask & bit) && SectionCount(a) > 0;
}

// Holds references to the snapshot and the output buffer, so both must outlive the writer; every
// writing method returns false as soon as an append fails.
class ReportWriter
{
public:
    ReportWriter(const CDisplaySetup& setup, CTextBuffer& log) : m_setup(setup), m_log(log) {}

    bool Run()
    {
        // The && chain keeps the section order and ends the report at the first failure; the
        // closing rule is written only when every section succeeded.
        return Header() && Gpus() && LogicalGpus() && Grids() && Displays() && Paths() && Put(kRule);
    }

private:
    bool Put(const char* text) { return Append(m_log, text); }

    // Windows format rules (l is 32 bits), so no printf checking here.
    bool Line(const char* fmt, ...)
    {
        // Each formatted line goes through this 1024-byte stack buffer before it is appended.
        char line[1024];
        va_list args;
        va_start(args, fmt);
        VFormatA(line, sizeof(line), fmt, args);
        va_end(args);
        return Put(line);
    }

    // 1-based number and record of the first display with this id, or 0.
    int FindDisplay(uint32_t id, const DisplayInfo** out) const
    {
        *out = nullptr;
        // Id 0 never matches, so records with a zero id can never be found as a display.
        if (id == 0 || !SectionValid(m_setup, kSectionDisplays, m_setup.displays))
            return 0;
        for (uint64_t i = 0; i < SectionCount(m_setup.displays); ++i)
        {
            const DisplayInfo* d = RecordAt<DisplayInfo>(m_setup.displays, i);
            if (d->ids.displayId == id)
            {
                *out = d;
                return static_cast<int>(i + 1);
            }
        }
        return 0;
    }

    bool Header()
    {
        const DisplaySetupHeader& h = m_setup.header;
        // Header text fields may lack a terminator; the copies are always terminated.
        FieldText<sizeof(h.source)> source(h.source);
        FieldText<sizeof(h.branch)> branch(h.branch);
        return Line("Desktop Configuration from: %.4u-%.2u-%.2u %.2u:%.2u:%.2u\r\n"
                    "  Source:              \"%s\"\r\n"
                    "  Used Driver version: %.3u.%.2u  (%s)\r\n",
                    unsigned(h.time.wYear), unsigned(h.time.wMonth), unsigned(h.time.wDay), unsigned(h.time.wHour),
                    unsigned(h.time.wMinute), unsigned(h.time.wSecond),
                    source.empty() ? "Current Configuration" : source.s, h.driverMajor, h.driverMinor, branch.s);
    }

    bool Gpus()
    {
        // A missing section still writes a line that says so, which keeps the report's layout
        // stable.
        if (!SectionValid(m_setup, kSectionGpus, m_setup.gpus))
            return Put("\r\nGraphic cards informations not available.\r\n");
        if (!Put("\r\nKnown graphic cards:\r\n"))
            return false;
        for (uint64_t i = 0; i < SectionCount(m_setup.gpus); ++i)
        {
            const GpuInfo& g = *RecordAt<GpuInfo>(m_setup.gpus, i);
            const uint32_t v = g.validBits;
            FieldText<sizeof(g.name)> name(g.name);
            FieldText<sizeof(g.vbiosVersion)> vbios(g.vbiosVersion);
            char adapter[260] = "";
            // The adapter id appears only when its valid bit is set; otherwise the empty string
            // leaves the line without it.
            if (v & kGpuValidAdapterId)
                FormatA(adapter, " OS-AdapterID: \"%.1lli\"", static_cast<long long>(LuidValue(g.adapterLuid)));
            // The value is shifted right by 10 bits (2097152 gives 2048) and printed as MB; -1
            // marks a size that is not known.
            const int32_t sizeMb = (v & kGpuValidFrameBuffer) ? static_cast<int32_t>(g.frameBufferSize >> 10) : -1;
            if (!Line("\r\n No: %.1llu \"%s\" [%.1i MB]%s hGPU: \"0x%llX\"%s BIOS: \"%s\"  Bus: \"%s\"\r\n",
                      static_cast<unsigned long long>(i + 1), (v & kGpuValidName) && !name.empty() ? name.s : "unknown",
                      sizeMb, (v & kGpuValidQuadro) && g.isQuadro ? " (Quadro)" : "",
                      static_cast<unsigned long long>(HandleValue(g.gpuHandle)), adapter,
                      (v & kGpuValidVbios) && !vbios.empty() ? vbios.s : "unknown",
                      (v & kGpuValidBus) ? BusName(g.busType) : "unknown"))
                return false;
            char serial[260];
            const NvU8* b = g.boardInfo.BoardNum;
            // The sixteen board-number bytes are printed as 32 hex digits, two per byte.
            FormatA(serial, "%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX",
                    b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
            if (!Line("       Serial: \"%s\"\r\n", serial))
                return false;
            // Reasons are listed only when their valid bit is set; the header line is written
            // before AppendPerfDecreaseReasons adds them.
            if ((v & kGpuValidPerfDecrease) &&
                (!Put(" Performance decrease reasons:\r\n") || !AppendPerfDecreaseReasons(m_log, g.perfDecreaseInfo)))
                return false;
        }
        return true;
    }

    bool LogicalGpus()
    {
        if (!SectionValid(m_setup, kSectionLogicalGpus, m_setup.logicalGpus))
            return Put("\r\nLogical GPU informations not available.\r\n");
        if (!Put("\r\nKnown logical GPUs:\r\n"))
            return false;
        for (uint64_t i = 0; i < SectionCount(m_setup.logicalGpus); ++i)
        {
            const LogicalGpuInfo& l = *RecordAt<LogicalGpuInfo>(m_setup.logicalGpus, i);
            char adapter[260];
            FormatA(adapter, "OS-AdapterID: \"%.1lli\"", static_cast<long long>(LuidValue(l.adapterLuid)));
            if (!Line("\r\n No: %.1llu hLogicalGPU: \"0x%llX\" %s\r\n       Assigned physical GPUs:",
                      static_cast<unsigned long long>(i + 1),
                      static_cast<unsigned long long>(HandleValue(l.logicalGpuHandle)), adapter))
                return false;
            // A damaged record may claim more handles than the array holds: those are not shown.
            const NvU32 n = l.data.physicalGpuCount < NVAPI_MAX_PHYSICAL_GPUS ? l.data.physicalGpuCount
                                                                               : NVAPI_MAX_PHYSICAL_GPUS;
            for (NvU32 k = 0; k < n; ++k)
                if (!Line(" \"0x%llX\"", static_cast<unsigned long long>(HandleValue(l.data.physicalGpuHandles[k]))))
                    return false;
            if (!Put("\r\n"))
                return false;
        }
        return true;
    }

    bool Grids()
    {
        const CDisplaySetup& s = m_setup;
        // Grids and grid infos are paired by index, so both sections must be valid and hold the
        // same number of records.
        if (!(s.header.validMask & kSectionGrids) || !(s.header.validMask & kSectionGridInfos) ||
            SectionCount(s.grids) == 0 || SectionCount(s.grids) != SectionCount(s.gridInfos))
            return Put("\r\nDesktop (grid) informations not available.\r\n");
        if (!Put("\r\nDesktop configuration:\r\n"))
            return false;
        for (uint64_t i = 0; i < SectionCount(s.grids); ++i)
            if (!Grid(i, *RecordAt<NV_MOSAIC_GRID_TOPO_V2>(s.grids, i), *RecordAt<GridInfo>(s.gridInfos, i)))
                return false;
        return true;
    }

    bool Grid(uint64_t i, const NV_MOSAIC_GRID_TOPO_V2& G, const GridInfo& I)
    {
        // Entries beyond the record's 64 do not exist, whatever a damaged record claims.
        const uint32_t entries = G.displayCount < NV_MOSAIC_MAX_DISPLAYS ? G.displayCount : NV_MOSAIC_MAX_DISPLAYS;

        // Without a path match, the first entry's id stands for the grid.
        uint32_t id = 0;
        char position[260] = "Pos: \"unknown\"";
        char sourceId[260] = "";
        char primary[260] = "";
        if (G.displayCount != 0)
        {
            id = G.displays[0].displayId;
            const NV_DISPLAYCONFIG_PATH_INFO_V2* match = nullptr;
            uint32_t matchId = 0;
            // The first path with any target whose id equals any of the grid's entries is taken;
            // the search stops there.
            if (SectionValid(m_setup, kSectionPaths, m_setup.paths))
                for (uint64_t p = 0; p < SectionCount(m_setup.paths) && !match; ++p)
                {
                    const auto* path = RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(m_setup.paths, p);
                    // Paths without a target array are skipped, and their targetInfoCount is never
                    // read.
                    if (!path->targetInfo)
                        continue;
                    for (NvU32 t = 0; t < path->targetInfoCount && !match; ++t)
                        for (uint32_t e = 0; e < entries && !match; ++e)
                            if (path->targetInfo[t].displayId == G.displays[e].displayId)
                            {
                                match = path;
                                matchId = path->targetInfo[t].displayId;
                            }
                }
            // Position, source id and the primary mark are taken only from a match that has source
            // mode info; a match without it leaves the id unchanged too.
            if (match && match->sourceModeInfo)
            {
                id = matchId;
                FormatA(position, "SrcModeInfo Pos: ( %4.1i x %4.1i )", match->sourceModeInfo->position.x,
                        match->sourceModeInfo->position.y);
                FormatA(sourceId, " SourceID: \"%.1u\"", match->sourceId);
                if (match->sourceModeInfo->bGDIPrimary)
                    FormatA(primary, " (primary)");
            }
        }

        char nameText[72] = "";
        const DisplayInfo* shown = nullptr;
        if (FindDisplay(id, &shown))
        {
            // The quoted name fits 72 bytes: a longer (damaged) name is cut so that its quote stays.
            FieldText<sizeof(shown->name)> name(shown->name);
            // Two bytes for the space and opening quote, at most 68 name bytes, the closing quote
            // and the terminator make exactly 72.
            FormatA(nameText, " \"%.68s\"", name.s);
        }
        FieldText<sizeof(I.gdiName)> gdiName(I.gdiName);
        if (!Line("\r\n %2.1llu. ID: \"%.1lu\" Ident: \"%s\"%s%s%s Bezel: [%s]", static_cast<unsigned long long>(i + 1),
                  id, gdiName.s, sourceId, nameText, primary, YesNo(G.applyWithBezelCorrect)))
            return false;
        // Features are listed only when at least one is set.
        if (I.features != 0 && (!Put(" Features:") || !AppendGridFeatureNames(I, m_log)))
            return false;
        if (!Put("\r\n"))
            return false;
        // The OS display mode line appears only when the grid info marks its DEVMODE as valid.
        if (I.flags & kGridInfoDevModeValid)
        {
            const DEVMODEA& m = I.devMode;
            if (!Line("     OS-DevMode  Pos: ( %4.1i x %4.1i ) Size: ( %4.1u x %4.1u ) Rotation: %s\r\n", m.dmPosition.x,
                      m.dmPosition.y, m.dmPelsWidth, m.dmPelsHeight, DevModeRotationName(m)))
                return false;
        }
        const GridLayout& L = I.layout;
        // Without a valid layout the grid ends after its summary lines.
        if (!L.valid)
            return true;
        if (!Line("     %s Size: ( %4.1u x %4.1u )\r\n", position, static_cast<uint32_t>(L.desktopWidth),
                  static_cast<uint32_t>(L.desktopHeight)))
            return false;

        // Cells per layout; the entries are walked in groups of this size. Example: 8 entries in a
        // 1 x 4 layout form two groups, starting at 0 and 4.
        const uint64_t n = static_cast<uint64_t>(L.desktopRows) * L.desktopCols;
        // A layout claiming more cells than its tables hold is shown like an unmatched one.
        if (G.displayCount == 0 || n == 0 || n > kGridMaxCells || G.displayCount % n != 0)
        {
            // Fallback view: only cell 0, with the first entry's rotation. Three entries in a 2 x
            // 2 layout end here, since 3 % 4 != 0.
            const GridCell& c = L.desktopCells[0];
            return Line("     Part: ( %4.1i x %4.1i ) ( %.1i x %.1i ) rotated: %s  \r\n", c.x, c.y, c.width, c.height,
                        NvRotationName(G.displays[0].rotation));
        }

        for (uint64_t g = 0; g < entries; g += n)
            for (uint32_t r = 0; r < L.desktopRows; ++r)
                for (uint32_t c = 0; c < L.desktopCols; ++c)
                {
                    const GridCell& C = L.desktopCells[r * L.desktopCols + c];
                    // The mapped position is the entry's offset inside its group; a negative
                    // position or one past the entries skips the cell.
                    const int32_t p = MapGridPosition(&L, C.index);
                    const int64_t e = static_cast<int64_t>(g) + p;
                    if (p < 0 || e >= entries)
                        continue; // no such entry in the record
                    const NV_MOSAIC_GRID_TOPO_DISPLAY_V2& E = G.displays[e];
                    char index[260];
                    const DisplayInfo* d = nullptr;
                    if (const int k = FindDisplay(E.displayId, &d))
                        FormatA(index, " iDisplay: \"%2.1i\" iGPU: \"%2.1u\" iPos: \"%2.1i\" iConf: \"%2.1i\"", k,
                                d->gpuIndex + 1, p, C.index);
                    else
                        FormatA(index, " iPos: \"%2.1i\" iConf: \"%2.1i\"", p, C.index);
                    if (!Line("     [ %2.1u x %2.1u ] ID: \"%1.lu\"%s Part: ( %4.1i x %4.1i ) ( %.1i x %.1i ) %s "
                              "Overlap: ( %4.1i,  %4.1i )  \r\n",
                              r, c, E.displayId, index, C.x, C.y, C.width, C.height, NvRotationName(E.rotation),
                              C.overlapX, C.overlapY))
                        return false;
                }

        // Then the grid as the record itself lays it out: entry g + r * columns + c for row r and
        // column c.
        if (!Put("     Original Grid Configuration\r\n"))
            return false;
        // A damaged record may claim billions of rows or columns: rows that start beyond the
        // record's entries are not walked at all.
        for (uint64_t g = 0; g < entries && G.columns != 0; g += n)
            for (uint64_t r = 0; r < G.rows && g + r * G.columns < entries; ++r)
                for (uint64_t c = 0; c < G.columns; ++c)
                {
                    const uint64_t e = g + r * G.columns + c;
                    if (e >= entries)
                        break; // later entries of this row lie beyond the record too
                    const NV_MOSAIC_GRID_TOPO_DISPLAY_V2& E = G.displays[e];
                    char index[260] = "";
                    const DisplayInfo* d = nullptr;
                    if (const int k = FindDisplay(E.displayId, &d))
                        FormatA(index, " iDisplay: \"%2.1i\" iGPU: \"%2.1u\" iPos: \"%2.1u\"", k, d->gpuIndex + 1,
                                static_cast<uint32_t>(e));
                    if (!Line("     [ %2.1u x %2.1u ] ID: \"%1.lu\"%s\r\n", static_cast<uint32_t>(r),
                              static_cast<uint32_t>(c), E.displayId, index))
                        return false;
                }
        return true;
    }

    bool Displays()
    {
        // Unlike the sections above, a missing display section writes nothing.
        if (!SectionValid(m_setup, kSectionDisplays, m_setup.displays))
            return true;
        if (!Put("\r\nKnown displays:\r\n"))
            return false;
        for (uint64_t j = 0; j < SectionCount(m_setup.displays); ++j)
        {
            const DisplayInfo& D = *RecordAt<DisplayInfo>(m_setup.displays, j);
            // Records with a zero id are skipped but keep their number, so the numbers match
            // FindDisplay's 1-based index.
            if (D.ids.displayId == 0)
                continue;
            FieldText<sizeof(D.name)> name(D.name);
            if (!Line("\r\n %2.1llu. ID: \"%.1lu\" Name: \"%s\" connected: [%s/%s] active: [%s] visible: [%s] "
                      "Connector: \"%s\" \r\n",
                      static_cast<unsigned long long>(j + 1), D.ids.displayId,
                      (D.validBits & kDisplayValidName) && !name.empty() ? name.s : "unknown",
                      YesNo(D.ids.isConnected), YesNo(D.ids.isPhysicallyConnected), YesNo(D.ids.isActive),
                      YesNo(D.ids.isOSVisible), ConnectorName(D.ids.connectorType)))
                return false;
            if (!Line("     iGPU: \"%2.1u\" OutputID: \"0x%.1x\"\r\n", D.gpuIndex + 1, D.outputId))
                return false;
            // The refresh rate is held in thousandths: 59940 prints as 59.94.
            if ((D.validBits & kDisplayValidTiming) &&
                !Line("     timing: [ %.1u x %.1u @ %.2f] \r\n", D.timing.HVisible, D.timing.VVisible,
                      D.timing.rrx1k / 1000.0))
                return false;
            // The feature label is always written; the names follow only when the features are
            // marked valid, so an invalid set leaves the label empty.
            if (!Put("     additional feature:"))
                return false;
            if (D.validBits & kDisplayValidFeatures)
            {
                if ((D.featureBits & kDisplayFeatureWarp) && !Put(" Warp"))
                    return false;
                if ((D.featureBits & kDisplayFeatureBlend) && !Put(" Blend"))
                    return false;
            }
            if (!Put("\r\n"))
                return false;
            if (D.validBits & kDisplayValidScanout)
            {
                const NV_SCANOUT_INFORMATION& s = D.scanout;
                // The || chain stops at the first failed line; the target rectangle always starts
                // at (0, 0) and uses the display's size.
                if (!Line("     ScanOut-Info  Source2Target-Rotation: ( %s )\r\n",
                          NvRotationName(s.sourceToTargetRotation)) ||
                    !Line("       sourceDesktopRect: ( %5.1i , %5.1i  %5.1i x %5.1i)", s.sourceDesktopRect.sX,
                          s.sourceDesktopRect.sY, s.sourceDesktopRect.sWidth, s.sourceDesktopRect.sHeight) ||
                    !Line("  sourceViewportRect: ( %5.1i , %5.1i  %5.1i x %5.1i)\r\n", s.sourceViewportRect.sX,
                          s.sourceViewportRect.sY, s.sourceViewportRect.sWidth, s.sourceViewportRect.sHeight) ||
                    !Line("       targetRect:        ( %5.1i , %5.1i  %5.1u x %5.1u)", 0, 0, s.targetDisplayWidth,
                          s.targetDisplayHeight) ||
                    !Line("  targetViewportRect: ( %5.1i , %5.1i  %5.1i x %5.1i)\r\n", s.targetViewportRect.sX,
                          s.targetViewportRect.sY, s.targetViewportRect.sWidth, s.targetViewportRect.sHeight))
                    return false;
            }
        }
        return true;
    }

    bool Paths()
    {
        if (!SectionValid(m_setup, kSectionPaths, m_setup.paths))
            return true;
        if (!Put("\r\nDisplay Config Path:\r\n"))
            return false;
        for (uint64_t j = 0; j < SectionCount(m_setup.paths); ++j)
        {
            const NV_DISPLAYCONFIG_PATH_INFO_V2& P = *RecordAt<NV_DISPLAYCONFIG_PATH_INFO_V2>(m_setup.paths, j);
            const NV_DISPLAYCONFIG_SOURCE_MODE_INFO_V1* mode = P.sourceModeInfo;
            // A path flagged as non-NVIDIA shows "NO"; the primary mark needs source mode info.
            if (!Line("\r\n %2.1llu. SourceID: \"%.1lu\" NvAdapter: [%s]%s \r\n", static_cast<unsigned long long>(j + 1),
                      P.sourceId, P.IsNonNVIDIAAdapter ? "NO" : "yes", mode && mode->bGDIPrimary ? " (primary)" : ""))
                return false;
            if (mode && !Line("     Pos: [ %.1i x %.1i ] Size: [ %.1u x %.1u ] bpp: %.1u \r\n", mode->position.x,
                              mode->position.y, mode->resolution.width, mode->resolution.height,
                              mode->resolution.colorDepth))
                return false;
            // Paths without targets end after their source lines.
            if (P.targetInfoCount == 0 || !P.targetInfo)
                continue;
            for (NvU32 t = 0; t < P.targetInfoCount; ++t)
            {
                const NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2& T = P.targetInfo[t];
                if (!Line("     ID: \"%.1lu\" TargetID: \"%.1lu\"", T.displayId, T.targetId))
                    return false;
                // Details are optional per target; "Clone-Primary" is shown only when the path has
                // at least two targets.
                if (T.details &&
                    !Line(" rotated: %s Refresh-Rate: %.2f%s", NvRotationName(T.details->rotation),
                          T.details->refreshRate1K / 1000.0,
                          P.targetInfoCount >= 2 && T.details->primary ? " Clone-Primary" : ""))
                    return false;
                if (!Put(" \r\n"))
                    return false;
            }
        }
        return true;
    }

    const CDisplaySetup& m_setup;
    CTextBuffer& m_log;
};
} // namespace

bool ReportConfiguration(const CDisplaySetup& setup, CTextBuffer& log)
{
    log.count = 0; // the empty text, whatever the block still holds
    // An all-zero validMask means the snapshot has no section to report; the buffer is left as
    // empty text.
    if (setup.header.validMask == 0)
        return false;
    // Without an existing 1024-byte block, 1029 slots are reserved; old contents are not kept,
    // since the text starts over.
    if (log.capacity < 1024 && !Reserve(log, 1029, false))
        return false;
    // The text occupies 1024 bytes, and the zero in the first byte makes it empty, so Append
    // writes the rule from the start.
    log.count = 1024;
    static_cast<char*>(log.data)[0] = 0;
    if (!Append(log, kRule))
        return false;
    ReportWriter writer(setup, log);
    return writer.Run();
}

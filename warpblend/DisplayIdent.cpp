/*
 * Converts display identities between XML text in a QUOLT/DisplayIdent element and the
 * DisplayIdent record, fills one from the display setup by matching a monitor's GDI device name to
 * a grid info, and groups warp-blend infos into per-display assignments. BuildDisplayAssignments
 * parses each info's identity text and merges infos that name the same display into one assignment
 * with positioned entries; AssignToGrids then maps each assignment to a mosaic grid index by
 * display id, falling back to the device name. Both rely on grid info i and grid topology i
 * describing the same grid.
 */
#include "warpblend/DisplayIdent.h"

#include <cstdio>
#include <cstring>

#include <tinyxml2.h>

#include "engine/DisplaySetup.h"
#include "warpblend/WarpBlendFiles.h"

namespace
{
bool EqualsNoCase(const char* a, const char* b)
{
    // Folds ASCII capitals only and succeeds when both strings end at the same position.
    for (;; ++a, ++b)
    {
        char ca = *a, cb = *b;
        if (ca >= 'A' && ca <= 'Z')
            ca = char(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z')
            cb = char(cb - 'A' + 'a');
        if (ca != cb)
            return false;
        if (!ca)
            return true;
    }
}

void ScanUnsigned(const tinyxml2::XMLElement* e, const char* name, uint32_t& field)
{
    const char* v = e->Attribute(name);
    unsigned int u = 0;
    // A missing or non-numeric attribute leaves the field unchanged, so the defaults set by
    // InitDisplayIdent remain.
    if (v && std::sscanf(v, "%u", &u) == 1)
        field = u;
}

void ScanSigned(const tinyxml2::XMLElement* e, const char* name, int32_t& field)
{
    const char* v = e->Attribute(name);
    int d = 0;
    if (v && std::sscanf(v, "%d", &d) == 1)
        field = d;
}

bool SameDisplay(const DisplayIdent& listed, const DisplayIdent& parsed)
{
    // The listed display must be identified by a real id or a non-empty name; a match then also
    // needs every layout field equal.
    const bool byId = listed.gridDisplayID == parsed.gridDisplayID && listed.gridDisplayID != kNoDisplayId;
    const bool byName = listed.strOSDispID[0] != 0 && std::strcmp(listed.strOSDispID, parsed.strOSDispID) == 0;
    if (!byId && !byName)
        return false;
    return listed.tAPI == parsed.tAPI && listed.rotateGrid == parsed.rotateGrid &&
           listed.rotateDisplay == parsed.rotateDisplay && listed.qRowConf == parsed.qRowConf &&
           listed.qColConf == parsed.qColConf && listed.dispW == parsed.dispW && listed.dispH == parsed.dispH;
}

// Appends one value, growing the list by half its capacity (at least to what is needed).
bool AppendAssignment(CRecordArray& list, const DisplayAssignment& a)
{
    if (list.count >= list.capacity)
    {
        // Grows by half: capacity 4 becomes 6, and capacity 0 becomes 1 through the lower bound.
        uint64_t grow = list.capacity + list.capacity / 2;
        if (grow < list.count + 1)
            grow = list.count + 1;
        if (!Reserve<DisplayAssignment>(list, grow))
            return false;
    }
    std::memcpy(RecordAt<DisplayAssignment>(list, list.count), &a, sizeof(a));
    ++list.count;
    return true;
}

int32_t RotationDegrees(int32_t code)
{
    // Codes 0 to 3 give 0, 90, 180 and 270 degrees; code 2 gives 180, anything else the
    // no-rotation value.
    return (code >= 0 && code <= 3) ? code * 90 : kNoRotation;
}
} // namespace

void InitDisplayIdent(DisplayIdent& ident)
{
    std::memset(&ident, 0, sizeof(ident));
    ident.gridDisplayID = kNoDisplayId;
    ident.tAPI = kApiUnspecific;
    ident.rotateGrid = kNoRotation;
    ident.rotateDisplay = kNoRotation;
}

void InitAssignmentEntry(AssignmentEntry& entry)
{
    entry.x = 0;
    entry.y = 0;
    entry.infoIndex = -1;
}

void InitDisplayAssignment(DisplayAssignment& a)
{
    InitDisplayIdent(a.ident);
    a.gridIndex = -1;
    a.entryCount = 0;
    for (AssignmentEntry& e : a.entries)
        InitAssignmentEntry(e);
}

void InitAssignmentList(CRecordArray& list)
{
    InitRecordArray(list, sizeof(DisplayAssignment));
}

bool IsUsableAssignment(const DisplayAssignment& a)
{
    // Only an identified display with a single entry at offset (0, 0) qualifies.
    const bool named = a.ident.strOSDispID[0] != 0 || a.ident.gridDisplayID != kNoDisplayId;
    return named && a.entryCount == 1 && a.entries[0].x == 0 && a.entries[0].y == 0;
}

bool IsIdentRotation(int32_t degrees)
{
    // Accepts non-negative multiples of 90 up to and including kNoRotation.
    return degrees >= 0 && degrees <= kNoRotation && degrees % 90 == 0;
}

bool ParseDisplayIdent(DisplayIdent* out, const char* text)
{
    if (!out)
        return false;
    // Resetting first means every failure path leaves a default identity in out.
    InitDisplayIdent(*out);
    if (!text)
        return false;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text) != tinyxml2::XML_SUCCESS || doc.NoChildren())
        return false;
    const tinyxml2::XMLElement* root = doc.FirstChildElement("QUOLT");
    const tinyxml2::XMLElement* e = root ? root->FirstChildElement("DisplayIdent") : nullptr;
    if (!e)
        return false;
    if (const char* api = e->Attribute("tAPI"))
    {
        // An unrecognised API name leaves kApiUnspecific.
        if (EqualsNoCase(api, "nv"))
            out->tAPI = kApiNv;
        else if (EqualsNoCase(api, "ati"))
            out->tAPI = kApiAti;
        else if (EqualsNoCase(api, "dwm"))
            out->tAPI = kApiDwm;
    }
    const char* name = e->Attribute("strOSDispID");
    // The name attribute is required and must fit with its terminator; an empty name is accepted
    // here but the identity then needs an id to succeed.
    if (!name || std::strlen(name) >= sizeof(out->strOSDispID))
    {
        InitDisplayIdent(*out);
        return false;
    }
    std::strcpy(out->strOSDispID, name);
    ScanUnsigned(e, "gridDisplayID", out->gridDisplayID);
    ScanSigned(e, "rotateGrid", out->rotateGrid);
    ScanSigned(e, "rotateDisplay", out->rotateDisplay);
    ScanUnsigned(e, "qRowConf", out->qRowConf);
    ScanUnsigned(e, "qColConf", out->qColConf);
    ScanUnsigned(e, "dispW", out->dispW);
    ScanUnsigned(e, "dispH", out->dispH);
    return out->strOSDispID[0] != 0 || out->gridDisplayID != kNoDisplayId;
}

bool PrintDisplayIdentXml(const DisplayIdent& ident, char* out, size_t outSize)
{
    if (!out || outSize == 0)
        return false;
    out[0] = 0;
    tinyxml2::XMLPrinter printer;
    printer.PushHeader(true, true);
    printer.OpenElement("QUOLT");
    printer.OpenElement("DisplayIdent");
    // The API attribute is always written as nv, whatever ident.tAPI holds.
    printer.PushAttribute("tAPI", "nv");
    char name[sizeof(ident.strOSDispID)];
    std::memcpy(name, ident.strOSDispID, sizeof(name));
    // Forces a terminator in case the stored name fills the whole field.
    name[sizeof(name) - 1] = 0;
    printer.PushAttribute("strOSDispID", name);
    printer.PushAttribute("gridDisplayID", unsigned(ident.gridDisplayID));
    printer.PushAttribute("rotateGrid", int(ident.rotateGrid));
    printer.PushAttribute("rotateDisplay", int(ident.rotateDisplay));
    printer.PushAttribute("qRowConf", unsigned(ident.qRowConf));
    printer.PushAttribute("qColConf", unsigned(ident.qColConf));
    printer.PushAttribute("dispW", unsigned(ident.dispW));
    printer.PushAttribute("dispH", unsigned(ident.dispH));
    printer.CloseElement();
    printer.CloseElement();
    // CStrSize counts the terminator, so n is the text length; output that does not fit fails and
    // leaves out as an empty string.
    const size_t n = size_t(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);
    if (n + 1 > outSize)
        return false;
    std::memcpy(out, printer.CStr(), n);
    out[n] = 0;
    return true;
}

bool FillDisplayIdent(const CDisplaySetup* setup, DisplayIdent* out, HMONITOR monitor)
{
    if (!out)
        return false;
    InitDisplayIdent(*out);
    // Requires a valid, non-empty grid info section; on any failure out keeps its defaults.
    if (!setup || !monitor || !(setup->header.validMask & kSectionGridInfos) || SectionCount(setup->gridInfos) == 0)
        return false;
    MONITORINFOEXA mi;
    std::memset(&mi, 0, sizeof(mi));
    mi.cbSize = sizeof(mi);
    if (!GetMonitorInfoA(monitor, &mi))
        return false;
    mi.szDevice[sizeof(mi.szDevice) - 1] = 0;
    const uint64_t n = SectionCount(setup->gridInfos);
    for (uint64_t i = 0; i < n; ++i)
    {
        const GridInfo* g = RecordAt<GridInfo>(setup->gridInfos, i);
        // The GDI name field may fill its whole size without a terminator, so it is copied into a
        // buffer one byte longer.
        char gdi[sizeof(g->gdiName) + 1];
        std::memcpy(gdi, g->gdiName, sizeof(g->gdiName));
        gdi[sizeof(g->gdiName)] = 0;
        if (std::strcmp(gdi, mi.szDevice) != 0)
            continue;
        out->tAPI = kApiNv;
        out->gridDisplayID = g->displayId;
        std::strcpy(out->strOSDispID, mi.szDevice);
        // Without a valid layout the rotation and size fields keep their sentinel and zero values.
        if (g->layout.valid)
        {
            out->rotateGrid = RotationDegrees(g->layout.desktopRotation);
            out->rotateDisplay = RotationDegrees(g->layout.mosaicRotation);
            out->qRowConf = g->layout.rows;
            out->qColConf = g->layout.cols;
            out->dispW = uint32_t(g->layout.cellWidth);
            out->dispH = uint32_t(g->layout.cellHeight);
        }
        return true;
    }
    return false;
}

bool CreateDisplayIdentXml(const CDisplaySetup* setup, char* out, HMONITOR monitor)
{
    if (!out)
        return false;
    out[0] = 0;
    DisplayIdent ident;
    if (!FillDisplayIdent(setup, &ident, monitor))
        return false;
    // out must hold kIdentTextSize bytes.
    return PrintDisplayIdentXml(ident, out, kIdentTextSize);
}

bool BuildDisplayAssignments(const CRecordArray& infos, CRecordArray& assignments)
{
    // An uninitialised list is set up here; an existing one keeps its capacity but is emptied.
    if (assignments.elementSize == 0)
        InitAssignmentList(assignments);
    assignments.count = 0;
    if (assignments.elementSize != sizeof(DisplayAssignment))
        return false;
    // infos holds pointers to WarpBlendInfo; a missing block or other element size is treated as
    // empty.
    const uint64_t n = (infos.data && infos.elementSize == sizeof(WarpBlendInfo*)) ? infos.count : 0;
    for (uint64_t i = 0; i < n; ++i)
    {
        const WarpBlendInfo* info = *RecordAt<WarpBlendInfo*>(infos, i);
        if (!info || !(info->flags & kInfoIdent))
            continue;
        // The text is kept terminated by the loader; a stray record is cut at its field's end.
        char text[sizeof(info->identText) + 1];
        std::memcpy(text, info->identText, sizeof(info->identText));
        text[sizeof(info->identText)] = 0;
        DisplayIdent ident;
        if (!ParseDisplayIdent(&ident, text))
            continue;

        DisplayAssignment* a = nullptr;
        for (uint64_t k = 0; k < assignments.count && !a; ++k)
        {
            DisplayAssignment* c = RecordAt<DisplayAssignment>(assignments, k);
            if (SameDisplay(c->ident, ident))
                a = c;
        }
        if (!a)
        {
            DisplayAssignment fresh;
            InitDisplayAssignment(fresh);
            fresh.ident = ident;
            if (!AppendAssignment(assignments, fresh))
                continue;
            // Taken again from the array because the append may have moved its block.
            a = RecordAt<DisplayAssignment>(assignments, assignments.count - 1);
        }
        const bool hasRect = (info->flags & kInfoRect) != 0;
        // An info without a rectangle is placed at (0, 0).
        const int32_t x = hasRect ? info->rect[0] : 0;
        const int32_t y = hasRect ? info->rect[1] : 0;
        bool placed = false;
        for (uint32_t k = 0; k < a->entryCount && !placed; ++k)
        {
            if (a->entries[k].x == x && a->entries[k].y == y)
            {
                // A later info at the same position replaces the earlier one's index.
                a->entries[k].infoIndex = int32_t(i);
                placed = true;
            }
        }
        // Entries beyond kMaxAssignmentEntries are dropped.
        if (!placed && a->entryCount < kMaxAssignmentEntries)
            a->entries[a->entryCount++] = AssignmentEntry{x, y, int32_t(i)};
    }
    return assignments.count > 0;
}

bool AssignToGrids(const CDisplaySetup* setup, CRecordArray& assignments)
{
    if (!assignments.data || assignments.count == 0 || assignments.elementSize != sizeof(DisplayAssignment))
        return false;
    // Every gridIndex is reset before the checks, so a failed call leaves all assignments
    // unassigned.
    for (uint64_t k = 0; k < assignments.count; ++k)
        RecordAt<DisplayAssignment>(assignments, k)->gridIndex = -1;
    if (!setup)
        return false;
    const uint32_t need = kSectionGrids | kSectionGridInfos;
    const uint64_t grids = SectionCount(setup->grids);
    // Grid infos and topologies must have equal counts because one index addresses both.
    if ((setup->header.validMask & need) != need || grids == 0 || SectionCount(setup->gridInfos) != grids)
        return false;
    bool any = false;
    for (uint64_t k = 0; k < assignments.count; ++k)
    {
        DisplayAssignment* a = RecordAt<DisplayAssignment>(assignments, k);
        if (a->ident.tAPI != kApiNv)
            continue;
        const uint32_t id = a->ident.gridDisplayID;
        // Id 0 is treated like the no-id value and skips the lookup by id.
        if (id != 0 && id != kNoDisplayId)
        {
            for (uint64_t g = 0; g < grids && a->gridIndex < 0; ++g)
            {
                const NV_MOSAIC_GRID_TOPO_V2* topo = RecordAt<NV_MOSAIC_GRID_TOPO_V2>(setup->grids, g);
                // Clamps the display count to the size of the displays array.
                const uint32_t count = topo->displayCount < NV_MOSAIC_MAX_DISPLAYS ? topo->displayCount
                                                                                   : NV_MOSAIC_MAX_DISPLAYS;
                for (uint32_t d = 0; d < count; ++d)
                    if (topo->displays[d].displayId == id)
                    {
                        a->gridIndex = int32_t(g);
                        // Leaves only the display loop; the grid loop stops through its gridIndex
                        // < 0 condition.
                        break;
                    }
            }
        }
        if (a->gridIndex < 0 && a->ident.strOSDispID[0] != 0)
        {
            for (uint64_t g = 0; g < grids; ++g)
            {
                const GridInfo* info = RecordAt<GridInfo>(setup->gridInfos, g);
                // The bounded compare plus the length check require the name's terminator inside
                // the field, so only an exact name matches.
                if (std::strncmp(info->gdiName, a->ident.strOSDispID, sizeof(info->gdiName)) == 0 &&
                    std::strlen(a->ident.strOSDispID) < sizeof(info->gdiName))
                {
                    a->gridIndex = int32_t(g);
                    break;
                }
            }
        }
        if (a->gridIndex >= 0)
            any = true;
    }
    return any;
}

// Grid feature data files: the in-memory list, its readers and writers, the whole-file loader and
// the operation that computes a file from a grid's warp and blend textures.
#include "warpblend/GridFeatureData.h"

#include "engine/DisplayManager.h"
#include "engine/DisplaySetup.h"
#include "engine/GridLayout.h"
#include "engine/LogTexts.h"
#include "platform/win/Files.h"
#include "platform/win/ReplaceFile.h"
#include "warpblend/GridOps.h"
#include "warpblend/ImageBuffer.h"
#include "warpblend/Texture.h"
#include "warpblend/WarpMesh.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// The file is little endian and copied to and from memory as it stands.
static_assert(std::endian::native == std::endian::little);

namespace
{
constexpr int32_t kStatusInvalidArgument = -5;
constexpr int32_t kStatusOutOfMemory = -130;
// Largest single fread; a file is read in blocks of this size.
constexpr size_t kReadBlock = 1024;

// Bytes left between cursor and end; 0 when the cursor is not below the end.
uint64_t Remaining(const uint8_t* cursor, const uint8_t* end)
{
    // A null cursor, or one at or past end, reads as nothing left, so every reader's size check
    // fails on it.
    return cursor && cursor < end ? uint64_t(end - cursor) : 0;
}

void ClearHeader(GridFeatureDataHeader& h)
{
    // An empty header has no grid index and zero sizes, so ApplyFile refuses it if it is ever read
    // back.
    h.gridIndex = -1;
    h.rows = 0;
    h.columns = 0;
    h.displayWidth = 0;
    h.displayHeight = 0;
    h.mosaicRotation = 4;
    h.desktopRotation = 4;
    h.reserved = 0;
}

bool ReadFloats(CRecordArray& a, uint32_t n, const uint8_t** cursor, const uint8_t* end)
{
    if (n == 0)
        return true;
    // Four bytes per stored float. n is at most UINT32_MAX, so the product cannot overflow 64
    // bits.
    const uint64_t bytes = uint64_t(n) * 4;
    if (Remaining(*cursor, end) < bytes)
        return false;
    // Reserving happens only after the input is known to hold all n floats, so a large count in a
    // short file allocates nothing.
    if (!Reserve<float>(a, uint64_t(n) + 5, false))
        return false;
    // The count is set before the copy fills the reserved space, so the array then holds exactly
    // the n floats read.
    a.count = n;
    std::memcpy(a.data, *cursor, size_t(bytes));
    *cursor += bytes;
    return true;
}

bool WriteFloats(const CRecordArray& a, uint8_t** cursor, const uint8_t* end)
{
    const uint64_t n = SectionCount(a);
    if (n == 0)
        return true;
    // Same four bytes per float as ReadFloats, so a written section reads back to the same count.
    const uint64_t bytes = n * 4;
    if (Remaining(*cursor, end) < bytes)
        return false;
    std::memcpy(*cursor, a.data, size_t(bytes));
    *cursor += bytes;
    return true;
}

// Count as stored in the file; a list longer than a u32 can hold cannot be stored.
bool StoredCount(const CRecordArray& a, uint32_t* n)
{
    // A list longer than UINT32_MAX makes the writer fail instead of storing a truncated count.
    const uint64_t c = SectionCount(a);
    if (c > UINT32_MAX)
        return false;
    *n = uint32_t(c);
    return true;
}
} // namespace

// ---- The list ----

void InitFeatureDataList(FeatureDataList& list)
{
    ClearHeader(list.header);
    list.head = nullptr;
    list.tail = nullptr;
    list.count = 0;
}

void ClearFeatureDataList(FeatureDataList& list)
{
    // Frees every node from the head, then resets the list to the empty state so it can be read
    // into again.
    DisplayFeatureData* node = list.head;
    while (node)
    {
        DisplayFeatureData* next = node->next;
        FreeFeatureDataNode(node);
        node = next;
    }
    InitFeatureDataList(list);
}

DisplayFeatureData* CreateFeatureDataNode()
{
    // calloc zeroes every field, so next, prev and the fixed fields start at zero. Nodes made here
    // are freed only with FreeFeatureDataNode.
    auto* node = static_cast<DisplayFeatureData*>(std::calloc(1, sizeof(DisplayFeatureData)));
    if (!node)
        return nullptr;
    InitRecordArray<float>(node->warp);
    InitRecordArray<float>(node->blend);
    return node;
}

void FreeFeatureDataNode(DisplayFeatureData* node)
{
    if (!node)
        return;
    Release(node->warp);
    Release(node->blend);
    std::free(node);
}

void AppendFeatureDataNode(FeatureDataList& list, DisplayFeatureData* node)
{
    // Appends at the tail in constant time; node order is append order, which the writer keeps in
    // the file.
    node->next = nullptr;
    node->prev = list.tail;
    if (list.tail)
        list.tail->next = node;
    else
        list.head = node;
    list.tail = node;
    ++list.count;
}

// ---- Readers and writers ----

bool WriteFeatureDataNode(const DisplayFeatureData& node, uint8_t** cursor, const uint8_t* end)
{
    // A node is stored as: its fixed fields from displayId on as one block, then two u32 counts
    // (warp floats, blend floats), then the warp floats and then the blend floats.
    if (!cursor || Remaining(*cursor, end) < kFeatureNodeFieldsSize)
        return false;
    // Copies the struct's bytes as they lie, so the fields from displayId on must sit together in
    // the file's order.
    std::memcpy(*cursor, &node.displayId, kFeatureNodeFieldsSize);
    *cursor += kFeatureNodeFieldsSize;
    uint32_t counts[2];
    // The counts are checked after the fixed fields are already written. On failure,
    // BuildFeatureDataImage gives up the whole image.
    if (Remaining(*cursor, end) < sizeof counts || !StoredCount(node.warp, &counts[0]) ||
        !StoredCount(node.blend, &counts[1]))
        return false;
    std::memcpy(*cursor, counts, sizeof counts);
    *cursor += sizeof counts;
    return WriteFloats(node.warp, cursor, end) && WriteFloats(node.blend, cursor, end);
}

bool ReadFeatureDataNode(DisplayFeatureData& node, const uint8_t** cursor, const uint8_t* end)
{
    // Emptied first, so a failed read leaves no data from an earlier use of the node.
    Release(node.warp);
    Release(node.blend);
    node.displayId = node.width = node.height = node.reserved = 0;
    if (!cursor || Remaining(*cursor, end) < kFeatureNodeFieldsSize)
        return false;
    std::memcpy(&node.displayId, *cursor, kFeatureNodeFieldsSize);
    *cursor += kFeatureNodeFieldsSize;
    uint32_t counts[2];
    if (Remaining(*cursor, end) < sizeof counts)
        return false;
    std::memcpy(counts, *cursor, sizeof counts);
    *cursor += sizeof counts;
    // A node's floats must all lie before end; a short warp section fails before the blend is
    // tried.
    return ReadFloats(node.warp, counts[0], cursor, end) && ReadFloats(node.blend, counts[1], cursor, end);
}

bool ReadFeatureDataList(FeatureDataList& list, const uint8_t** cursor, const uint8_t* end)
{
    // Cleared first. On a failure after some nodes, the list keeps those nodes; ApplyFile clears
    // it on any failure.
    ClearFeatureDataList(list);
    if (!cursor || Remaining(*cursor, end) < sizeof(GridFeatureDataHeader))
        return false;
    // The header is copied as it lies, so GridFeatureDataHeader's layout is the file's layout.
    std::memcpy(&list.header, *cursor, sizeof(GridFeatureDataHeader));
    *cursor += sizeof(GridFeatureDataHeader);
    uint32_t n = 0;
    if (Remaining(*cursor, end) < sizeof n)
        return false;
    std::memcpy(&n, *cursor, sizeof n);
    *cursor += sizeof n;
    // Every node takes at least its head: a count the input cannot hold fails before any node.
    if (uint64_t(n) * kFeatureNodeHeadSize > Remaining(*cursor, end))
        return false;
    for (uint32_t i = 0; i < n; ++i)
    {
        // A node that fails to read is freed here and never appended.
        DisplayFeatureData* node = CreateFeatureDataNode();
        if (!node)
            return false;
        if (!ReadFeatureDataNode(*node, cursor, end))
        {
            FreeFeatureDataNode(node);
            return false;
        }
        AppendFeatureDataNode(list, node);
    }
    return true;
}

uint64_t GetFeatureDataFileSize(const FeatureDataList& list)
{
    // kFeatureFileHeadSize is the start; each node adds its head and 4 bytes per float. A node
    // with 2 vertices (12 warp floats) and 6 blend floats adds kFeatureNodeHeadSize + 72.
    uint64_t size = kFeatureFileHeadSize;
    for (const DisplayFeatureData* node = list.head; node; node = node->next)
        size += kFeatureNodeHeadSize + 4 * (SectionCount(node->warp) + SectionCount(node->blend));
    return size;
}

bool BuildFeatureDataImage(const FeatureDataList& list, CTextBuffer& buffer)
{
    buffer.count = 0;
    const uint64_t size = GetFeatureDataFileSize(list);
    // Reuses the buffer when it is large enough; a failed reserve leaves count at 0.
    if (buffer.capacity < size && !Reserve(buffer, size, false))
        return false;
    uint8_t* cursor = static_cast<uint8_t*>(buffer.data);
    const uint8_t* end = cursor + size;
    std::memcpy(cursor, &list.header, sizeof list.header);
    cursor += sizeof list.header;
    std::memcpy(cursor, &list.count, sizeof list.count);
    cursor += sizeof list.count;
    uint32_t written = 0;
    for (const DisplayFeatureData* node = list.head; node; node = node->next, ++written)
        if (!WriteFeatureDataNode(*node, &cursor, end))
            return false;
    // The image must end exactly at the computed size and hold list.count nodes; otherwise the
    // build fails.
    if (cursor != end || written != list.count)
        return false;
    // count is set only on success, so a failed build leaves an empty buffer.
    buffer.count = size;
    return true;
}

bool WriteFeatureDataFile(const FeatureDataList& list, const char* path)
{
    if (!path || !*path)
        return false;
    CTextBuffer image;
    InitTextBuffer(image);
    // The whole image is built before the file is touched, so a failed build leaves any existing
    // file as it was.
    if (!BuildFeatureDataImage(list, image))
    {
        Release(image);
        return false;
    }
    const bool ok = ReplaceFileContentsA(path, image.data, size_t(image.count));
    Release(image);
    return ok;
}

bool LoadFileToBuffer(CTextBuffer& buffer, const char* path)
{
    buffer.count = 0;
    if (!path || !*path)
        return false;
    FILE* f = OpenFileA(path, "rb");
    if (!f)
        return false;
    bool ok = false;
    // Length is measured from the position at open to the end of the file, and the read then
    // starts from offset 0.
    const long start = std::ftell(f);
    if (start >= 0 && std::fseek(f, 0, SEEK_END) == 0)
    {
        const long endPos = std::ftell(f);
        // An empty file (end equal to start) is refused, as is one whose end cannot be found.
        if (endPos > start && std::fseek(f, 0, SEEK_SET) == 0)
        {
            const uint64_t length = uint64_t(endPos - start);
            if (buffer.capacity >= length || Reserve(buffer, length + 5, false))
            {
                uint8_t* data = static_cast<uint8_t*>(buffer.data);
                uint64_t done = 0;
                while (done < length)
                {
                    // At most 1024 bytes per read: a 2500-byte file takes reads of 1024, 1024 and
                    // 452.
                    const size_t want = size_t(length - done < kReadBlock ? length - done : kReadBlock);
                    const size_t got = std::fread(data + done, 1, want, f);
                    // A read that returns nothing ends the loop early, and the load then fails on
                    // the length check.
                    if (got == 0)
                        break;
                    done += got;
                }
                if (done == length)
                {
                    buffer.count = length;
                    ok = true;
                }
            }
        }
    }
    std::fclose(f);
    // count is cleared on every failure, including a partial read.
    if (!ok)
        buffer.count = 0;
    return ok;
}

const char* FeatureMeshStatusText(int32_t status)
{
    // Cast to unsigned, negative statuses become large values, so -1, like any status above 133,
    // is passed to MeshStatusText as 134.
    return MeshStatusText(uint32_t(status) > 133 ? 134 : status);
}

// ---- CreateGridFeatureDataFile ----

namespace
{
// Everything one call holds, released on every way out. The parts are cut straight from the
// textures (or from their turned copies when the desktop rotation differs); the warp's rescale
// is applied as each part is cut.
struct CreateWork
{
    // Filled only when the request brings no configuration.
    CDisplaySetup local;
    Texture turnedWarp{};
    Texture turnedBlend{};
    WarpRescale unitRescale{};
    const WarpRescale* rescale = nullptr; // &unitRescale, unless "No Scaling"
    ImageBuffer image;
    FeatureDataList list;

    CreateWork()
    {
        InitImageBuffer(image);
        InitFeatureDataList(list);
    }
    ~CreateWork()
    {
        FreeTexture(turnedWarp);
        FreeTexture(turnedBlend);
        FreeImageBuffer(image);
        ClearFeatureDataList(list);
    }
    CreateWork(const CreateWork&) = delete;
    CreateWork& operator=(const CreateWork&) = delete;
};

// One display's node, or false with the error logged and counted.
bool BuildNode(CreateWork& w, const GridFeatureFileRequest& request, const Texture& warp, const Texture& blend,
               const GridLayout& layout, uint32_t displayId, int32_t position, DisplayFeatureData* node,
               CTextBuffer* log, uint32_t* errorCount)
{
    // FindDesktopCell gives the display's rectangle in the desktop-sized texture. Without a cell,
    // the node size and rectangle stay zero.
    const GridCell* cell = FindDesktopCell(layout, position);
    // Fields are set before any crop; when a later step fails, the caller frees the node.
    node->displayId = displayId;
    node->width = cell ? uint32_t(cell->width) : 0;
    node->height = cell ? uint32_t(cell->height) : 0;
    const TextureRect rect = cell ? TextureRect{cell->x, cell->y, cell->width, cell->height} : TextureRect{};
    if (request.useWarp)
    {
        // Cuts the display's rectangle out of the warp texture into w.image, applying w.rescale as
        // it cuts.
        if (!CropWarpToImage(w.image, warp, rect, w.rescale))
        {
            LogLine(log, "ERROR: Extraction of display warping part for ID: \"%.1lu\" failed\r\n", displayId);
            ++*errorCount;
            return false;
        }
        int32_t status = 0;
        // Seams are split unless the options ask for simple triangulation.
        const bool splitSeams = (request.options & kOptSimpleTriangulation) == 0;
        // Success is a return of exactly 1; any other result fails, and status is turned into the
        // logged text.
        if (BuildWarpTriangles(node->warp, w.image, splitSeams, request.tesselation, &status) != 1)
        {
            LogLine(log, "ERROR: Triangulation for ID: \"%.1lu\" failed, error: \"%s\"\r\n", displayId,
                    FeatureMeshStatusText(status));
            ++*errorCount;
            return false;
        }
    }
    if (request.useBlend)
    {
        if (!CropToRgbFloats(node->blend, blend, rect))
        {
            LogLine(log, "ERROR: Extraction of display blending part for ID: \"%.1lu\" failed\r\n", displayId);
            ++*errorCount;
            return false;
        }
    }
    return true;
}

// The checks and the walk; the caller appends the result lines.
bool CreateFeatureFile(CNvDisplayManager& manager, const Texture& warpIn, const Texture& blendIn,
                GridFeatureFileRequest* request, CTextBuffer* log, CreateWork& w)
{
    const CDisplaySetup& config = *(request->config ? request->config : &w.local);
    const uint32_t needed = kSectionGrids | kSectionGridInfos | kSectionPaths;
    const uint64_t gridCount = SectionCount(config.grids);
    // key is the grid's index in the configuration. It must lie within the grids, and the grids
    // and grid infos must have equal counts.
    if ((config.header.validMask & needed) != needed || request->key < 0 || uint64_t(request->key) >= gridCount ||
        gridCount != SectionCount(config.gridInfos))
    {
        LogText(log, "ERROR: Missing Parameter\r\n");
        request->status = kStatusInvalidArgument;
        return false;
    }
    if (log && Append(*log, "Options: "))
        AppendOptionNames(*log, request->options);

    const auto& grid = *RecordAt<NV_MOSAIC_GRID_TOPO_V2>(config.grids, uint64_t(request->key));
    const auto& info = *RecordAt<GridInfo>(config.gridInfos, uint64_t(request->key));
    const uint64_t n = uint64_t(grid.rows) * grid.columns;
    const uint32_t entries = GridEntryCount(grid);
    uint32_t referenceDisplay = 0;
    const NV_DISPLAYCONFIG_PATH_INFO_V2* path = nullptr;
    // Besides entries splitting into whole groups of rows * columns, the grid's stored layout must
    // be valid.
    if (n != 0 && entries != 0 && entries % n == 0 && info.layout.valid)
        path = FindGridPath(config, grid, &referenceDisplay);
    if (!path)
    {
        LogText(log, "ERROR: Missing Parameter\r\n");
        request->status = kStatusInvalidArgument;
        return false;
    }

    const GridLayout& gridLayout = info.layout;
    // A display rotation of 4 skips this check; any other value must equal the grid's current
    // mosaic rotation.
    if (request->displayRotation != 4 && int64_t(request->displayRotation) != gridLayout.mosaicRotation)
    {
        LogLine(log, "ERROR: Display Rotation must be the same. Current: \"%s\", Warp file: \"%s\" \r\n",
                NvRotationName(gridLayout.mosaicRotation), NvRotationName(request->displayRotation));
        request->status = kStatusInvalidArgument;
        return false;
    }

    const Texture* warp = &warpIn;
    const Texture* blend = &blendIn;
    // For the grid rotation a difference is allowed: only the textures in use are turned from the
    // given rotation to the current desktop rotation.
    if (request->gridRotation != 4 && int64_t(request->gridRotation) != gridLayout.desktopRotation)
    {
        const bool turned =
            (!request->useWarp ||
             TurnTexture(w.turnedWarp, warpIn, request->gridRotation, gridLayout.desktopRotation)) &&
            (!request->useBlend ||
             TurnTexture(w.turnedBlend, blendIn, request->gridRotation, gridLayout.desktopRotation));
        if (!turned)
        {
            LogText(log, "ERROR: Failed to rotate source textures.\r\n");
            request->status = kStatusInvalidArgument;
            return false;
        }
        // Both pointers move to the copies. The unused one stays empty and is never read, since
        // every later use depends on useWarp or useBlend.
        warp = &w.turnedWarp;
        blend = &w.turnedBlend;
    }

    GridLayout layout;
    // The layout is rebuilt from the grid's display size, rotations, rows, columns and reference
    // display; its cells give each display's rectangle.
    const bool built = BuildGridLayout(&layout, int32_t(grid.displaySettings.width), int32_t(grid.displaySettings.height),
                                       gridLayout.mosaicRotation, gridLayout.desktopRotation, grid.rows, grid.columns,
                                       nullptr, nullptr, referenceDisplay);
    // The header describes the grid as it is now, so FindFeatureDataGrid can later match the file
    // to this grid by its index or by its values.
    GridFeatureDataHeader& header = w.list.header;
    header.gridIndex = request->key;
    header.rows = grid.rows;
    header.columns = grid.columns;
    header.displayWidth = grid.displaySettings.width;
    header.displayHeight = grid.displaySettings.height;
    header.mosaicRotation = uint32_t(gridLayout.mosaicRotation);
    header.desktopRotation = uint32_t(gridLayout.desktopRotation);
    header.reserved = 0;
    if (!built || header.rows == 0 || header.columns == 0 || header.displayWidth == 0 || header.displayHeight == 0)
    {
        LogText(log, "ERROR: Missing Parameter\r\n");
        request->status = kStatusInvalidArgument;
        return false;
    }

    const Texture* wrong = nullptr;
    // The textures in use must match the layout's desktop size. When both differ, the warp texture
    // is the one reported.
    auto sizeDiffers = [&](const Texture& t) {
        return int64_t(t.width) != layout.desktopWidth || int64_t(t.height) != layout.desktopHeight;
    };
    if (request->useWarp && sizeDiffers(*warp))
        wrong = warp;
    else if (request->useBlend && sizeDiffers(*blend))
        wrong = blend;
    if (wrong)
    {
        LogLine(log, "ERROR: Textures have wrong size: ( %.1i x %.1i ), must be ( %.1u x %.1u ) \r\n", wrong->width,
                int32_t(wrong->height), uint32_t(layout.desktopWidth), uint32_t(layout.desktopHeight));
        request->status = kStatusInvalidArgument;
        return false;
    }

    if (request->useWarp &&
        !PrepareUnitRescale(*warp, !(request->options & kOptNoScaling), w.unitRescale, w.rescale))
    {
        LogText(log, "ERROR: Warping texture has wrong format or is empty\r\n");
        request->status = kStatusInvalidArgument;
        return false;
    }

    // Same walk as on the apply side: groups of rows * columns entries, with p as the grid
    // position.
    for (uint32_t group = 0; group + n <= entries; group += uint32_t(n))
    {
        for (uint32_t p = 0; p < n; ++p)
        {
            const NV_MOSAIC_GRID_TOPO_DISPLAY_V2& entry = grid.displays[group + p];
            if (!GridEntryCounts(*path, info, entry))
                continue;
            const GridCell* cell = FindDesktopCell(layout, int32_t(p));
            if (!layout.valid || !cell || entry.displayId == 0 || cell->width == 0 || cell->height == 0)
            {
                LogLine(log, "ERROR: Could not determine display rectangle for ID: \"%.1lu\" failed\r\n",
                        entry.displayId);
                ++request->errorCount;
                continue;
            }
            // A failed allocation ends the whole call as out of memory; nodes already built are
            // freed with w.
            DisplayFeatureData* node = CreateFeatureDataNode();
            if (!node)
            {
                LogText(log, "ERROR: Failed to create display feature data container\r\n");
                request->status = kStatusOutOfMemory;
                return false;
            }
            // A display that fails here is counted and skipped, and the other displays still get
            // their nodes.
            if (!BuildNode(w, *request, *warp, *blend, layout, entry.displayId, int32_t(p), node, log,
                           &request->errorCount))
            {
                FreeFeatureDataNode(node);
                continue;
            }
            AppendFeatureDataNode(w.list, node);
        }
    }
    // The image and the turned copies are not needed for the write.
    FreeImageBuffer(w.image);
    FreeTexture(w.turnedWarp);
    FreeTexture(w.turnedBlend);

    // Every display that counted failed: a file without nodes would replace the user's file of that
    // name and applies nowhere. A walk that counted no display at all still writes its empty file.
    if (w.list.count == 0 && request->errorCount > 0)
    {
        LogText(log, "ERROR: No display got its feature data, the file is not written.\r\n");
        request->status = NVAPI_ERROR;
        return false;
    }

    if (!WriteFeatureDataFile(w.list, request->path))
    {
        LogText(log, "ERROR: Failed to save result to file\r\n");
        return false; // the status stays -1
    }
    request->status = 0;
    return true;
}
} // namespace

bool CreateGridFeatureDataFile(CNvDisplayManager& manager, const Texture& warp, const Texture& blend,
                               GridFeatureFileRequest* request, CTextBuffer* log)
{
    if (!StartGridRequest(manager, request))
        return false;
    if (request->path[0] == '\0' || (!request->useWarp && !request->useBlend))
    {
        request->status = kStatusInvalidArgument;
        return false;
    }
    // The path must be terminated inside its field.
    if (std::memchr(request->path, 0, sizeof request->path) == nullptr)
    {
        request->status = kStatusInvalidArgument;
        return false;
    }
    CreateWork w;
    // With no configuration in the request, one is fetched into w.local, which CreateFeatureFile
    // then reads.
    if (!request->config)
    {
        int32_t status = 0;
        manager.GetDesktopConfiguration(&w.local, kRequestMaskCreateFeatureFile, &status);
    }
    const bool result = CreateFeatureFile(manager, warp, blend, request, log, w);
    // Result lines follow every outcome of CreateFeatureFile, refusals included.
    if (log)
        AppendResult(*log, kOpCreateGridFeatureDataFile, result, request->errorCount, &request->status);
    return result;
}

// Grid feature data files (.gfd): per display of one Mosaic grid the warp triangle list and the
// blend values that the warp and blend operations would hand to the driver, stored so that a
// set-up can be applied later without warp files, bitmaps or triangulation.
//
// File layout (little endian, no magic, no padding): a 32-byte header, a u32 node count, then the
// nodes back to back: u32 displayId, width, height, reserved, u32 warp count W, u32 blend count B,
// W floats, B floats. A file is accepted only when its last node ends exactly at its end.
#pragma once

#include "engine/RecordArray.h"
#include "engine/Requests.h"
#include "platform/nvapi/nvapi.h"

#include <cstddef>
#include <cstdint>

class CNvDisplayManager;
class CDisplaySetup;
struct Texture;

struct GridFeatureDataHeader
{
    int32_t gridIndex;       // grid index in the configuration the file was made from
    uint32_t rows;
    uint32_t columns;
    uint32_t displayWidth;   // one display, pixels
    uint32_t displayHeight;
    uint32_t mosaicRotation;  // the grid layout's display rotation (0 to 3)
    uint32_t desktopRotation; // the grid layout's desktop rotation when the file was written
    uint32_t reserved;
};
static_assert(sizeof(GridFeatureDataHeader) == 32);

constexpr size_t kFeatureFileHeadSize = 36;  // header and node count
constexpr size_t kFeatureNodeHeadSize = 24;  // node fields and the two counts
constexpr size_t kFeatureNodeFieldsSize = 16; // displayId, width, height, reserved

// One display's node. Created by CreateFeatureDataNode, owned by the list that links it.
struct DisplayFeatureData
{
    uint32_t displayId;
    uint32_t width; // pixels of the display's part of the grid picture
    uint32_t height;
    uint32_t reserved;
    CRecordArray warp;  // f32: six per vertex, x, y in the part (0..1), u, v, 0, 1
    CRecordArray blend; // f32: width * height RGB triples, rows from the top
    DisplayFeatureData* next;
    DisplayFeatureData* prev;
};

// The whole file in memory.
struct FeatureDataList
{
    GridFeatureDataHeader header;
    DisplayFeatureData* head;
    DisplayFeatureData* tail;
    uint32_t count;
};

// Request of CreateGridFeatureDataFile. sleepMs is not used and changed is never set.
struct GridFeatureFileRequest : NvRequest
{
    int32_t key;              // grid index in the configuration's grid section
    uint32_t displayRotation; // display rotation the textures were made for, 4 any
    uint32_t gridRotation;    // desktop rotation the textures were made for, 4 keeps them
    uint32_t useWarp;
    uint32_t useBlend;
    uint32_t tesselation; // mesh point spacing in pixels
    char path[260];       // ANSI, zero-terminated
};

// The cleared state: gridIndex -1, both rotations 4, no nodes. Frees nothing.
void InitFeatureDataList(FeatureDataList& list);
// Frees every node and puts the list into its cleared state.
void ClearFeatureDataList(FeatureDataList& list);
// A zero-filled node with both arrays set up for floats; null when memory runs out.
DisplayFeatureData* CreateFeatureDataNode();
// Frees both float arrays and the node; nothing for null.
void FreeFeatureDataNode(DisplayFeatureData* node);
// Links the node at the tail; the list owns it from then on.
void AppendFeatureDataNode(FeatureDataList& list, DisplayFeatureData* node);

// Writers and readers on a moving cursor; none reads or writes at or beyond end.
bool WriteFeatureDataNode(const DisplayFeatureData& node, uint8_t** cursor, const uint8_t* end);
// Empties the node first; a failure leaves it partly filled for the caller to free.
bool ReadFeatureDataNode(DisplayFeatureData& node, const uint8_t** cursor, const uint8_t* end);
// Clears the list first; accepts trailing bytes and leaves the cursor before them. A failure
// leaves the nodes read so far in the list for the caller to clear.
bool ReadFeatureDataList(FeatureDataList& list, const uint8_t** cursor, const uint8_t* end);

// Bytes of the file for the list: 36 plus 24 + 4W + 4B per node.
uint64_t GetFeatureDataFileSize(const FeatureDataList& list);
// Builds the whole file image into buffer (count = file size). False when memory runs out or the
// image would not fill exactly.
bool BuildFeatureDataImage(const FeatureDataList& list, CTextBuffer& buffer);
// Writes the file image to an ANSI path: into a new file beside it, then renamed over it, so a
// failed write never leaves a half-written file in place of the old one.
bool WriteFeatureDataFile(const FeatureDataList& list, const char* path);

// Reads a whole file into the buffer (count = length, no terminating zero). False with count 0 for
// a null or empty path, a file that cannot be opened or read, and an empty file.
bool LoadFileToBuffer(CTextBuffer& buffer, const char* path);

// Cuts a warp texture (format 5) and a blend texture (24-bit) made for the whole grid `key` into
// display parts, builds the meshes and blend values and writes the file. True when it was written
// (errorCount counts the displays that failed beside). False on a refusal, on a failed write, and
// when every display that counted failed: then no file is written (status -1, NVAPI_ERROR).
bool CreateGridFeatureDataFile(CNvDisplayManager& manager, const Texture& warp, const Texture& blend,
                               GridFeatureFileRequest* request, CTextBuffer* log);

// Text of a mesh builder status for the triangulation message (codes above 133, read unsigned,
// give the text of 134).
const char* FeatureMeshStatusText(int32_t status);

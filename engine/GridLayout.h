// Pixel layout of a Mosaic grid: where every display's part lies, before and after the grid's
// display rotation (Mosaic) and the desktop rotation. Plain records, stored byte for byte in snapshots.
#pragma once

#include "platform/nvapi/nvapi.h"

#include <cstdint>

// Rotation codes of layouts and requests (the driver's): 0 none, 1 = 90, 2 = 180, 3 = 270 degrees,
// 4 not known / any. A GridCell records its own turn as 0 none, 1 = 90, 3 = 180, 2 = 270 degrees.
enum : int32_t
{
    kRotate0 = 0,
    kRotate90 = 1,
    kRotate180 = 2,
    kRotate270 = 3,
    kRotateUnknown = 4,
};

constexpr uint32_t kGridMaxCells = 64;

struct GridCell
{
    int32_t index; // unrotated position: row * columns + column
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t overlapX; // overlap of the gap before the cell's column
    int32_t overlapY; // overlap of the gap before the cell's row
    int32_t rotationCode;
};

struct GridLayout
{
    int32_t valid;
    uint32_t displayId;
    int32_t cellWidth;
    int32_t cellHeight;
    int32_t colOverlap[kGridMaxCells]; // entry k: overlap between column k-1 and k; entry 0 is 0
    int32_t rowOverlap[kGridMaxCells];
    int32_t mosaicRotation;
    int32_t desktopRotation;
    int32_t width; // unrotated picture
    int32_t height;
    uint32_t rows;
    uint32_t cols;
    GridCell cells[kGridMaxCells];
    int32_t mosaicWidth;
    int32_t mosaicHeight;
    uint32_t mosaicRows;
    uint32_t mosaicCols;
    GridCell mosaicCells[kGridMaxCells];
    int32_t desktopWidth;
    int32_t desktopHeight;
    uint32_t desktopRows;
    uint32_t desktopCols;
    GridCell desktopCells[kGridMaxCells];
};

static_assert(sizeof(GridCell) == 32);
static_assert(sizeof(GridLayout) == 6728);
static_assert(__builtin_offsetof(GridLayout, colOverlap) == 16);
static_assert(__builtin_offsetof(GridLayout, rowOverlap) == 272);
static_assert(__builtin_offsetof(GridLayout, mosaicRotation) == 528);
static_assert(__builtin_offsetof(GridLayout, rows) == 544);
static_assert(__builtin_offsetof(GridLayout, cells) == 552);
static_assert(__builtin_offsetof(GridLayout, mosaicWidth) == 2600);
static_assert(__builtin_offsetof(GridLayout, mosaicCells) == 2616);
static_assert(__builtin_offsetof(GridLayout, desktopWidth) == 4664);
static_assert(__builtin_offsetof(GridLayout, desktopCols) == 4676);
static_assert(__builtin_offsetof(GridLayout, desktopCells) == 4680);

GridCell* InitGridCell(GridCell* cell);
GridLayout* InitGridLayout(GridLayout* layout);
inline void InitRecord(GridLayout* layout) { InitGridLayout(layout); }

// Builds the three tables. colOverlaps has cols entries, rowOverlaps rows entries (either may be
// null: zeros); entry 0 of each is stored as 0. False (layout zeroed) when a size or count is 0
// or rows * cols exceeds 64.
bool BuildGridLayout(GridLayout* layout, int32_t cellWidth, int32_t cellHeight, int32_t mosaicRotation,
                     int32_t desktopRotation, uint32_t rows, uint32_t cols, const int32_t* colOverlaps,
                     const int32_t* rowOverlaps, uint32_t displayId);

// Turns a Mosaic-table cell by rotation (the driver's code) inside the Mosaic picture.
void TransformGridCell(const GridLayout* layout, GridCell* out, const GridCell* cell, int32_t rotation);

// Origin and size of one display's part in the whole picture; corrections is {horizontal, vertical}
// or null. Overlap arrays hold 64 entries.
void GetGridPartOrigin(const GridLayout* layout, GridCell* part, int32_t* totalWidth, int32_t* totalHeight,
                       uint32_t row, uint32_t col, uint32_t rowCount, uint32_t colCount, const int32_t* colOverlaps,
                       const int32_t* rowOverlaps, int32_t sameGpu, int32_t scanoutRotation,
                       const int32_t* corrections);

// The part of the display at unrotated grid position `position`, as floats: x, y, total width,
// total height, part width, part height. False with six zeros when the position is not in the grid.
bool GetGridPartRect(const GridLayout* layout, uint32_t position, int32_t sameGpu, int32_t scanoutRotation,
                     const int32_t* corrections, float* x, float* y, float* totalWidth, float* totalHeight,
                     float* width, float* height);

// Slot in the desktop table of the display at unrotated position `position`; the position itself
// when the layout is not valid or does not hold it.
int32_t MapGridPosition(const GridLayout* layout, int32_t position);

// From the driver's grid record: rows, columns, display size, the first entry's rotation and the
// overlaps of the first row and column. False (layout zeroed) when the grid has fewer entries than
// cells, no cells, more than 64 cells or no display size.
bool BuildGridLayoutFromTopo(GridLayout* layout, const NV_MOSAIC_GRID_TOPO_V2* grid, int32_t desktopRotation,
                             uint32_t displayId);

/*
 * Builds the rectangle tables of a grid of equal cells whose neighbours may overlap. There are
 * three tables: the unrotated grid, the Mosaic grid turned by mosaicRotation, and the desktop grid
 * turned further by desktopRotation. BuildGridLayout fills all three from cell size, counts and
 * overlap arrays, and BuildGridLayoutFromTopo derives those arguments from a driver grid record.
 * GetGridPartRect and MapGridPosition look up a cell by its unrotated index among the Mosaic cells
 * and place it in the desktop grid. Both answer only for a layout with valid set, which only a
 * successful build does.
 */
#include "engine/GridLayout.h"

#include <cstring>

namespace
{
// Sums run in 64 bits and are stored modulo 2^32, so damaged sizes wrap instead of overflowing.
inline int32_t Narrow(int64_t v) { return static_cast<int32_t>(v); }

// Overlap arrays have 64 entries; an index beyond them reads 0.
inline int64_t At(const int32_t* a, uint64_t i) { return (a && i < kGridMaxCells) ? a[i] : 0; }

// Entry 0 is left out: it belongs to the first cell, which has no neighbour before it. With a =
// {0, 100, 80} and last = 2 the sum is 180, and last = 0 gives 0.
int64_t SumFrom1(const int32_t* a, uint64_t last) // a[1] + ... + a[last]
{
    int64_t s = 0;
    for (uint64_t i = 1; i <= last && i < kGridMaxCells; ++i)
        s += a[i];
    return s;
}

inline bool IsQuarterTurn(int32_t r) { return r == kRotate90 || r == kRotate270; }

// Slot of the Mosaic cell whose index is `position`, or -1.
int FindMosaicSlot(const GridLayout* layout, int64_t position)
{
    // The count is capped at 64, so a layout whose row and column counts claim more cells than its
    // table holds is only searched within the table.
    uint64_t n = static_cast<uint64_t>(layout->mosaicRows) * layout->mosaicCols;
    if (n > kGridMaxCells)
        n = kGridMaxCells;
    for (uint64_t i = 0; i < n; ++i)
        if (layout->mosaicCells[i].index == position)
            return static_cast<int>(i);
    return -1;
}

// Where Mosaic slot `slot` sits in the desktop grid. Unsigned 32-bit arithmetic: a damaged
// layout claiming more cells than its tables hold wraps modulo 2^32 instead of overflowing.
struct GridPlace
{
    uint32_t row, col, rowCount, colCount;
};

// The slot splits into Mosaic row j and column n, which are then turned by the desktop rotation; a
// quarter turn swaps the row and column counts. For example, with 2 Mosaic rows, 3 columns and a
// 90-degree desktop: slot 4 gives j = 1 and n = 1, which becomes row 1, column 0 of a 3-row,
// 2-column grid.
GridPlace PlaceMosaicSlot(const GridLayout* layout, int slot)
{
    const uint32_t MR = layout->mosaicRows, MC = layout->mosaicCols;
    const uint32_t j = static_cast<uint32_t>(slot) / MC, n = static_cast<uint32_t>(slot) % MC;
    switch (layout->desktopRotation)
    {
    case kRotate90: return {n, MR - 1 - j, MC, MR};
    case kRotate180: return {MR - 1 - j, MC - 1 - n, MR, MC};
    case kRotate270: return {MC - 1 - n, j, MC, MR};
    default: return {j, n, MR, MC};
    }
}
} // namespace

GridCell* InitGridCell(GridCell* cell)
{
    std::memset(cell, 0, sizeof(*cell));
    return cell;
}

GridLayout* InitGridLayout(GridLayout* layout)
{
    std::memset(layout, 0, sizeof(*layout));
    return layout;
}

void TransformGridCell(const GridLayout* layout, GridCell* out, const GridCell* cell, int32_t rotation)
{
    // A null cell is treated as a zeroed cell.
    GridCell c{};
    if (cell)
        c = *cell;
    const int64_t W = layout->cellWidth, H = layout->cellHeight;
    const int64_t MW = layout->mosaicWidth, MH = layout->mosaicHeight;
    // With a zero cell size, only rotationCode changes, and the position and size stay as given.
    const bool sized = W != 0 && H != 0;
    GridCell r = c;
    // The cell is turned inside the Mosaic frame (mosaicWidth by mosaicHeight), and a quarter turn
    // swaps its width and height. The rotation codes are 1 for 90, 3 for 180 and 2 for 270; any
    // other rotation copies the cell unchanged.
    switch (rotation)
    {
    case kRotate90:
        if (sized)
        {
            // For example, with mosaicHeight 2110, a cell at y 1030 and height 1080 lands at x 0,
            // and its old x becomes its y.
            r.x = Narrow(MH - c.y - H);
            r.y = c.x;
            r.width = Narrow(H);
            r.height = Narrow(W);
        }
        r.rotationCode = 1;
        break;
    case kRotate180:
        if (sized)
        {
            r.x = Narrow(MW - c.x - W);
            r.y = Narrow(MH - c.y - H);
            r.width = Narrow(W);
            r.height = Narrow(H);
        }
        r.rotationCode = 3;
        break;
    case kRotate270:
        if (sized)
        {
            r.x = c.y;
            r.y = Narrow(MW - c.x - W);
            r.width = Narrow(H);
            r.height = Narrow(W);
        }
        r.rotationCode = 2;
        break;
    default:
        break;
    }
    *out = r;
}

bool BuildGridLayout(GridLayout* layout, int32_t cellWidth, int32_t cellHeight, int32_t mosaicRotation,
                     int32_t desktopRotation, uint32_t rows, uint32_t cols, const int32_t* colOverlaps,
                     const int32_t* rowOverlaps, uint32_t displayId)
{
    // The layout is zeroed first, so a failed build leaves it zeroed with valid at 0.
    InitGridLayout(layout);
    if (cellWidth == 0 || cellHeight == 0 || rows == 0 || cols == 0)
        return false;
    // A table holds 64 cells; a larger grid cannot be described.
    if (static_cast<uint64_t>(rows) * cols > kGridMaxCells)
        return false;

    GridLayout& L = *layout;
    const uint32_t R = rows, C = cols;
    const int64_t W = cellWidth, H = cellHeight;
    L.desktopRotation = desktopRotation;
    L.cellWidth = cellWidth;
    L.cellHeight = cellHeight;
    L.mosaicRotation = mosaicRotation;
    L.displayId = displayId;
    L.rows = R;
    L.cols = C;
    // Only the first C and R entries are copied; the rest stay 0 from the reset.
    if (colOverlaps)
        std::memcpy(L.colOverlap, colOverlaps, C * sizeof(int32_t));
    if (rowOverlaps)
        std::memcpy(L.rowOverlap, rowOverlaps, R * sizeof(int32_t));
    // Entry 0 is forced to 0 because the first column and first row have nothing to overlap.
    L.colOverlap[0] = 0;
    L.rowOverlap[0] = 0;
    const int32_t* X = L.colOverlap;
    const int32_t* Y = L.rowOverlap;

    // Unrotated table.
    for (uint32_t j = 0; j < R; ++j)
        for (uint32_t k = 0; k < C; ++k)
        {
            // Each cell is shifted back by the overlaps of all columns and rows before it. For
            // example, with 1920 by 1080 cells, colOverlap {0, 100} and rowOverlap {0, 50}, cell
            // (1,1) sits at x 1820 and y 1030.
            GridCell& c = L.cells[j * C + k];
            c.index = Narrow(static_cast<int64_t>(j) * C + k);
            c.x = Narrow(k * W - SumFrom1(X, k));
            c.y = Narrow(j * H - SumFrom1(Y, j));
            c.width = cellWidth;
            c.height = cellHeight;
            c.overlapX = X[k];
            c.overlapY = Y[j];
            c.rotationCode = 0;
        }
    // In the same example, the whole grid is 2 × 1920 − 100 = 3740 wide and 2 × 1080 − 50 = 2110
    // high.
    L.width = Narrow(C * W - SumFrom1(X, C - 1));
    L.height = Narrow(R * H - SumFrom1(Y, R - 1));

    // Mosaic table.
    const int32_t M = mosaicRotation;
    const bool turned = IsQuarterTurn(M);
    // A quarter turn swaps the row and column counts of the Mosaic grid.
    const uint32_t MR = turned ? C : R, MC = turned ? R : C;
    L.mosaicRows = MR;
    L.mosaicCols = MC;
    // For 180 and 270 the x position runs along a row, and for 90 and 180 the y position runs down
    // the rows. This is because those turns visit the unrotated cells in reverse order, so the sum
    // of earlier overlaps cannot be taken from index 1.
    int64_t y = 0;
    for (uint32_t m = 0; m < MR; ++m)
    {
        int64_t x = 0;
        for (uint32_t n = 0; n < MC; ++n)
        {
            GridCell& c = L.mosaicCells[m * MC + n];
            uint32_t ur, uc; // unrotated row and column
            int64_t cx, cy;
            switch (M)
            {
            // Mosaic row m comes from unrotated column C − 1 − m, so row overlaps become
            // horizontal steps and column overlaps vertical ones.
            case kRotate90:
                uc = C - 1 - m;
                ur = n;
                cx = n * W - SumFrom1(Y, n);
                cy = y;
                c.overlapX = Y[n];
                c.overlapY = X[C - 1 - m];
                break;
            case kRotate180:
                ur = R - 1 - m;
                uc = C - 1 - n;
                cx = x;
                cy = y;
                x += W - X[C - 1 - n];
                c.overlapX = X[C - 1 - n];
                c.overlapY = Y[R - 1 - m];
                break;
            case kRotate270:
                uc = m;
                ur = R - 1 - n;
                cx = x;
                cy = m * H - SumFrom1(X, m);
                x += W - Y[R - 1 - n];
                c.overlapX = Y[R - 1 - n];
                c.overlapY = X[m];
                break;
            default:
                ur = m;
                uc = n;
                cx = n * W - SumFrom1(X, n);
                cy = m * H - SumFrom1(Y, m);
                c.overlapX = X[n];
                c.overlapY = Y[m];
                break;
            }
            // index keeps the cell's unrotated index, which is what FindMosaicSlot searches for.
            c.index = Narrow(static_cast<int64_t>(ur) * C + uc);
            c.x = Narrow(cx);
            c.y = Narrow(cy);
            c.width = cellWidth;
            c.height = cellHeight;
            c.rotationCode = 0;
        }
        // After each Mosaic row, the running y moves down by one cell height less the overlap of
        // the unrotated column or row that this Mosaic row came from.
        if (M == kRotate90)
            y += H - X[C - 1 - m];
        else if (M == kRotate180)
            y += H - Y[R - 1 - m];
    }
    if (turned)
    {
        // After a quarter turn, the Mosaic width comes from the unrotated rows and the height from
        // the columns.
        L.mosaicWidth = Narrow(R * W - SumFrom1(Y, R - 1));
        L.mosaicHeight = Narrow(C * H - SumFrom1(X, C - 1));
    }
    else
    {
        L.mosaicWidth = L.width;
        L.mosaicHeight = L.height;
    }

    // Desktop table.
    const int32_t D = desktopRotation;
    // A quarter turn of the desktop swaps the desktop's counts and size once more.
    if (IsQuarterTurn(D))
    {
        L.desktopRows = MC;
        L.desktopCols = MR;
        L.desktopWidth = L.mosaicHeight;
        L.desktopHeight = L.mosaicWidth;
    }
    else
    {
        L.desktopRows = MR;
        L.desktopCols = MC;
        L.desktopWidth = L.mosaicWidth;
        L.desktopHeight = L.mosaicHeight;
    }
    // Each Mosaic cell goes to the desktop slot given by the same mapping as PlaceMosaicSlot,
    // using the desktop column count as the row stride.
    for (uint32_t m = 0; m < MR; ++m)
        for (uint32_t n = 0; n < MC; ++n)
        {
            uint32_t r, c;
            switch (D)
            {
            case kRotate90: r = n; c = MR - 1 - m; break;
            case kRotate180: r = MR - 1 - m; c = MC - 1 - n; break;
            case kRotate270: r = MC - 1 - n; c = m; break;
            default: r = m; c = n; break;
            }
            TransformGridCell(&L, &L.desktopCells[r * L.desktopCols + c], &L.mosaicCells[m * MC + n], D);
        }

    L.valid = 1;
    return true;
}

// Returns the part's offset inside its own grid and the size of the whole grid. The part's index
// is row × colCount + col.
void GetGridPartOrigin(const GridLayout* layout, GridCell* part, int32_t* totalWidth, int32_t* totalHeight,
                       uint32_t row, uint32_t col, uint32_t rowCount, uint32_t colCount, const int32_t* Xp,
                       const int32_t* Yp, int32_t sameGpu, int32_t scanoutRotation, const int32_t* corrections)
{
    GridCell p{};
    p.index = Narrow(static_cast<int64_t>(row) * colCount + col);
    const int64_t W = layout->cellWidth, H = layout->cellHeight;
    int64_t x = 0, y = 0, tw = 0, th = 0, sx, sy;

    // At most 64 steps: only live layouts (within 64 cells) are placed; a snapshot's is only reported.
    if (sameGpu == 0 && scanoutRotation == 0 && IsQuarterTurn(layout->desktopRotation))
    {
        // Correction rule: a column step loses one and a half overlaps, a row step half of one.
        p.overlapX = Narrow(At(Xp, col));
        p.overlapY = Narrow(At(Yp, row));
        const int64_t g = corrections ? corrections[0] : 0;
        const int64_t h = corrections ? corrections[1] : 0;
        // For example, with W 1920, an overlap of 100 and h 0, a column step is 1920 − 100 − 50 =
        // 1770. With H 1080, an overlap of 50 and g 0, a row step is 1080 − 50 + 25 = 1055.
        auto colStep = [&](uint64_t i) { return W - At(Xp, i) - (At(Xp, i) >> 1) - h; };
        auto rowStep = [&](uint64_t i) { return H - At(Yp, i) + (At(Yp, i) >> 1) - g; };
        for (uint64_t i = 1; i <= col; ++i)
            x += colStep(i);
        for (uint64_t i = 1; i <= row; ++i)
            y += rowStep(i);
        // The total runs from the part's own offset and size through the steps of the remaining
        // columns; rows are handled the same way below.
        tw = x + W;
        for (uint64_t i = uint64_t(col) + 1; i < colCount; ++i)
            tw += colStep(i);
        th = y + H;
        for (uint64_t i = uint64_t(row) + 1; i < rowCount; ++i)
            th += rowStep(i);
        sx = W;
        sy = H;
    }
    else
    {
        // A quarter turn of the scanout swaps the cell's width and height and swaps which overlap
        // array applies to x and y. The rotation code is 1 for 90 and 2 for 270.
        if (IsQuarterTurn(scanoutRotation))
        {
            sx = H;
            sy = W;
            p.overlapX = Narrow(At(Yp, row));
            p.overlapY = Narrow(At(Xp, col));
            p.rotationCode = scanoutRotation == kRotate90 ? 1 : 2;
        }
        else
        {
            sx = W;
            sy = H;
            p.overlapX = Narrow(At(Xp, col));
            p.overlapY = Narrow(At(Yp, row));
            p.rotationCode = scanoutRotation == kRotate180 ? 3 : 0;
        }
        for (uint64_t i = 1; i <= col; ++i)
            x += sx - At(Xp, i);
        for (uint64_t i = 1; i <= row; ++i)
            y += sy - At(Yp, i);
        // The total is colCount cell widths less the overlaps of columns 1 to colCount − 1, and
        // likewise for the height.
        tw = colCount * sx;
        for (uint64_t i = 1; i < colCount; ++i)
            tw -= At(Xp, i);
        th = rowCount * sy;
        for (uint64_t i = 1; i < rowCount; ++i)
            th -= At(Yp, i);
    }
    // With a zero cell size, the position and size stay 0; only the index, overlaps and rotation
    // code are set.
    if (sx != 0 && sy != 0)
    {
        p.x = Narrow(x);
        p.y = Narrow(y);
        p.width = Narrow(sx);
        p.height = Narrow(sy);
    }
    *part = p;
    *totalWidth = Narrow(tw);
    *totalHeight = Narrow(th);
}

bool GetGridPartRect(const GridLayout* layout, uint32_t position, int32_t sameGpu, int32_t scanoutRotation,
                     const int32_t* corrections, float* x, float* y, float* totalWidth, float* totalHeight,
                     float* width, float* height)
{
    *x = *y = *totalWidth = *totalHeight = *width = *height = 0.0f;
    // The outputs are zeroed first, so every false return leaves all six at 0.
    if (!layout || !layout->valid)
        return false;
    const int slot = FindMosaicSlot(layout, position);
    if (slot < 0 || layout->mosaicCols == 0)
        return false;
    GridCell t;
    // The Mosaic cell is turned by the scanout rotation; its position, less the part's offset
    // below, gives x and y.
    TransformGridCell(layout, &t, &layout->mosaicCells[slot], scanoutRotation);

    const GridPlace g = PlaceMosaicSlot(layout, slot);

    // The overlap arrays trade places when exactly one of the two rotations is a quarter turn, so
    // the x overlaps follow the desktop's columns.
    const bool swap = IsQuarterTurn(layout->mosaicRotation) != IsQuarterTurn(layout->desktopRotation);
    const int32_t* Xp = swap ? layout->rowOverlap : layout->colOverlap;
    const int32_t* Yp = swap ? layout->colOverlap : layout->rowOverlap;

    GridCell p;
    int32_t tw, th;
    // After this call, x and y become the turned cell's position less the part's offset, and width
    // and height become the part's size.
    GetGridPartOrigin(layout, &p, &tw, &th, g.row, g.col, g.rowCount, g.colCount, Xp, Yp, sameGpu, scanoutRotation,
                      corrections);
    *x = static_cast<float>(static_cast<int64_t>(t.x) - p.x);
    *y = static_cast<float>(static_cast<int64_t>(t.y) - p.y);
    *totalWidth = static_cast<float>(tw);
    *totalHeight = static_cast<float>(th);
    *width = static_cast<float>(p.width);
    *height = static_cast<float>(p.height);
    return true;
}

// An invalid layout, or a position that is not found, leaves the position unchanged. In the
// example at PlaceMosaicSlot, slot 4 maps to 1 × 2 + 0 = 2.
int32_t MapGridPosition(const GridLayout* layout, int32_t position)
{
    if (!layout || !layout->valid || layout->mosaicCols == 0)
        return position;
    const int slot = FindMosaicSlot(layout, position);
    if (slot < 0)
        return position;
    // A damaged layout (from a snapshot file) may claim more cells than its tables hold: the
    // slot is mapped all the same, as GetGridPartRect places it; its callers check the result
    // against their own bounds.
    const GridPlace g = PlaceMosaicSlot(layout, slot);
    return static_cast<int32_t>(g.row * g.colCount + g.col);
}

bool BuildGridLayoutFromTopo(GridLayout* layout, const NV_MOSAIC_GRID_TOPO_V2* grid, int32_t desktopRotation,
                             uint32_t displayId)
{
    InitGridLayout(layout);
    if (!grid)
        return false;
    // The record must list at least R × C displays, because the overlaps are read from the first
    // row and the first column of that block.
    const uint32_t R = grid->rows, C = grid->columns;
    const uint64_t cells = static_cast<uint64_t>(R) * C;
    // The entries read below lie within the first R x C, which must exist in the record.
    if (cells == 0 || cells > kGridMaxCells || grid->displayCount < cells)
        return false;
    const int32_t W = static_cast<int32_t>(grid->displaySettings.width);
    const int32_t H = static_cast<int32_t>(grid->displaySettings.height);
    if (W == 0 || H == 0)
        return false;
    // The first display's rotation counts as the rotation of the whole Mosaic grid.
    const int32_t M = static_cast<int32_t>(grid->displays[0].rotation);
    const bool turned = IsQuarterTurn(M);
    int32_t colOverlaps[kGridMaxCells] = {};
    int32_t rowOverlaps[kGridMaxCells] = {};
    // Column overlaps come from the first row and row overlaps from the first column. Under a
    // quarter turn, the vertical and horizontal overlap fields trade places.
    for (uint32_t k = 0; k < C; ++k)
        colOverlaps[k] = turned ? grid->displays[k].overlapY : grid->displays[k].overlapX;
    for (uint32_t j = 0; j < R; ++j)
        rowOverlaps[j] = turned ? grid->displays[j * C].overlapX : grid->displays[j * C].overlapY;
    return BuildGridLayout(layout, W, H, M, desktopRotation, R, C, colOverlaps, rowOverlaps, displayId);
}

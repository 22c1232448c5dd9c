#include "warpblend/WarpMesh.h"

#include "warpblend/Contour.h"
#include "warpblend/ImageBuffer.h"
#include "warpblend/MeshSampling.h"
#include "warpblend/OutlineIndex.h"
#include "warpblend/SeamSplit.h"

#include <opencv2/core/core_c.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace
{
constexpr double kTiny = 1e-7;

// More separate outline chains (outlines of valid areas and of holes) than a display part has: one
// for every 8 pixels, and 2^18 at least (a speck or hole for every 8 pixels of a 1920 x 1080 part).
// A real part's valid area is one region with a few holes, but dust on a projector's part makes a
// hole of every speck, a few per cent of the pixels at any size. Noise or a one-pixel pattern makes
// a chain for every two to four pixels, and Triangle would take seconds over their points: such a
// part ends the build before, as a list that cannot grow.
uint64_t MaxOutlineChains(int32_t width, int32_t height)
{
    const uint64_t eighth = uint64_t(width) * uint64_t(height) / 8;
    return eighth > (uint64_t(1) << 18) ? eighth : uint64_t(1) << 18;
}

struct MeshBuild
{
    ImageBuffer masks;
    ImageBuffer frame;
    CvMemStorage* storage = nullptr;
    CvContourScanner scanner = nullptr;
    ContourPolyline poly;
    CRecordArray outline;     // of ContourEdge
    OutlineIndex outlineIndex;
    CRecordArray seamIndices; // of uint32_t
    double* pointlist = nullptr;
    int32_t* triangles = nullptr;

    MeshBuild()
    {
        InitImageBuffer(masks);
        InitImageBuffer(frame);
        InitContourPolyline(poly);
        InitRecordArray<ContourEdge>(outline);
        InitOutlineIndex(outlineIndex);
        InitRecordArray<uint32_t>(seamIndices);
    }

    ~MeshBuild()
    {
        if (scanner)
            cvEndFindContours(&scanner);
        if (storage)
            cvReleaseMemStorage(&storage);
        ReleaseImagePlanes(masks);
        FreeImageBuffer(masks);
        ReleaseImagePlanes(frame);
        FreeImageBuffer(frame);
        FreeContourPolyline(poly);
        Release(outline);
        FreeOutlineIndex(outlineIndex);
        Release(seamIndices);
        std::free(pointlist);
        std::free(triangles);
    }
};

// Grows an array to hold at least n records, without the +5 steps of single appends; by half
// its size at least, so that many small additions cost linear time.
template <typename T> bool EnsureCapacity(CRecordArray& a, uint64_t n)
{
    return a.capacity >= n ||
           Reserve<T>(a, n + 5 > a.capacity + a.capacity / 2 ? n + 5 : a.capacity + a.capacity / 2);
}

// Without zero fill: the builder writes every byte it reads later.
bool MakeMaskImage(ImageBuffer& b, int32_t width, int32_t height, int32_t planes)
{
    if (!InitImageDescriptor(b, width, height, kPixelGray8, planes, 0) || !IsValidImageDescriptor(b) ||
        !AllocImagePlanes(b, false))
        return false;
    b.selectedPlane = planes > 1 ? -1 : 0;
    for (int32_t i = 0; i < (planes == 0 ? 1 : planes); ++i)
    {
        const ImagePlane* p = ImagePlaneAt(b, uint64_t(i));
        if (!p || !p->data || p->byteSize < uint64_t(b.stride) * uint64_t(b.height))
            return false;
    }
    return true;
}

uint8_t* PlaneRow(const ImageBuffer& b, uint32_t plane, int32_t row)
{
    return ImagePlaneAt(b, plane)->data + uint64_t(row) * uint64_t(b.stride);
}

// Validity flags of one row: valid 255 where the third sample is above 0.5, low 1 where it is at
// most 0.5 (NaN is neither).
void ValidRow(const float* p, uint64_t step, int32_t w, uint8_t* valid, uint8_t* low)
{
    int32_t x = 0;
#ifdef __SSE2__
    if (step == 3 || step == 4)
    {
        const __m128 half = _mm_set1_ps(0.5f);
        const __m128i one = _mm_set1_epi8(1);
        for (; x + 16 <= w; x += 16)
        {
            // The rows are read once, far from the cache: fetch a page ahead.
            const uintptr_t here = reinterpret_cast<uintptr_t>(p + uint64_t(x) * step);
            const char* ahead = reinterpret_cast<const char*>(here + 4096);
            _mm_prefetch(ahead, _MM_HINT_T0);
            _mm_prefetch(ahead + 64, _MM_HINT_T0);
            _mm_prefetch(ahead + 128, _MM_HINT_T0);
            __m128 z[4];
            for (int q = 0; q < 4; ++q)
            {
                const float* s = p + uint64_t(x + 4 * q) * step;
                if (step == 3)
                {
                    // x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3
                    const __m128 a = _mm_loadu_ps(s), b = _mm_loadu_ps(s + 4), c = _mm_loadu_ps(s + 8);
                    const __m128 ab = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));
                    const __m128 cc = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 0, 0));
                    z[q] = _mm_shuffle_ps(ab, cc, _MM_SHUFFLE(2, 0, 2, 0));
                }
                else
                {
                    const __m128 a = _mm_loadu_ps(s), b = _mm_loadu_ps(s + 4), c = _mm_loadu_ps(s + 8),
                                 d = _mm_loadu_ps(s + 12);
                    z[q] = _mm_movelh_ps(_mm_unpackhi_ps(a, b), _mm_unpackhi_ps(c, d));
                }
            }
            auto pack = [](__m128 m0, __m128 m1, __m128 m2, __m128 m3) {
                return _mm_packs_epi16(_mm_packs_epi32(_mm_castps_si128(m0), _mm_castps_si128(m1)),
                                       _mm_packs_epi32(_mm_castps_si128(m2), _mm_castps_si128(m3)));
            };
            const __m128i above = pack(_mm_cmpgt_ps(z[0], half), _mm_cmpgt_ps(z[1], half), _mm_cmpgt_ps(z[2], half),
                                       _mm_cmpgt_ps(z[3], half));
            const __m128i atMost = pack(_mm_cmple_ps(z[0], half), _mm_cmple_ps(z[1], half), _mm_cmple_ps(z[2], half),
                                        _mm_cmple_ps(z[3], half));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(valid + x), above);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(low + x), _mm_and_si128(atMost, one));
        }
    }
#endif
    for (p += uint64_t(x) * step; x < w; ++x, p += step)
    {
        const float v = p[2];
        valid[x] = v > 0.5f ? 255 : 0;
        low[x] = v <= 0.5f ? 1 : 0;
    }
}

// Non-zero bytes of a row.
uint64_t CountSet(const uint8_t* c, int32_t w)
{
    uint64_t n = 0;
    int32_t x = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= w; x += 16)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x));
        const unsigned zeros = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
        if (zeros != 0xFFFF) // mostly clear: count only where something is set
            n += 16 - uint64_t(__builtin_popcount(zeros));
    }
#endif
    for (; x < w; ++x)
        n += c[x] != 0;
    return n;
}

// A warp sample widened to double and stored back as f32, as the mesh points hold it: the same
// value, but a signalling NaN comes back quiet (the compiler may drop a plain round trip).
float ThroughDouble(float v)
{
    if (v == v)
        return v;
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    bits |= 0x00400000u;
    std::memcpy(&v, &bits, sizeof(bits));
    return v;
}

// All points of a Triangle point list on one line (exact: integer pixel positions).
bool AllCollinear(const double* pts, uint64_t n)
{
    const int64_t ax = int64_t(pts[0]), ay = int64_t(pts[1]);
    const int64_t bx = int64_t(pts[2]) - ax, by = int64_t(pts[3]) - ay;
    for (uint64_t k = 2; k < n; ++k)
        if (bx * (int64_t(pts[2 * k + 1]) - ay) - by * (int64_t(pts[2 * k]) - ax) != 0)
            return false;
    return true;
}

} // namespace

bool IsInsideOutline(const CRecordArray& outline, double ix, double iy)
{
    const ContourEdge* edges = static_cast<const ContourEdge*>(outline.data);
    uint64_t crossings = 0;
    for (uint64_t i = 0; i < outline.count; ++i)
        crossings += EdgeCrossesRay(edges[i], ix, iy) ? 1 : 0;
    return crossings % 2 == 1;
}

namespace
{

void ResetMesh(WarpMesh& mesh)
{
    mesh.state = 7;
    std::memset(&mesh.bounds, 0, sizeof(mesh.bounds));
    mesh.parts.count = 0;
    mesh.indices.count = 0;
    mesh.vertices.count = 0;
}

bool Fail(WarpMesh& mesh, int32_t* status, int32_t code)
{
    ResetMesh(mesh);
    if (status)
        *status = code;
    return false;
}

int32_t BuildMesh(WarpMesh& mesh, const ImageBuffer& image, bool splitSeams, uint32_t spacing, InteriorSampler sampler)
{
    const ImagePlane* in = ImagePlaneAt(image, 0);
    if (ImagePlaneCount(image) < 1 || !in || image.width <= 0 || image.height <= 0 || image.sampleType != kSampleF32 ||
        image.channels < 3)
        return kMeshBadParameter;
    // The first plane must really hold the rows the descriptor promises.
    const int64_t pixelBytes = int64_t(image.bitsPerPixel) / 8;
    if (!in->data || pixelBytes < 12 || pixelBytes % 4 != 0 || image.stride <= 0 || image.stride % 4 != 0 ||
        int64_t(image.width) * pixelBytes > image.stride ||
        uint64_t(in->byteSize) < uint64_t(image.stride) * uint64_t(image.height))
        return kMeshBadParameter;
    if (image.width == 1 || image.height == 1)
        return kMeshObjectNotFound;
    const int32_t w = image.width;
    const int32_t h = image.height;
    auto sample = [&](int32_t row, int32_t col) {
        return reinterpret_cast<const float*>(in->data + uint64_t(row) * uint64_t(image.stride) +
                                              uint64_t(col) * uint64_t(pixelBytes));
    };

    MeshBuild b;
    b.storage = cvCreateMemStorage(0);
    if (!b.storage)
        return kMeshNoResource;
    if (!MakeMaskImage(b.masks, w, h, 4) || !MakeMaskImage(b.frame, w + 2, h + 2, 1))
        return kMeshNoImage;

    // Valid and border pixels, and the framed copy of the valid mask, in one pass over the input.
    // A border pixel is valid and lies on the image edge or next to a sample whose validity is
    // <= 0.5 (the literal test, so NaN neighbours do not count). The low flags of three rows
    // rotate in a small buffer; the border row lags one row behind.
    {
        const uint64_t uw = uint64_t(w);
        uint8_t* low = static_cast<uint8_t*>(std::malloc(3 * uw + uw));
        if (!low)
            return kMeshNoImage;
        uint8_t* any = low + 3 * uw;
        const uint64_t step = uint64_t(pixelBytes) / sizeof(float);
        const uint64_t frameRow = uint64_t(b.frame.stride);
        uint8_t* frame0 = ImagePlaneAt(b.frame, 0)->data;
        std::memset(frame0, 0, frameRow);
        std::memset(frame0 + uint64_t(h + 1) * frameRow, 0, frameRow);
        auto borderRow = [&](int32_t y) {
            const uint8_t* valid = PlaneRow(b.masks, kValidPixelMask, y);
            uint8_t* border = PlaneRow(b.masks, kBorderMask, y);
            if (y == 0 || y == h - 1)
            {
                std::memcpy(border, valid, uw);
                return;
            }
            const uint8_t* up = low + uint64_t((y - 1) % 3) * uw;
            const uint8_t* mid = low + uint64_t(y % 3) * uw;
            const uint8_t* down = low + uint64_t((y + 1) % 3) * uw;
            int32_t x = 0;
#ifdef __SSE2__
            auto at = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
            for (; x + 16 <= w; x += 16)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(any + x),
                                 _mm_or_si128(_mm_or_si128(at(up + x), at(mid + x)), at(down + x)));
#endif
            for (; x < w; ++x)
                any[x] = up[x] | mid[x] | down[x];
            border[0] = valid[0];
            border[w - 1] = valid[w - 1];
            x = 1;
#ifdef __SSE2__
            for (; x + 17 <= w; x += 16)
            {
                const __m128i near = _mm_or_si128(_mm_or_si128(at(any + x - 1), at(any + x)), at(any + x + 1));
                const __m128i none = _mm_cmpeq_epi8(near, _mm_setzero_si128());
                _mm_storeu_si128(reinterpret_cast<__m128i*>(border + x), _mm_andnot_si128(none, at(valid + x)));
            }
#endif
            for (; x + 1 < w; ++x)
                border[x] = (any[x - 1] | any[x] | any[x + 1]) ? valid[x] : 0;
        };
        for (int32_t y = 0; y < h; ++y)
        {
            uint8_t* valid = PlaneRow(b.masks, kValidPixelMask, y);
            uint8_t* lowRow = low + uint64_t(y % 3) * uw;
            ValidRow(sample(y, 0), step, w, valid, lowRow);
            if (uint64_t(b.masks.stride) > uw)
            {
                std::memset(valid + uw, 0, uint64_t(b.masks.stride) - uw);
                std::memset(PlaneRow(b.masks, kBorderMask, y) + uw, 0, uint64_t(b.masks.stride) - uw);
            }
            uint8_t* f = frame0 + uint64_t(y + 1) * frameRow;
            f[0] = 0;
            std::memcpy(f + 1, valid, uw);
            std::memset(f + 1 + uw, 0, frameRow - 1 - uw);
            if (y > 0)
                borderRow(y - 1);
        }
        borderRow(h - 1);
        std::free(low);
        // Only the chosen pixels are set one by one; the other planes are written in full.
        std::memset(ImagePlaneAt(b.masks, kChosenMask)->data, 0, ImagePlaneAt(b.masks, kChosenMask)->byteSize);
    }
    // Outline chains of the valid area, holes included.
    IplImage header;
    if (!ToIplImage(header, b.frame))
        return kMeshNoImage;
    ImagePlane* framePlane = ImagePlaneAt(b.frame, 0);
    if (framePlane && framePlane->data && int64_t(framePlane->byteSize) == int64_t(header.imageSize))
    {
        header.imageData = reinterpret_cast<char*>(framePlane->data);
        header.imageDataOrigin = header.imageData;
    }
    // The chains one by one, as cvFindContours would collect them in CV_RETR_LIST mode (it runs
    // this scan). Each chain is used once, right here, and then dropped from the storage, which
    // so holds one chain at a time. The chains come in the reverse of cvFindContours' list order;
    // what they give (marks in chosenMask, the edges' crossing counts) does not depend on it.
    // The scan traces the same chains for every method; taken as chain codes, a byte per step, it
    // stores an eighth of the points' bytes and skips the bounding box, for which the library
    // copies every point of a point chain once more. Point k is the origin moved by the first k
    // steps, which is what CV_CHAIN_APPROX_NONE stores (a lone pixel: no step, its origin).
    b.scanner = cvStartFindContours(&header, b.storage, sizeof(CvChain), CV_RETR_LIST, CV_CHAIN_CODE, cvPoint(0, 0));
    if (!b.scanner)
        return kMeshNoResource;
    uint8_t* chosen0 = PlaneRow(b.masks, kChosenMask, 0);
    uint64_t chains = 0;
    const uint64_t maxChains = MaxOutlineChains(w, h);
    for (CvSeq* seq; (seq = cvFindNextContour(b.scanner)) != nullptr; cvSubstituteContour(b.scanner, nullptr))
    {
        if (++chains > maxChains)
            return kMeshNoList;
        if ((seq->flags & CV_SEQ_KIND_MASK) != CV_SEQ_KIND_CURVE || seq->elem_size != 1 || seq->total < 0 ||
            (seq->total > 0 && !seq->first))
            continue;
        const uint64_t steps = uint64_t(seq->total);
        const uint64_t total = steps > 0 ? steps : 1;
        // Grown without clearing the slots: each one used is written whole below.
        b.poly.points.count = 0;
        if (b.poly.points.capacity < total &&
            !ReserveRecords(b.poly.points,
                            total + 5 > 2 * b.poly.points.capacity ? total + 5 : 2 * b.poly.points.capacity, false,
                            nullptr))
            return kMeshNoList;
        ContourPoint* chain = static_cast<ContourPoint*>(b.poly.points.data);
        uint64_t inside = 0;
        CvPoint at = reinterpret_cast<const CvChain*>(seq)->origin;
        auto put = [&](CvPoint cp)
        {
            const int32_t col = cp.x - 1;
            const int32_t row = cp.y - 1;
            if (col < 0 || col >= w || row < 0 || row >= h)
                return;
            ContourPoint p{};
            p.x = col;
            p.y = row;
            chain[inside++] = p;
        };
        if (steps == 0)
            put(at);
        else
        {
            // Straight from the storage's blocks, in order, as cvCvtSeqToArray copies them.
            static constexpr int32_t kStepX[8] = {1, 1, 0, -1, -1, -1, 0, 1};
            static constexpr int32_t kStepY[8] = {0, -1, -1, -1, 0, 1, 1, 1};
            uint64_t taken = 0;
            const CvSeqBlock* block = seq->first;
            do
            {
                const uint64_t count = std::min<uint64_t>(uint64_t(block->count), steps - taken);
                const schar* code = block->data;
                for (uint64_t i = 0; i < count; ++i)
                {
                    put(at);
                    const int32_t s = code[i] & 7;
                    at.x += kStepX[s];
                    at.y += kStepY[s];
                }
                taken += count;
                block = block->next;
            } while (block && block != seq->first && taken < steps);
        }
        b.poly.points.count = inside;
        if (!SimplifyContour(b.poly, 1.5, 1.5, spacing))
            return kMeshNoList;
        const ContourPoint* pts = static_cast<const ContourPoint*>(b.poly.points.data);
        for (uint64_t i = 0; i < b.poly.points.count; ++i)
            if (pts[i].kept && pts[i].usable)
                chosen0[uint64_t(pts[i].y) * uint64_t(b.masks.stride) + uint64_t(pts[i].x)] = 255;
        if (b.poly.edges.count == 0)
            continue;
        // Grown without clearing the new slots: they are written right away.
        const uint64_t edges = b.outline.count + b.poly.edges.count;
        if (b.outline.capacity < edges &&
            !ReserveRecords(b.outline, edges > 2 * b.outline.capacity ? edges + 5 : 2 * b.outline.capacity,
                            true, nullptr))
            return kMeshNoList;
        std::memcpy(RecordAt<ContourEdge>(b.outline, b.outline.count), b.poly.edges.data,
                    sizeof(ContourEdge) * b.poly.edges.count);
        b.outline.count = edges;
    }
    cvEndFindContours(&b.scanner);
    b.scanner = nullptr;
    cvReleaseMemStorage(&b.storage);
    b.storage = nullptr;

    if (spacing > 0 && !sampler(b.masks, spacing))
        return kMeshNoImage;

    // Mesh points, row by row: vertex k in the build layout {warpX, warpY, warpZ, gridX, gridY, 1}
    // and Triangle's point k = (col, row), which the triangle filter reads as well.
    uint64_t n = 0;
    for (int32_t y = 0; y < h; ++y)
        n += CountSet(PlaneRow(b.masks, kChosenMask, y), w);
    // Triangle ends the process on fewer than three points and fails on points all on one line.
    if (n < 3 || n > uint64_t(INT32_MAX / 2))
        return kMeshEmptyList;
    if (!EnsureCapacity<MeshVertex>(mesh.vertices, n))
        return kMeshNoList;
    b.pointlist = static_cast<double*>(std::malloc(sizeof(double) * 2 * n));
    if (!b.pointlist)
        return kMeshNoList;
    MeshVertex* verts = static_cast<MeshVertex*>(mesh.vertices.data);
    uint64_t k = 0;
    for (int32_t y = 0; y < h; ++y)
    {
        const uint8_t* c = PlaneRow(b.masks, kChosenMask, y);
        for (int32_t x = 0; x < w; ++x)
        {
            // Chosen pixels are sparse: skip clear bytes eight at a time.
            uint64_t word;
            while (x + 8 <= w && (std::memcpy(&word, c + x, 8), word == 0))
                x += 8;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            if (x + 8 <= w)
                x += __builtin_ctzll(word) / 8; // the first set byte of the word
#endif
            if (x >= w)
                break;
            if (!c[x])
                continue;
            const float* sm = sample(y, x);
            float* f = &verts[k].gridX;
            f[0] = ThroughDouble(sm[0]);
            f[1] = ThroughDouble(sm[1]);
            f[2] = 1;
            f[3] = static_cast<float>(double(x) / double(w));
            f[4] = static_cast<float>(double(y) / double(h));
            f[5] = 1;
            b.pointlist[2 * k] = x;
            b.pointlist[2 * k + 1] = y;
            ++k;
        }
    }
    mesh.vertices.count = n;
    const double* pts = b.pointlist;
    if (AllCollinear(pts, n))
        return kMeshEmptyList;

    int32_t triangleCount = 0;
    if (!TriangulatePoints(b.pointlist, static_cast<int32_t>(n), &b.triangles, &triangleCount))
        return kMeshNoList;

    if (!EnsureCapacity<uint32_t>(mesh.indices, 3 * uint64_t(triangleCount)))
        return kMeshNoList;
    if (b.outline.count && !BuildOutlineIndex(b.outlineIndex, b.outline))
        return kMeshNoList;
    const uint8_t* border0 = PlaneRow(b.masks, kBorderMask, 0);
    auto isBorder = [&](int32_t i) {
        return border0[uint64_t(pts[2 * i + 1]) * uint64_t(b.masks.stride) + uint64_t(pts[2 * i])] != 0;
    };
    for (int32_t t = 0; t < triangleCount; ++t)
    {
        const int32_t i0 = b.triangles[3 * t], i1 = b.triangles[3 * t + 1], i2 = b.triangles[3 * t + 2];
        if (i0 < 0 || i1 < 0 || i2 < 0 || uint64_t(i0) >= n || uint64_t(i1) >= n || uint64_t(i2) >= n)
            continue;
        const int borders = int(isBorder(i0)) + int(isBorder(i1)) + int(isBorder(i2));
        if (borders == 3)
        {
            if (b.outline.count == 0)
                continue;
            const double x0 = pts[2 * i0], y0 = pts[2 * i0 + 1], x1 = pts[2 * i1], y1 = pts[2 * i1 + 1],
                         x2 = pts[2 * i2], y2 = pts[2 * i2 + 1];
            const double a = std::sqrt((x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2));
            const double bb = std::sqrt((x0 - x2) * (x0 - x2) + (y0 - y2) * (y0 - y2));
            const double c = std::sqrt((x0 - x1) * (x0 - x1) + (y0 - y1) * (y0 - y1));
            const double sum = a + bb + c;
            if (sum < kTiny)
                continue;
            const double ix = (a * x0 + bb * x1 + c * x2) / sum;
            const double iy = (a * y0 + bb * y1 + c * y2) / sum;
            if (!IsInsideIndexedOutline(b.outlineIndex, ix, iy))
                continue;
        }
        if (splitSeams && SplitSeamTriangle(b.seamIndices, mesh.vertices, i0, i1, i2, 0.0f) == 1)
            continue;
        const uint32_t tri[3] = {uint32_t(i0), uint32_t(i1), uint32_t(i2)};
        for (uint32_t v : tri)
            if (!AppendRecord(mesh.indices, v))
                return kMeshNoList;
    }
    if (b.seamIndices.count)
    {
        if (!EnsureCapacity<uint32_t>(mesh.indices, mesh.indices.count + b.seamIndices.count))
            return kMeshNoList;
        std::memcpy(RecordAt<uint32_t>(mesh.indices, mesh.indices.count), b.seamIndices.data,
                    sizeof(uint32_t) * b.seamIndices.count);
        mesh.indices.count += b.seamIndices.count;
    }
    std::free(b.triangles);
    b.triangles = nullptr;
    if (mesh.indices.count < 3)
        return kMeshEmptyList;

    verts = static_cast<MeshVertex*>(mesh.vertices.data);
    for (uint64_t k = 0; k < mesh.vertices.count; ++k)
    {
        float* f = &verts[k].gridX;
        const float a[6] = {f[0], f[1], f[2], f[3], f[4], f[5]};
        f[0] = a[3];
        f[1] = a[4];
        f[2] = 0;
        f[3] = a[0];
        f[4] = a[1];
        f[5] = a[2];
    }

    GetMeshBounds(mesh.bounds, mesh.vertices);
    MeshPart part;
    InitMeshPart(&part);
    part.reserved0 = 1;
    part.reserved2 = 1;
    part.vertexCount = static_cast<uint32_t>(mesh.vertices.count);
    part.vertexLayout = 0x10102;
    part.vertexStride = sizeof(MeshVertex);
    part.vertexBytes = static_cast<uint32_t>(mesh.vertices.count * sizeof(MeshVertex));
    part.indexSize = 4;
    part.triangleCount = static_cast<uint32_t>(mesh.indices.count / 3);
    part.vertexCount64 = mesh.vertices.count;
    part.indexCount = mesh.indices.count;
    part.bounds = mesh.bounds;
    if (!AppendRecord(mesh.parts, part))
        return kMeshNoList;
    mesh.state = 1;
    return kMeshOk;
}
} // namespace

const char* MeshStatusText(int32_t status)
{
    switch (status)
    {
    case kMeshOk:
        return "OK.";
    case kMeshBadParameter:
        return "Parameter doesn't fit the action.";
    case kMeshObjectNotFound:
        return "Could not find the requested object.";
    case kMeshNoResource:
        return "Could not create required ressource.";
    case kMeshNoImage:
        return "Could not create required image.";
    case kMeshNoList:
        return "Could not create dynamic list.";
    case kMeshEmptyList:
        return "Could not calculate due to empty list.";
    default:
        return "Undefined error.";
    }
}

void InitMeshPart(MeshPart* part)
{
    std::memset(part, 0, sizeof(*part));
    part->reserved0 = 1;
    for (int i = 0; i < 4; ++i)
        part->transform[i * 5] = 1.0f;
}

void InitWarpMesh(WarpMesh& mesh)
{
    mesh.state = 7;
    std::memset(&mesh.bounds, 0, sizeof(mesh.bounds));
    InitRecordArray<MeshPart>(mesh.parts);
    InitRecordArray<uint32_t>(mesh.indices);
    InitRecordArray<MeshVertex>(mesh.vertices);
}

void FreeWarpMesh(WarpMesh& mesh)
{
    Release(mesh.parts);
    Release(mesh.indices);
    Release(mesh.vertices);
}

bool GetMeshBounds(MeshBounds& bounds, const CRecordArray& vertices)
{
    std::memset(&bounds, 0, sizeof(bounds));
    if (vertices.count == 0 || !vertices.data)
        return false;
    const MeshVertex* v = static_cast<const MeshVertex*>(vertices.data);
    bounds.minX = bounds.maxX = v[0].gridX;
    bounds.minY = bounds.maxY = v[0].gridY;
    bounds.minZ = bounds.maxZ = v[0].gridZ;
    for (uint64_t i = 1; i < vertices.count; ++i)
    {
        bounds.minX = std::fmin(bounds.minX, v[i].gridX);
        bounds.maxX = std::fmax(bounds.maxX, v[i].gridX);
        bounds.minY = std::fmin(bounds.minY, v[i].gridY);
        bounds.maxY = std::fmax(bounds.maxY, v[i].gridY);
        bounds.minZ = std::fmin(bounds.minZ, v[i].gridZ);
        bounds.maxZ = std::fmax(bounds.maxZ, v[i].gridZ);
    }
    bounds.valid = 1;
    return true;
}

void RunImageLibraryOnCallingThread()
{
    cv::setNumThreads(0);
}

void KeepFreedMemoryForNextBuild()
{
    // Blocks above the mapping threshold (at most 32 MB) would be mapped whatever it is set to;
    // with no mapped blocks they come from the heap, which keeps up to INT_MAX bytes freed at its top.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

void ReturnFreedMemory()
{
    malloc_trim(0);
}

bool BuildWarpMeshWith(WarpMesh& mesh, const ImageBuffer& image, bool splitSeams, uint32_t spacing, int32_t* status,
                       InteriorSampler sampler)
{
    ResetMesh(mesh);
    int32_t code = kMeshNoResource;
    try
    {
        code = BuildMesh(mesh, image, splitSeams, spacing, sampler ? sampler : SampleInteriorPoints);
    }
    catch (...)
    {
        // OpenCV reports its own failures (memory) by exceptions; the build ends as any failed build.
        code = kMeshNoResource;
    }
    if (code != kMeshOk)
        return Fail(mesh, status, code);
    if (status)
        *status = kMeshOk;
    return true;
}

bool BuildWarpMesh(WarpMesh& mesh, const ImageBuffer& image, bool splitSeams, uint32_t spacing, int32_t* status)
{
    return BuildWarpMeshWith(mesh, image, splitSeams, spacing, status, SampleInteriorPoints);
}

int32_t BuildWarpTrianglesWith(CRecordArray& floats, const ImageBuffer& image, bool splitSeams, uint32_t spacing,
                               int32_t* status, InteriorSampler sampler)
{
    floats.count = 0;
    if (floats.elementSize != sizeof(float))
    {
        if (status)
            *status = kMeshBadParameter;
        return 0;
    }
    WarpMesh mesh;
    InitWarpMesh(mesh);
    if (!BuildWarpMeshWith(mesh, image, splitSeams, spacing, status, sampler))
    {
        FreeWarpMesh(mesh);
        return 0;
    }
    const uint64_t needed = 6 * mesh.indices.count;
    if (floats.capacity < needed && !Reserve<float>(floats, needed + 5))
    {
        floats.count = 0;
        FreeWarpMesh(mesh);
        if (status)
            *status = kMeshNoList;
        return -1;
    }
    float* out = static_cast<float*>(floats.data);
    const uint32_t* idx = static_cast<const uint32_t*>(mesh.indices.data);
    const MeshVertex* verts = static_cast<const MeshVertex*>(mesh.vertices.data);
    for (uint64_t i = 0; i < mesh.indices.count; ++i)
    {
        const MeshVertex& v = verts[idx[i]];
        out[6 * i + 0] = v.gridX;
        out[6 * i + 1] = v.gridY;
        out[6 * i + 2] = v.warpX;
        out[6 * i + 3] = v.warpY;
        out[6 * i + 4] = 0;
        out[6 * i + 5] = 1;
    }
    floats.count = needed;
    FreeWarpMesh(mesh);
    if (status)
        *status = kMeshOk;
    return 1;
}

int32_t BuildWarpTriangles(CRecordArray& floats, const ImageBuffer& image, bool splitSeams, uint32_t spacing,
                           int32_t* status)
{
    return BuildWarpTrianglesWith(floats, image, splitSeams, spacing, status, SampleInteriorPoints);
}

#include "warpblend/Contour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
struct Poly
{
    ContourPolyline p;
    Poly() { InitContourPolyline(p); }
    ~Poly() { FreeContourPolyline(p); }

    void Set(const std::vector<std::pair<double, double>>& pts)
    {
        p.points.count = 0;
        for (auto [x, y] : pts)
        {
            ContourPoint c{};
            c.x = x;
            c.y = y;
            ASSERT_TRUE(AppendRecord(p.points, c));
        }
    }
    const ContourPoint& At(uint64_t i) const { return *RecordAt<ContourPoint>(p.points, i); }
    std::vector<uint64_t> Kept() const
    {
        std::vector<uint64_t> k;
        for (uint64_t i = 0; i < p.points.count; ++i)
            if (At(i).kept && At(i).usable)
                k.push_back(i);
        return k;
    }
    std::vector<ContourEdge> Edges() const
    {
        const ContourEdge* e = static_cast<const ContourEdge*>(p.edges.data);
        return std::vector<ContourEdge>(e, e + p.edges.count);
    }
};

void ExpectEdge(const ContourEdge& e, double x, double y, double dx, double dy)
{
    EXPECT_EQ(e.x, x);
    EXPECT_EQ(e.y, y);
    EXPECT_EQ(e.dx, dx);
    EXPECT_EQ(e.dy, dy);
}
} // namespace

TEST(Contour, ShortChains)
{
    Poly c;
    EXPECT_FALSE(SimplifyContour(c.p, 1.5, 1.5, 4));

    c.Set({{3, 4}});
    ASSERT_TRUE(SimplifyContour(c.p, 1.5, 1.5, 4));
    EXPECT_EQ(c.p.keptCount, 1u);
    EXPECT_EQ(c.Kept(), (std::vector<uint64_t>{0}));
    EXPECT_EQ(c.p.edges.count, 0u);

    c.Set({{3, 4}, {4, 4}}); // closer than the close distance, still no closing edge
    ASSERT_TRUE(SimplifyContour(c.p, 1.5, 1.5, 4));
    EXPECT_EQ(c.p.keptCount, 2u);
    ASSERT_EQ(c.p.edges.count, 1u);
    ExpectEdge(c.Edges()[0], 3, 4, 1, 0);
}

TEST(Contour, ClosedSquareChainDropsTheLastPoint)
{
    Poly c;
    c.Set({{0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}, {2, 1}, {2, 0}, {1, 0}});
    ASSERT_TRUE(SimplifyContour(c.p, 1.5, 1.5, 0));
    EXPECT_EQ(c.At(0).x, 0); // no rotation
    EXPECT_EQ(c.Kept(), (std::vector<uint64_t>{0, 4}));
    EXPECT_EQ(c.At(7).kept, 0);
    EXPECT_EQ(c.p.keptCount, 2u);
    const auto edges = c.Edges();
    ASSERT_EQ(edges.size(), 2u);
    ExpectEdge(edges[0], 0, 0, 2, 2);
    ExpectEdge(edges[1], 2, 2, -1, -2);
}

TEST(Contour, ClosedChainStartsAtTheMostDistantPair)
{
    // A closed 12-point loop whose farthest pair is points 3 and 9.
    Poly c;
    c.Set({{4, 1}, {5, 1}, {6, 1}, {7, 0}, {6, 2}, {6, 3}, {5, 4}, {4, 4}, {3, 4}, {1, 7}, {2, 3}, {3, 2}});
    uint32_t v = 0, u = 0;
    FindMostDistantPair(c.p, &v, &u);
    ASSERT_EQ(v, 3u);
    ASSERT_EQ(u, 9u);
    ASSERT_TRUE(SimplifyContour(c.p, 1.5, 0.5, 0));
    EXPECT_EQ(c.At(0).x, 7);
    EXPECT_EQ(c.At(0).y, 0);
    EXPECT_EQ(c.At(11).x, 6); // old point 2 ends the rotated chain
    EXPECT_TRUE(c.At(0).kept);
    EXPECT_TRUE(c.At(6).kept); // old point 9
}

TEST(Contour, AddedPointsOnLongRuns)
{
    struct Case
    {
        uint32_t steps;
        uint32_t maxRun;
        std::vector<uint64_t> kept;
    };
    const Case cases[] = {
        {10, 4, {0, 4, 7, 10}},  // pieces 4, 3, 3
        {11, 4, {0, 4, 8, 11}},  // pieces 4, 4, 3
        {4, 4, {0, 4}},          // no piece longer than the run
        {10, 0, {0, 10}},        // run 0 adds nothing
        {12, 5, {0, 4, 8, 12}},  // pieces 4, 4, 4
    };
    for (const Case& k : cases)
    {
        Poly c;
        std::vector<std::pair<double, double>> pts;
        for (uint32_t i = 0; i <= k.steps; ++i)
            pts.push_back({double(i), 0}); // an open straight run: only its ends are kept
        c.Set(pts);
        ASSERT_TRUE(SimplifyContour(c.p, 1.5, 1.5, k.maxRun));
        EXPECT_EQ(c.Kept(), k.kept) << k.steps << " steps, run " << k.maxRun;
        EXPECT_EQ(c.p.keptCount, k.kept.size());
        EXPECT_EQ(c.p.edges.count, k.kept.size() - 1);
    }
}

TEST(Contour, EqualDistancesPickTheEarlierPoint)
{
    Poly c;
    c.Set({{0, 0}, {3, 0}, {0, 3}, {-3, 0}});
    uint32_t f = 99;
    EXPECT_EQ(FindFarthestPoint(c.p, 0, &f), 3.0);
    EXPECT_EQ(f, 1u);
    EXPECT_EQ(FindFarthestPoint(c.p, 3, &f), 0.0); // the last point finds itself
    EXPECT_EQ(f, 3u);

    // Two points equally far from the chord: the first becomes the split point.
    Poly s;
    s.Set({{0, 0}, {1, 3}, {2, 0}, {3, -3}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {9, 0}, {10, 0}});
    s.p.tolerance = 1.5;
    for (uint64_t i = 0; i < s.p.points.count; ++i)
        RecordAt<ContourPoint>(s.p.points, i)->usable = 1;
    RdpSimplifySpan(s.p, 0, 4);
    EXPECT_TRUE(s.At(1).kept);
    EXPECT_FALSE(s.At(2).kept);
    EXPECT_TRUE(s.At(3).kept); // found on the second half after the split
}

TEST(Contour, NegativeToleranceCountsAsZero)
{
    // Called directly with a negative tolerance, the span is simplified as with 0: (4, 2) is
    // 2 off the chord, then (2, 0) 4/sqrt(20) off (0,0)-(4,2), and (1, 0) lies on (0,0)-(2,0).
    Poly c;
    c.Set({{0, 0}, {1, 0}, {2, 0}, {4, 2}, {6, 0}});
    for (double tolerance : {-1.0, 0.0})
    {
        for (uint64_t i = 0; i < c.p.points.count; ++i)
        {
            RecordAt<ContourPoint>(c.p.points, i)->kept = 0;
            RecordAt<ContourPoint>(c.p.points, i)->usable = 1;
        }
        c.p.tolerance = tolerance;
        RdpSimplifySpan(c.p, 0, 4);
        EXPECT_FALSE(c.At(1).kept) << tolerance;
        EXPECT_TRUE(c.At(2).kept) << tolerance;
        EXPECT_TRUE(c.At(3).kept) << tolerance;
    }
}

TEST(Contour, NanToleranceMarksNothing)
{
    // No distance is greater than NaN: the span keeps only what was kept before.
    Poly c;
    c.Set({{0, 0}, {1, 0}, {2, 0}, {4, 2}, {6, 0}});
    for (uint64_t i = 0; i < c.p.points.count; ++i)
    {
        RecordAt<ContourPoint>(c.p.points, i)->kept = 0;
        RecordAt<ContourPoint>(c.p.points, i)->usable = 1;
    }
    c.p.tolerance = std::nan("");
    RdpSimplifySpan(c.p, 0, 4);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_FALSE(c.At(i).kept) << i;
}

TEST(Contour, MostDistantPairMatchesTheFullSearch)
{
    std::mt19937 rng(5);
    for (int iter = 0; iter < 500; ++iter)
    {
        Poly c;
        std::vector<std::pair<double, double>> pts;
        const int n = 3 + int(rng() % 400); // several blocks of the blocked search
        // A small grid gives many equal distances; every other chain lies off the pixel grid.
        const int span = iter % 5 == 4 ? 200 : 2 + int(rng() % 6);
        const double off = iter % 2 ? 0.25 : 0.0;
        for (int i = 0; i < n; ++i)
            pts.push_back({double(rng() % span) + off, double(rng() % span) - off});
        c.Set(pts);
        uint32_t v = 0, u = 0;
        const double t = FindMostDistantPair(c.p, &v, &u);
        uint32_t rv = 0, ru = 0;
        double rt = FindFarthestPoint(c.p, 0, &ru);
        for (uint32_t i = 1; i + 1 < uint32_t(n); ++i)
        {
            uint32_t j = 0;
            const double d = FindFarthestPoint(c.p, i, &j);
            if (d > rt)
            {
                rv = i;
                ru = j;
                rt = d;
            }
        }
        ASSERT_EQ(v, rv) << iter;
        ASSERT_EQ(u, ru) << iter;
        ASSERT_EQ(t, rt) << iter;
    }
}

// The split search as written first: every point of the span against the chord, the first of
// equal distances winning; recursion, first half first.
void LiteralRdp(std::vector<ContourPoint>& pts, uint32_t a, uint32_t e, double tol)
{
    const double dx = pts[e].x - pts[a].x, dy = pts[e].y - pts[a].y, sq = dx * dx + dy * dy;
    if (sq <= 1e-7)
        return;
    const double len = std::sqrt(sq), ux = dx / len, uy = dy / len;
    double best = 0;
    uint32_t f = a;
    for (uint32_t i = a + 1; i < e; ++i)
    {
        const double px = pts[i].x - pts[a].x, py = pts[i].y - pts[a].y, dot = px * ux + py * uy;
        const double rx = px - ux * dot, ry = py - uy * dot, d = std::sqrt(rx * rx + ry * ry);
        if (d > best)
            best = d, f = i;
    }
    if (!(best > tol))
        return;
    pts[f].kept = 1;
    LiteralRdp(pts, a, f, tol);
    LiteralRdp(pts, f, e, tol);
}

TEST(Contour, LongSpansSplitAsThePlainSearch)
{
    // Long chains (many blocks of the skipping search) on small grids (many equal distances), a
    // comb of growing teeth (splits far from the middle) and random walks; every other kind of
    // chain moved off the pixel grid by a quarter pixel.
    std::mt19937 rng(11);
    for (int iter = 0; iter < 30; ++iter)
    {
        std::vector<std::pair<double, double>> chain;
        const int n = 300 + int(rng() % 1200);
        if (iter % 3 == 0)
        {
            const int span = 2 + int(rng() % 5);
            for (int i = 0; i < n; ++i)
                chain.push_back({double(rng() % span), double(rng() % span)});
        }
        else if (iter % 3 == 1)
        {
            for (int tooth = 0; int(chain.size()) < n; ++tooth)
            {
                for (int y = 0; y <= tooth; ++y)
                    chain.push_back({double(2 * tooth), double(y)});
                for (int y = tooth; y >= 0; --y)
                    chain.push_back({double(2 * tooth + 1), double(y)});
            }
        }
        else
        {
            double x = 0, y = 0;
            for (int i = 0; i < n; ++i)
            {
                x += double(int(rng() % 3) - 1);
                y += double(int(rng() % 3) - 1);
                chain.push_back({x, y});
            }
        }
        if ((iter / 3) % 2)
            for (auto& p : chain)
                p.first += 0.25;
        Poly c;
        c.Set(chain);
        const uint32_t last = uint32_t(chain.size() - 1);
        std::vector<ContourPoint> want(chain.size());
        for (uint32_t i = 0; i <= last; ++i)
        {
            RecordAt<ContourPoint>(c.p.points, i)->usable = 1;
            want[i] = c.At(i);
        }
        const double tol = iter % 2 ? 1.5 : 0.5;
        c.p.tolerance = tol;
        RdpSimplifySpan(c.p, 0, last);
        LiteralRdp(want, 0, last, tol);
        for (uint32_t i = 0; i <= last; ++i)
            ASSERT_EQ(c.At(i).kept, want[i].kept) << "chain " << iter << ", point " << i;
    }
}

TEST(Contour, DeepSplitsKeepEveryTooth)
{
    // An open zigzag with growing teeth splits near its end again and again (thousands of
    // pending spans); every tooth stays.
    Poly c;
    std::vector<std::pair<double, double>> pts;
    for (int i = 0; i < 4001; ++i)
        pts.push_back({double(i), (i % 2) ? 2.0 + i : 0.0});
    c.Set(pts);
    ASSERT_TRUE(SimplifyContour(c.p, 1.5, 1.5, 0));
    for (uint64_t i = 1; i < 4000; i += 2)
        ASSERT_TRUE(c.At(i).kept) << i;
}

TEST(Contour, FreeKeepsElementSizes)
{
    Poly c;
    c.Set({{0, 0}, {5, 0}, {5, 5}});
    ASSERT_TRUE(SimplifyContour(c.p, 1.5, 1.5, 2));
    FreeContourPolyline(c.p);
    EXPECT_EQ(c.p.points.data, nullptr);
    EXPECT_EQ(c.p.points.count, 0u);
    EXPECT_EQ(c.p.points.elementSize, sizeof(ContourPoint));
    EXPECT_EQ(c.p.edges.elementSize, sizeof(ContourEdge));
    EXPECT_EQ(c.p.keptCount, 0u);
}

// Owners of the builder's plain records for tests: freed when the test's scope ends.
#pragma once

#include "engine/RecordArray.h"
#include "warpblend/ImageBuffer.h"

#include <vector>

namespace meshtest
{
struct Image
{
    ImageBuffer b;
    Image() { InitImageBuffer(b); }
    ~Image()
    {
        ReleaseImagePlanes(b);
        FreeImageBuffer(b);
    }
};

// A float list as BuildWarpTriangles fills it.
struct Floats
{
    CRecordArray a;
    Floats() { InitRecordArray<float>(a); }
    ~Floats() { Release(a); }
    float F(uint64_t i) const { return *RecordAt<float>(a, i); }
    std::vector<float> Values() const
    {
        const float* f = static_cast<const float*>(a.data);
        return std::vector<float>(f, f + a.count);
    }
};
} // namespace meshtest

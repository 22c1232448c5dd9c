// Loads arbitrary bytes as a warp file and as a bitmap file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzFiles.h"
#include "warpblend/Decipher.h"
#include "warpblend/WarpBlendFiles.h"

using fuzzfiles::Wide;
using fuzzfiles::WriteBytes;

using fuzzfiles::g_scratch;
using fuzzfiles::RemoveScratchFiles;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // If this fails, the scratch folder stays empty and the test function below returns at once.
    fuzzfiles::MakeScratch("loader", "input.wpx", "input.bmp");
    // Test key material so that enciphered seeds reach the payload step.
    SetDecipherSettings("0102030405060708090a0b0c0d0e0f10", "a0d2eebaa5bcf54bff675019b79e54f3");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_scratch.dir.empty())
        return 0;
    const std::string& warp = g_scratch.files[0];
    const std::string& bitmap = g_scratch.files[1];
    // The same bytes go under both names, so each input is tried as a warp file and as a bitmap
    // file. A failed write removes the scratch files and skips the input.
    if (!WriteBytes(warp, data, size) || !WriteBytes(bitmap, data, size))
    {
        RemoveScratchFiles();
        return 0;
    }
    CRecordArray entries;
    InitFileEntryList(entries);
    WarpBlendFileEntry e;
    // The one entry is reused: it is appended only after its path is set, once per file.
    if (SetFilePath(e, Wide(warp).c_str()))
        AppendFileEntry(entries, e);
    if (SetFilePath(e, Wide(bitmap).c_str()))
        AppendFileEntry(entries, e);
    WarpBlendSet set;
    InitWarpBlendSet(set);
    uint32_t failed = 0;
    const uint32_t taken = LoadWarpBlendFiles(set, failed, entries);
    RemoveScratchFiles();
    // With two entries there can be at most two failures; taken must stay within 2 plus the
    // input's size.
    if (failed > 2 || taken > 2 + size)
        std::abort();
    for (uint64_t i = 0; i < WarpBlendInfoCount(set); ++i)
    {
        const WarpBlendInfo* info = WarpBlendInfoAt(set, i);
        // Everything a later step reads must be consistent.
        const Texture* t[3] = {&info->warpTexture, &info->blendTexture, &info->extraTexture};
        for (const Texture* x : t)
            if (x->data && uint64_t(x->height) * x->stride > x->size)
                std::abort();
    }
    FreeWarpBlendSet(set);
    Release(entries);
    return 0;
}

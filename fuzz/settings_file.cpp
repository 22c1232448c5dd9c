// Reads arbitrary bytes as the settings file and checks the values against the rules of their
// keys; with the defaults every key holds a value, and what SaveSettings then writes reads back
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/Settings.h"
#include "fuzz/FuzzFiles.h"
#include "platform/win/CodePage.h"

namespace
{
void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// The scratch folder is made once, on the first call, through the function-local static; every
// later input rewrites the same file, and a folder that cannot be made aborts the run.
const std::string& FilePath()
{
    static const std::string path = [] {
        std::string dir;
        Check(fuzzfiles::MakeScratchFolder("settings", dir));
        return dir + "/marlix.ini";
    }();
    return path;
}

// For any loaded or defaulted settings, each switch is 0 or 1, the wait and overlaps are not
// negative, both rotations lie in 0 to 4, a tesselation marked present is positive, and the
// present masks hold no bits outside their known sets.
void CheckRules(const CAppSettings& s)
{
    const int32_t switches[] = {s.bUseSimpleTriangulation, s.bNoWarpScaling, s.bImmediateDataRefresh,
                                s.bFeatureWarp,            s.bFeatureBlend,  s.bApiDriverReload,
                                s.bApiForceOSModeEnum,     s.bApiSaveToPersistence, s.bApiCompleteNewConfig,
                                s.bApiCommonWarnings,      s.bApiBestPerformanceTopo, s.bApiAllowInvalidConfig,
                                s.bApiCurrentTopo,         s.bApiNoDriverReload};
    for (int32_t v : switches)
        Check(v == 0 || v == 1);
    Check(s.tmWait >= 0 && s.corrOverlapH >= 0 && s.corrOverlapV >= 0);
    Check(s.qTesselate > 0 || !(s.presentCommon & kSetTesselate));
    Check(s.tRotateDisplay >= 0 && s.tRotateDisplay <= 4 && s.tRotateGrid >= 0 && s.tRotateGrid <= 4);
    Check((s.presentCommon & ~uint32_t(kSetCommonAll)) == 0 && (s.presentApi & ~uint32_t(kSetApiAll)) == 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = FilePath();
    FILE* f = std::fopen(path.c_str(), "wb");
    Check(f != nullptr);
    Check(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
    const std::u16string name = Utf8ToWide(path);

    CAppSettings s;
    // Loading must succeed on any bytes, even an empty file; bad values must be brought within the
    // rules checked next.
    Check(LoadSettings(s, name.c_str()));
    CheckRules(s);
    ApplyDefaultSettings(s);
    CheckRules(s);
    Check(s.presentCommon == kSetCommonAll && s.presentApi == kSetApiAll);
    // A key neither present nor changed after the defaults would be missing from the save below.
    Check((s.changedCommon | s.presentCommon) == kSetCommonAll);

    // Every key written, then read back as it was.
    s.changedCommon = kSetCommonAll;
    s.changedApi = kSetApiAll;
    Check(SaveSettings(s));
    CAppSettings again;
    Check(LoadSettings(again, name.c_str()));
    Check(again.presentCommon == kSetCommonAll && again.presentApi == kSetApiAll);
    // The reload's change masks are taken from s, so the byte comparison of the two objects checks
    // only the values and present bits.
    again.changedCommon = s.changedCommon;
    again.changedApi = s.changedApi;
    Check(std::memcmp(&again, &s, sizeof(s)) == 0);
    return 0;
}

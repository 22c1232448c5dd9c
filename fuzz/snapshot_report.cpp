// Parses any bytes as a snapshot image and reports what was read.
#include "engine/DisplaySetup.h"
#include "engine/RecordArray.h"
#include "engine/Report.h"
#include "engine/Snapshot.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CDisplaySetup setup;
    const uint8_t* cursor = data;
    ReadSnapshot(setup, &cursor, data + size);
    if (cursor < data || cursor > data + size)
        __builtin_trap();
    // A failed read keeps the sections read before the fault; the load handler refuses such a
    // file, but the report must hold up on whatever was read.
    CTextBuffer log;
    InitTextBuffer(log);
    ReportConfiguration(setup, log);
    Release(log);
    return 0;
}

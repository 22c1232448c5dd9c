// Switching scanout warping and/or intensity off, on the displays of one Mosaic grid or on every
// active display. Each display's state is asked first, so the log tells per display whether
// something was cleared, nothing was set, or what failed.
#pragma once

#include "engine/RecordArray.h"
#include "engine/Requests.h"

#include <cstdint>

class CNvDisplayManager;

struct ClearWarpBlendRequest : NvRequest
{
    int32_t key;         // grid index in the configuration's grid section; negative: every active display
    uint32_t clearWarp;  // non-zero: clear scanout warping
    uint32_t clearBlend; // non-zero: clear scanout intensity
};

// True when the displays were walked (also when there were none) and not every clear failed. False
// with the status -4 (no driver session), -5 (nothing asked for, sections missing, no such grid, no
// displays) or -130, and with -1 (NVAPI_ERROR) when every clear tried failed and no feature was off.
// The only option read is "Immediate data refresh". log may be null.
bool ClearWarpBlend(CNvDisplayManager& manager, ClearWarpBlendRequest* request, CTextBuffer* log);

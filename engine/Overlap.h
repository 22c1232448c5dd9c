// Helpers of the overlap operations (ClearOverlap, SetOverlap, SetUniformOverlap and the grid
// activation behind them, members of CNvDisplayManager). Their request is OverlapRequest.
#pragma once

#include <cstdint>

#include "engine/DisplaySetup.h"
#include "engine/Requests.h"

// Entries of SetOverlap's column and row arrays: one per column (row), entry 0 never counts.
constexpr uint32_t kOverlapArraySize = 64;

// Desktop rotation of a grid as its GridInfo knows it: the layout's when the layout is valid,
// else the display mode's orientation (1, 2, 3 as they are, anything else 0), else 4 (not known).
int32_t GridDesktopRotation(const GridInfo& info);

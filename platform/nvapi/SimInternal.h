// Helpers shared by the rig reader and the simulated driver (not for callers).
#pragma once

#include <string>
#include <vector>

#include "platform/nvapi/Simulator.h"

namespace nvsim {

// The state file used without MARLIX_RIG ("" when no folder for it can be had).
std::string StateFilePath();

// A plausible timing for w x h at rrx1k millihertz.
NV_TIMING MakeTiming(uint32_t w, uint32_t h, uint32_t rrx1k);
// A 128-byte EDID base block: native timing first, the monitor name in the
// second descriptor, then two other descriptors and the checksum.
std::vector<uint8_t> BuildEdid(const std::string& name, uint32_t version, const NV_TIMING& timing, uint32_t serial);
// Details a target gets when none are given.
NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO DefaultDetails(const Display& d, bool firstTarget);
bool IsKnownCallName(const std::string& name);
bool ParseClock(const std::string& text, SYSTEMTIME* out);
// A 1x1 grid of one display at its current timing.
Grid OneByOne(const Display& d);
// Completes a parsed rig: 1x1 grids for lone targets, paths for grids without
// one, default source sizes, the primary, display handles.
void FinishLoadedState(State& st);
// A new path for a grid that has none: lowest free source id and GDI name,
// target = entry 0, placed right of the right-most desktop of others.
Path MakeGridPath(State& st, size_t gridIndex, const std::vector<Path>& others, uint32_t monitor, uint64_t handle);

}  // namespace nvsim

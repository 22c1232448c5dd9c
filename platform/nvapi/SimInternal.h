// Helpers shared by the rig reader and the simulated driver (not for callers).
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/nvapi/Simulator.h"

namespace nvsim {

// The state file used without MARLIX_RIG ("" when no folder for it can be had, or when a folder
// or link on its way is another user's: *refusal then says which). Nothing is made or followed
// that is another user's.
std::string StateFilePath(std::string* refusal = nullptr);
struct RigRead
{
    bool notRegular = false; // a folder, FIFO, device or socket
    uint64_t bytes = 0;      // the file's size when opened
    int err = 0;             // errno of a failed read; EFBIG for one above kMaxRigFileBytes
};
// Reads a rig file whole; one above kMaxRigFileBytes is refused unread.
bool ReadRigFile(const std::string& path, std::string* text, RigRead* how);

// The rig that the process start read (text, state or why ParseRig refused it, and the file's
// status taken before the read): the first session takes it when the file's status is still the
// same.
void KeepStartRead(const std::string& path, const struct stat& id, std::string&& text, State&& st,
                   std::string&& error);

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

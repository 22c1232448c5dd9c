// The simulated driver's record and the rig's storage, shared by the driver's API (Driver.cpp) and
// the storage (RigStore.cpp); not for callers.
#pragma once

#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/nvapi/Simulator.h"

namespace nvsim {

struct Driver
{
    bool loaded = false;
    bool explicitRig = false;  // loaded by LoadRigText: kept until Reset
    bool session = false;
    State st;
    std::string rigPath;      // file written back after every change; "" for none
    std::string lastText;     // what the file held when this process last read or wrote it
    std::string lastError;
    std::vector<CallRecord> calls;
    std::vector<std::string> violations;
    int initCount = 0;
    int seq = 0;
    bool clockSet = false;
    bool providerSet = false;
    uint32_t nextMonitor = 0x10001;
    uint64_t nextHandle = 0x30000;
    bool lockStuck = false; // a wait for the rig lock ran out; cleared when the lock is had
};

Driver& D();

// The rig read at process start (for its platform keys), kept for the first session.
struct StartRead
{
    bool kept = false;
    std::string path;
    struct stat id = {};
    std::string text;
    State st;
    std::string error; // why ParseRig refused it; "" when st holds it
};

StartRead& Start();

class RigLock
{
public:
    RigLock() = default;
    ~RigLock();
    RigLock(const RigLock&) = delete;
    RigLock& operator=(const RigLock&) = delete;

    // Takes the lock of the rig file, waiting a bounded time. NVAPI_OK also when there is nothing
    // to lock: a missing file (the write-back makes it), one this user may not write (the
    // write-back fails), one that is not a regular file (the read refuses it), or a file system
    // without such locks (stderr says so once).
    NvAPI_Status Take(const std::string& rigPath, std::string* error);

private:
    // Opens the rig file for its lock; false when there is nothing to lock.
    bool Open(const std::string& rigPath);
    NvAPI_Status Unlocked(const std::string& rigPath, const std::string& why);

    int m_fd = -1;
};

// One change of the state, from the call's start to its write-back: the rig file locked, and the
// state brought up to what another process may have written since we last read or wrote it.
class Change
{
public:
    Change();
    // Why the change cannot be made, or nothing.
    std::optional<NvAPI_Status> Refusal() const { return m_refusal; }

private:
    RigLock m_lock;
    std::optional<NvAPI_Status> m_refusal;
};

// Writes the changed state back. A write-back that fails fails the call that made the change:
// the state goes back to what the file still holds, so nothing seems kept that is not.
NvAPI_Status Persist();
// Loads the rig for a new session. Returns 0 or a refusal status.
NvAPI_Status LoadForSession();
// Monitor ids and display handles given out later stay clear of those the paths hold.
void RaiseNextIds(Driver& d);
// Makes st the loaded state, read from path (written back after every change; "" for none) as text.
void SetLoaded(State&& st, const std::string& path, const std::string& text);

}  // namespace nvsim

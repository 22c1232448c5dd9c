// Locks that another program holds: a forked child takes them, tells the test, and keeps them
// until the holder goes (or lets them go by itself after a while, or stops itself while holding).
//
//   LockHolder other({{folder, LockHolder::kFlock}, {rig, LockHolder::kOfdRead}});
//   ASSERT_TRUE(other.Held());
//   ... the code under test runs while they are held ...
//   // the child is killed and reaped when `other` goes
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace marlix::test
{
class LockHolder
{
public:
    enum Kind
    {
        kFlock,   // flock(LOCK_EX) on the path opened for reading (a folder too; a missing file is made)
        kOfdRead, // an open-file-description read lock on all of the file, as any reader may take
    };
    enum class Then
    {
        kHold,    // until the holder goes
        kStop,    // SIGSTOP itself while holding, as a suspended program would
        kRelease, // after releaseMs: removes each path (as the driver's own locks do), then lets go
    };

    explicit LockHolder(std::vector<std::pair<std::string, Kind>> locks, Then then = Then::kHold,
                        int releaseMs = 0);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Every lock was taken (waits up to 5 s for the child to say so).
    bool Held() const { return m_held; }

private:
    pid_t m_pid = -1;
    bool m_held = false;
};
} // namespace marlix::test

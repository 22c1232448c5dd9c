// Locks that another program holds: a forked child takes them, tells the test, and keeps them
// until the holder goes (or runs steps of its own and then lets go, or stops itself while holding).
//
//   LockHolder other({{folder, LockHolder::kFlock}, {rig, LockHolder::kOfdRead}});
//   ASSERT_TRUE(other.Held());
//   ... the code under test runs while they are held ...
//   // the child is killed and reaped when `other` goes
#pragma once

#include <functional>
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
        kFlock,     // flock(LOCK_EX) on the path opened for reading (a folder too)
        kOfdRead,   // an open-file-description read lock on all of the file, as any reader may take
        kRigChange, // the write lock a change of a rig file holds: byte 2^62, the file opened for writing
        kInPlace,   // the write lock a save in place holds: bytes [0, 2^62), the file opened for writing
    };
    enum class Then
    {
        kHold, // until the holder goes
        kStop, // SIGSTOP itself while holding, as a suspended program would
        kRun,  // runs the given steps while holding, then lets go
    };

    explicit LockHolder(std::vector<std::pair<std::string, Kind>> locks, Then then = Then::kHold);
    // Then::kRun: steps runs in the child with the locks' descriptors, in order; it may close them.
    LockHolder(std::vector<std::pair<std::string, Kind>> locks,
               std::function<void(std::vector<int>& fds)> steps);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Every lock was taken (waits up to 5 s for the child to say so).
    bool Held() const { return m_held; }
    // Then::kRun: waits up to timeoutMs for the steps to end; true when they ran to their end.
    bool Done(int timeoutMs);

private:
    void Start(const std::vector<std::pair<std::string, Kind>>& locks, Then then,
               const std::function<void(std::vector<int>& fds)>& steps);

    pid_t m_pid = -1;
    bool m_held = false;
};
} // namespace marlix::test

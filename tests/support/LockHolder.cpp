/*
 * A forked child takes each lock in turn, reports over a pipe that all of them are held, and then
 * holds them paused, stops itself while holding them, or runs the caller's steps. The parent waits
 * at most 5 s for that report. The child's descriptors keep the locks, so they last as long as the
 * child does, until Done reaps it or the destructor kills and reaps it.
 */
#include "tests/support/LockHolder.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace marlix::test
{
namespace
{
// Opens path and takes one lock of the given kind, waiting until it is granted. Returns the
// descriptor, or -1 when the open or the lock fails.
int Take(const std::string& path, LockHolder::Kind kind)
{
    const bool writes = kind == LockHolder::kRigChange || kind == LockHolder::kInPlace;
    const int fd = open(path.c_str(), (writes ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (kind == LockHolder::kFlock)
        return flock(fd, LOCK_EX) == 0 ? fd : -1;
    // The two write kinds never overlap: kInPlace covers bytes 0 to 2^62 - 1 and kRigChange only
    // byte 2^62, so one child may hold both. kOfdRead keeps l_start and l_len at 0, which fcntl
    // reads as the whole file.
    struct flock range = {};
    range.l_type = writes ? F_WRLCK : F_RDLCK;
    range.l_whence = SEEK_SET;
    if (kind == LockHolder::kRigChange)
    {
        range.l_start = off_t(1) << 62;
        range.l_len = 1;
    }
    if (kind == LockHolder::kInPlace)
        range.l_len = off_t(1) << 62;
    // F_OFD_SETLKW blocks while a conflicting lock is held, so a lock the test already holds keeps
    // the child waiting here. The parent then sees no report and Held() is false after 5 s.
    return fcntl(fd, F_OFD_SETLKW, &range) == 0 ? fd : -1;
}
} // namespace

LockHolder::LockHolder(std::vector<std::pair<std::string, Kind>> locks, Then then)
{
    Start(locks, then, {});
}

LockHolder::LockHolder(std::vector<std::pair<std::string, Kind>> locks,
                       std::function<void(std::vector<int>& fds)> steps)
{
    Start(locks, Then::kRun, steps);
}

void LockHolder::Start(const std::vector<std::pair<std::string, Kind>>& locks, Then then,
                       const std::function<void(std::vector<int>& fds)>& steps)
{
    int ready[2];
    if (pipe(ready) != 0)
        return;
    m_pid = fork();
    if (m_pid == 0)
    {
        close(ready[0]);
        std::vector<int> fds;
        for (const auto& [path, kind] : locks)
        {
            fds.push_back(Take(path, kind));
            // A lock that cannot be taken ends the child with code 2 before it reports, so the
            // parent never reads the ready byte.
            if (fds.back() < 0)
                _exit(2);
        }
        const char yes = 1;
        if (write(ready[1], &yes, 1) != 1)
            _exit(3);
        close(ready[1]);
        if (then == Then::kStop)
            raise(SIGSTOP);
        if (then == Then::kRun)
        {
            steps(fds);
            _exit(0);
        }
        for (;;)
            pause();
    }
    // The parent closes its write end so that a child that exits early gives end-of-file at once.
    // poll returns, read yields 0, and m_held is false without waiting out the 5 s.
    close(ready[1]);
    if (m_pid > 0)
    {
        pollfd p{ready[0], POLLIN, 0};
        char c = 0;
        m_held = poll(&p, 1, 5000) == 1 && read(ready[0], &c, 1) == 1 && c == 1;
    }
    close(ready[0]);
}

bool LockHolder::Done(int timeoutMs)
{
    if (m_pid <= 0)
        return false;
    // Checks every 10 ms without blocking. With timeoutMs 100 that is 11 checks, the last at
    // waited 100. Only an exit with code 0 counts as done, and a reaped child's pid is cleared so
    // the destructor leaves it alone.
    for (int waited = 0;; waited += 10)
    {
        int status = 0;
        const pid_t got = waitpid(m_pid, &status, WNOHANG);
        if (got == m_pid)
        {
            m_pid = -1;
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (got < 0 && errno != EINTR)
            return false;
        if (waited >= timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

LockHolder::~LockHolder()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGKILL); // a stopped child dies as well
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
    {
    }
}
} // namespace marlix::test

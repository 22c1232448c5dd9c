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
bool Take(const std::string& path, LockHolder::Kind kind)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) // a lock file, made as its owner would make it
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (kind == LockHolder::kFlock)
        return flock(fd, LOCK_EX) == 0;
    struct flock range = {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLKW, &range) == 0;
}
} // namespace

LockHolder::LockHolder(std::vector<std::pair<std::string, Kind>> locks, Then then, int releaseMs)
{
    int ready[2];
    if (pipe(ready) != 0)
        return;
    m_pid = fork();
    if (m_pid == 0)
    {
        close(ready[0]);
        for (const auto& [path, kind] : locks)
            if (!Take(path, kind))
                _exit(2);
        const char yes = 1;
        if (write(ready[1], &yes, 1) != 1)
            _exit(3);
        close(ready[1]);
        if (then == Then::kStop)
            raise(SIGSTOP);
        if (then == Then::kRelease)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(releaseMs));
            for (const auto& lock : locks)
                unlink(lock.first.c_str());
            _exit(0); // closing the descriptors lets go
        }
        for (;;)
            pause();
    }
    close(ready[1]);
    if (m_pid > 0)
    {
        pollfd p{ready[0], POLLIN, 0};
        char c = 0;
        m_held = poll(&p, 1, 5000) == 1 && read(ready[0], &c, 1) == 1 && c == 1;
    }
    close(ready[0]);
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

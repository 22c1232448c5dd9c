/*
 * Test helpers that put files and the process into awkward conditions: FIFOs, sparse files, a file
 * size limit, tmpfs and bind mounts, and full or read-only file systems. The mount helpers run
 * their body in a forked child that unshares its mount namespace and makes "/" private, so mounts
 * never reach the calling process. The child's return value becomes the result, and kNoMount
 * reports that the namespace or mount could not be made. FifoWatch and FileSizeLimit undo
 * themselves in their destructors.
 */
#include "tests/support/FileConditions.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace marlix::test
{
bool MakeFifo(const std::string& path)
{
    return ::mkfifo(path.c_str(), 0600) == 0;
}

bool MakeSparse(const std::string& path, off_t bytes)
{
    // An existing file is not truncated first; ftruncate then sets its size to bytes, leaving a
    // hole where nothing is written.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const bool ok = ::ftruncate(fd, bytes) == 0;
    return ::close(fd) == 0 && ok;
}

FifoWatch::FifoWatch(std::string path, std::chrono::milliseconds deadline) : m_path(std::move(path))
{
    m_thread = std::thread(
        [this, deadline]
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate makes this return true when m_stop was set before the deadline, so a
            // watch destroyed in time never touches the FIFO.
            if (m_wake.wait_for(lock, deadline, [this] { return m_stop; }))
                return;
            // Past the deadline: let every waiting reader go until the test is done.
            while (!m_stop)
            {
                // A non-blocking open for writing fails while no reader has the FIFO open, hence
                // the retry every 10 ms; a successful open lets a blocked reader's open finish,
                // and the close gives it end of file.
                const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                {
                    m_fired = true;
                    ::close(fd);
                }
                m_wake.wait_for(lock, std::chrono::milliseconds(10), [this] { return m_stop; });
            }
        });
}

FifoWatch::~FifoWatch()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // m_stop is set under the mutex so the thread cannot check the predicate, miss the change
        // and then sleep through the notify.
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

FileSizeLimit::FileSizeLimit(unsigned long bytes)
{
    rlimit l = {};
    ::getrlimit(RLIMIT_FSIZE, &l);
    m_old = l.rlim_cur;
    m_oldHandler = std::signal(SIGXFSZ, SIG_IGN); // the write fails instead of ending the process
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
}

FileSizeLimit::~FileSizeLimit()
{
    rlimit l = {};
    ::getrlimit(RLIMIT_FSIZE, &l);
    l.rlim_cur = m_old;
    ::setrlimit(RLIMIT_FSIZE, &l);
    std::signal(SIGXFSZ, m_oldHandler);
}

ScopedTmpfs::ScopedTmpfs(const std::string& folder, size_t bytes, unsigned mode) : m_folder(folder)
{
    char octal[16];
    std::snprintf(octal, sizeof octal, "%o", mode);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=" + octal;
    // The mode is written in octal, so 01777 becomes "mode=1777".
    m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

ScopedTmpfs::~ScopedTmpfs()
{
    if (m_mounted)
        ::umount2(m_folder.c_str(), MNT_DETACH);
}

bool ScopedTmpfs::MakeReadOnly()
{
    return m_mounted && RemountReadOnly(m_folder);
}

int RunInChild(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0)
        ::_exit(body()); // no atexit handlers or gtest output from the copy of this process
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return 99;
    // A child killed by a signal, or a failed waitpid, gives 99.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

int RunOnTmpfs(const std::string& folder, unsigned sizeKb, const std::function<int()>& body)
{
    const int rc = RunInChild(
        [&]
        {
            // A recursively private "/" keeps the mount made next from propagating back to the
            // parent's namespace.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return kNoMount;
            const ScopedTmpfs fs(folder, size_t(sizeKb) * 1024, 01777);
            return fs.Mounted() ? body() : kNoMount;
        });
    // RunInChild returns -1 when fork fails.
    return rc < 0 ? kNoMount : rc;
}

int RunWithBindMount(const std::string& folder, const std::string& at, const std::function<int()>& body)
{
    const int rc = RunInChild(
        [&]
        {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return kNoMount;
            return body();
        });
    return rc < 0 ? kNoMount : rc;
}

bool FillFileSystem(const std::string& folder)
{
    const std::string path = folder + "/filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    static const char block[4096] = {};
    bool full = false;
    // This writes at most 2^20 blocks of 4096 bytes (4 GiB) and stops at the first ENOSPC.
    for (int i = 0; i < 1 << 20 && !full; ++i)
        full = ::write(fd, block, sizeof block) < 0 && errno == ENOSPC;
    // The last partial page too.
    while (full && ::write(fd, block, 1) == 1)
    {
    }
    ::close(fd);
    return full;
}

bool RemountReadOnly(const std::string& folder)
{
    return ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}
} // namespace marlix::test

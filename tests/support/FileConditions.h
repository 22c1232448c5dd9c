// File-system conditions for tests of readers and writers: FIFOs named as files, and file
// systems that are full or read-only.
//
//   FifoWatch watch(fifoPath);           // a reader stuck in the FIFO's open is let go after 5 s
//   EXPECT_FALSE(LoadSomething(fifoPath));
//   EXPECT_FALSE(watch.Fired());         // ...and the test fails instead of hanging
//
//   ASSERT_EQ(RunInChild([&] { ...; return 0; }), 0);               // in a forked child
//   const int rc = RunOnTmpfs(folder, 64, [&] { ...; return 0; });  // in a child, folder a fresh tmpfs
//   if (rc == kNoMount) GTEST_SKIP();
//
//   ScopedTmpfs fs(folder, 64 * 1024, 0755);  // in this process, for code that must run here
//   if (!fs.Mounted()) return;                 // ...skipped where nothing can be mounted
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace marlix::test
{
// Makes a FIFO at path; false when it cannot.
bool MakeFifo(const std::string& path);

// Makes path a sparse file of bytes (a terabyte unless told), keeping what it holds if it is there:
// a file far too large to be read that takes no room. False when it cannot.
bool MakeSparse(const std::string& path, off_t bytes = off_t(1) << 40);

// Watches a FIFO while the test reads it: after the deadline, whoever waits in its open is let go
// by opening the other end (the reader then sees an empty file), and Fired() tells so.
class FifoWatch
{
public:
    explicit FifoWatch(std::string path, std::chrono::milliseconds deadline = std::chrono::seconds(5));
    ~FifoWatch();
    bool Fired() const { return m_fired; }

    FifoWatch(const FifoWatch&) = delete;
    FifoWatch& operator=(const FifoWatch&) = delete;

private:
    std::string m_path;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

// While it lives, no file this process writes may grow beyond bytes (the soft limit, which the
// owner may raise again): a write past it fails with EFBIG, for root as for anyone.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();

    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    unsigned long m_old;
    void (*m_oldHandler)(int);
};

// A tmpfs of `bytes` with root folder mode `mode` mounted on folder (which must exist) while it
// lives, in the caller's mount namespace; Mounted() tells whether it could be had (root only).
class ScopedTmpfs
{
public:
    ScopedTmpfs(const std::string& folder, size_t bytes, unsigned mode);
    ~ScopedTmpfs();
    bool Mounted() const { return m_mounted; }
    bool MakeReadOnly();

    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

private:
    std::string m_folder;
    bool m_mounted = false;
};

// Runs body in a forked child that ends with body's result; returns the child's exit code, -1
// when no child could be started, or 99 when the child died or could not be waited for.
int RunInChild(const std::function<int()>& body);

// Exit code of RunOnTmpfs when no private mount can be had (not root, no namespaces).
constexpr int kNoMount = 77;

// Runs body in a forked child that has a private mount namespace with a ScopedTmpfs of sizeKb
// (mode 1777, tmpfs's own) on folder (which must exist); returns the child's exit code (body's
// result), kNoMount when the mount cannot be made, or 99 when the child died. Nothing mounted is
// seen outside the child.
int RunOnTmpfs(const std::string& folder, unsigned sizeKb, const std::function<int()>& body);
// Runs body in a forked child that has a private mount namespace with folder bound (mount --bind)
// on at, which must exist; returns body's result, kNoMount when that cannot be had, 99 when the
// child died. Nothing mounted is seen outside the child.
int RunWithBindMount(const std::string& folder, const std::string& at, const std::function<int()>& body);
// Fills the file system holding folder (with a file "filler"); false when it did not fill up.
bool FillFileSystem(const std::string& folder);
// Makes the tmpfs on folder read-only.
bool RemountReadOnly(const std::string& folder);
} // namespace marlix::test

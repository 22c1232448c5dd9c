#include "platform/win/ReplaceFile.h"

#include "platform/win/Files.h"
#include "platform/win/RegularFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr char kTempPrefix[] = ".marlix-save-";
constexpr size_t kBufferSize = 64 * 1024;
constexpr int kMaxLinks = 40;

std::atomic<uint64_t> g_writes{0}, g_fileSyncs{0}, g_folderSyncs{0}, g_replaced{0}, g_inPlace{0};
std::atomic<int> g_writeFailure{0};

// The file a path names, symbolic links followed; *exists tells whether it is there.
bool ResolveLinks(const std::string& path, std::string* resolved, struct stat* st, bool* exists)
{
    std::string current = path;
    for (int i = 0; i < kMaxLinks; ++i)
    {
        if (lstat(current.c_str(), st) != 0)
        {
            if (errno != ENOENT)
                return false;
            *exists = false;
            *resolved = current;
            return true;
        }
        if (!S_ISLNK(st->st_mode))
        {
            *exists = true;
            *resolved = current;
            return true;
        }
        std::vector<char> link(static_cast<size_t>(st->st_size > 0 ? st->st_size : 255) + 2);
        const ssize_t n = readlink(current.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<size_t>(n) >= link.size())
        {
            if (n >= 0)
                errno = ENAMETOOLONG;
            return false;
        }
        const std::string target(link.data(), static_cast<size_t>(n));
        current = target[0] == '/' ? target : FolderOf(current) + "/" + target;
    }
    errno = ELOOP;
    return false;
}

mode_t CurrentUmask()
{
    if (FILE* f = std::fopen("/proc/self/status", "re"))
    {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        if (found)
            return static_cast<mode_t>(mask);
    }
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// Removes temporary files of ours in the folder that no live save holds locked.
void RemoveStrayTemps(int folderFd)
{
    const int scanFd = dup(folderFd);
    if (scanFd < 0)
        return;
    DIR* dir = fdopendir(scanFd);
    if (!dir)
    {
        close(scanFd);
        return;
    }
    const uid_t me = geteuid();
    while (const dirent* e = readdir(dir))
    {
        if (std::strncmp(e->d_name, kTempPrefix, sizeof kTempPrefix - 1) != 0)
            continue;
        const int fd = openat(folderFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held, named;
        // Locked: a live save is writing it. The name is checked again after locking, since the
        // save may have renamed it into place meanwhile.
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && (held.st_uid == me || me == 0) &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(folderFd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            unlinkat(folderFd, e->d_name, 0);
        close(fd);
    }
    closedir(dir);
}

// A new, locked temporary file in the folder; -1 with errno on failure.
int CreateTemp(const std::string& folder, std::string* name)
{
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        std::string path = folder + "/" + kTempPrefix + "XXXXXX";
        const int fd = mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0)
            return -1;
        // A cleaner of another save may have taken it between its creation and our lock; it
        // removes it then. Where the file system has no locks, no cleaner can take it either.
        const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
        struct stat st;
        if ((locked || errno != EWOULDBLOCK) && fstat(fd, &st) == 0 && st.st_nlink > 0)
        {
            *name = path;
            return fd;
        }
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

// The replacement keeps the old file's owner, group and mode as far as the process may set them;
// a new file gets the mode a plain create would give it.
void TakeOwnerAndMode(int fd, const struct stat* old)
{
    if (!old)
    {
        fchmod(fd, 0666 & ~CurrentUmask());
        return;
    }
    struct stat mine;
    if (fstat(fd, &mine) == 0 && (mine.st_uid != old->st_uid || mine.st_gid != old->st_gid) &&
        fchown(fd, old->st_uid, old->st_gid) != 0 && mine.st_gid != old->st_gid)
        (void)!fchown(fd, static_cast<uid_t>(-1), old->st_gid);
    fchmod(fd, old->st_mode & 07777);
}

// A rename in a sticky folder replaces only files of the user's own (or of the folder's owner).
bool StickyForbidsRename(int folderFd, const struct stat& target)
{
    struct stat folder;
    const uid_t me = geteuid();
    return me != 0 && fstat(folderFd, &folder) == 0 && (folder.st_mode & S_ISVTX) && target.st_uid != me &&
           folder.st_uid != me;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        ++g_writes;
        if (const int err = g_writeFailure.load())
        {
            errno = err;
            return false;
        }
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
} // namespace

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

FileReplacement::~FileReplacement()
{
    // The caller may still look at errno of a failure.
    const int err = errno;
    Abandon();
    errno = err;
}

bool FileReplacement::Begin(const std::string& path)
{
    Abandon();
    m_error = 0;
    m_size = 0;
    m_inPlace = false;
    m_buffer.clear();
    if (path.empty())
    {
        errno = ENOENT;
        return false;
    }
    struct stat st;
    bool exists = false;
    if (!ResolveLinks(path, &m_target, &st, &exists))
        return false;
    if (exists)
    {
        if (!S_ISREG(st.st_mode))
        {
            errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            return false;
        }
        // No write bit for anyone is a write-protected file, also for root, who passes the access check.
        if ((st.st_mode & 0222) == 0)
        {
            errno = EACCES;
            return false;
        }
        if (faccessat(AT_FDCWD, m_target.c_str(), W_OK, AT_EACCESS) != 0)
            return false;
    }
    const std::string folder = FolderOf(m_target);
    m_folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_folderFd < 0)
        return false;
    RemoveStrayTemps(m_folderFd);

    bool inPlace = exists && (st.st_nlink > 1 || StickyForbidsRename(m_folderFd, st));
    if (!inPlace)
    {
        m_fd = CreateTemp(folder, &m_temp);
        if (m_fd < 0)
        {
            const int err = errno;
            // A folder that takes no new file: a writable target is written where it is.
            if (!exists || (err != EACCES && err != EPERM))
            {
                CloseAll();
                errno = err;
                return false;
            }
            inPlace = true;
        }
        else
            TakeOwnerAndMode(m_fd, exists ? &st : nullptr);
    }
    if (inPlace)
    {
        struct stat opened;
        bool notRegular = false;
        m_fd = OpenRegularFile(m_target.c_str(), O_WRONLY | O_NOFOLLOW, &opened, &notRegular);
        if (m_fd >= 0 && (opened.st_ino != st.st_ino || opened.st_dev != st.st_dev))
        {
            close(m_fd);
            m_fd = -1;
            errno = EAGAIN; // replaced under our feet
        }
        else if (m_fd < 0 && notRegular && errno == EINVAL)
            errno = EAGAIN; // a device or FIFO swapped in under our feet
        if (m_fd < 0)
        {
            const int err = errno;
            CloseAll();
            errno = err;
            return false;
        }
        m_inPlace = true;
    }
    return true;
}

bool FileReplacement::Flush()
{
    if (m_error == 0 && !m_buffer.empty() && !WriteAll(m_fd, m_buffer.data(), m_buffer.size()))
        m_error = errno;
    m_buffer.clear();
    return m_error == 0;
}

bool FileReplacement::Write(const void* data, size_t size)
{
    if (m_fd < 0)
    {
        errno = EBADF;
        return false;
    }
    if (m_error != 0)
    {
        errno = m_error;
        return false;
    }
    m_size += size;
    if (m_buffer.size() + size <= kBufferSize)
    {
        m_buffer.append(static_cast<const char*>(data), size);
        return true;
    }
    if (!Flush())
        return false;
    if (size >= kBufferSize)
    {
        if (!WriteAll(m_fd, static_cast<const char*>(data), size))
            m_error = errno;
    }
    else
        m_buffer.append(static_cast<const char*>(data), size);
    return m_error == 0;
}

bool FileReplacement::Commit()
{
    if (m_fd < 0)
    {
        errno = EBADF;
        return false;
    }
    bool ok = Flush();
    if (ok && m_inPlace && ftruncate(m_fd, static_cast<off_t>(m_size)) != 0)
        ok = false;
    if (ok)
    {
        ++g_fileSyncs;
        ok = fsync(m_fd) == 0;
    }
    // The temporary file is renamed while we still hold its lock, so no cleaner takes it.
    if (ok && !m_inPlace)
    {
        ok = rename(m_temp.c_str(), m_target.c_str()) == 0;
        if (ok)
        {
            m_temp.clear();
            ++g_folderSyncs;
            fsync(m_folderFd);
        }
    }
    if (ok)
    {
        // After the rename the data is on the disk already; in place, a failed close still counts.
        const bool closed = close(m_fd) == 0;
        m_fd = -1;
        ok = closed || !m_inPlace;
    }
    if (ok)
    {
        ++(m_inPlace ? g_inPlace : g_replaced);
        CloseAll();
        return true;
    }
    const int err = m_error ? m_error : errno;
    Abandon();
    errno = err;
    return false;
}

void FileReplacement::Abandon()
{
    if (!m_temp.empty())
    {
        unlink(m_temp.c_str());
        m_temp.clear();
    }
    CloseAll();
    m_buffer.clear();
}

void FileReplacement::CloseAll()
{
    if (m_fd >= 0)
        close(m_fd);
    if (m_folderFd >= 0)
        close(m_folderFd);
    m_fd = -1;
    m_folderFd = -1;
}

bool ReplaceFileContents(const std::string& path, const void* data, size_t size)
{
    FileReplacement file;
    return file.Begin(path) && file.Write(data, size) && file.Commit();
}

bool ReplaceFileContentsA(const char* ansiPath, const void* data, size_t size)
{
    if (!UsableAnsiPath(ansiPath) || !*ansiPath)
    {
        errno = EINVAL;
        return false;
    }
    return ReplaceFileContents(AnsiPathToUtf8(ansiPath), data, size);
}

ReplaceFileCounters GetReplaceFileCounters()
{
    ReplaceFileCounters c;
    c.writes = g_writes;
    c.fileSyncs = g_fileSyncs;
    c.folderSyncs = g_folderSyncs;
    c.replaced = g_replaced;
    c.inPlace = g_inPlace;
    return c;
}

void ResetReplaceFileCounters()
{
    g_writes = g_fileSyncs = g_folderSyncs = g_replaced = g_inPlace = 0;
}

void SetReplaceFileWriteFailure(int err)
{
    g_writeFailure = err;
}

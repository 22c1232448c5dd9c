#include "platform/win/ReplaceFile.h"

#include "platform/win/Files.h"
#include "platform/win/PathWalk.h"
#include "platform/win/RegularFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr char kTempPrefix[] = ".marlix-save-";
constexpr size_t kTempPrefixLength = sizeof kTempPrefix - 1;
constexpr size_t kTempRandom = 6;
// The letters mkstemp draws from, so the temporaries of older saves are known as ours too.
constexpr char kTempLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kBufferSize = 64 * 1024;
// A temporary file carries the sticky bit (which means nothing for a file on Linux) until it has
// been renamed: the cleaner takes only files so marked, never a user's file that merely has such a
// name.
constexpr mode_t kTempMark = S_ISVTX;
constexpr mode_t kTempMode = 0600 | kTempMark;
constexpr size_t kCopyPiece = 1 << 20;

std::atomic<uint64_t> g_writes{0}, g_fileSyncs{0}, g_folderSyncs{0}, g_replaced{0}, g_inPlace{0};
std::atomic<int> g_writeFailure{0}, g_folderSyncFailure{0}, g_reserveFailure{0};
std::atomic<uint64_t> g_tempNames{0};
std::mutex g_hookMutex;
std::function<void(InPlaceStep)> g_inPlaceHook;

void InPlaceHook(InPlaceStep step)
{
    std::function<void(InPlaceStep)> hook;
    {
        const std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_inPlaceHook;
    }
    if (hook)
        hook(step);
}

// A folder everyone may write into but only owners remove from (the temporary folder). Links and files
// of other users there are not trusted, as with the kernel's fs.protected_symlinks and
// fs.protected_regular, whatever those are set to on this machine.
bool IsSharedFolder(const struct stat& folder)
{
    return (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

// Outside a shared folder anything is; in one only what belongs to the saver or to the folder's owner.
bool TrustedIn(const struct stat& folder, uid_t owner)
{
    return !IsSharedFolder(folder) || owner == geteuid() || owner == folder.st_uid;
}

// Where a save to a path lands: the folder and the name in it.
struct Location
{
    int folder = -1; // O_PATH
    struct stat folderStat = {};
    std::string name;
    bool exists = false;
    struct stat st = {}; // of the file when it exists
};

// Walks the path one name at a time (PathWalk), so nothing swapped in between a look and a step is
// followed. A link in a shared folder is followed only when trusted there (EACCES otherwise), at every
// level of a chain.
bool Locate(const std::string& path, Location* at)
{
    PathWalk walk;
    walk.Push(path, 0);
    PathWalk::Rules rules;
    rules.link = [](const PathWalk& w, const PathWalk::Step&, const struct stat& link)
    {
        struct stat dir;
        if (fstat(w.Folder(), &dir) != 0)
            return errno;
        return TrustedIn(dir, link.st_uid) ? 0 : EACCES;
    };
    const PathWalk::End end = walk.Run(rules, path[0] == '/');
    if (end != PathWalk::End::File)
    {
        // A path that names a folder ends on it.
        errno = end == PathWalk::End::Failed ? walk.Error() : EISDIR;
        return false;
    }
    if (fstat(walk.Folder(), &at->folderStat) != 0)
        return false;
    at->exists = walk.Exists();
    if (at->exists)
        at->st = walk.Stat();
    at->name = walk.LastName();
    at->folder = walk.TakeFolder();
    return true;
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

// Exactly the names CreateTemp gives.
bool IsTempName(const char* name)
{
    if (std::strncmp(name, kTempPrefix, kTempPrefixLength) != 0)
        return false;
    const char* rest = name + kTempPrefixLength;
    for (size_t i = 0; i < kTempRandom; ++i)
        if (!std::memchr(kTempLetters, rest[i], sizeof kTempLetters - 1))
            return false;
    return rest[kTempRandom] == '\0';
}

// What a temporary file of a save looks like while it is written: one name, the mark.
bool LooksLikeOurTemp(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & kTempMark) != 0;
}

// Removes the saver's temporary files in the folder that no live save holds locked. Root takes those of
// other users too (a save of theirs by root leaves them theirs), but never in a sticky folder, where
// nobody may remove what another user keeps. The file being saved is never taken, whatever its name.
void RemoveStrayTemps(int folderFd, const struct stat& folder, const std::string& target)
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
    const bool othersToo = me == 0 && !(folder.st_mode & S_ISVTX);
    while (const dirent* e = readdir(dir))
    {
        struct stat named;
        if (!IsTempName(e->d_name) || target == e->d_name ||
            fstatat(folderFd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !LooksLikeOurTemp(named) ||
            (named.st_uid != me && !othersToo))
            continue;
        const int fd = openat(folderFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held, again;
        // Locked: a live save is writing it. The name is checked again after locking, since the
        // save may have renamed it into place meanwhile.
        if (fstat(fd, &held) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
            LooksLikeOurTemp(held) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(folderFd, e->d_name, &again, AT_SYMLINK_NOFOLLOW) == 0 && again.st_dev == held.st_dev &&
            again.st_ino == held.st_ino)
            unlinkat(folderFd, e->d_name, 0);
        close(fd);
    }
    closedir(dir);
}

std::string TempName()
{
    unsigned char bytes[kTempRandom];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes))
    {
        // No entropy yet, early after boot: time, process and a count still give a fresh name soon.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                     (static_cast<uint64_t>(getpid()) << 20) ^ (++g_tempNames * 0x9E3779B97F4A7C15ull);
        for (unsigned char& b : bytes)
        {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string name = kTempPrefix;
    for (const unsigned char b : bytes)
        name += kTempLetters[b % (sizeof kTempLetters - 1)];
    return name;
}

// A new, locked temporary file in the folder (never under the target's name), never through a link,
// marked from its creation on; -1 with errno on failure.
int CreateTemp(int folderFd, const std::string& target, std::string* name)
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        std::string candidate = TempName();
        if (candidate == target)
            continue;
        const int fd = openat(folderFd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              kTempMode);
        if (fd < 0)
        {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        InPlaceHook(InPlaceStep::TempCreated);
        // A cleaner of another save may have taken it between its creation and our lock; it
        // removes it then. Where the file system has no locks, no cleaner can take it either.
        const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
        struct stat st;
        if ((locked || errno != EWOULDBLOCK) && fstat(fd, &st) == 0 && st.st_nlink > 0)
        {
            *name = std::move(candidate);
            return fd;
        }
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

// The replacement keeps the old file's owner and group as far as the process may set them, and is
// marked as a temporary file of ours until Commit gives it its final mode.
void TakeOwnerAndMark(int fd, const struct stat* old)
{
    struct stat mine;
    if (old && fstat(fd, &mine) == 0 && (mine.st_uid != old->st_uid || mine.st_gid != old->st_gid) &&
        fchown(fd, old->st_uid, old->st_gid) != 0 && mine.st_gid != old->st_gid)
        (void)!fchown(fd, static_cast<uid_t>(-1), old->st_gid);
    // A file system without the bit keeps no mark; its leftovers then stay.
    fchmod(fd, kTempMode);
}

// The lock of in-place writers on the open file, waited for at most the bound: EBUSY when another
// writer holds it all that time. Where the file system has no such locks the file is written without.
bool LockInPlace(int fd)
{
    return LockInPlaceRange(fd, F_WRLCK, 500, 20000, [] { InPlaceHook(InPlaceStep::LockBusy); });
}

// The name still names the open file (it may have been replaced while we waited for the lock).
bool StillNamed(int folderFd, const std::string& name, int fd)
{
    struct stat named, held;
    if (fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        return true;
    errno = EAGAIN;
    return false;
}

// A rename in a sticky folder replaces only files of the user's own (or of the folder's owner).
bool StickyForbidsRename(const struct stat& folder, const struct stat& target)
{
    const uid_t me = geteuid();
    return me != 0 && (folder.st_mode & S_ISVTX) && target.st_uid != me && folder.st_uid != me;
}

// The folder's file opened for writing where it is, when it is still the file looked at: a link, FIFO
// or other file put in its place meanwhile is neither followed nor written (EAGAIN).
int OpenSameFile(int folderFd, const std::string& name, const struct stat& seen)
{
    struct stat st;
    bool notRegular = false;
    // Read and write, so that the text can be read under the lock; a file the user may only write
    // is written all the same.
    int fd = OpenRegularFileAt(folderFd, name.c_str(), O_RDWR | O_NOFOLLOW, &st, &notRegular);
    if (fd < 0 && errno == EACCES)
        fd = OpenRegularFileAt(folderFd, name.c_str(), O_WRONLY | O_NOFOLLOW, &st, &notRegular);
    if (fd < 0)
    {
        if (errno == ELOOP || errno == ENXIO || (notRegular && errno == EINVAL))
            errno = EAGAIN;
        return -1;
    }
    if (st.st_ino == seen.st_ino && st.st_dev == seen.st_dev)
        return fd;
    close(fd);
    errno = EAGAIN;
    return -1;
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

// A new journal for the open file, beside it or, where its folder takes none (or holds another
// file under the journal's name), in the user's journal folder; its header left blank until sealed.
bool CreateJournal(int besideFolderFd, int fileFd, InPlaceJournal* journal)
{
    struct stat st;
    if (fstat(fileFd, &st) != 0)
        return false;
    const std::string name = JournalName(st);
    for (int place = 0; place < 2; ++place)
    {
        const int folder = place == 0 ? dup(besideFolderFd) : OpenJournalFolder(true);
        if (folder < 0)
            return false;
        // Whoever may read the file may read its text there.
        const int fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600 | (st.st_mode & 0044));
        if (fd >= 0)
        {
            const JournalHeader blank = {};
            journal->fd = fd;
            journal->folderFd = folder;
            journal->name = name;
            journal->hash = JournalHash();
            if (WriteAll(fd, reinterpret_cast<const char*>(&blank), sizeof blank))
                return true;
            const int err = errno;
            unlinkat(folder, name.c_str(), 0);
            CloseJournal(journal);
            errno = err;
            return false;
        }
        const int err = errno;
        close(folder);
        if (place == 1 || (err != EACCES && err != EPERM && err != EROFS && err != EEXIST))
        {
            errno = err;
            return false;
        }
    }
    return false;
}

// The journal's name goes, and the folder is flushed so that it stays gone.
void RemoveJournal(InPlaceJournal* journal)
{
    if (journal->folderFd >= 0 && !journal->name.empty() &&
        unlinkat(journal->folderFd, journal->name.c_str(), 0) == 0)
        fsync(journal->folderFd);
    CloseJournal(journal);
    journal->name.clear();
}

bool CopyRange(const InPlaceJournal& journal, int fd, uint64_t from, uint64_t to, bool hook)
{
    std::string piece(static_cast<size_t>(std::min<uint64_t>(kCopyPiece, to - from)), '\0');
    for (uint64_t at = from; at < to;)
    {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), to - at));
        if (!ReadExactly(journal.fd, piece.data(), n, static_cast<off_t>(sizeof(JournalHeader) + at)) ||
            !WriteExactly(fd, piece.data(), n, static_cast<off_t>(at)))
            return false;
        at += n;
        if (hook)
        {
            hook = false;
            InPlaceHook(InPlaceStep::Copying);
        }
    }
    return true;
}

// Puts the journal's text over the file and flushes it. Room for all of it is taken first, so that
// a full disk fails before the first byte of the file changes (*touched stays false then).
bool CopyJournal(const InPlaceJournal& journal, int fd, bool* touched)
{
    *touched = false;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    const uint64_t length = journal.header.length;
    const uint64_t old = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t written = 0;
    if (const int err = g_reserveFailure.load())
    {
        errno = err;
        return false;
    }
    if (length > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0)
    {
        if (errno != EOPNOTSUPP && errno != ENOSYS)
            return false;
        // No way to take room beforehand: the part past the old end is written first, and taken
        // away again when it does not fit.
        if (length > old)
        {
            if (!CopyRange(journal, fd, old, length, false))
            {
                const int err = errno;
                (void)!ftruncate(fd, static_cast<off_t>(old));
                errno = err;
                return false;
            }
            written = old;
        }
    }
    *touched = true;
    if (!CopyRange(journal, fd, 0, written ? written : length, true) ||
        ftruncate(fd, static_cast<off_t>(length)) != 0)
        return false;
    ++g_fileSyncs;
    return fsync(fd) == 0;
}

// A journal that a save killed on its way left for the file is put in place, and one it had not
// finished goes; false with errno when the file cannot be mended (then it is not written).
bool FinishJournal(int besideFolderFd, int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    InPlaceJournal found, unfinished;
    const int got = FindJournal(fd, st, besideFolderFd, &found, &unfinished);
    if (unfinished.folderFd >= 0)
        RemoveJournal(&unfinished);
    if (got <= 0)
        return got == 0;
    // One damaged since it was sealed is no text of anybody's: it goes.
    if (!JournalTextIntact(found))
    {
        if (errno != EIO)
        {
            const int err = errno;
            CloseJournal(&found);
            errno = err;
            return false;
        }
        RemoveJournal(&found);
        return true;
    }
    bool touched = false;
    if (!CopyJournal(found, fd, &touched))
    {
        const int err = errno;
        CloseJournal(&found);
        errno = err;
        return false;
    }
    RemoveJournal(&found);
    return true;
}

// The whole text of the open file, read from its start.
bool ReadWhole(int fd, std::string* out, uint64_t maxBytes, uint64_t* fileBytes)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (fileBytes)
        *fileBytes = size;
    if (size > maxBytes)
    {
        errno = EFBIG;
        return false;
    }
    out->resize(static_cast<size_t>(size));
    if (!ReadExactly(fd, out->data(), out->size(), 0))
    {
        out->clear();
        return false;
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
    m_exists = false;
    m_renamed = false;
    m_buffer.clear();
    if (path.empty() || path.size() >= PATH_MAX)
    {
        errno = path.empty() ? ENOENT : ENAMETOOLONG; // as an open of the whole path would say
        return false;
    }
    Location at;
    if (!Locate(path, &at))
        return false;
    const struct stat& st = at.st;
    int err = 0;
    if (at.exists)
    {
        if (!S_ISREG(st.st_mode))
            err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        // No write bit for anyone is a write-protected file, also for root, who passes the access check.
        else if ((st.st_mode & 0222) == 0)
            err = EACCES;
        // Another user's file in a shared folder may have been put there for us to write into.
        else if (!TrustedIn(at.folderStat, st.st_uid))
            err = EACCES;
        else if (faccessat(at.folder, at.name.c_str(), W_OK, AT_EACCESS) != 0)
            err = errno;
    }
    // A descriptor that reads the folder, for the cleaner and the flush after the rename.
    if (err == 0)
    {
        m_folderFd = openat(at.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_folderFd < 0)
            err = errno;
    }
    close(at.folder);
    if (err != 0)
    {
        errno = err;
        return false;
    }
    m_name = at.name;
    m_exists = at.exists;
    RemoveStrayTemps(m_folderFd, at.folderStat, m_name);

    // A file with other hard links is written where it is, so that every name sees the new contents;
    // in a shared folder another user may have made that link to a file of ours elsewhere, so there the
    // name is replaced instead wherever the folder lets us.
    const bool renameForbidden = at.exists && StickyForbidsRename(at.folderStat, st);
    bool inPlace = at.exists && (renameForbidden || (st.st_nlink > 1 && !IsSharedFolder(at.folderStat)));
    if (!inPlace)
    {
        m_fd = CreateTemp(m_folderFd, m_name, &m_temp);
        if (m_fd < 0)
        {
            err = errno;
            // A folder that takes no new file: a writable target is written where it is.
            if (!at.exists || (err != EACCES && err != EPERM))
            {
                CloseAll();
                errno = err;
                return false;
            }
            inPlace = true;
        }
        else
        {
            TakeOwnerAndMark(m_fd, at.exists ? &st : nullptr);
            m_mode = at.exists ? (st.st_mode & 07777) : (0666 & ~CurrentUmask());
        }
    }
    if (inPlace)
    {
        // Every writer in place holds the lock until its Commit, so two saves never mix; the file is
        // written only once it is held and is still the one the name gives, and once a save killed
        // on its way has been finished.
        InPlaceHook(InPlaceStep::BeforeOpen);
        m_fd = OpenSameFile(m_folderFd, m_name, st);
        if (m_fd < 0 || !LockInPlace(m_fd) || !StillNamed(m_folderFd, m_name, m_fd) ||
            !FinishJournal(m_folderFd, m_fd) || !CreateJournal(m_folderFd, m_fd, &m_journal))
        {
            err = errno;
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
    // In place the text goes into the journal first.
    if (m_error == 0 && !m_buffer.empty())
    {
        if (m_inPlace)
            m_journal.hash.Add(m_buffer.data(), m_buffer.size());
        if (!WriteAll(m_inPlace ? m_journal.fd : m_fd, m_buffer.data(), m_buffer.size()))
            m_error = errno;
    }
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
        if (m_inPlace)
            m_journal.hash.Add(data, size);
        if (!WriteAll(m_inPlace ? m_journal.fd : m_fd, static_cast<const char*>(data), size))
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
    if (ok && m_inPlace)
        ok = CommitInPlace();
    // The final mode, with the mark kept until the rename, so that the cleaner still knows the file
    // as a leftover if the save is killed before it.
    if (ok && !m_inPlace)
    {
        (void)fchmod(m_fd, m_mode | kTempMark);
        ++g_fileSyncs;
        ok = fsync(m_fd) == 0;
    }
    // The temporary file is renamed while we still hold its lock, so no cleaner takes it.
    if (ok && !m_inPlace)
    {
        InPlaceHook(InPlaceStep::BeforeRename);
        ok = renameat(m_folderFd, m_temp.c_str(), m_folderFd, m_name.c_str()) == 0;
        if (ok)
        {
            m_temp.clear();
            m_renamed = true;
            // A save waiting for the old file's lock now finds the new file under the name.
            if (m_lockFd >= 0)
                close(m_lockFd);
            m_lockFd = -1;
            (void)fchmod(m_fd, m_mode);
            // The new contents are in place now, but not known to survive a crash until the folder is
            // on the disk: a failed flush fails the save. A file system that cannot flush folders
            // (EINVAL) has nothing more to write.
            ++g_folderSyncs;
            int err = g_folderSyncFailure.load();
            if (err == 0 && fsync(m_folderFd) != 0 && errno != EINVAL)
                err = errno;
            if (err != 0)
            {
                ok = false;
                m_error = err;
            }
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

bool FileReplacement::CommitInPlace()
{
    // The journal is on the disk, and room for the text taken, before the file changes; then the file
    // is written, cut to length and flushed before the journal goes.
    JournalHeader& h = m_journal.header;
    if (!MakeJournalHeader(m_fd, m_size, m_journal.hash.Value(), &h) ||
        pwrite(m_journal.fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || fsync(m_journal.fd) != 0 ||
        (fsync(m_journal.folderFd) != 0 && errno != EINVAL))
        return false;
    InPlaceHook(InPlaceStep::JournalWritten);
    bool touched = false;
    if (!CopyJournal(m_journal, m_fd, &touched))
    {
        // Once the file has changed the journal holds the only whole text: it stays for the readers
        // and the next save.
        if (touched)
            CloseJournal(&m_journal);
        return false;
    }
    RemoveJournal(&m_journal);
    return true;
}

bool FileReplacement::ReadCurrent(std::string* out, uint64_t maxBytes, uint64_t* fileBytes)
{
    out->clear();
    if (fileBytes)
        *fileBytes = 0;
    if (m_folderFd < 0)
    {
        errno = EBADF;
        return false;
    }
    if (m_inPlace)
        return ReadWhole(m_fd, out, maxBytes, fileBytes);
    if (!m_exists)
        return true;
    // The file this save renames over is held under the writers' lock from here to the rename, so
    // that no other save that merges into what it read falls in between.
    if (m_lockFd < 0 && !LockTarget())
        return errno == ENOENT;
    struct stat st;
    if (fstat(m_lockFd, &st) != 0)
        return false;
    // Our own lock keeps us from the readers' way in: the journal a save in place left is read here.
    InPlaceJournal journal;
    const int found = FindJournal(m_lockFd, st, m_folderFd, &journal);
    if (found < 0)
        return false;
    if (found > 0)
    {
        if (fileBytes)
            *fileBytes = journal.header.length;
        const bool read = ReadJournalText(journal, maxBytes, out);
        const int err = errno;
        CloseJournal(&journal);
        // One whose text does not match its checksum was damaged: the file is read.
        if (read || err != EIO)
        {
            if (read && fileBytes)
                *fileBytes = out->size();
            errno = err;
            return read;
        }
        out->clear();
    }
    return ReadWhole(m_lockFd, out, maxBytes, fileBytes);
}

bool FileReplacement::LockTarget()
{
    // A save that held the lock may have renamed a new file over the one we waited on: then the
    // lock of the file there now is taken, within the bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(InPlaceLockWaitMs());
    for (;;)
    {
        struct stat st;
        bool notRegular = false;
        const int fd = OpenRegularFileAt(m_folderFd, m_name.c_str(), O_RDWR | O_NOFOLLOW, &st, &notRegular);
        if (fd < 0)
        {
            if (errno == ELOOP || errno == ENXIO || (notRegular && errno == EINVAL))
                errno = EAGAIN;
            return false;
        }
        if (!LockInPlace(fd))
        {
            CloseKeepingErrno(fd);
            return false;
        }
        if (StillNamed(m_folderFd, m_name, fd))
        {
            m_lockFd = fd;
            return true;
        }
        close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
        {
            errno = EBUSY;
            return false;
        }
    }
}

void FileReplacement::Abandon()
{
    if (!m_temp.empty())
    {
        unlinkat(m_folderFd, m_temp.c_str(), 0);
        m_temp.clear();
    }
    // A journal not sealed goes; one whose copy failed part way stays (it was closed then).
    if (m_journal.fd >= 0)
        RemoveJournal(&m_journal);
    CloseAll();
    m_buffer.clear();
}

void FileReplacement::CloseAll()
{
    if (m_fd >= 0)
        close(m_fd);
    if (m_lockFd >= 0)
        close(m_lockFd);
    m_lockFd = -1;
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

void SetReplaceFileFolderSyncFailure(int err)
{
    g_folderSyncFailure = err;
}

void SetReplaceFileLockWait(int milliseconds)
{
    SetInPlaceLockWait(milliseconds);
}

void SetReplaceFileReserveFailure(int err)
{
    g_reserveFailure = err;
}

void SetReplaceFileInPlaceHook(std::function<void(InPlaceStep)> hook)
{
    const std::lock_guard<std::mutex> lock(g_hookMutex);
    g_inPlaceHook = std::move(hook);
}

#include "platform/win/RegularFile.h"

#include "platform/win/InPlaceJournal.h"

#include <cerrno>
#include <string>
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

void CloseKeepingErrno(int fd)
{
    const int e = errno;
    ::close(fd);
    errno = e;
}

int OpenRegularFile(const char* path, int flags, struct stat* stOut, bool* notRegular)
{
    return OpenRegularFileAt(AT_FDCWD, path, flags, stOut, notRegular);
}

int OpenRegularFileAt(int folderFd, const char* path, int flags, struct stat* stOut, bool* notRegular)
{
    if (notRegular)
        *notRegular = false;
    if (!path || !*path)
    {
        errno = ENOENT;
        return -1;
    }
    int fd;
    do
        fd = ::openat(folderFd, path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
    {
        if (errno == EISDIR && notRegular) // a folder asked for writing
            *notRegular = true;
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0)
    {
        CloseKeepingErrno(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode))
    {
        ::close(fd);
        if (notRegular)
            *notRegular = true;
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
    {
        CloseKeepingErrno(fd);
        return -1;
    }
    if (stOut)
        *stOut = st;
    return fd;
}

namespace
{
// Opens a file to read it whole: with the lock of readers held, so that no save in place is on its
// way, and with the text of the journal such a save left when it was cut off (*fromJournal). The
// status is the file's, taken after the lock, its size the text's.
int OpenToRead(int folderFd, const char* name, const std::string& path, struct stat* st, bool* notRegular,
               uint64_t maxBytes, std::string* journalText, bool* fromJournal)
{
    *fromJournal = false;
    // A name in a given folder is the file itself, never a link put there.
    const int fd =
        OpenRegularFileAt(folderFd, name, O_RDONLY | (folderFd == AT_FDCWD ? 0 : O_NOFOLLOW), st, notRegular);
    if (fd < 0)
        return -1;
    // A writer we waited for may have changed the file meanwhile.
    if (!LockForReading(fd) || ::fstat(fd, st) != 0)
    {
        CloseKeepingErrno(fd);
        return -1;
    }
    const int beside = folderFd == AT_FDCWD ? FolderOfOpenFile(fd, path) : ::dup(folderFd);
    InPlaceJournal journal;
    const int found = beside >= 0 ? FindJournal(fd, *st, beside, &journal) : 0;
    if (beside >= 0)
        ::close(beside);
    if (found == 0)
        return fd;
    const bool read = found > 0 && ReadJournalText(journal, maxBytes, journalText);
    const int err = errno;
    const uint64_t length = journal.header.length;
    CloseJournal(&journal);
    // A journal whose text does not match its checksum was damaged: the file is read.
    if (found > 0 && !read && err == EIO)
        return fd;
    if (!read)
    {
        if (found > 0)
            st->st_size = static_cast<off_t>(length);
        ::close(fd);
        errno = err;
        return -1;
    }
    st->st_size = static_cast<off_t>(length);
    *fromJournal = true;
    return fd;
}

bool ReadOpened(int fd, const struct stat& st, std::string* out, uint64_t maxBytes, uint64_t* fileBytes)
{
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (fileBytes)
        *fileBytes = size;
    // A huge (or sparse) file is refused before anything is taken for it.
    if (size > maxBytes)
    {
        ::close(fd);
        errno = EFBIG;
        return false;
    }
    // A large file is held once, not grown into twice its size.
    if (size > 0)
        out->reserve(static_cast<size_t>(size));
    char buf[4096];
    for (;;)
    {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0 && out->size() + static_cast<size_t>(n) > maxBytes)
        {
            // It grew while we read it (or its size was not told, as in /proc).
            ::close(fd);
            out->clear();
            out->shrink_to_fit();
            errno = EFBIG;
            return false;
        }
        if (n > 0)
        {
            out->append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            CloseKeepingErrno(fd);
            out->clear();
            return false;
        }
        break;
    }
    ::close(fd);
    return true;
}

bool ReadAt(int folderFd, const std::string& name, std::string* out, bool* notRegular, uint64_t maxBytes,
            uint64_t* fileBytes)
{
    out->clear();
    if (fileBytes)
        *fileBytes = 0;
    struct stat st = {};
    bool fromJournal = false;
    const int fd = OpenToRead(folderFd, name.c_str(), name, &st, notRegular, maxBytes, out, &fromJournal);
    if (fd < 0)
    {
        if (errno == EFBIG && fileBytes)
            *fileBytes = static_cast<uint64_t>(st.st_size);
        return false;
    }
    if (!fromJournal)
        return ReadOpened(fd, st, out, maxBytes, fileBytes);
    ::close(fd);
    if (fileBytes)
        *fileBytes = out->size();
    return true;
}
} // namespace

bool ReadRegularFile(const std::string& path, std::string* out, bool* notRegular, uint64_t maxBytes,
                     uint64_t* fileBytes)
{
    return ReadAt(AT_FDCWD, path, out, notRegular, maxBytes, fileBytes);
}

bool ReadRegularFileAt(int folderFd, const std::string& name, std::string* out, bool* notRegular,
                       uint64_t maxBytes, uint64_t* fileBytes)
{
    return ReadAt(folderFd, name, out, notRegular, maxBytes, fileBytes);
}

int OpenRegularFileToRead(const char* path, struct stat* stOut, bool* notRegular)
{
    struct stat st;
    std::string text;
    bool fromJournal = false;
    const int fd =
        OpenToRead(AT_FDCWD, path, path ? path : "", &st, notRegular, UINT64_MAX, &text, &fromJournal);
    if (fd < 0 || !fromJournal)
    {
        if (fd >= 0 && stOut)
            *stOut = st;
        return fd;
    }
    ::close(fd);
    // The journal's text, in a file of its own in memory that reads like the file.
    const int copy = memfd_create("marlix-journal-text", MFD_CLOEXEC);
    if (copy < 0)
        return -1;
    for (size_t at = 0; at < text.size();)
    {
        const ssize_t n = ::write(copy, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            CloseKeepingErrno(copy);
            return -1;
        }
        at += static_cast<size_t>(n);
    }
    if (::lseek(copy, 0, SEEK_SET) != 0)
    {
        CloseKeepingErrno(copy);
        return -1;
    }
    if (stOut)
        *stOut = st;
    return copy;
}

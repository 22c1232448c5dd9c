#include "platform/win/RegularFile.h"

#include <cerrno>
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

bool ReadRegularFile(const std::string& path, std::string* out, bool* notRegular, uint64_t maxBytes,
                     uint64_t* fileBytes)
{
    out->clear();
    if (fileBytes)
        *fileBytes = 0;
    struct stat st;
    const int fd = OpenRegularFile(path.c_str(), O_RDONLY, &st, notRegular);
    if (fd < 0)
        return false;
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

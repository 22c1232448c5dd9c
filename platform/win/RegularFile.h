// Files read by name: opened without ever blocking in the open, and only when they are regular
// files. A FIFO named as a warp file, a snapshot or a rig would otherwise hang the program in its
// open (waiting for a writer nobody starts), and a device or socket is no file to load.
//
// The check runs on the open descriptor (fstat), so nothing can be swapped in between a look and
// the open; the non-blocking flag is cleared again before the descriptor is handed out.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>

// Opens the UTF-8 path with flags (O_RDONLY, O_WRONLY or O_RDWR, plus e.g. O_NOFOLLOW); close on
// exec and no controlling terminal are always added. Returns the descriptor, or -1 with errno set.
// A path naming anything but a regular file gives -1 with *notRegular (when given) true and errno
// EISDIR for a folder, EINVAL for a FIFO, device or socket. *st (when given) receives the file's
// status.
int OpenRegularFile(const char* path, int flags, struct stat* st = nullptr, bool* notRegular = nullptr);
// The same for a name in the folder open as folderFd (AT_FDCWD: the current folder).
int OpenRegularFileAt(int folderFd, const char* name, int flags, struct stat* st = nullptr,
                      bool* notRegular = nullptr);

// Reads a whole regular file into *out, room for its size taken at once. False with errno set
// (and *notRegular as above) when it cannot be opened or read; *out then holds nothing.
// A file of more than maxBytes is not read: false with errno EFBIG (also when it grows past the
// bound while it is read). *fileBytes (when given) receives the size the file had when opened.
bool ReadRegularFile(const std::string& path, std::string* out, bool* notRegular = nullptr,
                     uint64_t maxBytes = UINT64_MAX, uint64_t* fileBytes = nullptr);

// Closes fd, leaving errno as the failure before it.
void CloseKeepingErrno(int fd);

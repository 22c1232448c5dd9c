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

// Reads a whole regular file into *out, room for its size taken at once, under the lock of readers
// and from the journal of a save in place that was cut off (see OpenRegularFileToRead); a save in
// place that holds the file longer than the writers' bound fails the read with EBUSY. False with errno set
// (and *notRegular as above) when it cannot be opened or read; *out then holds nothing.
// A file of more than maxBytes is not read: false with errno EFBIG (also when it grows past the
// bound while it is read). *fileBytes (when given) receives the size the file had when opened.
bool ReadRegularFile(const std::string& path, std::string* out, bool* notRegular = nullptr,
                     uint64_t maxBytes = UINT64_MAX, uint64_t* fileBytes = nullptr);

// The same for a name in the folder open as folderFd, which is not followed when it is a link (ELOOP).
bool ReadRegularFileAt(int folderFd, const std::string& name, std::string* out, bool* notRegular = nullptr,
                       uint64_t maxBytes = UINT64_MAX, uint64_t* fileBytes = nullptr);
// Opens a regular file to read it from the start, as OpenRegularFile with O_RDONLY would, holding
// the lock of readers (InPlaceJournal.h) until the descriptor is closed; where a save in place was
// cut off, the descriptor reads the text of its journal instead (a copy in memory).
int OpenRegularFileToRead(const char* path, struct stat* st = nullptr, bool* notRegular = nullptr);

// Closes fd, leaving errno as the failure before it.
void CloseKeepingErrno(int fd);

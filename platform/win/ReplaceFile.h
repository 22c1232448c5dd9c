// Replacing a file without harming what the user had: every file the program saves goes through here.
//
// The new contents go into a temporary file of ours beside the target, which is flushed to the disk and
// renamed over the target only when it is complete; a failure at any point removes it and leaves the old
// file as it was. Around that:
// - a symbolic link is followed to the file it names; that file is replaced and the link stays;
// - in a shared folder (sticky and writable by all, as the temporary folder is) the kernel's rules for
//   them hold whatever the machine sets (fs.protected_symlinks, fs.protected_regular): a link there is
//   followed only when it belongs to the saver or to the folder's owner, at every step of a chain of
//   links and for folders on the way, and a file there that belongs to neither is not written; such a
//   save fails with EACCES and changes nothing;
// - the temporary file is created exclusively, under a short name of its own in the target's folder
//   (".marlix-save-" and six letters or digits), so any legal target name can be saved and no other
//   file is ever touched; it is locked (flock) while it is written, and marked (the sticky bit, which
//   means nothing for a file) until it has taken the target's name;
// - the new file keeps the old file's mode, and its owner and group where the process may set them;
// - a target without any write bit (as the read-only attribute would have it, root included), one the
//   user may not write, or one on a read-only file system is not replaced: the save fails;
// - a target that has other hard links, or whose folder takes no new file while the target itself is
//   writable, is written in place; in a shared folder, where another user may have made such a link, a
//   target with other links is replaced instead wherever the folder lets the saver rename it (the other
//   names keep what they held);
// - writers in place exclude each other and readers (ReadRegularFile, OpenRegularFileToRead): each
//   holds a write lock on the open file (an open file description lock on bytes [0, kInPlaceLockEnd))
//   from Begin to the end of Commit, waiting at most 5 s for it; a writer that does not get it fails
//   with EBUSY and has not touched the file. Where the file system has no such locks, the file is
//   written without; a renaming save that reads the target first (ReadCurrent: one that merges into
//   what it read) holds the same lock on the target from that read to its rename;
// - a write in place leaves the old text or the new one, whole: the new text goes into a journal
//   (InPlaceJournal.h) that is flushed, room for the text is taken on the disk, and only then is the
//   file written and cut to length, flushed, and the journal removed. A failure before the file
//   changes (a full disk: ENOSPC, a file too large for the process: EFBIG) leaves it as it was; a
//   kill or a failure after that leaves the journal, whose text readers then read and the next save
//   of the file puts in place first;
// - temporary files of the saver's that nobody holds locked, still marked and with no other link (left
//   by a save that was killed) are removed by the next save into their folder; root removes those of
//   other users too, except in a sticky folder. The target itself is never taken, whatever its name;
// - the data is flushed (fsync) before the rename and the folder after it; a folder that cannot be
//   flushed fails the save, though the new contents are in place then (see Commit).
// Paths are UTF-8 file-system names. On failure errno tells why.
#pragma once

#include "platform/win/InPlaceJournal.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

class FileReplacement
{
public:
    FileReplacement() = default;
    ~FileReplacement(); // an uncommitted replacement is abandoned
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Starts replacing path; false when it may not or cannot be replaced (nothing was changed).
    bool Begin(const std::string& path);
    // Buffered; a failure shows at the latest in Commit.
    bool Write(const void* data, size_t size);
    // The target's contents as they are now, read under the writers' lock, which is held from here
    // to the end of Commit (in place) or to the rename, so that a read, a change and the write are
    // one step for other writers in place and other saves that read first; a save that renamed a
    // new file over the target meanwhile gives that file's contents. A missing target reads as
    // empty. False with errno as ReadRegularFile's.
    bool ReadCurrent(std::string* out, uint64_t maxBytes = UINT64_MAX, uint64_t* fileBytes = nullptr);
    // Puts the new contents in the target's place; false when any step failed. The old file then stays,
    // except when only the flush of the folder after the rename failed: the new contents are in place
    // then (Renamed()), but not known to survive a crash; and in place when the copy over the file
    // failed part way: readers then read the new text from the journal, which the next save finishes.
    bool Commit();
    // Removes the temporary file; the target stays as it was (a write in place stays as far as it got).
    void Abandon();

    bool InPlace() const { return m_inPlace; }
    // The new file has taken the target's name (also when Commit failed after that).
    bool Renamed() const { return m_renamed; }
    // Bytes given to Write since Begin.
    uint64_t Size() const { return m_size; }

private:
    bool Flush();
    bool CommitInPlace();
    bool LockTarget();
    void CloseAll();

    std::string m_name; // of the file replaced in m_folderFd (symbolic links resolved)
    std::string m_temp; // name in m_folderFd; empty when written in place
    int m_fd = -1;
    int m_folderFd = -1;
    int m_lockFd = -1; // the target a renaming save has read, under the writers' lock
    int m_error = 0;   // first failure
    bool m_inPlace = false;
    bool m_exists = false;    // the target existed at Begin
    InPlaceJournal m_journal; // of a write in place
    bool m_renamed = false;
    mode_t m_mode = 0; // the replacement's final mode
    uint64_t m_size = 0;
    std::string m_buffer;
};

// The folder holding path's file: "." for a bare name, "/" for one in the root.
std::string FolderOf(const std::string& path);

// The whole contents in one go.
bool ReplaceFileContents(const std::string& path, const void* data, size_t size);
// The same for an ANSI (Windows-1252) path, refused (EINVAL) where the ANSI open would refuse it:
// an empty path or one holding '?'.
bool ReplaceFileContentsA(const char* ansiPath, const void* data, size_t size);

// For tests: what the replacements did, and a write failure to inject.
struct ReplaceFileCounters
{
    uint64_t writes = 0;      // write calls on the new file
    uint64_t fileSyncs = 0;   // fsync of the new file
    uint64_t folderSyncs = 0; // fsync of the folder after a rename
    uint64_t replaced = 0;    // committed through a temporary file
    uint64_t inPlace = 0;     // committed in place
};
ReplaceFileCounters GetReplaceFileCounters();
void ResetReplaceFileCounters();
// Every following write on a new file fails with err (0: writes work again).
void SetReplaceFileWriteFailure(int err);
// Every following flush of a folder after a rename fails with err (0: they work again).
void SetReplaceFileFolderSyncFailure(int err);
// The longest wait for the lock of writers and readers in place (negative: the usual 5 s again).
void SetReplaceFileLockWait(int milliseconds);
// Every following reservation of room for a save in place fails with err (0: they work again).
void SetReplaceFileReserveFailure(int err);
// Called by a save in place on its way: before it opens the file, once when it finds the lock
// taken (then it waits), when its journal is on the disk, and when the first piece of the new text
// is over the file; and by a renaming save when it has made its temporary file and just before its
// rename. An empty hook: none.
enum class InPlaceStep
{
    BeforeOpen,
    LockBusy,
    JournalWritten,
    Copying,
    TempCreated,
    BeforeRename,
};
void SetReplaceFileInPlaceHook(std::function<void(InPlaceStep)> hook);

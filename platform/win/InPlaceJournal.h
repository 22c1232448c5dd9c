// Journals of saves in place, and the lock readers take against those saves.
//
// A save in place (ReplaceFile.h) first writes the whole new text into a journal: a file of ours
// named after the target's device and inode, beside the target or, where its folder takes no new
// file, in the user's journal folder ($XDG_STATE_HOME/marlix-journal, else
// ~/.local/state/marlix-journal, 0700). The journal is flushed before the first byte of the target
// changes, copied over it, and removed once the target is on the disk. A save killed while it copies
// leaves it behind: the next save of the file finishes the copy first, and a reader that finds it
// reads its text, so nobody sees a mix of the old text and the new.
//
// A journal counts only when it is surely the writer's for this very file: a regular file with one
// name, belonging to the file's owner, root or the reader, writable by nobody else, for the same
// device, inode and (where the file system tells it) birth time, and with the length and checksum
// of its text as sealed. Anything else under its name is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

struct stat;

// The end of the range that writers in place lock. Other users of a saved file (the simulated rig's
// change lock) lock from here on, so that their lock and a save in place of the same process (whose
// locks on two descriptors conflict) never meet.
constexpr off_t kInPlaceLockEnd = static_cast<off_t>(1) << 62;

// The longest wait for a lock of writers or readers in place: 5 s unless a test set another.
int InPlaceLockWaitMs();
void SetInPlaceLockWait(int milliseconds); // negative: the usual 5 s again

// The shared lock of readers on bytes [0, kInPlaceLockEnd) of the open file, which a writer in place
// holding its own excludes: false with errno EBUSY when one holds it for all of the wait. Where the
// file system has no such locks the file is read without. The lock goes with the descriptor.
bool LockForReading(int fd);
// The lock of either kind (F_RDLCK, F_WRLCK) on that range, waited for at most the bound, in pauses
// from firstPauseUs doubling up to longestPauseUs; onBusy (when given) is called once, when the lock
// is first found taken. False with errno EBUSY when another holds it all that time; after that, waits
// of the same kind for the same file are short (250 ms) until one of them gets its lock.
bool LockInPlaceRange(int fd, short type, long firstPauseUs, long longestPauseUs, void (*onBusy)());

// A checksum of the text that a journal carries, taken piece by piece.
struct JournalHash
{
    uint64_t state = 0x9E3779B97F4A7C15ull;
    uint64_t carry = 0;
    unsigned carried = 0;
    uint64_t length = 0;
    void Add(const void* data, size_t size);
    uint64_t Value() const;
};

struct JournalHeader
{
    char magic[8];
    uint64_t dev;
    uint64_t ino;
    int64_t birthSec;
    uint32_t birthNsec;
    uint32_t hasBirth;
    uint64_t length;   // of the text that follows the header
    uint64_t textHash; // JournalHash of the text
    uint64_t headerHash;
};
static_assert(sizeof(JournalHeader) == 64, "the journal's header is 64 bytes on disk");

// A journal being written (by a save) or found (by the next one).
struct InPlaceJournal
{
    int fd = -1;
    int folderFd = -1; // where its name is
    std::string name;
    JournalHeader header = {};
    JournalHash hash;
};

// All size bytes at offset at of the open file, read or written; false with errno (EIO for a file
// that ends before them) otherwise.
bool ReadExactly(int fd, void* data, size_t size, off_t at);
bool WriteExactly(int fd, const void* data, size_t size, off_t at);

// The header a journal of the open file fd carries for text of the given length and checksum.
bool MakeJournalHeader(int fd, uint64_t length, uint64_t textHash, JournalHeader* header);

// The user's journal folder, opened for reading; made (0700) when create is set. -1 with errno when
// there is none or it is not the user's alone.
int OpenJournalFolder(bool create);

// The journal's name for the open file fd.
std::string JournalName(const struct stat& st);

// Looks for a journal of the open file fd (status st) beside it (in besideFolderFd) and in the
// user's journal folder. 1: a whole, trusted one, open in *found with its header read; 0: none;
// -1 with errno: one was found that cannot be read. *damaged (when given) receives a journal under
// the name that is the user's or the owner's but not whole, so that a writer holding the lock may
// remove it (its folderFd -1 when there is none).
int FindJournal(int fd, const struct stat& st, int besideFolderFd, InPlaceJournal* found,
                InPlaceJournal* damaged = nullptr);

// Reads a found journal's text, checked against its checksum; false (EIO for a text that does not
// match, EFBIG beyond maxBytes) otherwise.
bool ReadJournalText(const InPlaceJournal& journal, uint64_t maxBytes, std::string* text);
// Whether its text matches its checksum, read in pieces.
bool JournalTextIntact(const InPlaceJournal& journal);

// Closes the journal's descriptors (the file stays).
void CloseJournal(InPlaceJournal* journal);

// The folder of the name the file open as fd was opened by (O_PATH), or of path when that is not
// known: where a journal beside it is. -1 with errno on failure.
int FolderOfOpenFile(int fd, const std::string& path);

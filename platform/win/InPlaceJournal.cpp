/*
 * Keeps a journal of a file's text, either beside the file or in a private per-user state folder,
 * named from the file's device and inode. Its header ties the journal to that exact file through
 * device, inode and birth time. It also records the text's length and hash, then seals those
 * fields with a hash of their own, so OpenJournalIn accepts only a sealed journal made for this
 * file. FindJournal searches both places; ReadJournalText and JournalTextIntact then check the
 * text. Range locks wait with backoff, bounded, and cut short for a file whose last wait of that
 * kind ran out.
 */
#include "platform/win/InPlaceJournal.h"

#include "platform/win/RegularFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{
constexpr int kLockWaitMs = 5000;
constexpr char kMagic[8] = {'M', 'R', 'L', 'X', 'J', 'N', 'L', '1'};
constexpr char kJournalPrefix[] = ".marlix-journal-";
constexpr char kJournalFolder[] = "marlix-journal";

// Shared by every thread; SetInPlaceLockWait sets it, and a negative value there restores the 5000
// ms default.
std::atomic<int> g_lockWaitMs{kLockWaitMs};
// After a wait that ran out, waits of its kind (read or write) for the same file are this short until
// one gets the lock: a run whose every display fails for a stopped program ends in seconds, not in
// seconds per display. A lock of the other kind may still be had meanwhile (a reader stopped while
// holding its lock keeps writers out, not readers).
constexpr int kStuckWaitMs = 250;
// The file and lock type whose last wait ran out, with type -1 meaning none; the three are stored
// and read one by one.
std::atomic<uint64_t> g_stuckDev{0}, g_stuckIno{0};
std::atomic<int> g_stuckType{-1};

uint64_t Rotl(uint64_t x, int r)
{
    // r must lie in 1..63; only 27 is passed here.
    return (x << r) | (x >> (64 - r));
}

uint64_t Mix(uint64_t h, uint64_t word)
{
    h ^= word * 0x87C37B91114253D5ull;
    return Rotl(h, 27) * 0x4CF5AD432745937Full + 0x52DCE729ull;
}

uint64_t Final(uint64_t h)
{
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

uint64_t HeaderHash(const JournalHeader& h)
{
    JournalHash hash;
    // Hashes only the header bytes before headerHash, padding included; MakeJournalHeader zeroes
    // the whole header first, so those padding bytes are always the same.
    hash.Add(&h, offsetof(JournalHeader, headerHash));
    return hash.Value();
}

// Its owner, the file's owner, root or the reader himself: nobody else can have written it.
bool TrustedJournal(const struct stat& journal, const struct stat& file)
{
    const uid_t owner = journal.st_uid;
    // Exactly one link, so no other name can reach it, and no group or other write bit.
    return S_ISREG(journal.st_mode) && journal.st_nlink == 1 && (journal.st_mode & 022) == 0 &&
           (owner == file.st_uid || owner == 0 || owner == geteuid());
}

// 1 whole and trusted, 0 none under the name, -1 with errno on a failure to look; *damaged gets
// a journal of the right name that can be trusted but is not whole.
int OpenJournalIn(int folderFd, const std::string& name, int fileFd, const struct stat& file,
                  InPlaceJournal* found, bool* damaged)
{
    *damaged = false;
    struct stat st;
    bool notRegular = false;
    const int fd = OpenRegularFileAt(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW, &st, &notRegular);
    if (fd < 0)
        return errno == ENOENT || errno == ELOOP || notRegular || errno == EACCES ? 0 : -1;
    JournalHeader h;
    if (!TrustedJournal(st, file))
    {
        close(fd);
        return 0;
    }
    JournalHeader want;
    // Rebuilding the header from the file as it is now and comparing every byte rejects a journal
    // made for another file that reused the device and inode, via the birth time where statx gives
    // one.
    const bool whole = st.st_size >= static_cast<off_t>(sizeof h) && ReadExactly(fd, &h, sizeof h, 0) &&
                       std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 && h.headerHash == HeaderHash(h) &&
                       h.length == static_cast<uint64_t>(st.st_size) - sizeof h &&
                       MakeJournalHeader(fileFd, h.length, h.textHash, &want) &&
                       std::memcmp(&want, &h, sizeof h) == 0;
    if (!whole)
    {
        // Ours but not sealed (or not for this file any more: another file under its old inode).
        close(fd);
        *damaged = true;
        return 0;
    }
    found->fd = fd;
    found->header = h;
    found->name = name;
    return 1;
}
} // namespace

bool ReadExactly(int fd, void* data, size_t size, off_t at)
{
    char* p = static_cast<char*>(data);
    while (size > 0)
    {
        const ssize_t n = pread(fd, p, size, at);
        // Interrupted reads retry, and reaching end of file before size bytes counts as an I/O
        // error.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteExactly(int fd, const void* data, size_t size, off_t at)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t n = pwrite(fd, p, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int InPlaceLockWaitMs()
{
    return g_lockWaitMs.load();
}

void SetInPlaceLockWait(int milliseconds)
{
    g_lockWaitMs = milliseconds >= 0 ? milliseconds : kLockWaitMs;
}

bool LockInPlaceRange(int fd, short type, long firstPauseUs, long longestPauseUs, void (*onBusy)())
{
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    // One range from 0 to kInPlaceLockEnd, so readers and writers contend for the same bytes.
    range.l_len = kInPlaceLockEnd;
    struct stat id = {};
    const bool known = fstat(fd, &id) == 0;
    const bool stuck = known && g_stuckType.load() == type && g_stuckDev.load() == id.st_dev &&
                       g_stuckIno.load() == id.st_ino;
    // Example: with the default 5000 ms, after a timed-out read wait on this file the next read
    // wait on it gets only 250 ms.
    const int bound = stuck ? std::min(g_lockWaitMs.load(), kStuckWaitMs) : g_lockWaitMs.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
    bool waited = false;
    for (long pauseUs = firstPauseUs;;)
    {
        if (fcntl(fd, F_OFD_SETLK, &range) == 0)
        {
            if (stuck)
                g_stuckType = -1;
            return true;
        }
        if (errno == EINTR)
            continue;
        // These errors mean the file system cannot lock, so the caller goes on unlocked instead of
        // failing.
        if (errno == ENOLCK || errno == EINVAL || errno == EOPNOTSUPP)
            return true;
        if (errno != EAGAIN && errno != EACCES)
            return false;
        if (!waited && onBusy)
            onBusy();
        waited = true;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
        {
            // Recorded only when fstat worked, so the next wait of this type on this file is the
            // short one.
            if (known)
            {
                g_stuckDev = id.st_dev;
                g_stuckIno = id.st_ino;
                g_stuckType = type;
            }
            errno = EBUSY;
            return false;
        }
        const long leftUs =
            static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(left).count());
        // Pauses never run past the deadline and last at least 1 µs; with 50 and 2000 they go 50,
        // 100, 200 and so on up to 1600, then 2000 each time.
        usleep(static_cast<useconds_t>(std::max(1L, std::min(pauseUs, leftUs))));
        pauseUs = std::min(pauseUs * 2, longestPauseUs);
    }
}

bool LockForReading(int fd)
{
    // Short pauses: a save in place holds the lock for a moment only, and a reader that slept past
    // the gap before the next one would wait for that one too.
    return LockInPlaceRange(fd, F_RDLCK, 50, 2000, nullptr);
}

void JournalHash::Add(const void* data, size_t size)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    length += size;
    // Bytes left over from an earlier call are completed into a word first, so Add of 3 bytes and
    // then 5 hashes like a single Add of the same 8.
    while (size > 0 && carried != 0)
    {
        carry |= static_cast<uint64_t>(*p++) << (8 * carried);
        --size;
        if (++carried == 8)
        {
            state = Mix(state, carry);
            carry = 0;
            carried = 0;
        }
    }
    for (; size >= 8; p += 8, size -= 8)
    {
        uint64_t word;
        std::memcpy(&word, p, 8);
        state = Mix(state, word);
    }
    for (; size > 0; --size)
        carry |= static_cast<uint64_t>(*p++) << (8 * carried++);
}

uint64_t JournalHash::Value() const
{
    // Folding in the leftover bytes and the total length keeps "a" and "a\0" apart, though both
    // leave the same carry; the state is not changed.
    return Final(Mix(Mix(state, carry), length));
}

bool MakeJournalHeader(int fd, uint64_t length, uint64_t textHash, JournalHeader* h)
{
    std::memset(h, 0, sizeof *h);
    struct statx sx = {};
    // Identity comes from the open descriptor, not from a path that may by now name something
    // else.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0)
        return false;
    std::memcpy(h->magic, kMagic, sizeof kMagic);
    h->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    h->ino = sx.stx_ino;
    // The birth time tells a new file that got a deleted one's inode from the old one.
    if (sx.stx_mask & STATX_BTIME)
    {
        h->hasBirth = 1;
        h->birthSec = sx.stx_btime.tv_sec;
        h->birthNsec = sx.stx_btime.tv_nsec;
    }
    h->length = length;
    h->textHash = textHash;
    h->headerHash = HeaderHash(*h);
    return true;
}

int OpenJournalFolder(bool create)
{
    std::string base;
    const char* within[3] = {};
    // Only absolute values count: XDG_STATE_HOME gets the journal folder right under it, and HOME
    // gets it under .local/state.
    if (const char* x = getenv("XDG_STATE_HOME"); x && x[0] == '/')
    {
        base = x;
        within[0] = kJournalFolder;
    }
    else if (const char* home = getenv("HOME"); home && home[0] == '/')
    {
        base = home;
        within[0] = ".local";
        within[1] = "state";
        within[2] = kJournalFolder;
    }
    else
    {
        errno = ENOENT;
        return -1;
    }
    int folder = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Only the base itself is made when missing, never its parents.
    if (folder < 0 && errno == ENOENT && create && mkdir(base.c_str(), 0700) == 0)
        folder = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; folder >= 0 && i < 3 && within[i]; ++i)
    {
        if (create && mkdirat(folder, within[i], 0700) != 0 && errno != EEXIST)
        {
            CloseKeepingErrno(folder);
            return -1;
        }
        const bool last = i == 2 || !within[i + 1];
        // Each step opens relative to the last with O_NOFOLLOW, so a symbolic link anywhere in the
        // chain stops the walk.
        const int next =
            openat(folder, within[i], (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        CloseKeepingErrno(folder);
        folder = next;
    }
    if (folder < 0)
        return -1;
    // Nobody else may put a journal there, nor take one away.
    struct stat st;
    if (fstat(folder, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    {
        close(folder);
        errno = EACCES;
        return -1;
    }
    return folder;
}

std::string JournalName(const struct stat& st)
{
    char name[64];
    // Example: device 0x803 and inode 0x1a2b give the prefix followed by "803-1a2b".
    std::snprintf(name, sizeof name, "%s%llx-%llx", kJournalPrefix,
                  static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
    return name;
}

int FindJournal(int fd, const struct stat& st, int besideFolderFd, InPlaceJournal* found,
                InPlaceJournal* damaged)
{
    const std::string name = JournalName(st);
    if (damaged)
        damaged->folderFd = -1;
    for (int place = 0; place < 2; ++place)
    {
        // A duplicate is used so that closing the journal leaves the caller's folder open; the
        // state folder is looked up here but never created.
        const int folder = place == 0 ? dup(besideFolderFd) : OpenJournalFolder(false);
        if (folder < 0)
            continue;
        bool bad = false;
        const int got = OpenJournalIn(folder, name, fd, st, found, &bad);
        if (got == 1)
        {
            found->folderFd = folder;
            return 1;
        }
        // Only the first damaged journal is kept, with its folder left open for the caller, and
        // the search goes on.
        if (bad && damaged && damaged->folderFd < 0)
        {
            damaged->folderFd = folder;
            damaged->name = name;
            continue;
        }
        CloseKeepingErrno(folder);
        // A failure to look returns -1 at once, even when the state folder has not been tried.
        if (got < 0)
            return -1;
    }
    return 0;
}

bool ReadJournalText(const InPlaceJournal& journal, uint64_t maxBytes, std::string* text)
{
    text->clear();
    // The size cap is checked before any room is allocated for the text.
    if (journal.header.length > maxBytes)
    {
        errno = EFBIG;
        return false;
    }
    text->resize(static_cast<size_t>(journal.header.length));
    JournalHash hash;
    if (!ReadExactly(journal.fd, text->data(), text->size(), sizeof(JournalHeader)))
    {
        text->clear();
        return false;
    }
    hash.Add(text->data(), text->size());
    if (hash.Value() != journal.header.textHash)
    {
        text->clear();
        errno = EIO;
        return false;
    }
    return true;
}

bool JournalTextIntact(const InPlaceJournal& journal)
{
    // Reads in 64 KiB pieces, so a large journal is verified without holding its whole text.
    static constexpr size_t kPiece = 1 << 16;
    std::string piece(kPiece, '\0');
    JournalHash hash;
    for (uint64_t at = 0; at < journal.header.length;)
    {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, journal.header.length - at));
        if (!ReadExactly(journal.fd, piece.data(), n, static_cast<off_t>(sizeof(JournalHeader) + at)))
            return false;
        hash.Add(piece.data(), n);
        at += n;
    }
    if (hash.Value() == journal.header.textHash)
        return true;
    errno = EIO;
    return false;
}

void CloseJournal(InPlaceJournal* journal)
{
    if (journal->fd >= 0)
        close(journal->fd);
    if (journal->folderFd >= 0)
        close(journal->folderFd);
    // Both descriptors become -1, so a second call closes nothing.
    journal->fd = -1;
    journal->folderFd = -1;
}

int FolderOfOpenFile(int fd, const std::string& path)
{
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::string name(PATH_MAX, '\0');
    // The /proc link names where the open file is now, even after a rename; a result that fills
    // the whole buffer may be cut and is not used.
    const ssize_t n = readlink(link, name.data(), name.size());
    if (n > 0 && static_cast<size_t>(n) < name.size() && name[0] == '/')
    {
        name.resize(static_cast<size_t>(n));
        constexpr char kDeleted[] = " (deleted)";
        // A file removed after it was opened ends in " (deleted)"; then its old folder is not used
        // and the given path decides instead.
        const bool deleted =
            name.size() > sizeof kDeleted - 1 &&
            name.compare(name.size() - (sizeof kDeleted - 1), std::string::npos, kDeleted) == 0;
        if (!deleted)
        {
            const size_t slash = name.rfind('/');
            const std::string folder = slash == 0 ? "/" : name.substr(0, slash);
            const int folderFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (folderFd >= 0)
                return folderFd;
        }
    }
    const size_t slash = path.rfind('/');
    // A bare name means the current folder, and "/x" gives "/".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

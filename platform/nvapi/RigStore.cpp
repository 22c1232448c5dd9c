// The rig's storage in the simulated driver: the rig lock, the state folder, loading the rig for a
// session and writing changes back.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/nvapi/RigStore.h"
#include "platform/nvapi/SimInternal.h"
#include "platform/nvapi/Simulator.h"
#include "platform/win/PathWalk.h"
#include "platform/win/RegularFile.h"
#include "platform/win/ReplaceFile.h"

namespace nvsim {
namespace {

// ---------------------------------------------------------------------------
// Persistence. Rig files are read with ReadRegularFile: a FIFO, folder or device named as the
// rig is refused without waiting in its open, and a file above kMaxRigFileBytes unread.

// A read failed because there is no such file (a missing folder on its path included).
bool Missing(int err, bool notRegular)
{
    return !notRegular && (err == ENOENT || err == ENOTDIR);
}

// Why a rig file cannot be read, for the messages.
std::string ReadFailure(const RigRead& how)
{
    if (how.notRegular)
        return how.err == EISDIR ? "it is a folder" : "it is not a regular file";
    if (how.err == EFBIG)
        return "it holds " + std::to_string(how.bytes) + " bytes, more than the " +
               std::to_string(kMaxRigFileBytes) + " a rig file may hold";
    if (how.err == EBUSY)
        return "it is locked by another program writing it";
    return strerror(how.err);
}

// What identifies a file's contents between two looks without reading it again.
bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

StartRead& Start()
{
    static StartRead s;
    return s;
}

// The save helper's in-place writes lock the contents' range, which must end before the rig lock's byte:
// both are taken by this process on one file at once.
static_assert(kRigLockByte >= kInPlaceLockEnd);

// ---------------------------------------------------------------------------
// The rig lock. Every change of a rig file is a read-modify-write under an exclusive lock, so
// that two programs on one rig never lose each other's changes.
//
// The lock is an open-file-description write lock (fcntl F_OFD_SETLK) of the single byte at
// kRigLockByte of the rig file itself, on the file opened for writing. So every name of one file
// (hard links, symbolic links, bind mounts) and every program of every user who may write it meet
// the same lock, whatever their environment, and only they can take it; byte locks of other
// ranges (an in-place write locks those of the contents) do not meet it. A write-back that
// renames a new file over the rig leaves the waiters on the old one: once the lock is had, the
// name must still name the file locked, else the lock of the file there now is taken instead.
// Anybody who may read the file can take a read lock over it, which holds a change up as another
// change would, within the same bound.
//
// The wait is bounded and polled: a holder that is stopped or hangs fails our change after
// kRigLockWaitMs with NVAPI_RIG_BUSY instead of stalling the run. Locks are never nested.

// Polled every millisecond until the notice (another program's change takes a few milliseconds,
// and a slower poller loses the lock to quicker ones again and again), then less often. Programs
// that change one rig in tight loops can still keep a poller waiting until they are done.
namespace {

constexpr int kLockQuickPollMs = 1, kLockQuickPolls = 500, kLockPollMs = 10;
constexpr int kLockNoticeMs = 500;
// After a wait that ran out, a change waits this long until one gets the lock again: a run whose
// every display fails for a stopped program ends in seconds, not in seconds per display.
constexpr int kLockStuckWaitMs = 250;

int g_lockWaitMs = kRigLockWaitMs;

}  // namespace

RigLock::~RigLock()
{
    if (m_fd >= 0)
        close(m_fd); // lets go
}

NvAPI_Status RigLock::Take(const std::string& rigPath, std::string* error)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const int bound = D().lockStuck ? std::min(g_lockWaitMs, kLockStuckWaitMs) : g_lockWaitMs;
    bool told = false;
    int polls = 0;
    bool readLock = false; // what held it up at the last look
    for (;;)
    {
        if (m_fd < 0 && !Open(rigPath))
            return NVAPI_OK;
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = kRigLockByte;
        range.l_len = 1;
        bool renamed = false;
        if (fcntl(m_fd, F_OFD_SETLK, &range) == 0)
        {
            struct stat held, there;
            if (fstat(m_fd, &held) == 0 && stat(rigPath.c_str(), &there) == 0 &&
                held.st_dev == there.st_dev && held.st_ino == there.st_ino)
            {
                D().lockStuck = false;
                return NVAPI_OK;
            }
            // The change that held it renamed a new file over this one (or the file is
            // gone): the next try takes the lock of what the name names now.
            close(m_fd);
            m_fd = -1;
            renamed = true;
        }
        else if (errno == EAGAIN || errno == EACCES || errno == EINTR)
        {
            struct flock who = range;
            readLock = fcntl(m_fd, F_OFD_GETLK, &who) == 0 && who.l_type == F_RDLCK;
        }
        else
        {
            // EINVAL: a file system without these locks; ENOLCK: a network folder whose lock
            // service does not answer.
            const std::string failure = strerror(errno);
            close(m_fd);
            m_fd = -1;
            return Unlocked(rigPath, failure);
        }
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (waited >= bound)
            break;
        if (renamed)
            continue;
        if (!told && waited >= kLockNoticeMs)
        {
            fprintf(stderr, "nvapi-sim: waiting for the rig file %s: another program holds its lock%s\n",
                    rigPath.c_str(),
                    readLock ? " (a read lock, which anybody who may read it can take)" : "");
            told = true;
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(++polls <= kLockQuickPolls ? kLockQuickPollMs : kLockPollMs));
    }
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
    char secs[32];
    snprintf(secs, sizeof secs, "%.1f", bound / 1000.0);
    const std::string why =
        readLock ? "a read lock, which anybody who may read it can take" : "is it stopped?";
    *error = D().lockStuck ? "the rig file " + rigPath +
                                 " is still locked by another program; the change is not made"
                           : "the rig file " + rigPath + " stayed locked by another program for " + secs +
                                 " s (" + why + "); the change is not made";
    fprintf(stderr, "nvapi-sim: %s\n", error->c_str());
    D().lockStuck = true;
    return NVAPI_RIG_BUSY;
}

bool RigLock::Open(const std::string& rigPath)
{
    // Nothing but a regular file is opened: opening a device for writing can do things.
    struct stat st;
    if (stat(rigPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    m_fd = open(rigPath.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (m_fd < 0)
    {
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
            Unlocked(rigPath, strerror(errno));
        return false;
    }
    if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

NvAPI_Status RigLock::Unlocked(const std::string& rigPath, const std::string& why)
{
    static bool told = false;
    if (!told)
        fprintf(stderr,
                "nvapi-sim: changes of the rig file %s are not locked against other programs: %s\n",
                rigPath.c_str(), why.c_str());
    told = true;
    return NVAPI_OK;
}

namespace {

// ---------------------------------------------------------------------------
// The state folder, which holds the state file: the user's own, as nothing else would be safe to
// write. Its path is walked one name at a time from the descriptor of each folder on the way (PathWalk),
// following symbolic links by hand:
// - a link is followed only when it belongs to this user or to root;
// - every folder on the way belongs to this user or to root, and the state folders proper
//   ($XDG_STATE_HOME, or ~/.local and ~/.local/state, then marlix) to this user, not root, so that
//   nobody else can swap what lies in them between our look and our write;
// - the folder a link's target reaches after "." or ".." is checked as the link's place asks (this
//   user's own where the link stands for a state folder proper): a link of this user's to
//   "/shared/." or "/shared/sub/.." leads into nobody else's folder;
// - a folder that every user may change (without the sticky bit) is not used;
// - a missing folder is made (mode 0700) only in a folder of this user's.

// Marks of the names walked (PathWalk).
constexpr unsigned kOwnFolder = 1; // the folder must be this user's
constexpr unsigned kStateFile = 2; // the state file itself

std::string Owner(const struct stat& st)
{
    return std::to_string((unsigned)st.st_uid);
}

// Why a folder or link met on the way may not be used; "" when it may.
std::string Refusal(const std::string& where, const struct stat& st, bool own)
{
    const uid_t me = geteuid();
    if (S_ISLNK(st.st_mode))
        return st.st_uid == me || st.st_uid == 0
                   ? ""
                   : where + " is a link of another user (uid " + Owner(st) + ")";
    if (own ? st.st_uid != me : st.st_uid != me && st.st_uid != 0)
        return where + " belongs to another user (uid " + Owner(st) + ")";
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
        return where + " may be changed by every user";
    return "";
}

struct StateWalk
{
    int folder = -1;     // the state file's folder (O_RDONLY), when made or there
    std::string refusal; // another user's folder or link on the way: nothing may be made or written
    int err = 0;         // any other failure
};

// Walks the state file's path; make: missing folders are made. Without make, a walk that meets a
// folder still to be made ends there (folder -1, no refusal, no error).
StateWalk WalkState(const std::string& base, bool baseOwn, const std::string& within, bool make)
{
    StateWalk w;
    PathWalk walk;
    walk.Push("rig.json", kStateFile);
    walk.Push("marlix", kOwnFolder);
    walk.Push(within, kOwnFolder, kOwnFolder);
    walk.Push(base, baseOwn ? kOwnFolder : 0);
    bool unmade = false;
    const auto Judge = [&w](const std::string& where, const struct stat& st, unsigned marks)
    {
        w.refusal = Refusal(where, st, (marks & kOwnFolder) != 0);
        return w.refusal.empty() ? 0 : EACCES;
    };
    PathWalk::Rules rules;
    rules.link = [&Judge](const PathWalk& at, const PathWalk::Step& n, const struct stat& st)
    { return Judge(at.Where(n.name), st, n.marks); };
    rules.folder = [&Judge](const PathWalk& at, const PathWalk::Step& n, const struct stat& st)
    {
        if (n.marks & kStateFile)
            return PathWalk::kStop; // what it is, the read tells
        return Judge(at.Where(n.name), st, n.marks);
    };
    rules.missing = [&](const PathWalk& at, const PathWalk::Step& n)
    {
        if (n.marks & kStateFile)
            return PathWalk::kStop; // no state file yet
        // A folder to make: only in a folder of this user's.
        struct stat in;
        if (fstat(at.Folder(), &in) != 0)
            return errno;
        if (in.st_uid != geteuid())
        {
            w.refusal = at.Where(n.name) + " would be made in " + at.Here() +
                        ", which belongs to another user (uid " + Owner(in) + ")";
            return EACCES;
        }
        if (!make)
        {
            unmade = true;
            return PathWalk::kStop;
        }
        if (mkdirat(at.Folder(), n.name.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
        return 0;
    };
    const PathWalk::End end = walk.Run(rules, true);
    if (!w.refusal.empty() || unmade)
        return w;
    if (end == PathWalk::End::Failed)
    {
        w.err = walk.Error();
        return w;
    }
    w.folder = openat(walk.Folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (w.folder < 0)
        w.err = errno;
    return w;
}

}  // namespace

// Monitor ids and display handles given out later stay clear of those the paths hold.
void RaiseNextIds(Driver& d)
{
    for (const Path& p : d.st.paths)
    {
        d.nextMonitor = std::max(d.nextMonitor, p.monitor + 2);
        d.nextHandle = std::max<uint64_t>(d.nextHandle, p.displayHandle + 0x100);
    }
}

namespace {

// Makes text (what the rig file holds now) the state, keeping what lives in this process only:
// the faults with their counters and the warp and intensity data whose checksums still match.
bool Adopt(const std::string& text, std::string* error)
{
    Driver& d = D();
    State fresh;
    if (!ParseRig(text, &fresh, error))
        return false;
    fresh.faults = std::move(d.st.faults);  // a move keeps the addresses calls hold
    for (Display& n : fresh.displays)
    {
        Display* o = d.st.FindDisplay(n.id);
        if (!o)
            continue;
        if (o->warp.numVertices == n.warp.numVertices && o->warp.checksum == n.warp.checksum)
            n.warp.vertices = std::move(o->warp.vertices);
        if (o->intensity.width == n.intensity.width && o->intensity.height == n.intensity.height &&
            o->intensity.checksum == n.intensity.checksum)
            n.intensity.floats = std::move(o->intensity.floats);
    }
    d.st = std::move(fresh);
    d.lastText = text;
    RaiseNextIds(d);
    return true;
}

}  // namespace

Change::Change()
{
    Driver& d = D();
    if (d.rigPath.empty())
        return;
    std::string busy;
    if (m_lock.Take(d.rigPath, &busy) != NVAPI_OK)
    {
        d.lastError = busy;
        m_refusal = NVAPI_RIG_BUSY; // nothing read, nothing changed
        return;
    }
    std::string text;
    RigRead how;
    if (!ReadRigFile(d.rigPath, &text, &how))
    {
        if (Missing(how.err, how.notRegular))
            return;  // gone: the write-back puts our state there again, or fails
        d.lastError = d.rigPath + " cannot be read: " + ReadFailure(how);
        fprintf(stderr, "nvapi-sim: %s\n", d.lastError.c_str());
        m_refusal = NVAPI_RIG_UNREADABLE;
        return;
    }
    std::string err;
    if (text != d.lastText && !Adopt(text, &err))
    {
        d.lastError = d.rigPath + ": " + err;
        fprintf(stderr, "nvapi-sim: rig refused: %s\n", d.lastError.c_str());
        m_refusal = NVAPI_RIG_INVALID;
    }
}

// Writes the changed state back. A write-back that fails fails the call that made the change:
// the state goes back to what the file still holds, so nothing seems kept that is not.
NvAPI_Status Persist()
{
    Driver& d = D();
    if (d.rigPath.empty())
        return NVAPI_OK;
    std::string text = SerializeRig(d.st);
    FileReplacement save;
    const bool saved = save.Begin(d.rigPath) && save.Write(text.data(), text.size()) && save.Commit();
    if (!saved && save.Renamed())
    {
        // The file holds the change; only its folder's flush failed. Undoing it in memory would make the
        // driver's state differ from the file's, so the change stands, with a word on what is not sure.
        fprintf(stderr, "nvapi-sim: the rig file %s holds the change, but its folder could not be flushed (%s): "
                        "it may not survive a crash\n", d.rigPath.c_str(), strerror(errno));
    }
    else if (!saved)
    {
        d.lastError = "could not write the rig file " + d.rigPath + ": " + strerror(errno) + "; the change is not kept";
        fprintf(stderr, "nvapi-sim: %s\n", d.lastError.c_str());
        std::string err;
        if (!Adopt(d.lastText, &err))
            fprintf(stderr, "nvapi-sim: the state before the change is lost: %s\n", err.c_str());
        return NVAPI_RIG_NOT_WRITTEN;
    }
    d.lastText = text;
    return NVAPI_OK;
}

namespace {

// The state file's base folder ($XDG_STATE_HOME, else $HOME), whether it is one of the state
// folders proper (those must be this user's), and the names below it before marlix/rig.json.
bool StateBase(std::string* base, bool* baseOwn, std::string* within)
{
    if (const char* x = getenv("XDG_STATE_HOME"); x && x[0] == '/')
    {
        *base = x;
        *baseOwn = true;
        within->clear();
        return true;
    }
    if (const char* h = getenv("HOME"); h && h[0] == '/')
    {
        *base = h;
        *baseOwn = false;
        *within = ".local/state";
        return true;
    }
    return false;
}

std::string NamedStateFile()
{
    std::string base, within;
    bool own;
    if (!StateBase(&base, &own, &within))
        return "";
    return base + (within.empty() ? "" : "/" + within) + "/marlix/rig.json";
}

// Once for each folder and reason.
void TellStateRefused(const std::string& path, const std::string& refusal)
{
    static std::string told;
    const std::string line =
        "nvapi-sim: the state file " + path + " is not used: " + refusal +
        "; nothing is made or written there, and the built-in rig runs in memory only: no "
        "change is kept\n";
    if (line != told)
        fputs(line.c_str(), stderr);
    told = line;
}

// An exclusive flock of the state folder, waited for as the rig lock is.
bool LockFolder(int folder)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (int polls = 0;; ++polls)
    {
        if (flock(folder, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return true; // no locks here: as unlocked as any first use was
        if (Clock::now() - start >= std::chrono::milliseconds(g_lockWaitMs))
            return false;
        std::this_thread::sleep_for(
            std::chrono::milliseconds(polls < kLockQuickPolls ? kLockQuickPollMs : kLockPollMs));
    }
}

// The state file made from the built-in default, unless another program made it meanwhile (then
// *text is what it holds). Two first uses at once exclude each other by a lock of the state folder
// (the file is not there to be locked). False with *why when it cannot be had.
bool MakeStateFile(int folder, const std::string& path, std::string* text, std::string* why)
{
    if (!LockFolder(folder))
    {
        *why = "another program holds its folder locked";
        return false;
    }
    std::string there;
    RigRead how;
    if (ReadRigFile(path, &there, &how))
    {
        *text = std::move(there);
        return true;
    }
    if (!Missing(how.err, how.notRegular))
        *why = "it cannot be read: " + ReadFailure(how);
    else if (ReplaceFileContents(path, text->data(), text->size()))
        return true;
    else
        *why = strerror(errno);
    return false;
}

// First use: the built-in default becomes the state file (see above). False when the file cannot
// be had: the built-in rig then runs in memory only, and stderr says that no change will be kept.
bool CreateStateFile(const std::string& path, std::string* text)
{
    *text = DefaultRigText();
    std::string why, base, within;
    bool own = false;
    if (path.empty() || !StateBase(&base, &own, &within))
        why = "neither XDG_STATE_HOME nor HOME names a folder for it";
    else
    {
        const StateWalk w = WalkState(base, own, within, true);
        if (!w.refusal.empty())
        {
            TellStateRefused(path, w.refusal);
            return false;
        }
        if (w.folder < 0)
            why = strerror(w.err);
        else
        {
            const bool made = MakeStateFile(w.folder, path, text, &why);
            close(w.folder);
            if (made)
                return true;
        }
    }
    fprintf(stderr,
            "nvapi-sim: cannot create the state file %s: %s; the built-in rig runs in memory only and no change "
            "is kept\n",
            path.empty() ? "rig.json" : path.c_str(), why.c_str());
    return false;
}

// Loads the rig for a new session. Returns 0 or a refusal status.

}  // namespace

NvAPI_Status LoadForSession()
{
    Driver& d = D();
    if (d.loaded && d.explicitRig)
        return NVAPI_OK;  // a rig given as text stays until Reset
    std::string path;
    const char* env = getenv(kRigEnvVar);
    bool named = env && env[0];
    std::string refused;
    if (named)
        path = env;
    else if (path = StateFilePath(&refused); !refused.empty())
        TellStateRefused(NamedStateFile(), refused);
    if (d.loaded && d.rigPath.empty() && !named && path.empty())
        return NVAPI_OK;  // built-in rig in memory
    std::string text, err;
    State st;
    bool fromStart = false;
    StartRead& start = Start();
    struct stat now;
    if (start.kept && start.path == path && stat(path.c_str(), &now) == 0 && SameFile(now, start.id))
    {
        // What the process start read (and parsed, or refused) is still what the file holds: it
        // is not read again.
        text = std::move(start.text);
        st = std::move(start.st);
        err = std::move(start.error);
        fromStart = true;
    }
    start = StartRead();
    RigRead how;
    if (!refused.empty())
        text = DefaultRigText(); // in memory: another user's folder is neither read nor written
    else if (!fromStart && !ReadRigFile(path, &text, &how))
    {
        const bool missing = Missing(how.err, how.notRegular);
        if (named || !missing)
        {
            // Only a missing state file is a first use: one that is there but cannot be read is
            // not overwritten with the default.
            d.lastError = named ? std::string(kRigEnvVar) + " names the rig file \"" + path + "\", which "
                                : "the state file \"" + path + "\" ";
            d.lastError += missing ? "does not exist" : "cannot be read: " + ReadFailure(how);
            fprintf(stderr, "nvapi-sim: %s\n", d.lastError.c_str());
            return missing ? NVAPI_RIG_NOT_FOUND : NVAPI_RIG_UNREADABLE;
        }
        if (!CreateStateFile(path, &text))
            path.clear();
    }
    if (d.loaded && d.rigPath == path && text == d.lastText)
        return NVAPI_OK; // our own state is still what the file holds
    if (fromStart ? !err.empty() : !ParseRig(text, &st, &err))
    {
        d.lastError = (path.empty() ? std::string("built-in rig") : path) + ": " + err;
        fprintf(stderr, "nvapi-sim: rig refused: %s\n", d.lastError.c_str());
        return NVAPI_RIG_INVALID;
    }
    // Keep faults' counters across sessions of one process when the faults are unchanged.
    SetLoaded(std::move(st), path, text);
    d.lastError.clear();
    return NVAPI_OK;
}

// ---------------------------------------------------------------------------
// Test-side control

int g_rigReads = 0;

bool ReadRigFile(const std::string& path, std::string* text, RigRead* how)
{
    ++g_rigReads;
    *how = RigRead();
    if (ReadRegularFile(path, text, &how->notRegular, kMaxRigFileBytes, &how->bytes))
        return true;
    how->err = errno;
    return false;
}

int RigFileReads()
{
    return g_rigReads;
}

void SetRigLockWait(int ms)
{
    g_lockWaitMs = ms;
}

void KeepStartRead(const std::string& path, const struct stat& id, std::string&& text, State&& st,
                   std::string&& error)
{
    // Built aside and moved in whole: memory that runs out on the way keeps nothing.
    StartRead s;
    s.path = path;
    s.id = id;
    s.text = std::move(text);
    s.st = std::move(st);
    s.error = std::move(error);
    s.kept = true;
    Start() = std::move(s);
}

std::string StateFilePath(std::string* refusal)
{
    std::string base, within;
    bool own = false;
    if (refusal)
        refusal->clear();
    if (!StateBase(&base, &own, &within))
        return "";
    const StateWalk w = WalkState(base, own, within, false);
    if (w.folder >= 0)
        close(w.folder);
    if (!w.refusal.empty())
    {
        if (refusal)
            *refusal = w.refusal;
        return "";
    }
    return NamedStateFile();
}

}  // namespace nvsim

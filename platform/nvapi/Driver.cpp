// The simulated driver: session, rig file, call log, faults and the API entry points.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/nvapi/SimInternal.h"
#include "platform/nvapi/Simulator.h"
#include "platform/win/DisplaySettings.h"
#include "platform/win/RegularFile.h"
#include "platform/win/ReplaceFile.h"
#include "platform/win/SysTime.h"

namespace nvsim {
namespace {

// Process-wide simulator state, reached only through D(). Reset replaces it whole with a fresh
// Driver, so every field below starts again from its initializer.
struct Driver
{
    // Set only by SetLoaded and cleared only by Reset. Until it is set, Begin checks no faults,
    // the provider answers FALSE, and CurrentState returns null.
    bool loaded = false;
    // While set, LoadForSession returns at once, so neither a named rig file nor the state file
    // replaces that rig.
    bool explicitRig = false;  // loaded by LoadRigText: kept until Reset
    // Raised only by a successful NvAPI_Initialize and lowered by NvAPI_Unload and LoadRigText;
    // calls that need a session fail without it unless a rig is loaded and its strictSession is
    // off.
    bool session = false;
    // The loaded rig, which also holds the fault list; because faults live here, Adopt and
    // SetLoaded carry them over by hand whenever the state is replaced.
    State st;
    // It is "" for a rig given as text and for the built-in rig run in memory, and then Change and
    // Persist do nothing.
    std::string rigPath;      // file written back after every change; "" for none
    // Change compares the file with it to skip a parse when nothing changed, and Persist rolls
    // memory back to it when a write fails.
    std::string lastText;     // what the file held when this process last read or wrote it
    // The message of the last refused load, unreadable or busy rig file or failed write-back,
    // returned by LastRigError; a successful load clears it.
    std::string lastError;
    // Every logged call in order, filled by Call::End and LogExternalCall; tests read it with
    // Calls and empty it with ClearCalls.
    std::vector<CallRecord> calls;
    // Misuses found by the checks (no session, wrong structure versions, unzeroed records);
    // recording one does not by itself fail a call.
    std::vector<std::string> violations;
    // Counts every NvAPI_Initialize, also those made while a session is already up and those that
    // fail.
    int initCount = 0;
    // One sequence for Call::End and LogExternalCall, so records of both kinds sort together; it
    // is pre-incremented, so the first record after Reset gets 1.
    int seq = 0;
    // Whether this process set a local time override; ApplyClock and Reset clear it only when it
    // did.
    bool clockSet = false;
    // Whether InstallProvider ran, so that Reset removes the provider only then.
    bool providerSet = false;
    // The next value NewMonitor gives out, stepping by 2; RaiseNextIds moves it past the values
    // the loaded paths hold.
    uint32_t nextMonitor = 0x10001;
    // The next value NewDisplayHandle gives out, stepping by 0x100, raised the same way past the
    // paths' handles.
    uint64_t nextHandle = 0x30000;
    // While set, Take waits at most kLockStuckWaitMs, and its timeout message says the file is
    // still locked.
    bool lockStuck = false; // a wait for the rig lock ran out; cleared when the lock is had
};

// A function-local static, so the state is built on first use by whichever entry point comes
// first, tests included.
Driver& D()
{
    static Driver d;
    return d;
}

// Whether set calls keep the warp vertices and intensity floats they receive (tests read them
// back); kept across Reset. Otherwise only their checksums are kept, as the rig file keeps them.
bool g_keepScanoutData = false;

// Upper-case hexadecimal with a 0x prefix, e.g. 4097 gives "0x1001"; 32 bytes hold any 64-bit
// value.
std::string Hex(uint64_t v)
{
    char b[32];
    snprintf(b, sizeof b, "0x%llX", (unsigned long long)v);
    return b;
}

// Only records the misuse; whether the call still goes on is up to the caller, as Version shows
// with strictVersions.
void Violation(const std::string& what)
{
    D().violations.push_back(what);
}

// One API call: its log entry, its fault match and its session check.
struct Call
{
    // The logged function name, which a FaultSpec's call must equal exactly for the fault to be
    // looked at.
    std::string name;
    // The logged argument text: "key=value" items separated by single spaces, written in the order
    // the call learns them.
    std::ostringstream args;
    // Set only by calls that have such a value. A fault that names one of these criteria never
    // matches a call that left it unset, since an engaged optional never equals an empty one.
    std::optional<uint32_t> display, flags;
    std::optional<int> gpu, logicalGpu, index, pass;
    std::optional<std::string> gdiName;
    // The status the call was asked about, matched against a fault's matchStatus; only
    // NvAPI_GetErrorMessage sets it.
    std::optional<NvAPI_Status> statusArg;
    // A fault that lets the call run and then replaces its status in End; it points into
    // st.faults, whose elements Adopt moves with the vector, so the pointer stays good across a
    // refresh.
    FaultSpec* after = nullptr;
    // A fault's change to the counts the call reports, applied by Count; the call otherwise runs
    // normally.
    std::optional<int> countDelta;

    explicit Call(const char* n) : name(n) {}

    // Adds one item to the log text, with a space before every item but the first.
    Call& Arg(const std::string& kv)
    {
        if (args.tellp() > 0)
            args << ' ';
        args << kv;
        return *this;
    }
    // Display, Gpu, Flags and Pass each set the field that fault matching reads and log the same
    // value, so the log shows exactly what was matched.
    Call& Display(uint32_t id)
    {
        display = id;
        return Arg("display=" + Hex(id));
    }
    Call& Gpu(int g)
    {
        gpu = g;
        return Arg("gpu=" + std::to_string(g));
    }
    Call& Flags(uint32_t f)
    {
        flags = f;
        return Arg("flags=" + Hex(f));
    }
    Call& Pass(int p)
    {
        pass = p;
        return Arg("pass=" + std::to_string(p));
    }

    // A fault that fires before the call, or nullopt.
    std::optional<NvAPI_Status> Faults()
    {
        // Faults are tried in list order and the first that fires is the only one; a fault counts
        // a call as seen only when every criterion matched and its times limit was not reached.
        for (FaultSpec& f : D().st.faults)
        {
            if (f.call != name)
                continue;
            // Every criterion the fault sets must equal the call's value; a criterion the fault
            // leaves unset matches any call.
            if ((f.pass && f.pass != pass) || (f.display && f.display != display) || (f.gpu && f.gpu != gpu) ||
                (f.logicalGpu && f.logicalGpu != logicalGpu) || (f.index && f.index != index) ||
                (f.name && f.name != gdiName) || (f.matchStatus && f.matchStatus != statusArg))
                continue;
            // With flag criteria, every bit of flagsAll must be set and no bit of flagsNone; a
            // call without flags never matches such a fault.
            if ((f.flagsAll || f.flagsNone) &&
                (!flags || (*flags & f.flagsAll) != f.flagsAll || (*flags & f.flagsNone) != 0))
                continue;
            // times 0 fires without limit; otherwise a fault that has fired times times is passed
            // over, without being counted as seen.
            if (f.times != 0 && f.fired >= f.times)
                continue;
            // The first skip matching calls pass, counted in seen. Example: skip 2 and times 1
            // fire on the third matching call only; the fourth is stopped by the times check
            // above.
            if (f.seen++ < f.skip)
                continue;
            ++f.fired;
            // Marks the log entry of every call a fault hit, whatever kind the fault is.
            Arg("fault");
            // A count fault and an after fault both let the call run, so they return nothing;
            // countDelta is tested first, so a fault with both only changes counts.
            if (f.countDelta)
            {
                countDelta = f.countDelta;
                return std::nullopt;
            }
            if (f.after)
            {
                after = &f;
                return std::nullopt;
            }
            // An ordinary fault: the caller returns this status before doing anything.
            return f.status;
        }
        return std::nullopt;
    }

    // Session check, then faults. A value means: return it now.
    std::optional<NvAPI_Status> Begin(bool needsSession = true)
    {
        // Without a session the call fails unless a rig is loaded and strictSession is off; the
        // violation is recorded only in the failing case.
        if (needsSession && !D().session && (!D().loaded || D().st.strictSession))
        {
            Violation(name + " called without a session");
            return NVAPI_API_NOT_INITIALIZED;
        }
        // Before any rig is loaded no fault is checked, not even those added by AddFault.
        if (!D().loaded)
            return std::nullopt;
        return Faults();
    }

    // Every way out of an entry point goes through here, so each call is logged once with the
    // status it really returned.
    NvAPI_Status End(NvAPI_Status s)
    {
        // The after fault wins over whatever the call produced, success or failure.
        if (after)
            s = after->status;
        CallRecord r;
        r.seq = ++D().seq;
        r.function = name;
        r.args = args.str();
        r.status = s;
        D().calls.push_back(r);
        return s;
    }

    // Adds the count fault's delta to n and clamps at zero: n 4 with delta −5 gives 0, with +2
    // gives 6.
    uint32_t Count(uint32_t n) const
    {
        if (!countDelta)
            return n;
        long long v = (long long)n + *countDelta;
        return (uint32_t)std::max(0ll, v);
    }
};

// Returns whether the call may go on: a mismatch is always recorded, and refuses only when the rig
// sets strictVersions.
bool Version(uint32_t got, uint32_t want, const char* what)
{
    if (got == want)
        return true;
    Violation(std::string(what) + ": version " + Hex(got) + ", expected " + Hex(want));
    return !D().st.strictVersions;
}

// ---------------------------------------------------------------------------
// Persistence. Rig files are read with ReadRegularFile: a FIFO, folder or device named as the
// rig is refused without waiting in its open, and a file above kMaxRigFileBytes unread.

// A read failed because there is no such file (a missing folder on its path included).
bool Missing(int err, bool notRegular)
{
    // A refusal for not being a regular file never counts as missing, even with ENOENT, so it is
    // never taken for a first use.
    return !notRegular && (err == ENOENT || err == ENOTDIR);
}

// Why a rig file cannot be read, for the messages.
std::string ReadFailure(const RigRead& how)
{
    // Checked in this order, so a folder reads as a folder before its errno is looked at; EFBIG
    // uses the byte count ReadRegularFile reported.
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
    // A rename over the file changes the inode and a write in place changes size or times, so
    // equal values let the text read at start stand for the file now.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The rig read at process start (for its platform keys), kept for the first session.
struct StartRead
{
    // Set only by KeepStartRead; LoadForSession resets the whole record after its first look, so
    // it serves one session at most.
    bool kept = false;
    std::string path;
    // The stat taken when the text was read, compared by SameFile with a fresh stat.
    struct stat id = {};
    std::string text;
    // The rig parsed from text, usable only when error is empty.
    State st;
    std::string error; // why ParseRig refused it; "" when st holds it
};

// Function-local static like D(); Reset replaces it with an empty record.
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
constexpr int kLockQuickPollMs = 1, kLockQuickPolls = 500, kLockPollMs = 10;
// The quick polls (500 × 1 ms) last about as long as this, so the notice and the slower polling
// start together.
constexpr int kLockNoticeMs = 500;
// After a wait that ran out, a change waits this long until one gets the lock again: a run whose
// every display fails for a stopped program ends in seconds, not in seconds per display.
constexpr int kLockStuckWaitMs = 250;

// Bounds every Take and LockFolder; SetRigLockWait changes it, and Reset leaves it as it is.
int g_lockWaitMs = kRigLockWaitMs;

// Holds the descriptor whose open file description owns the byte lock; closing it lets go. A
// Change keeps one for the whole call, write-back included; copying is deleted so the descriptor
// is closed exactly once.
class RigLock
{
public:
    RigLock() = default;
    ~RigLock()
    {
        if (m_fd >= 0)
            close(m_fd); // lets go
    }
    RigLock(const RigLock&) = delete;
    RigLock& operator=(const RigLock&) = delete;

    // Takes the lock of the rig file, waiting a bounded time. NVAPI_OK also when there is nothing
    // to lock: a missing file (the write-back makes it), one this user may not write (the
    // write-back fails), one that is not a regular file (the read refuses it), or a file system
    // without such locks (stderr says so once).
    NvAPI_Status Take(const std::string& rigPath, std::string* error)
    {
        using Clock = std::chrono::steady_clock;
        // The bound is measured on the monotonic clock, so a change of the wall clock neither cuts
        // nor stretches the wait.
        const auto start = Clock::now();
        // After a wait ran out the next ones are shortened: with g_lockWaitMs at 2000 the bound
        // becomes 250 ms, and stays so until some Take gets the lock.
        const int bound = D().lockStuck ? std::min(g_lockWaitMs, kLockStuckWaitMs) : g_lockWaitMs;
        // Whether the waiting notice has gone to stderr; it goes at most once per Take.
        bool told = false;
        int polls = 0;
        bool readLock = false; // what held it up at the last look
        for (;;)
        {
            // Opens on the first pass and again after a replaced file was found; nothing to lock
            // means the change goes on unlocked with NVAPI_OK.
            if (m_fd < 0 && !Open(rigPath))
                return NVAPI_OK;
            // One byte at kRigLockByte, locked for writing, which needs the descriptor opened for
            // writing as Open does.
            struct flock range = {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            range.l_start = kRigLockByte;
            range.l_len = 1;
            bool renamed = false;
            // F_OFD_SETLK never waits; the loop does the waiting and polling itself.
            if (fcntl(m_fd, F_OFD_SETLK, &range) == 0)
            {
                struct stat held, there;
                // Holding the lock of a file the name no longer names would guard nothing, so
                // device and inode must match what stat finds at the name now.
                if (fstat(m_fd, &held) == 0 && stat(rigPath.c_str(), &there) == 0 &&
                    held.st_dev == there.st_dev && held.st_ino == there.st_ino)
                {
                    // Success ends a stuck spell: the next wait gets the full bound again.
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
                // Asks who conflicts only to say in messages whether a read lock holds the change
                // up; EINTR is simply tried again like a held lock.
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
                // Without lock support the change still goes on, unlocked, after one notice on
                // stderr.
                return Unlocked(rigPath, failure);
            }
            // Measured after every try, so even a bound of 0 makes one attempt.
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (waited >= bound)
                break;
            // A replaced file is tried again at once, without sleeping, so the new file's lock is
            // not lost to quicker pollers.
            if (renamed)
                continue;
            // The notice comes only once the wait has lasted kLockNoticeMs, so short waits stay
            // silent.
            if (!told && waited >= kLockNoticeMs)
            {
                fprintf(stderr, "nvapi-sim: waiting for the rig file %s: another program holds its lock%s\n",
                        rigPath.c_str(),
                        readLock ? " (a read lock, which anybody who may read it can take)" : "");
                told = true;
            }
            // The first kLockQuickPolls sleeps are 1 ms, the rest 10 ms.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(++polls <= kLockQuickPolls ? kLockQuickPollMs : kLockPollMs));
        }
        // Timed out: the descriptor is closed, so no lock attempt stays pending, and the error
        // names the file.
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
        char secs[32];
        // The bound in seconds for the message, e.g. 1500 ms gives "1.5".
        snprintf(secs, sizeof secs, "%.1f", bound / 1000.0);
        // The message tells a read lock, which any reader may take, from a holder that may be
        // stopped; after an earlier timeout a shorter message is used.
        const std::string why =
            readLock ? "a read lock, which anybody who may read it can take" : "is it stopped?";
        *error = D().lockStuck ? "the rig file " + rigPath +
                                     " is still locked by another program; the change is not made"
                               : "the rig file " + rigPath + " stayed locked by another program for " + secs +
                                     " s (" + why + "); the change is not made";
        fprintf(stderr, "nvapi-sim: %s\n", error->c_str());
        // Marks the spell stuck so the next Take waits at most kLockStuckWaitMs.
        D().lockStuck = true;
        return NVAPI_RIG_BUSY;
    }

private:
    // Opens the rig file for its lock; false when there is nothing to lock.
    bool Open(const std::string& rigPath)
    {
        // Nothing but a regular file is opened: opening a device for writing can do things.
        struct stat st;
        // stat before open, so a FIFO or device at the name is never opened; a missing file means
        // nothing to lock.
        if (stat(rigPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        // O_NONBLOCK keeps the open from waiting should the name have become a FIFO since the
        // stat; O_NOCTTY keeps a terminal from becoming the controlling one.
        m_fd = open(rigPath.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (m_fd < 0)
        {
            // Only running out of descriptors or memory is reported as an unlocked change; any
            // other open failure is left for the read or write-back to report.
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
                Unlocked(rigPath, strerror(errno));
            return false;
        }
        // The name may have been swapped between the stat and the open, so the opened file is
        // checked again.
        if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))
        {
            close(m_fd);
            m_fd = -1;
            return false;
        }
        return true;
    }

    NvAPI_Status Unlocked(const std::string& rigPath, const std::string& why)
    {
        // One notice per process, naming only the first file it happened to.
        static bool told = false;
        if (!told)
            fprintf(stderr,
                    "nvapi-sim: changes of the rig file %s are not locked against other programs: %s\n",
                    rigPath.c_str(), why.c_str());
        told = true;
        return NVAPI_OK;
    }

    int m_fd = -1;
};

// ---------------------------------------------------------------------------
// The state folder, which holds the state file: the user's own, as nothing else would be safe to
// write. Its path is walked one name at a time from the descriptor of each folder on the way,
// following symbolic links by hand:
// - a link is followed only when it belongs to this user or to root;
// - every folder on the way belongs to this user or to root, and the state folders proper
//   ($XDG_STATE_HOME, or ~/.local and ~/.local/state, then marlix) to this user, so that nobody
//   else can swap what lies in them between our look and our write;
// - a folder that every user may change (without the sticky bit) is not used;
// - a missing folder is made (mode 0700) only in a folder of this user's.

// One name of a path still to walk.
struct WalkName
{
    // One path component, popped from the back of the stack in WalkState.
    std::string name;
    bool own = false;  // the folder must be this user's
    bool file = false; // the state file itself
};

// Splits on '/' and drops empty names, so "a//b/" yields a and b; they are pushed last first, so
// the first name ends on top of the stack. Only the last name takes own and file, since only it
// stands where the caller's name stood.
void PushWalkNames(const std::string& path, bool own, bool file, std::vector<WalkName>* pending)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < path.size();)
    {
        const size_t slash = path.find('/', i);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > i)
            names.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    // The last name stands where the link or path stood; the folders before it are on the way.
    for (size_t k = names.size(); k-- > 0;)
        pending->push_back({names[k], k + 1 == names.size() && own, k + 1 == names.size() && file});
}

// The uid as a number for messages; no user name is looked up.
std::string Owner(const struct stat& st)
{
    return std::to_string((unsigned)st.st_uid);
}

// Why a folder or link met on the way may not be used; "" when it may.
std::string Refusal(const std::string& where, const struct stat& st, bool own)
{
    // Links are judged on owner only: this user's or root's may be followed, whatever own says;
    // the folders they lead to are checked when reached.
    const uid_t me = geteuid();
    if (S_ISLNK(st.st_mode))
        return st.st_uid == me || st.st_uid == 0
                   ? ""
                   : where + " is a link of another user (uid " + Owner(st) + ")";
    // own demands this user; otherwise this user or root will do.
    if (own ? st.st_uid != me : st.st_uid != me && st.st_uid != 0)
        return where + " belongs to another user (uid " + Owner(st) + ")";
    // A folder every user may write passes only with the sticky bit, as then others cannot remove
    // or rename what is ours in it.
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
        return where + " may be changed by every user";
    return "";
}

// The walk's result; folder, when not −1, belongs to the caller, who must close it.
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
    // Walks from / with O_PATH descriptors, one name at a time, checking each folder and link
    // before going into it.
    StateWalk w;
    // A stack: the first name of base on top, the state file at the bottom.
    std::vector<WalkName> pending;
    // The bottom of the stack: the state file, then marlix, which must be this user's.
    PushWalkNames("marlix/rig.json", false, true, &pending);
    pending.back().own = true; // marlix
    // Everything pushed after mark comes from within, all of which must be this user's (.local and
    // state for $HOME).
    const size_t mark = pending.size();
    PushWalkNames(within, true, false, &pending);
    for (size_t i = mark; i < pending.size(); ++i)
        pending[i].own = true;
    // On top: the base path, whose last name is own only for $XDG_STATE_HOME. Example:
    // HOME=/home/u gives, top first, home, u, .local, state, marlix, rig.json; home and u may be
    // root's or this user's, the three after them must be this user's.
    PushWalkNames(base, baseOwn, false, &pending);

    // Every walk starts at /, so base is resolved from the root whatever the working folder;
    // StateBase lets no relative base through.
    int folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::string> where; // the folders walked, links resolved
    // The walked path with links resolved, used only in refusal messages.
    const auto Here = [&where]()
    {
        std::string s;
        for (const std::string& n : where)
            s += "/" + n;
        return s.empty() ? std::string("/") : s;
    };
    const auto Where = [&Here](const std::string& name)
    { return Here() == "/" ? "/" + name : Here() + "/" + name; };
    // Closes the current folder and fills in w; a folder already stored in w stays open for the
    // caller.
    const auto End = [&](int err, const std::string& refusal)
    {
        if (folder >= 0)
            close(folder);
        w.err = err;
        w.refusal = refusal;
        return w;
    };
    if (folder < 0)
        return End(errno, "");
    // Counts links followed; the 41st ends the walk with ELOOP.
    int links = 0;
    while (!pending.empty())
    {
        const WalkName n = pending.back();
        pending.pop_back();
        // "." stays where it is.
        if (n.name == ".")
            continue;
        // ".." goes up from the folder really reached, links resolved, not from the path as
        // written; at / it stays at /.
        if (n.name == "..")
        {
            const int up = openat(folder, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (up < 0)
                return End(errno, "");
            close(folder);
            folder = up;
            if (!where.empty())
                where.pop_back();
            continue;
        }
        // O_NOFOLLOW with O_PATH opens a link itself, so its owner is checked before it is
        // followed.
        int fd = openat(folder, n.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        // Only a missing folder may be made; a missing state file is left for the read.
        if (fd < 0 && errno == ENOENT && !n.file)
        {
            // A folder to make: only in a folder of this user's.
            struct stat in;
            if (fstat(folder, &in) != 0)
                return End(errno, "");
            // Checked even without make, so StateFilePath reports a folder that would be made in
            // another user's folder as a refusal.
            if (in.st_uid != geteuid())
                return End(0, Where(n.name) + " would be made in " + Here() +
                                  ", which belongs to another user (uid " + Owner(in) + ")");
            // Without make the walk ends quietly here: folder −1, no refusal, no error.
            if (!make)
                return End(0, "");
            // EEXIST means another program made it between our open and our mkdir; it is opened
            // and checked like any other folder.
            if (mkdirat(folder, n.name.c_str(), 0700) != 0 && errno != EEXIST)
                return End(errno, "");
            fd = openat(folder, n.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0)
        {
            // No state file yet: the walk still returns its folder.
            if (errno == ENOENT && n.file)
                break; // no state file yet
            return End(errno, "");
        }
        struct stat st;
        if (fstat(fd, &st) != 0)
        {
            const int err = errno;
            close(fd);
            return End(err, "");
        }
        // A link: checked, its target read, and the target's names pushed in its place.
        if (S_ISLNK(st.st_mode))
        {
            std::string refusal = Refusal(Where(n.name), st, n.own);
            // 4097 bytes, so a target of 4097 bytes or more counts as too long.
            std::vector<char> text(4097);
            // With an empty path readlinkat reads the link the O_PATH descriptor refers to; a
            // refused link is not read at all.
            const ssize_t got = refusal.empty() ? readlinkat(fd, "", text.data(), text.size()) : 0;
            close(fd);
            if (!refusal.empty())
                return End(0, refusal);
            if (++links > 40)
                return End(ELOOP, "");
            if (got <= 0 || size_t(got) >= text.size())
                return End(got < 0 ? errno : ENAMETOOLONG, "");
            const std::string target(text.data(), size_t(got));
            // An absolute target restarts at /; a relative one goes on from the folder that holds
            // the link.
            if (target[0] == '/')
            {
                close(folder);
                folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                where.clear();
                if (folder < 0)
                    return End(errno, "");
            }
            // The target's last name inherits the link's own and file, so a link standing for
            // marlix or the state file is held to the same rules.
            PushWalkNames(target, n.own, n.file, &pending);
            continue;
        }
        // The state file itself is not examined here: the read refuses what is not a regular file.
        if (n.file)
        {
            close(fd); // what it is, the read tells
            break;
        }
        if (!S_ISDIR(st.st_mode))
        {
            close(fd);
            return End(ENOTDIR, "");
        }
        // The folder is checked before it becomes the base of the next name.
        if (std::string refusal = Refusal(Where(n.name), st, n.own); !refusal.empty())
        {
            close(fd);
            return End(0, refusal);
        }
        // Descends: this folder's O_PATH descriptor replaces its parent's.
        close(folder);
        folder = fd;
        where.push_back(n.name);
    }
    // Reopened read-only because the O_PATH descriptor serves only the walk; the caller flocks and
    // closes this one. A failure here becomes w.err.
    w.folder = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return End(w.folder < 0 ? errno : 0, "");
}

// Monitor ids and display handles given out later stay clear of those the paths hold.
void RaiseNextIds(Driver& d)
{
    // Uses the same steps NewMonitor and NewDisplayHandle use, so later ids pass every one in use:
    // a path with monitor 0x10005 makes the next at least 0x10007.
    for (const Path& p : d.st.paths)
    {
        d.nextMonitor = std::max(d.nextMonitor, p.monitor + 2);
        d.nextHandle = std::max<uint64_t>(d.nextHandle, p.displayHandle + 0x100);
    }
}

// Makes text (what the rig file holds now) the state, keeping what lives in this process only:
// the faults with their counters and the warp and intensity data whose checksums still match.
bool Adopt(const std::string& text, std::string* error)
{
    // Parses into fresh first, so a refused text leaves the current state untouched.
    Driver& d = D();
    State fresh;
    if (!ParseRig(text, &fresh, error))
        return false;
    fresh.faults = std::move(d.st.faults);  // a move keeps the addresses calls hold
    // Warp vertices and intensity floats are kept for displays found by id whose counts and
    // checksums match the file's, since the file keeps only checksums; other displays get what the
    // parse gave.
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
    // lastText now records the file's text, so the next Change skips the parse while nothing
    // changes; then ids are raised past the new paths.
    d.lastText = text;
    RaiseNextIds(d);
    return true;
}

// One change of the state, from the call's start to its write-back: the rig file locked, and the
// state brought up to what another process may have written since we last read or wrote it.
class Change
{
public:
    // Built first thing in every changing call through NVSIM_CHANGE; the lock it takes lasts until
    // the call returns, so read, change and Persist happen under one lock.
    Change()
    {
        Driver& d = D();
        // No rig file: nothing is locked or read, and Refusal stays empty.
        if (d.rigPath.empty())
            return;
        std::string busy;
        // A timeout refuses the change with NVAPI_RIG_BUSY; the state in memory is not touched.
        if (m_lock.Take(d.rigPath, &busy) != NVAPI_OK)
        {
            d.lastError = busy;
            m_refusal = NVAPI_RIG_BUSY; // nothing read, nothing changed
            return;
        }
        std::string text;
        RigRead how;
        // Read under the lock, so what the call changes is what the file holds now.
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
        // Equal text means nothing changed since we last read or wrote it, so there is no parse; a
        // refused text keeps our state but fails the change.
        if (text != d.lastText && !Adopt(text, &err))
        {
            d.lastError = d.rigPath + ": " + err;
            fprintf(stderr, "nvapi-sim: rig refused: %s\n", d.lastError.c_str());
            m_refusal = NVAPI_RIG_INVALID;
        }
    }
    // Why the change cannot be made, or nothing.
    std::optional<NvAPI_Status> Refusal() const { return m_refusal; }

private:
    // Destroyed when the call returns, after its Persist, so the write-back happens under the
    // lock.
    RigLock m_lock;
    std::optional<NvAPI_Status> m_refusal;
};

// Writes the changed state back. A write-back that fails fails the call that made the change:
// the state goes back to what the file still holds, so nothing seems kept that is not.
NvAPI_Status Persist()
{
    // Every caller in this file calls it inside a Change, so the write-back happens under the rig
    // lock.
    Driver& d = D();
    if (d.rigPath.empty())
        return NVAPI_OK;
    std::string text = SerializeRig(d.st);
    FileReplacement save;
    // The chain stops at the first step that fails.
    const bool saved = save.Begin(d.rigPath) && save.Write(text.data(), text.size()) && save.Commit();
    // Renamed: the new file is in place, so the failure concerns only whether it survives a crash.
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
        // Reparses the text last read or written, so memory again matches the file; if that text
        // cannot be parsed the state stays changed and stderr says so.
        if (!Adopt(d.lastText, &err))
            fprintf(stderr, "nvapi-sim: the state before the change is lost: %s\n", err.c_str());
        return NVAPI_RIG_NOT_WRITTEN;
    }
    // The written text becomes the baseline the next Change compares with.
    d.lastText = text;
    return NVAPI_OK;
}

// Declared ahead for SetLoaded; both are defined with the platform provider below.
void InstallProvider();
void ApplyClock();

// Installs st as the loaded rig; path and text become rigPath and lastText, both "" for a rig
// given as text.
void SetLoaded(State&& st, const std::string& path, const std::string& text)
{
    Driver& d = D();
    // Faults a test added before the first load are kept, after the rig's own.
    std::vector<FaultSpec> pending;
    // Only the first load keeps faults added by tests; a later load's faults are the rig's alone.
    if (!d.loaded)
        pending = std::move(d.st.faults);
    d.st = std::move(st);
    // Test faults go after the rig's, so a rig fault for the same call is tried first.
    d.st.faults.insert(d.st.faults.end(), pending.begin(), pending.end());
    d.loaded = true;
    d.rigPath = path;
    d.lastText = text;
    // Restarts both counters and then raises them past the new rig's paths, so ids handed out
    // under the old rig do not carry over.
    d.nextMonitor = 0x10001;
    d.nextHandle = 0x30000;
    RaiseNextIds(d);
    // The clock override and the provider follow every load; the provider is installed anew each
    // time.
    ApplyClock();
    InstallProvider();
}

// The state file's base folder ($XDG_STATE_HOME, else $HOME), whether it is one of the state
// folders proper (those must be this user's), and the names below it before marlix/rig.json.
bool StateBase(std::string* base, bool* baseOwn, std::string* within)
{
    // A relative XDG_STATE_HOME is ignored and HOME used instead; with it, within is empty, so
    // marlix sits right under it.
    if (const char* x = getenv("XDG_STATE_HOME"); x && x[0] == '/')
    {
        *base = x;
        *baseOwn = true;
        within->clear();
        return true;
    }
    // HOME must be absolute too; the state folders proper under it are .local/state.
    if (const char* h = getenv("HOME"); h && h[0] == '/')
    {
        *base = h;
        *baseOwn = false;
        *within = ".local/state";
        return true;
    }
    // Neither variable usable: there is no state file path at all.
    return false;
}

// The state file path as text, without walking it: HOME=/home/u gives
// /home/u/.local/state/marlix/rig.json; "" when StateBase fails.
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
    // Remembers only the last line, so a line repeats when another came between.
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
    // The same bound and polling steps as the rig lock, without the notice or the stuck handling.
    const auto start = Clock::now();
    for (int polls = 0;; ++polls)
    {
        // Non-blocking, so the loop controls the wait.
        if (flock(folder, LOCK_EX | LOCK_NB) == 0)
            return true;
        // A failure other than a held lock means flock does not work here; the first use then
        // proceeds unlocked.
        if (errno != EWOULDBLOCK && errno != EINTR)
            return true; // no locks here: as unlocked as any first use was
        // Times out with false; the caller then reports the folder as locked.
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
    // The lock is let go when the caller closes folder.
    if (!LockFolder(folder))
    {
        *why = "another program holds its folder locked";
        return false;
    }
    std::string there;
    RigRead how;
    // Read again under the folder lock: another program may have made the file since our first
    // look, and its text is used instead of the default.
    if (ReadRigFile(path, &there, &how))
    {
        *text = std::move(there);
        return true;
    }
    // A file that is there but cannot be read is never overwritten.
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
    // *text holds the default from the start, so on failure the caller can run it in memory.
    std::string why, base, within;
    bool own = false;
    // path is "" when no base was found for it.
    if (path.empty() || !StateBase(&base, &own, &within))
        why = "neither XDG_STATE_HOME nor HOME names a folder for it";
    else
    {
        // make is true: missing folders on the way are made with mode 0700.
        const StateWalk w = WalkState(base, own, within, true);
        // A refusal has its own one-line message and skips the one below.
        if (!w.refusal.empty())
        {
            TellStateRefused(path, w.refusal);
            return false;
        }
        // The walk met an error; its errno names it.
        if (w.folder < 0)
            why = strerror(w.err);
        else
        {
            const bool made = MakeStateFile(w.folder, path, text, &why);
            // Closing the folder's descriptor drops the flock MakeStateFile took.
            close(w.folder);
            if (made)
                return true;
        }
    }
    // Every failure but a refusal ends with this message; the caller then clears the path and runs
    // in memory.
    fprintf(stderr,
            "nvapi-sim: cannot create the state file %s: %s; the built-in rig runs in memory only and no change "
            "is kept\n",
            path.empty() ? "rig.json" : path.c_str(), why.c_str());
    return false;
}

// Loads the rig for a new session. Returns 0 or a refusal status.
NvAPI_Status LoadForSession()
{
    // Decides which rig the session runs: a text rig, the file named by kRigEnvVar, the state
    // file, or the built-in rig in memory.
    Driver& d = D();
    if (d.loaded && d.explicitRig)
        return NVAPI_OK;  // a rig given as text stays until Reset
    std::string path;
    const char* env = getenv(kRigEnvVar);
    // An empty variable counts as unset.
    bool named = env && env[0];
    std::string refused;
    // Without the variable, the state file path comes from a walk that makes nothing; a refusal
    // leaves path "" and refused set.
    if (named)
        path = env;
    else if (path = StateFilePath(&refused); !refused.empty())
        TellStateRefused(NamedStateFile(), refused);
    // A built-in rig already running in memory stays, changes and all, unless a state file path
    // has become usable since.
    if (d.loaded && d.rigPath.empty() && !named && path.empty())
        return NVAPI_OK;  // built-in rig in memory
    std::string text, err;
    State st;
    bool fromStart = false;
    StartRead& start = Start();
    struct stat now;
    // Reuses what process start read only for the same path and a file whose identity has not
    // changed since.
    if (start.kept && start.path == path && stat(path.c_str(), &now) == 0 && SameFile(now, start.id))
    {
        // What the process start read (and parsed, or refused) is still what the file holds: it
        // is not read again.
        text = std::move(start.text);
        st = std::move(start.st);
        err = std::move(start.error);
        fromStart = true;
    }
    // The start record goes whether it was used or not, so it serves one look at most.
    start = StartRead();
    RigRead how;
    // A refused state folder: the default runs in memory, and path stays "".
    if (!refused.empty())
        text = DefaultRigText(); // in memory: another user's folder is neither read nor written
    else if (!fromStart && !ReadRigFile(path, &text, &how))
    {
        const bool missing = Missing(how.err, how.notRegular);
        // A named file must exist, and any file that is there but unreadable is refused; only a
        // missing state file goes on to be made.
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
        // A state file that cannot be made leaves path "", so the default runs in memory; path is
        // also "" when neither variable is usable, which CreateStateFile reports.
        if (!CreateStateFile(path, &text))
            path.clear();
    }
    // Same file and text as our own: the loaded state stays, with its fault counters and scanout
    // data.
    if (d.loaded && d.rigPath == path && text == d.lastText)
        return NVAPI_OK; // our own state is still what the file holds
    // Text from process start was parsed then; its stored error decides instead of a new parse.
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
// Look-ups

int GpuIndex(NvPhysicalGpuHandle h)
{
    // A null handle matches no GPU, even one whose stored handle is 0; an unknown handle gives −1.
    for (size_t i = 0; i < D().st.gpus.size(); ++i)
        if (D().st.gpus[i].handle == (uint64_t)(uintptr_t)h && h)
            return (int)i;
    return -1;
}

// The same lookup over the logical GPUs.
int LogicalIndex(NvLogicalGpuHandle h)
{
    for (size_t i = 0; i < D().st.logicalGpus.size(); ++i)
        if (D().st.logicalGpus[i].handle == (uint64_t)(uintptr_t)h && h)
            return (int)i;
    return -1;
}

// No bounds check: i must come from GpuIndex or a display's gpu field.
NvPhysicalGpuHandle GpuHandle(int i)
{
    return (NvPhysicalGpuHandle)(uintptr_t)D().st.gpus[i].handle;
}

// A null name equals nothing; the comparison itself is left to DisplayDeviceNameEquals.
bool NameEquals(const std::string& a, const char* b)
{
    return b && DisplayDeviceNameEquals(a.c_str(), b);
}

// The path that shows grid g (first in order), or null.
const Path* PathOfGrid(const State& st, int g)
{
    // Paths are tried in order and targets with display id 0 are skipped.
    for (const Path& p : st.paths)
        for (const Target& t : p.targets)
            if (t.displayId && st.GridOf(t.displayId) == g)
                return &p;
    return nullptr;
}

// The same test over a list still being built, before it replaces st.paths; GridOf still reads st.
bool PathOfGridIn(const std::vector<Path>& paths, const State& st, int g)
{
    for (const Path& p : paths)
        for (const Target& t : p.targets)
            if (t.displayId && st.GridOf(t.displayId) == g)
                return true;
    return false;
}

// The first target's rotation stands for the desktop; a path without targets is unrotated.
uint32_t DesktopRotation(const Path& p)
{
    return p.targets.empty() ? 0 : (uint32_t)p.targets[0].details.rotation;
}

// Rotations 1 and 3 swap the sides: 3640 x 2060 turned by 1 is 2060 x 3640.
void DesktopSize(const Path& p, int32_t* w, int32_t* h)
{
    uint32_t r = DesktopRotation(p);
    bool turned = r == 1 || r == 3;
    *w = (int32_t)(turned ? p.sourceMode.resolution.height : p.sourceMode.resolution.width);
    *h = (int32_t)(turned ? p.sourceMode.resolution.width : p.sourceMode.resolution.height);
}

// Cuts s to NVAPI_SHORT_STRING_MAX − 1 bytes and always writes the terminator, so dst must hold
// NVAPI_SHORT_STRING_MAX bytes.
void CopyName(char* dst, const std::string& s)
{
    size_t n = std::min<size_t>(s.size(), NVAPI_SHORT_STRING_MAX - 1);
    memcpy(dst, s.data(), n);
    dst[n] = 0;
}

// 32-bit FNV-1a over the raw bytes: each byte is xored in, then the hash is multiplied.
uint32_t Fnv(const void* data, size_t n)
{
    uint32_t h = 2166136261u;
    const uint8_t* p = (const uint8_t*)data;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// Takes the n floats a set call received into kept (or drops what kept held, see
// g_keepScanoutData); returns their checksum.
uint32_t ReceiveFloats(std::vector<float>& kept, const float* values, size_t n)
{
    // The checksum covers the raw bytes received, so it is the same whether the floats are kept or
    // dropped.
    if (g_keepScanoutData)
        kept.assign(values, values + n);
    else
        std::vector<float>().swap(kept);
    return Fnv(values, n * sizeof(float));
}

// The cell of unrotated position p in the Mosaic picture (after rotation M).
NvSBox MosaicCell(const NV_MOSAIC_GRID_TOPO_V2& t, uint32_t p)
{
    // The cell sizes W and H and the rotation M come from ComputeGridGeometry.
    GridGeometry geo = ComputeGridGeometry(t);
    int32_t R = (int32_t)t.rows, C = (int32_t)t.columns, W = geo.W, H = geo.H;
    bool turned = geo.M == 1 || geo.M == 3;
    std::vector<int32_t> X(std::max(C, 1), 0), Y(std::max(R, 1), 0);
    // Column overlaps come from the first row's displays and row overlaps from the first column's;
    // with M 1 or 3 the two trade axes. Index 0 stays 0, and both loops stop at 64 display slots.
    for (int32_t k = 1; k < C && k < 64; ++k)
        X[k] = turned ? t.displays[k].overlapY : t.displays[k].overlapX;
    for (int32_t j = 1; j < R && j * C < 64; ++j)
        Y[j] = turned ? t.displays[j * C].overlapX : t.displays[j * C].overlapY;
    // Position p counts row by row: with C 2, p 3 is row 1, column 1; C 0 puts every position at
    // the first cell.
    int32_t j = C ? (int32_t)p / C : 0, k = C ? (int32_t)p % C : 0;
    int32_t x = 0, y = 0;
    switch (geo.M)
    {
    // M 1: columns run down starting from the last one, rows run right.
    case 1:
    {
        int32_t m = C - 1 - k, n = j;
        x = n * W;
        for (int32_t i = 1; i <= n; ++i)
            x -= Y[i];
        for (int32_t mm = 0; mm < m; ++mm)
            y += H - X[C - 1 - mm];
        break;
    }
    // M 2: both orders are reversed.
    case 2:
    {
        int32_t m = R - 1 - j, n = C - 1 - k;
        for (int32_t nn = 0; nn < n; ++nn)
            x += W - X[C - 1 - nn];
        for (int32_t mm = 0; mm < m; ++mm)
            y += H - Y[R - 1 - mm];
        break;
    }
    // M 3: rows run right starting from the last one, columns run down.
    case 3:
    {
        int32_t m = k, n = R - 1 - j;
        for (int32_t nn = 0; nn < n; ++nn)
            x += W - Y[R - 1 - nn];
        y = m * H;
        for (int32_t i = 1; i <= m; ++i)
            y -= X[i];
        break;
    }
    // Unrotated: each step back by the overlap of the column or row entered. With W 1920, H 1080
    // and overlaps X[1] 200, Y[1] 100 as in the default rig, p 3 lands at x 1920 − 200 = 1720, y
    // 1080 − 100 = 980.
    default:
        x = k * W;
        for (int32_t i = 1; i <= k; ++i)
            x -= X[i];
        y = j * H;
        for (int32_t i = 1; i <= j; ++i)
            y -= Y[i];
    }
    // Width and height are the cell's own; turning them is TurnCell's job.
    return NvSBox{x, y, W, H};
}

// Turns cell c within an MW x MH desktop by rot quarter turns, swapping the cell's sides for 1 and
// 3. Example, rot 2 with MW 3640 and MH 2060: (1720, 980, 1920, 1080) goes to (0, 0), the far
// corner becoming the origin.
NvSBox TurnCell(const GridGeometry& g, NvSBox c, uint32_t rot)
{
    switch (rot)
    {
    case 1:
        return NvSBox{g.MH - c.sY - g.H, c.sX, g.H, g.W};
    case 2:
        return NvSBox{g.MW - c.sX - g.W, g.MH - c.sY - g.H, g.W, g.H};
    case 3:
        return NvSBox{c.sY, g.MW - c.sX - g.W, g.H, g.W};
    default:
        return c;
    }
}

// ---------------------------------------------------------------------------
// Platform provider: EnumDisplaySettingsA and GetMonitorInfoA from the paths.

BOOL ProvEnumDisplaySettings(void*, const char* device, DWORD modeNum, DEVMODEA* mode)
{
    // Answers EnumDisplaySettingsA from the paths and extra monitors, logged and faultable like an
    // API call but needing no session.
    Driver& d = D();
    Call c("EnumDisplaySettingsA");
    // The device name doubles as the name criterion for faults.
    c.gdiName = device ? device : "";
    c.Arg(std::string("name=") + (device ? device : "(null)")).Arg("mode=" + Hex(modeNum));
    // Before a rig is loaded every query fails and logs −1.
    if (!d.loaded)
        return c.End(-1), FALSE;
    if (auto f = c.Faults())
        return c.End(*f), FALSE;
    // Current, registry and mode 0 all get the same current mode; any other mode number fails,
    // which ends a mode enumeration after its first entry.
    if (modeNum != ENUM_CURRENT_SETTINGS && modeNum != ENUM_REGISTRY_SETTINGS && modeNum != 0)
        return c.End(-1), FALSE;
    // Names listed in enumDisplaySettingsFails fail even when a path has them.
    for (const std::string& n : d.st.enumDisplaySettingsFails)
        if (NameEquals(n, device))
            return c.End(-1), FALSE;
    for (const Path& p : d.st.paths)
        if (NameEquals(p.gdiName, device))
        {
            int32_t w, h;
            DesktopSize(p, &w, &h);
            // Cut to CCHDEVICENAME − 1 before CopyName, which bounds it as well.
            CopyName((char*)mode->dmDeviceName, p.gdiName.substr(0, CCHDEVICENAME - 1));
            mode->dmFields = DM_POSITION | DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
            // The orientation field is claimed only when the path does not set noOrientation.
            if (!p.noOrientation)
                mode->dmFields |= DM_DISPLAYORIENTATION;
            mode->dmPosition = {p.sourceMode.position.x, p.sourceMode.position.y};
            // Rotations above 3 are reported as 0.
            mode->dmDisplayOrientation = DesktopRotation(p) <= 3 ? DesktopRotation(p) : 0;
            mode->dmBitsPerPel = p.sourceMode.resolution.colorDepth;
            mode->dmPelsWidth = (DWORD)w;
            mode->dmPelsHeight = (DWORD)h;
            uint32_t rr = p.targets.empty() ? 0 : p.targets[0].details.refreshRate1K;
            // Rounded to whole hertz: 59940 gives (59940 + 500) / 1000 = 60.
            mode->dmDisplayFrequency = (rr + 500) / 1000;
            c.Arg("size=" + std::to_string(w) + "x" + std::to_string(h));
            return c.End(0), TRUE;
        }
    // Extra monitors are plain rectangles, reported at 32 bits and 60 Hz.
    for (const ExtraMonitor& m : d.st.extraMonitors)
        if (NameEquals(m.device, device))
        {
            CopyName((char*)mode->dmDeviceName, m.device);
            mode->dmFields = DM_POSITION | DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY |
                             DM_DISPLAYORIENTATION;
            mode->dmPosition = {m.rect.left, m.rect.top};
            mode->dmBitsPerPel = 32;
            mode->dmPelsWidth = (DWORD)(m.rect.right - m.rect.left);
            mode->dmPelsHeight = (DWORD)(m.rect.bottom - m.rect.top);
            mode->dmDisplayFrequency = 60;
            return c.End(0), TRUE;
        }
    // Not found is logged as NVAPI_DISPLAY_NOT_FOUND while the caller sees FALSE.
    return c.End(NVAPI_DISPLAY_NOT_FOUND), FALSE;
}

// Answers GetMonitorInfoA for the monitor values that paths and extra monitors hold, logged and
// faultable like EnumDisplaySettingsA.
BOOL ProvGetMonitorInfo(void*, HMONITOR monitor, MONITORINFOEXA* info)
{
    Driver& d = D();
    Call c("GetMonitorInfoA");
    uint64_t m = (uint64_t)(uintptr_t)monitor;
    c.Arg("monitor=" + Hex(m));
    if (!d.loaded)
        return c.End(-1), FALSE;
    if (auto f = c.Faults())
        return c.End(*f), FALSE;
    for (const Path& p : d.st.paths)
        if (p.monitor == m)
        {
            int32_t w, h;
            DesktopSize(p, &w, &h);
            int32_t x = p.sourceMode.position.x, y = p.sourceMode.position.y;
            // The work area is the whole monitor: no part of it is kept out.
            info->rcMonitor = info->rcWork = RECT{x, y, x + w, y + h};
            info->dwFlags = p.sourceMode.bGDIPrimary ? MONITORINFOF_PRIMARY : 0;
            CopyName(info->szDevice, p.gdiName.substr(0, CCHDEVICENAME - 1));
            return c.End(0), TRUE;
        }
    for (const ExtraMonitor& e : d.st.extraMonitors)
        if (e.monitor == m)
        {
            info->rcMonitor = info->rcWork = e.rect;
            info->dwFlags = e.primary ? MONITORINFOF_PRIMARY : 0;
            CopyName(info->szDevice, e.device);
            return c.End(0), TRUE;
        }
    return c.End(NVAPI_DISPLAY_NOT_FOUND), FALSE;
}

// Enumerates paths first, then extra monitors: with 1 path and 2 extras, index 0 is the path, 1
// and 2 the extras, 3 ends. Neither logged nor faultable.
BOOL ProvEnumMonitor(void*, DWORD index, HMONITOR* monitor)
{
    const State& st = D().st;
    if (!D().loaded)
        return FALSE;
    if (index < st.paths.size())
    {
        *monitor = (HMONITOR)(uintptr_t)st.paths[index].monitor;
        return TRUE;
    }
    // After the paths, the unsigned index counts into the extras.
    index -= (DWORD)st.paths.size();
    if (index < st.extraMonitors.size())
    {
        *monitor = (HMONITOR)(uintptr_t)st.extraMonitors[index].monitor;
        return TRUE;
    }
    return FALSE;
}

// A static table, so the pointer handed to SetDisplaySettingsProvider stays valid until Reset
// removes it.
const DisplaySettingsProvider kProvider = {nullptr, ProvEnumDisplaySettings, ProvGetMonitorInfo, ProvEnumMonitor};

void InstallProvider()
{
    SetDisplaySettingsProvider(&kProvider);
    D().providerSet = true;
}

// Sets the override from the rig's clock when it parses; otherwise clears an override only if this
// process set one.
void ApplyClock()
{
    Driver& d = D();
    SYSTEMTIME tm;
    if (d.st.clock && ParseClock(*d.st.clock, &tm))
    {
        SetLocalTimeOverride(&tm);
        d.clockSet = true;
    }
    else if (d.clockSet)
    {
        SetLocalTimeOverride(nullptr);
        d.clockSet = false;
    }
}

// The built-in text for each status; null for any other, which NvAPI_GetErrorMessage refuses
// unless the rig gives a text.
const char* BuiltInText(NvAPI_Status s)
{
    switch (s)
    {
    case NVAPI_OK: return "Success";
    case NVAPI_ERROR: return "Error";
    case NVAPI_API_NOT_INITIALIZED: return "NVAPI not initialized";
    case NVAPI_INVALID_ARGUMENT: return "Invalid argument";
    case NVAPI_DATA_NOT_FOUND: return "Data not found";
    case NVAPI_OUT_OF_MEMORY: return "Out of memory";
    case NVAPI_FEATURE_FILE_NOT_LOADABLE: return "Grid feature data file not loadable";
    case NVAPI_QUERY_NOT_SUPPORTED: return "Query not supported; use the older query";
    case NVAPI_END_ENUMERATION: return "End of enumeration";
    case NVAPI_INCOMPATIBLE_STRUCT_VERSION: return "Incompatible structure version";
    case NVAPI_INVALID_HANDLE: return "Invalid handle";
    case NVAPI_DISPLAY_NOT_FOUND: return "Display not found";
    case NVAPI_INVALID_MOSAIC_TOPOLOGY: return "Invalid Mosaic topology";
    case NVAPI_DISPLAY_NOT_ACTIVE: return "Display not active";
    case NVAPI_NOT_AVAILABLE: return "Not available";
    case NVAPI_INSUFFICIENT_BUFFER: return "Insufficient buffer";
    case NVAPI_INVALID_DISPLAY_CONFIG: return "Invalid display configuration";
    case NVAPI_LIBRARY_NOT_FOUND: return "NVAPI library not found";
    case NVAPI_TOO_MANY_VERTICES: return "Too many warp vertices";
    case NVAPI_DRIVER_RELOAD_NOT_ALLOWED: return "Driver reload not allowed";
    case NVAPI_RIG_INVALID: return "Simulated driver: rig file refused";
    case NVAPI_RIG_NOT_FOUND: return "Simulated driver: rig file not found";
    case NVAPI_RIG_UNREADABLE: return "Simulated driver: rig file cannot be read";
    case NVAPI_RIG_NOT_WRITTEN: return "Simulated driver: rig file could not be written";
    case NVAPI_RIG_BUSY:
        return "Simulated driver: rig file locked by another program";
    default: return nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Test-side control

int g_rigReads = 0;

// Counted on every attempt, success or not, so tests can tell through RigFileReads whether a step
// went to the file; errno is saved before anything else can change it.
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

// Undoes the provider and the clock override, then rebuilds the driver and the start record: logs,
// faults, session and rig all go. The lock wait, g_keepScanoutData and the read count survive.
void Reset()
{
    Driver& d = D();
    if (d.providerSet)
        SetDisplaySettingsProvider(nullptr);
    if (d.clockSet)
        SetLocalTimeOverride(nullptr);
    d = Driver();
    Start() = StartRead();
    ApplyRigPlatformOfNextRig();
}

// A text rig: parsed first, so a refused text changes nothing but lastError.
bool LoadRigText(const std::string& text, std::string* error)
{
    State st;
    std::string err;
    if (!ParseRig(text, &st, &err))
    {
        D().lastError = err;
        if (error)
            *error = err;
        return false;
    }
    // Any session ends; the next NvAPI_Initialize starts one on this rig.
    D().session = false;
    ApplyRigPlatform(st);
    // No path: Change and Persist do nothing, and the rig lives in memory only.
    SetLoaded(std::move(st), "", "");
    D().explicitRig = true;
    D().lastError.clear();
    return true;
}

// Also bounds LockFolder; it takes effect on the next wait.
void SetRigLockWait(int ms)
{
    g_lockWaitMs = ms;
}

// Stores what process start read of the rig at path, with its stat, for LoadForSession to reuse
// while the file is unchanged.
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

// CurrentState stays null until a rig is loaded.
const std::string& LastRigError() { return D().lastError; }
const std::string& RigFilePath() { return D().rigPath; }
const State* CurrentState() { return D().loaded ? &D().st : nullptr; }
bool SessionUp() { return D().session; }
int InitializeCount() { return D().initCount; }

// Faults added before any load wait: Begin checks none until then, and the first SetLoaded keeps
// them after the rig's own.
void AddFault(const FaultSpec& fault) { D().st.faults.push_back(fault); }
// Drops the rig's own faults too, counters and all.
void ClearFaults() { D().st.faults.clear(); }

// Works under a Change like any API call: false when the change is refused, the display id is
// unknown, or the write-back fails and the state was rolled back. Both connected flags follow
// connected.
bool SetConnected(uint32_t displayId, bool connected)
{
    Change change;
    Display* d = change.Refusal() ? nullptr : D().st.FindDisplay(displayId);
    if (!d)
        return false;
    d->connected = connected;
    d->physicallyConnected = connected;
    return Persist() == NVAPI_OK;
}

// listed decides whether NvAPI_GPU_GetConnectedDisplayIds reports the display; the refusals are
// those of SetConnected.
bool SetListed(uint32_t displayId, bool listed)
{
    Change change;
    Display* d = change.Refusal() ? nullptr : D().st.FindDisplay(displayId);
    if (!d)
        return false;
    d->listed = listed;
    return Persist() == NVAPI_OK;
}

// Takes effect on the next set call; data received before stays as it was kept or dropped.
void KeepScanoutData(bool keep) { g_keepScanoutData = keep; }

const std::vector<CallRecord>& Calls() { return D().calls; }
void ClearCalls() { D().calls.clear(); }

// Logs a call made outside this file into the same sequence as the API calls.
void LogExternalCall(const std::string& function, const std::string& args, NvAPI_Status status)
{
    CallRecord r;
    r.seq = ++D().seq;
    r.function = function;
    r.args = args;
    r.status = status;
    D().calls.push_back(r);
}

const std::vector<std::string>& Violations() { return D().violations; }
void ClearViolations() { D().violations.clear(); }

// Internal entry points used by the API file.
State& MutableState() { return D().st; }
// The state file path when the walk to it meets no refusal, even while folders or the file are
// still to be made; "" when there is no base or on refusal, with the reason in *refusal if asked.
std::string StateFilePath(std::string* refusal)
{
    std::string base, within;
    bool own = false;
    if (refusal)
        refusal->clear();
    if (!StateBase(&base, &own, &within))
        return "";
    // Without make nothing is created; the descriptor a full walk returns is closed at once.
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
NvAPI_Status PersistState() { return Persist(); }
void NoteViolation(const std::string& what) { Violation(what); }
bool CheckVersion(uint32_t got, uint32_t want, const char* what) { return Version(got, want, what); }
// Values step by 2, and RaiseNextIds keeps the counter past every value the paths hold.
uint32_t NewMonitor()
{
    uint32_t m = D().nextMonitor;
    D().nextMonitor += 2;
    return m;
}
// Steps by 0x100, kept past the paths' handles the same way.
uint64_t NewDisplayHandle()
{
    uint64_t h = D().nextHandle;
    D().nextHandle += 0x100;
    return h;
}
// Both geometry helpers are exposed for the API file.
NvSBox MosaicCellOf(const NV_MOSAIC_GRID_TOPO_V2& t, uint32_t p) { return MosaicCell(t, p); }
NvSBox TurnGridCell(const GridGeometry& g, NvSBox c, uint32_t rot) { return TurnCell(g, c, rot); }

}  // namespace nvsim

using namespace nvsim;

// ---------------------------------------------------------------------------
// Session and texts

extern "C" NvAPI_Status NvAPI_Initialize(void)
{
    // Starts a session: loads the rig, then applies faults, libraryPresent and initStatus in that
    // order.
    Driver& d = D();
    Call c("NvAPI_Initialize");
    // Counted before anything else, failures included.
    ++d.initCount;
    // A session already up: OK at once, with no reload and no fault check.
    if (d.session)
        return c.End(NVAPI_OK);
    // The load comes before Begin, so the freshly loaded rig's faults can act on this call, and a
    // load failure is never a fault.
    NvAPI_Status s = LoadForSession();
    if (s != NVAPI_OK)
        return c.End(s);
    // No session is needed, since this call makes one.
    if (auto f = c.Begin(false))
        return c.End(*f);
    // The rig can say the library is missing, or give Initialize a failing status.
    if (!d.st.libraryPresent)
        return c.End(NVAPI_LIBRARY_NOT_FOUND);
    if (d.st.initStatus != 0)
        return c.End(d.st.initStatus);
    d.session = true;
    return c.End(NVAPI_OK);
}

// Ends the session even when none was up; the rig stays loaded for the next NvAPI_Initialize.
extern "C" NvAPI_Status NvAPI_Unload(void)
{
    Driver& d = D();
    Call c("NvAPI_Unload");
    if (auto f = c.Begin(false))
        return c.End(*f);
    d.session = false;
    return c.End(NVAPI_OK);
}

// Works without a session; the text comes from the rig's errorTexts where it has one for status,
// else from the built-in texts.
extern "C" NvAPI_Status NvAPI_GetErrorMessage(NvAPI_Status status, NvAPI_ShortString text)
{
    Driver& d = D();
    Call c("NvAPI_GetErrorMessage");
    // Lets a fault match on the status asked about.
    c.statusArg = status;
    c.Arg("status=" + std::to_string(status));
    if (auto f = c.Begin(false))
        return c.End(*f);
    if (!text)
        return c.End(NVAPI_INVALID_ARGUMENT);
    // Cleared before any later refusal, so the caller never reads old text.
    text[0] = 0;
    // A loaded rig without the library gives no texts at all.
    if (d.loaded && !d.st.libraryPresent)
        return c.End(NVAPI_LIBRARY_NOT_FOUND);
    const char* t = BuiltInText(status);
    std::string over;
    // The last matching entry wins; over keeps the string alive while t points into it.
    if (d.loaded)
        for (auto& [code, s] : d.st.errorTexts)
            if (code == status)
            {
                over = s;
                t = over.c_str();
            }
    if (!t)
        return c.End(NVAPI_INVALID_ARGUMENT);
    CopyName(text, t);
    return c.End(NVAPI_OK);
}

// ---------------------------------------------------------------------------
// Driver facts and GPUs

#define NVSIM_BEGIN(c)             \
    if (auto f_ = (c).Begin())     \
        return (c).End(*f_);

// A call that changes the state: the rig file locked and the state brought up to what it holds,
// before the call looks at the state. The lock goes when the call returns.
#define NVSIM_CHANGE(c)                  \
    Change change_;                      \
    if (auto r_ = change_.Refusal())     \
        return (c).End(*r_);

// Resolves a GPU handle, logging its index, or the raw handle when unknown. Session and faults are
// checked before the handle, and the macro declares gi and gpu in the calling function.
#define NVSIM_GPU(c, h, gi)                          \
    int gi = GpuIndex(h);                            \
    if (gi >= 0)                                     \
        (c).Gpu(gi);                                 \
    else                                             \
        (c).Arg("gpu=" + Hex((uint64_t)(uintptr_t)h)); \
    NVSIM_BEGIN(c)                                   \
    if (gi < 0)                                      \
        return (c).End(NVAPI_INVALID_HANDLE);        \
    const nvsim::Gpu& gpu = D().st.gpus[gi];         \
    (void)gpu;

// CopyName bounds the branch to a short string.
extern "C" NvAPI_Status NvAPI_SYS_GetDriverAndBranchVersion(NvU32* driverVersion, NvAPI_ShortString branch)
{
    Call c("NvAPI_SYS_GetDriverAndBranchVersion");
    NVSIM_BEGIN(c)
    if (!driverVersion || !branch)
        return c.End(NVAPI_INVALID_ARGUMENT);
    *driverVersion = D().st.driverVersion;
    CopyName(branch, D().st.branch);
    return c.End(NVAPI_OK);
}

// A handle is written for every GPU; a count fault changes only the count reported.
extern "C" NvAPI_Status NvAPI_EnumPhysicalGPUs(NvPhysicalGpuHandle handles[NVAPI_MAX_PHYSICAL_GPUS], NvU32* count)
{
    Call c("NvAPI_EnumPhysicalGPUs");
    NVSIM_BEGIN(c)
    if (!handles || !count)
        return c.End(NVAPI_INVALID_ARGUMENT);
    const State& st = D().st;
    for (size_t i = 0; i < st.gpus.size(); ++i)
        handles[i] = GpuHandle((int)i);
    *count = c.Count((NvU32)st.gpus.size());
    c.Arg("count=" + std::to_string(*count));
    return c.End(NVAPI_OK);
}

// The same for the logical GPUs.
extern "C" NvAPI_Status NvAPI_EnumLogicalGPUs(NvLogicalGpuHandle handles[NVAPI_MAX_LOGICAL_GPUS], NvU32* count)
{
    Call c("NvAPI_EnumLogicalGPUs");
    NVSIM_BEGIN(c)
    if (!handles || !count)
        return c.End(NVAPI_INVALID_ARGUMENT);
    const State& st = D().st;
    for (size_t i = 0; i < st.logicalGpus.size(); ++i)
        handles[i] = (NvLogicalGpuHandle)(uintptr_t)st.logicalGpus[i].handle;
    *count = c.Count((NvU32)st.logicalGpus.size());
    c.Arg("count=" + std::to_string(*count));
    return c.End(NVAPI_OK);
}

extern "C" NvAPI_Status NvAPI_GPU_GetLogicalGpuInfo(NvLogicalGpuHandle h, NV_LOGICAL_GPU_DATA* data)
{
    Call c("NvAPI_GPU_GetLogicalGpuInfo");
    int li = LogicalIndex(h);
    // Logged as −1 when the handle is unknown.
    c.logicalGpu = li;
    c.Arg("logicalGpu=" + std::to_string(li));
    NVSIM_BEGIN(c)
    if (li < 0)
        return c.End(NVAPI_INVALID_HANDLE);
    if (!data)
        return c.End(NVAPI_INVALID_ARGUMENT);
    if (!Version(data->version, NV_LOGICAL_GPU_DATA_VER, "NV_LOGICAL_GPU_DATA"))
        return c.End(NVAPI_INCOMPATIBLE_STRUCT_VERSION);
    const LogicalGpu& l = D().st.logicalGpus[li];
    data->physicalGpuCount = (NvU32)l.gpus.size();
    // At most NVAPI_MAX_PHYSICAL_GPUS handles are written, while the count reports all of them.
    for (size_t i = 0; i < l.gpus.size() && i < NVAPI_MAX_PHYSICAL_GPUS; ++i)
        data->physicalGpuHandles[i] = GpuHandle(l.gpus[i]);
    // The adapter id is written only when the caller gave a place for it.
    if (data->pOSAdapterId)
        memcpy(data->pOSAdapterId, &l.adapterLuid, sizeof(LUID));
    return c.End(NVAPI_OK);
}

extern "C" NvAPI_Status NvAPI_GPU_GetBoardInfo(NvPhysicalGpuHandle h, NV_BOARD_INFO* info)
{
    Call c("NvAPI_GPU_GetBoardInfo");
    NVSIM_GPU(c, h, gi)
    if (!info)
        return c.End(NVAPI_INVALID_ARGUMENT);
    if (!Version(info->version, NV_BOARD_INFO_VER, "NV_BOARD_INFO"))
        return c.End(NVAPI_INCOMPATIBLE_STRUCT_VERSION);
    // The board serial goes out as its 16 raw bytes, not as text.
    memcpy(info->BoardNum, gpu.boardSerial, 16);
    return c.End(NVAPI_OK);
}

extern "C" NvAPI_Status NvAPI_GPU_GetFullName(NvPhysicalGpuHandle h, NvAPI_ShortString name)
{
    Call c("NvAPI_GPU_GetFullName");
    NVSIM_GPU(c, h, gi)
    if (!name)
        return c.End(NVAPI_INVALID_ARGUMENT);
    CopyName(name, gpu.name);
    return c.End(NVAPI_OK);
}

extern "C" NvAPI_Status NvAPI_GPU_GetPCIIdentifiers(NvPhysicalGpuHandle h, NvU32* deviceId, NvU32* subSystemId,
                                                    NvU32* revisionId, NvU32* extDeviceId)
{
    Call c("NvAPI_GPU_GetPCIIdentifiers");
    NVSIM_GPU(c, h, gi)
    if (!deviceId || !subSystemId || !revisionId || !extDeviceId)
        return c.End(NVAPI_INVALID_ARGUMENT);
    *deviceId = gpu.deviceId;
    *subSystemId = gpu.subSystemId;
    *revisionId = gpu.revisionId;
    *extDeviceId = gpu.extDeviceId;
    return c.End(NVAPI_OK);
}

// Defines one getter per GPU field: handle check, then null output check, then the field cast to
// T.
#define NVSIM_GPU_U32(fn, T, expr)                           \
    extern "C" NvAPI_Status fn(NvPhysicalGpuHandle h, T* out) \
    {                                                        \
        Call c(#fn);                                         \
        NVSIM_GPU(c, h, gi)                                  \
        if (!out)                                            \
            return c.End(NVAPI_INVALID_ARGUMENT);            \
        *out = (T)(expr);                                    \
        return c.End(NVAPI_OK);                              \
    }

// Eight getters, each returning one field of the GPU record.
NVSIM_GPU_U32(NvAPI_GPU_GetBusType, NV_GPU_BUS_TYPE, gpu.busType)
NVSIM_GPU_U32(NvAPI_GPU_GetBusId, NvU32, gpu.busId)
NVSIM_GPU_U32(NvAPI_GPU_GetBusSlotId, NvU32, gpu.busSlotId)
NVSIM_GPU_U32(NvAPI_GPU_GetQuadroStatus, NvU32, gpu.quadroStatus)
NVSIM_GPU_U32(NvAPI_GPU_GetPhysicalFrameBufferSize, NvU32, gpu.frameBufferKB)
NVSIM_GPU_U32(NvAPI_GPU_GetVbiosRevision, NvU32, gpu.vbiosRevision)
NVSIM_GPU_U32(NvAPI_GPU_GetVbiosOEMRevision, NvU32, gpu.vbiosOemRevision)
NVSIM_GPU_U32(NvAPI_GPU_GetPerfDecreaseInfo, NvU32, gpu.perfDecrease)

extern "C" NvAPI_Status NvAPI_GPU_GetAdapterIdFromPhysicalGpu(NvPhysicalGpuHandle h, void* luid)
{
    // A LUID-sized copy into the untyped pointer.
    Call c("NvAPI_GPU_GetAdapterIdFromPhysicalGpu");
    NVSIM_GPU(c, h, gi)
    if (!luid)
        return c.End(NVAPI_INVALID_ARGUMENT);
    memcpy(luid, &gpu.adapterLuid, sizeof(LUID));
    return c.End(NVAPI_OK);
}

// Only the workstation feature is known; the rig's status for it is the call's result.
extern "C" NvAPI_Status NvAPI_GPU_QueryWorkstationFeatureSupport(NvPhysicalGpuHandle h,
                                                                 NV_GPU_WORKSTATION_FEATURE_TYPE feature)
{
    Call c("NvAPI_GPU_QueryWorkstationFeatureSupport");
    c.Arg("feature=" + std::to_string((uint32_t)feature));
    NVSIM_GPU(c, h, gi)
    if (feature != NV_GPU_WORKSTATION_FEATURE_TYPE_WORKSTATION)
        return c.End(NVAPI_INVALID_ARGUMENT);
    return c.End(gpu.workstationFeatureSupport);
}

extern "C" NvAPI_Status NvAPI_GPU_GetVbiosVersionString(NvPhysicalGpuHandle h, NvAPI_ShortString version)
{
    Call c("NvAPI_GPU_GetVbiosVersionString");
    NVSIM_GPU(c, h, gi)
    if (!version)
        return c.End(NVAPI_INVALID_ARGUMENT);
    CopyName(version, gpu.vbiosVersion);
    return c.End(NVAPI_OK);
}

extern "C" NvAPI_Status NvAPI_GPU_WorkstationFeatureQuery(NvPhysicalGpuHandle h, NvU32* configured,
                                                          NvU32* consistent)
{
    Call c("NvAPI_GPU_WorkstationFeatureQuery");
    NVSIM_GPU(c, h, gi)
    if (!configured || !consistent)
        return c.End(NVAPI_INVALID_ARGUMENT);
    *configured = gpu.configuredFeatures;
    *consistent = gpu.consistentFeatures;
    return c.End(NVAPI_OK);
}

// ---------------------------------------------------------------------------
// Displays

extern "C" NvAPI_Status NvAPI_GPU_GetConnectedDisplayIds(NvPhysicalGpuHandle h, NV_GPU_DISPLAYIDS* ids, NvU32* count,
                                                         NvU32 flags)
{
    // Two passes: without ids the count of listed displays comes back; with ids up to *count
    // entries are filled.
    Call c("NvAPI_GPU_GetConnectedDisplayIds");
    // The pass and the flags are fault criteria.
    c.Pass(ids ? 2 : 1).Flags(flags);
    if (count)
        c.Arg("count=" + std::to_string(*count));
    NVSIM_GPU(c, h, gi)
    if (!count)
        return c.End(NVAPI_INVALID_ARGUMENT);
    const State& st = D().st;
    std::vector<const Display*> list;
    // Displays of this GPU that are listed, in rig order; flags filter nothing.
    for (const Display& d : st.displays)
        if (d.gpu == gi && d.listed)
            list.push_back(&d);
    if (!ids)
    {
        *count = c.Count((NvU32)list.size());
        return c.End(NVAPI_OK);
    }
    NvU32 n = *count;
    // All n entries' versions are checked, not only those that will be filled.
    for (NvU32 i = 0; i < n; ++i)
        if (!Version(ids[i].version, NV_GPU_DISPLAYIDS_VER, "NV_GPU_DISPLAYIDS"))
            return c.End(NVAPI_INCOMPATIBLE_STRUCT_VERSION);
    NvU32 fill = std::min<NvU32>(n, (NvU32)list.size());
    for (NvU32 i = 0; i < fill; ++i)
    {
        const Display& d = *list[i];
        NV_GPU_DISPLAYIDS& e = ids[i];
        // Each entry is zeroed before filling, so fields not set here read 0.
        memset(&e, 0, sizeof e);
        e.version = NV_GPU_DISPLAYIDS_VER;
        e.connectorType = (NV_MONITOR_CONN_TYPE)d.connector;
        e.displayId = d.id;
        // Active needs the display to be targeted and connected; OS-visible also needs osVisible.
        bool active = st.IsActive(d.id) && d.connected;
        e.isActive = active;
        e.isOSVisible = active && d.osVisible;
        e.isConnected = d.connected;
        e.isPhysicallyConnected = d.physicallyConnected;
    }
    *count = c.Count(fill);
    // A short buffer is filled as far as it goes: capacity 2 with 4 listed fills 2, reports 2 and
    // returns NVAPI_INSUFFICIENT_BUFFER.
    return c.End(n < list.size() ? NVAPI_INSUFFICIENT_BUFFER : NVAPI_OK);
}

extern "C" NvAPI_Status NvAPI_GPU_GetEDID(NvPhysicalGpuHandle h, NvU32 outputId, NV_EDID* edid)
{
    Call c("NvAPI_GPU_GetEDID");
    c.Arg("outputId=" + Hex(outputId));
    // Found before Begin so the display id is logged and can match faults; with several matches
    // the last wins.
    int gi0 = GpuIndex(h);
    const Display* disp = nullptr;
    for (const Display& d : D().st.displays)
        if (gi0 >= 0 && d.gpu == gi0 && d.outputId == outputId)
            disp = &d;
    if (disp)
        c.Display(disp->id);
    NVSIM_GPU(c, h, gi)
    if (!disp)
        return c.End(NVAPI_DISPLAY_NOT_FOUND);
    if (!edid)
        return c.End(NVAPI_INVALID_ARGUMENT);
    if (!Version(edid->version, NV_EDID_VER, "NV_EDID"))
        return c.End(NVAPI_INCOMPATIBLE_STRUCT_VERSION);
    // A display without EDID, or disconnected, has none to give.
    if (!disp->hasEdid || !disp->connected)
        return c.End(NVAPI_NOT_AVAILABLE);
    memset(edid->edidData, 0, sizeof edid->edidData);
    // Copies at most NV_EDID_DATA_SIZE bytes, while sizeofEDID reports the full size.
    memcpy(edid->edidData, disp->edid.data(), std::min<size_t>(disp->edid.size(), NV_EDID_DATA_SIZE));
    edid->sizeofEDID = (NvU32)disp->edid.size();
    edid->edidId = 0;
    edid->offset = 0;
    return c.End(NVAPI_OK);
}

extern "C" NvAPI_Status NvAPI_DISP_GetTiming(NvU32 displayId, NV_TIMING_INPUT* input, NV_TIMING* timing)
{
    // Active displays report the current timing; connected displays without a path the native one.
    Call c("NvAPI_DISP_GetTiming");
    c.Display(displayId);
    NVSIM_BEGIN(c)
    const State& st = D().st;
    // Display id 0 is never found.
    const Display* d = displayId ? st.FindDisplay(displayId) : nullptr;
    if (!d)
        return c.End(NVAPI_DISPLAY_NOT_FOUND);
    if (!input || !timing)
        return c.End(NVAPI_INVALID_ARGUMENT);
    if (!Version(input->version, NV_TIMING_INPUT_VER, "NV_TIMING_INPUT"))
        return c.End(NVAPI_INCOMPATIBLE_STRUCT_VERSION);
    if (!d->connected)
        return c.End(NVAPI_DISPLAY_NOT_ACTIVE);
    *timing = st.IsActive(displayId) ? d->currentTiming : d->nativeTiming;
    return c.End(NVAPI_OK);
}

// ---------------------------------------------------------------------------
// Display handles and names

extern "C" NvAPI_Status NvAPI_EnumNvidiaDisplayHandle(NvU32 index, NvDisplayHandle* display)
{
    // The index counts only paths with a display handle; paths of other adapters have none.
    Call c("NvAPI_EnumNvidiaDisplayHandle");
    c.index = (int)index;
    c.Arg("index=" + std::to_string(index));
    NVSIM_BEGIN(c)
    if (!display)
        return c.End(NVAPI_INVALID_ARGUMENT);
    NvU32 k = 0;
    for (const Path& p : D().st.paths)
        if (p.displayHandle)
        {
            if (k++ == index)
            {
                *display = (NvDisplayHandle)(uintptr_t)p.displayHandle;
                return c.End(NVAPI_OK);
            }
        }
    return c.End(NVAPI_END_ENUMERATION);
}

extern "C" NvAPI_Status NvAPI_GetAssociatedNvidiaDisplayName(NvDisplayHandle display, NvAPI_ShortString name)
{
    // The handle's position among those paths is worked out before Begin so faults can match by
    // index; −1 when not found.
    Call c("NvAPI_GetAssociatedNvidiaDisplayName");
    uint64_t h = (uint64_t)(uintptr_t)display;
    int k = 0, found = -1;
    const Path* path = nullptr;
    for (const Path& p : D().st.paths)
        if (p.displayHandle)
        {
            if (p.displayHandle == h && h)
            {
                found = k;
                path = &p;
            }
            ++k;
        }
    c.index = found;
    c.Arg("handle=" + Hex(h));
    NVSIM_BEGIN(c)
    if (!path)
        return c.End(NVAPI_INVALID_HANDLE);
    if (!name)
        return c.End(NVAPI_INVALID_ARGUMENT);
    CopyName(name, path->gdiName);
    return c.End(NVAPI_OK);
}

extern "C" NvAPI_Status NvAPI_DISP_GetDisplayIdByDisplayName(const char* name, NvU32* displayId)
{
    // The first path with that name answers with its first target's id.
    Call c("NvAPI_DISP_GetDisplayIdByDisplayName");
    c.gdiName = name ? name : "";
    c.Arg(std::string("name=") + (name ? name : "(null)"));
    NVSIM_BEGIN(c)
    if (!name || !displayId)
        return c.End(NVAPI_INVALID_ARGUMENT);
    for (const Path& p : D().st.paths)
        if (NameEquals(p.gdiName, name) && !p.targets.empty())
        {
            *displayId = p.targets[0].displayId;
            c.Arg("id=" + Hex(*displayId));
            return c.End(NVAPI_OK);
        }
    return c.End(NVAPI_DISPLAY_NOT_FOUND);
}

// gpu is given the handle of the display's GPU index.
extern "C" NvAPI_Status NvAPI_SYS_GetGpuAndOutputIdFromDisplayId(NvU32 displayId, NvPhysicalGpuHandle* gpu,
                                                                 NvU32* outputId)
{
    Call c("NvAPI_SYS_GetGpuAndOutputIdFromDisplayId");
    c.Display(displayId);
    NVSIM_BEGIN(c)
    const Display* d = displayId ? D().st.FindDisplay(displayId) : nullptr;
    if (!d)
        return c.End(NVAPI_DISPLAY_NOT_FOUND);
    if (!gpu || !outputId)
        return c.End(NVAPI_INVALID_ARGUMENT);
    *gpu = GpuHandle(d->gpu);
    *outputId = d->outputId;
    return c.End(NVAPI_OK);
}

extern "C" NvAPI_Status NvAPI_SYS_GetPhysicalGpuFromDisplayId(NvU32 displayId, NvPhysicalGpuHandle* gpu)
{
    Call c("NvAPI_SYS_GetPhysicalGpuFromDisplayId");
    c.Display(displayId);
    NVSIM_BEGIN(c)
    const Display* d = displayId ? D().st.FindDisplay(displayId) : nullptr;
    if (!d)
        return c.End(NVAPI_DISPLAY_NOT_FOUND);
    if (!gpu)
        return c.End(NVAPI_INVALID_ARGUMENT);
    *gpu = GpuHandle(d->gpu);
    return c.End(NVAPI_OK);
}

// ---------------------------------------------------------------------------
// Paths

namespace {

// Log text only; the pointers inside each path are followed only when set.
std::string PathSummary(NvU32 n, const NV_DISPLAYCONFIG_PATH_INFO_V2* paths)
{
    std::ostringstream o;
    for (NvU32 i = 0; paths && i < n; ++i)
    {
        const NV_DISPLAYCONFIG_PATH_INFO_V2& p = paths[i];
        o << " [src=" << p.sourceId;
        if (p.sourceModeInfo)
            o << " pos=(" << p.sourceModeInfo->position.x << "," << p.sourceModeInfo->position.y
              << ") size=" << p.sourceModeInfo->resolution.width << "x" << p.sourceModeInfo->resolution.height
              << (p.sourceModeInfo->bGDIPrimary ? " primary" : "");
        o << " targets=";
        for (NvU32 t = 0; p.targetInfo && t < p.targetInfoCount; ++t)
            o << (t ? "," : "") << Hex(p.targetInfo[t].displayId);
        o << "]";
    }
    return o.str();
}

// Checks the whole request before anything changes and returns the first problem found.
NvAPI_Status CheckPaths(NvU32 n, const NV_DISPLAYCONFIG_PATH_INFO_V2* paths)
{
    const State& st = D().st;
    if (n == 0 || !paths)
        return NVAPI_INVALID_ARGUMENT;
    // Each display may be targeted once across all paths.
    std::set<uint32_t> seen;
    std::set<int> multiGrids;
    int primaries = 0;
    for (NvU32 i = 0; i < n; ++i)
    {
        const NV_DISPLAYCONFIG_PATH_INFO_V2& p = paths[i];
        if (!Version(p.version, NV_DISPLAYCONFIG_PATH_INFO_VER, "NV_DISPLAYCONFIG_PATH_INFO_V2"))
            return NVAPI_INCOMPATIBLE_STRUCT_VERSION;
        // Every path needs at least one target.
        if (p.targetInfoCount == 0 || !p.targetInfo)
            return NVAPI_INVALID_ARGUMENT;
        int pathGrid = -1;
        for (NvU32 t = 0; t < p.targetInfoCount; ++t)
        {
            const NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2& ti = p.targetInfo[t];
            if (ti.details && !Version(ti.details->version, NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO_VER,
                                       "NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO"))
                return NVAPI_INCOMPATIBLE_STRUCT_VERSION;
            const Display* d = ti.displayId ? st.FindDisplay(ti.displayId) : nullptr;
            if (!d)
                return NVAPI_DISPLAY_NOT_FOUND;
            // A display must be connected to be targeted.
            if (!d->connected)
                return NVAPI_DISPLAY_NOT_ACTIVE;
            if (!seen.insert(ti.displayId).second)
                return NVAPI_INVALID_DISPLAY_CONFIG;
            int g = st.GridOf(ti.displayId);
            // With strictPathResolution a multi-cell grid's displays must share one path, each
            // such grid may be in only one path, and a given source size must equal the grid's.
            if (st.strictPathResolution && g >= 0 && st.grids[g].topo.rows * st.grids[g].topo.columns > 1)
            {
                if (pathGrid >= 0 && pathGrid != g)
                    return NVAPI_INVALID_DISPLAY_CONFIG;
                if (pathGrid < 0)
                {
                    if (!multiGrids.insert(g).second)
                        return NVAPI_INVALID_DISPLAY_CONFIG;
                    pathGrid = g;
                }
                if (p.sourceModeInfo)
                {
                    GridGeometry geo = ComputeGridGeometry(st.grids[g].topo);
                    if ((int32_t)p.sourceModeInfo->resolution.width != geo.MW ||
                        (int32_t)p.sourceModeInfo->resolution.height != geo.MH)
                        return NVAPI_INVALID_DISPLAY_CONFIG;
                }
            }
        }
        // At most one primary; none is fine, as SetPaths picks one.
        if (p.sourceModeInfo && p.sourceModeInfo->bGDIPrimary)
            ++primaries;
    }
    return primaries > 1 ? NVAPI_INVALID_DISPLAY_CONFIG : NVAPI_OK;
}

// The right edge of the rightmost path, rotation included; 0 for none.
int32_t RightMost(const std::vector<Path>& paths)
{
    int32_t right = 0;
    for (const Path& o : paths)
    {
        int32_t w, h;
        DesktopSize(o, &w, &h);
        right = std::max(right, o.sourceMode.position.x + w);
    }
    return right;
}

// Rebuilds grids and paths from a request CheckPaths accepted, so every path has a target.
void SetPaths(NvU32 n, const NV_DISPLAYCONFIG_PATH_INFO_V2* in)
{
    State& st = D().st;
    // old holds the previous paths, matched below to carry identity over; taken marks those
    // already used.
    std::vector<Path> old = st.paths, out;
    std::vector<bool> taken(old.size(), false);
    // Grids first: lone targets get a 1x1 grid, untargeted grids go.
    std::set<uint32_t> targeted;
    // First, every targeted display id.
    for (NvU32 i = 0; i < n; ++i)
        for (NvU32 t = 0; t < in[i].targetInfoCount; ++t)
            targeted.insert(in[i].targetInfo[t].displayId);
    std::vector<Grid> grids;
    // Grids with no targeted display go.
    for (const Grid& g : st.grids)
    {
        bool hit = false;
        for (NvU32 k = 0; k < g.topo.displayCount && k < NV_MOSAIC_MAX_DISPLAYS; ++k)
            hit = hit || targeted.count(g.topo.displays[k].displayId);
        if (hit)
            grids.push_back(g);
    }
    st.grids = grids;
    // A targeted display without a grid gets the one-by-one grid OneByOne builds.
    for (NvU32 i = 0; i < n; ++i)
        for (NvU32 t = 0; t < in[i].targetInfoCount; ++t)
        {
            Display* d = st.FindDisplay(in[i].targetInfo[t].displayId);
            if (d && st.GridOf(d->id) < 0)
                st.grids.push_back(OneByOne(*d));
        }
    std::set<uint32_t> ids;
    for (NvU32 i = 0; i < n; ++i)
    {
        const NV_DISPLAYCONFIG_PATH_INFO_V2& src = in[i];
        Path p;
        p.sourceId = src.sourceId;
        // Duplicate source ids get the smallest unused: 0, 0, 1 become 0, 1, 2.
        if (ids.count(p.sourceId))
        {
            p.sourceId = 0;
            while (ids.count(p.sourceId))
                ++p.sourceId;
        }
        ids.insert(p.sourceId);
        for (NvU32 t = 0; t < src.targetInfoCount; ++t)
        {
            const NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2& ti = src.targetInfo[t];
            Display* d = st.FindDisplay(ti.displayId);
            Target tg;
            tg.displayId = ti.displayId;
            // The display record's target id wins over the caller's.
            tg.targetId = d ? d->targetId : ti.targetId;
            // Details given are kept as they are; without them DefaultDetails builds them, marking
            // the first target.
            if (ti.details)
            {
                tg.details = *ti.details;
                // A custom timing override with a visible width becomes the display's current
                // timing.
                if (d && ti.details->timingOverride == NV_TIMING_OVERRIDE_CUST && ti.details->timing.HVisible)
                    d->currentTiming = ti.details->timing;
            }
            else if (d)
                tg.details = DefaultDetails(*d, t == 0);
            p.targets.push_back(tg);
        }
        p.nonNvidiaAdapter = src.IsNonNVIDIAAdapter;
        // The first target's GPU gives the adapter id when the caller gave none.
        const Display* first = st.FindDisplay(p.targets[0].displayId);
        if (src.pOSAdapterId)
            p.adapterLuid = *src.pOSAdapterId;
        else if (first)
            p.adapterLuid = st.gpus[first->gpu].adapterLuid;
        // Identity: the old path of the same first display, else of the same source id.
        int from = -1;
        // Identity: an old path is found first by first display, then by source id, each old path
        // serving once.
        for (size_t o = 0; o < old.size() && from < 0; ++o)
            if (!taken[o] && !old[o].targets.empty() && old[o].targets[0].displayId == p.targets[0].displayId)
                from = (int)o;
        for (size_t o = 0; o < old.size() && from < 0; ++o)
            if (!taken[o] && old[o].sourceId == p.sourceId)
                from = (int)o;
        if (from >= 0)
        {
            // Carried over, so the names, monitor and handle the OS sees stay the same across a
            // reconfiguration.
            taken[from] = true;
            p.gdiName = old[from].gdiName;
            p.monitor = old[from].monitor;
            p.displayHandle = old[from].displayHandle;
            p.noOrientation = old[from].noOrientation;
        }
        if (src.sourceModeInfo)
            p.sourceMode = *src.sourceModeInfo;
        else
        {
            // No source mode given: the grid's size at 32 bits, placed right of the paths already
            // built at y 0; after one 3640 wide at x 0 the next goes to x 3640.
            int g = st.GridOf(p.targets[0].displayId);
            GridGeometry geo = g >= 0 ? ComputeGridGeometry(st.grids[g].topo) : GridGeometry{};
            p.sourceMode.resolution = {(uint32_t)std::max(geo.MW, 0), (uint32_t)std::max(geo.MH, 0), 32};
            p.sourceMode.position = {RightMost(out), 0};
        }
        out.push_back(p);
    }
    for (Path& p : out)
    {
        // A new path gets the smallest \\.\DISPLAYk used neither by the new paths nor by
        // carried-over old ones, and a new monitor.
        if (p.gdiName.empty())
        {
            for (int k = 1; p.gdiName.empty(); ++k)
            {
                std::string name = "\\\\.\\DISPLAY" + std::to_string(k);
                bool used = false;
                for (const Path& q : out)
                    used = used || q.gdiName == name;
                for (size_t o = 0; o < old.size(); ++o)
                    used = used || (taken[o] && old[o].gdiName == name);
                if (!used)
                    p.gdiName = name;
            }
            p.monitor = NewMonitor();
        }
        // NVIDIA paths without a handle get a new one; paths of other adapters never keep one.
        if (!p.displayHandle && !p.nonNvidiaAdapter)
            p.displayHandle = NewDisplayHandle();
        if (p.nonNvidiaAdapter)
            p.displayHandle = 0;
    }
    // With no primary the first path becomes it.
    bool primary = false;
    for (const Path& p : out)
        primary = primary || p.sourceMode.bGDIPrimary;
    if (!primary && !out.empty())
        out[0].sourceMode.bGDIPrimary = 1;
    st.paths = out;
}

}  // namespace

extern "C" NvAPI_Status NvAPI_DISP_GetDisplayConfig(NvU32* pathCount, NV_DISPLAYCONFIG_PATH_INFO_V2* paths)
{
    // Three passes told apart by the arguments: no array gives the count, an array without target
    // buffers gets target counts, and any target buffer asks for everything.
    Call c("NvAPI_DISP_GetDisplayConfig");
    int pass = 1;
    if (paths && pathCount)
    {
        pass = 2;
        // The caller's entries are read up to *pathCount to spot a target buffer.
        for (NvU32 i = 0; i < *pathCount; ++i)
            if (paths[i].targetInfo)
                pass = 3;
    }
    c.Pass(pass);
    if (pathCount)
        c.Arg("count=" + std::to_string(*pathCount));
    NVSIM_BEGIN(c)
    if (!pathCount)
        return c.End(NVAPI_INVALID_ARGUMENT);
    const State& st = D().st;
    NvU32 N = (NvU32)st.paths.size();
    if (pass == 1)
    {
        *pathCount = c.Count(N);
        return c.End(NVAPI_OK);
    }
    // Only as many paths as both sides hold.
    NvU32 n = std::min(*pathCount, N);
    if (pass == 2)
    {
        bool shortBuf = *pathCount < N;
        for (NvU32 i = 0; i < n; ++i)
        {
            if (!Version(paths[i].version, NV_DISPLAYCONFIG_PATH_INFO_VER, "NV_DISPLAYCONFIG_PATH_INFO_V2"))
                return c.End(NVAPI_INCOMPATIBLE_STRUCT_VERSION);
            // Pass 2 writes only each path's target count.
            paths[i].targetInfoCount = (NvU32)st.paths[i].targets.size();
        }
        *pathCount = std::min(c.Count(n), n);
        // A short array is still filled and answers NVAPI_INSUFFICIENT_BUFFER; the min keeps a
        // count fault from reporting more than was filled.
        return c.End(shortBuf ? NVAPI_INSUFFICIENT_BUFFER : NVAPI_OK);
    }
    for (NvU32 i = 0; i < n; ++i)
    {
        NV_DISPLAYCONFIG_PATH_INFO_V2& r = paths[i];
        const Path& p = st.paths[i];
        if (!Version(r.version, NV_DISPLAYCONFIG_PATH_INFO_VER, "NV_DISPLAYCONFIG_PATH_INFO_V2"))
            return c.End(NVAPI_INCOMPATIBLE_STRUCT_VERSION);
        // A path whose target buffer is too short stops the call there, with earlier paths already
        // written.
        if (r.targetInfoCount < p.targets.size())
            return c.End(NVAPI_INSUFFICIENT_BUFFER);
        if (!r.targetInfo)
            return c.End(NVAPI_INVALID_ARGUMENT);
        r.sourceId = p.sourceId;
        r.IsNonNVIDIAAdapter = p.nonNvidiaAdapter;
        r.targetInfoCount = (NvU32)p.targets.size();
        for (size_t t = 0; t < p.targets.size(); ++t)
        {
            NV_DISPLAYCONFIG_PATH_TARGET_INFO_V2& ti = r.targetInfo[t];
            ti.displayId = p.targets[t].displayId;
            ti.targetId = p.targets[t].targetId;
            if (ti.details)
            {
                if (!Version(ti.details->version, NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO_VER,
                             "NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO"))
                    return c.End(NVAPI_INCOMPATIBLE_STRUCT_VERSION);
                *ti.details = p.targets[t].details;
                ti.details->version = NV_DISPLAYCONFIG_PATH_ADVANCED_TARGET_INFO_VER;
            }
        }
        // Source mode and adapter id are written only where the caller gave room.
        if (r.sourceModeInfo)
            *r.sourceModeInfo = p.sourceMode;
        if (r.pOSAdapterId)
            *r.pOSAdapterId = p.adapterLuid;
    }
    return c.End(NVAPI_OK);
}

extern "C" NvAPI_Status NvAPI_DISP_SetDisplayConfig(NvU32 pathCount, NV_DISPLAYCONFIG_PATH_INFO_V2* paths,
                                                    NvU32 flags)
{
    // Logs the whole request, including a summary of every path.
    Call c("NvAPI_DISP_SetDisplayConfig");
    c.Arg("count=" + std::to_string(pathCount)).Flags(flags).Arg("paths=" + PathSummary(pathCount, paths));
    // Session and faults first, then the lock: a fault fails the call without touching the file.
    NVSIM_BEGIN(c)
    NVSIM_CHANGE(c)
    NvAPI_Status s = CheckPaths(pathCount, paths);
    // VALIDATE_ONLY returns the check's result and changes nothing.
    if (s != NVAPI_OK || (flags & NV_DISPLAYCONFIG_VALIDATE_ONLY))
        return c.End(s);
    SetPaths(pathCount, paths);
    // The write-back's status is the call's result.
    return c.End(Persist());
}

// ---------------------------------------------------------------------------
// Mosaic

namespace {

// Log text only.
std::string GridSummary(NvU32 n, const NV_MOSAIC_GRID_TOPO_V2* grids)
{
    std::ostringstream o;
    for (NvU32 i = 0; grids && i < n; ++i)
    {
        const NV_MOSAIC_GRID_TOPO_V2& g = grids[i];
        o << " [" << g.rows << "x" << g.columns << " reload=" << g.driverReloadAllowed << " ids=";
        for (NvU32 k = 0; k < g.displayCount && k < NV_MOSAIC_MAX_DISPLAYS; ++k)
            o << (k ? "," : "") << Hex(g.displays[k].displayId) << "(" << g.displays[k].overlapX << ","
              << g.displays[k].overlapY << ")";
        o << "]";
    }
    return o.str();
}

// Shape checks before any validation: rows × columns must divide the display count, so a 2 × 2
// grid takes 4 or 8 displays but not 6; ids are unique across all grids, 0 excepted.
NvAPI_Status CheckGrids(const NV_MOSAIC_GRID_TOPO_V2* grids, NvU32 count)
{
    if (!grids || count == 0)
        return NVAPI_INVALID_ARGUMENT;
    std::set<uint32_t> seen;
    for (NvU32 i = 0; i < count; ++i)
    {
        const NV_MOSAIC_GRID_TOPO_V2& g = grids[i];
        if (!Version(g.version, NV_MOSAIC_GRID_TOPO_VER, "NV_MOSAIC_GRID_TOPO_V2"))
            return NVAPI_INCOMPATIBLE_STRUCT_VERSION;
        uint64_t cells = (uint64_t)g.rows * g.columns;
        if (cells == 0 || g.displayCount == 0 || g.displayCount > NV_MOSAIC_MAX_DISPLAYS || g.displayCount % cells)
            return NVAPI_INVALID_ARGUMENT;
        for (NvU32 k = 0; k < g.displayCount; ++k)
        {
            if (!Version(g.displays[k].version, NV_MOSAIC_GRID_TOPO_DISPLAY_VER, "NV_MOSAIC_GRID_TOPO_DISPLAY_V2"))
                return NVAPI_INCOMPATIBLE_STRUCT_VERSION;
            if (g.displays[k].displayId && !seen.insert(g.displays[k].displayId).second)
                return NVAPI_INVALID_ARGUMENT;
        }
        // A grid needs a display size.
        if (g.displaySettings.width == 0 || g.displaySettings.height == 0)
            return NVAPI_INVALID_ARGUMENT;
    }
    return NVAPI_OK;
}

// Zero ids are included.
std::set<uint32_t> IdsOf(const NV_MOSAIC_GRID_TOPO_V2& g)
{
    std::set<uint32_t> s;
    for (NvU32 k = 0; k < g.displayCount && k < NV_MOSAIC_MAX_DISPLAYS; ++k)
        s.insert(g.displays[k].displayId);
    return s;
}

// Fills one status: per-display error flags, then grid-wide checks, warnings and injected flags.
void ValidateOne(const NV_MOSAIC_GRID_TOPO_V2& g, NV_MOSAIC_DISPLAY_TOPO_STATUS_V1* out)
{
    const State& st = D().st;
    uint32_t err = 0, warn = 0;
    // The multi-cell checks apply only to grids of more than one cell.
    bool multi = g.rows * g.columns > 1;
    std::vector<const Display*> ds;
    for (NvU32 k = 0; k < g.displayCount; ++k)
    {
        const Display* d = g.displays[k].displayId ? st.FindDisplay(g.displays[k].displayId) : nullptr;
        uint32_t e = 0;
        // A missing or disconnected display gets only this flag and is left out of the grid-wide
        // checks.
        if (!d || !d->connected)
            e |= NV_MOSAIC_PROBLEM_NO_DISPLAY_CONNECTED;
        else
        {
            ds.push_back(d);
            if (d->wrongConnector)
                e |= NV_MOSAIC_PROBLEM_DISPLAY_ON_WRONG_CONNECTOR;
            if (!d->hasEdid)
                e |= NV_MOSAIC_PROBLEM_NO_EDID_AVAILABLE;
            if (multi && !st.gpus[d->gpu].mosaicCapable)
                e |= NV_MOSAIC_PROBLEM_DISPLAY_ON_INVALID_GPU;
            if (multi && st.gpus[d->gpu].ecc)
                e |= NV_MOSAIC_PROBLEM_ECC_ENABLED;
            bool mode = false;
            std::vector<Mode> modes = d->modes;
            // The native timing joins the modes as the last, its rate from rrx1k: 59940 gives
            // 59.94.
            modes.push_back({d->nativeTiming.HVisible, d->nativeTiming.VVisible, 0});
            for (size_t m = 0; m < modes.size(); ++m)
            {
                // A mode matches on size and on a rate within 1 Hz: 59.94 meets 60.
                double rate = m + 1 == modes.size() ? d->nativeTiming.rrx1k / 1000.0 : modes[m].freq;
                mode = mode || (modes[m].w == g.displaySettings.width && modes[m].h == g.displaySettings.height &&
                                std::fabs(rate - g.displaySettings.freq) <= 1.0);
            }
            if (!mode)
                e |= NV_MOSAIC_PROBLEM_TIMING_NOT_SUPPORTED;
        }
        // Rules the rig disables are masked out per display.
        e &= ~st.disabledRules;
        err |= e;
        NV_MOSAIC_DISPLAY_TOPO_STATUS_DISPLAY& sd = out->displays[k];
        sd.displayId = g.displays[k].displayId;
        sd.errorFlags = e;
    }
    // The grid-wide checks compare each connected display with the first.
    if (multi && !ds.empty())
    {
        uint32_t e = 0;
        std::set<int> gpus;
        std::map<int, uint32_t> perGpu;
        for (const Display* d : ds)
        {
            if (d->nativeTiming.HVisible != ds[0]->nativeTiming.HVisible ||
                d->nativeTiming.VVisible != ds[0]->nativeTiming.VVisible ||
                d->nativeTiming.rrx1k != ds[0]->nativeTiming.rrx1k)
                e |= NV_MOSAIC_PROBLEM_NO_COMMON_TIMINGS;
            if (d->connector != ds[0]->connector)
                e |= NV_MOSAIC_PROBLEM_MISMATCHED_OUTPUT_TYPE;
            gpus.insert(d->gpu);
            ++perGpu[d->gpu];
        }
        // Each GPU may carry at most its maxMosaicDisplays of the grid.
        for (auto& [gi, n] : perGpu)
            if (n > st.gpus[gi].maxMosaicDisplays)
                e |= NV_MOSAIC_PROBLEM_GPU_TOPOLOGY_NOT_SUPPORTED;
        // Several GPUs need a topology holding the lowest GPU index (the last such topology in the
        // list) that also holds all the others, and a bridge.
        if (gpus.size() > 1)
        {
            const GpuTopology* topo = nullptr;
            for (const GpuTopology& t : st.gpuTopologies)
                if (std::find(t.gpus.begin(), t.gpus.end(), *gpus.begin()) != t.gpus.end())
                    topo = &t;
            bool all = topo != nullptr;
            for (int gi : gpus)
                all = all && std::find(topo->gpus.begin(), topo->gpus.end(), gi) != topo->gpus.end();
            if (!all)
                e |= NV_MOSAIC_PROBLEM_NO_GPU_TOPOLOGY;
            else if (!topo->bridge)
                e |= NV_MOSAIC_PROBLEM_NO_SLI_BRIDGE;
        }
        // The same mask for the grid-wide flags.
        err |= e & ~st.disabledRules;
        // Warning: GPUs out of order within a group.
        NvU32 cells = g.rows * g.columns;
        // Warns when, within a group of rows × columns displays, one sits on a lower GPU index
        // than the one before; the first of a group is not compared with the group before.
        for (NvU32 k = 1; k < g.displayCount; ++k)
        {
            if (k % cells == 0)
                continue;
            const Display* a = st.FindDisplay(g.displays[k - 1].displayId);
            const Display* b = st.FindDisplay(g.displays[k].displayId);
            if (a && b && b->gpu < a->gpu)
                warn |= NV_MOSAIC_WARNING_POSITION_SUBOPTIMAL;
        }
    }
    // reloadWarning "always" always warns; "topologyChange" warns when the grid holding the first
    // display (or none) has a different id set.
    bool reload = st.reloadWarning == "always";
    if (st.reloadWarning == "topologyChange")
    {
        std::set<uint32_t> ids = IdsOf(g);
        int cur = st.GridOf(g.displayCount ? g.displays[0].displayId : 0);
        reload = cur < 0 || IdsOf(st.grids[cur].topo) != ids;
    }
    if (reload)
        warn |= NV_MOSAIC_WARNING_DRIVER_RELOAD_NEEDED;
    std::set<uint32_t> ids = IdsOf(g);
    // Injected flags are added without the mask.
    for (const InjectedFlags& f : st.inject)
        if (ids.count(f.display))
        {
            err |= f.errorFlags;
            warn |= f.warningFlags;
        }
    out->errorFlags = err;
    out->warningFlags = warn;
    out->displayCount = g.displayCount;
    // Every display carries the grid's warnings.
    for (NvU32 k = 0; k < g.displayCount; ++k)
        out->displays[k].warningFlags = warn;
}

// Writes statuses into the caller's array or, without one, into scratch, which must hold count
// entries.
NvAPI_Status Validate(NvU32 flags, const NV_MOSAIC_GRID_TOPO_V2* grids, NV_MOSAIC_DISPLAY_TOPO_STATUS_V1* statuses,
                      NvU32 count, std::vector<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1>* scratch)
{
    NvAPI_Status s = CheckGrids(grids, count);
    if (s != NVAPI_OK)
        return s;
    bool problems = false;
    for (NvU32 i = 0; i < count; ++i)
    {
        NV_MOSAIC_DISPLAY_TOPO_STATUS_V1* o = statuses ? &statuses[i] : &(*scratch)[i];
        ValidateOne(grids[i], o);
        problems = problems || o->errorFlags;
    }
    // Errors fail with the rig's failStatus unless ALLOW_INVALID is set.
    if (problems && !(flags & NV_MOSAIC_SETDISPLAYTOPO_FLAG_ALLOW_INVALID))
        return D().st.failStatus;
    return NVAPI_OK;
}

// Replaces every grid sharing a display with the new ones, then makes the paths follow.
void SetGrids(const NV_MOSAIC_GRID_TOPO_V2* in, NvU32 count)
{
    State& st = D().st;
    std::set<uint32_t> S;
    for (NvU32 i = 0; i < count; ++i)
        for (uint32_t id : IdsOf(in[i]))
            S.insert(id);
    // at ends as the position of the first replaced grid among the kept ones: A, B, C with B
    // replaced gives A, new, C; with none replaced the new grids go at the end.
    size_t at = st.grids.size();
    std::vector<Grid> kept;
    for (size_t g = 0; g < st.grids.size(); ++g)
    {
        bool hit = false;
        for (uint32_t id : IdsOf(st.grids[g].topo))
            hit = hit || S.count(id);
        if (hit)
            at = std::min(at, kept.size());
        else
            kept.push_back(st.grids[g]);
    }
    at = std::min(at, kept.size());
    std::vector<Grid> fresh;
    for (NvU32 i = 0; i < count; ++i)
    {
        Grid g;
        g.topo = in[i];
        // Stored with reload permission cleared, versions stamped and unused slots zeroed, so what
        // is kept does not depend on what the caller left there.
        g.topo.driverReloadAllowed = 0;
        for (NvU32 k = 0; k < g.topo.displayCount; ++k)
            g.topo.displays[k].version = NV_MOSAIC_GRID_TOPO_DISPLAY_VER;
        for (NvU32 k = g.topo.displayCount; k < NV_MOSAIC_MAX_DISPLAYS; ++k)
            g.topo.displays[k] = {};
        fresh.push_back(g);
    }
    kept.insert(kept.begin() + (long)at, fresh.begin(), fresh.end());
    st.grids = kept;
    // Paths follow the grids.
    std::vector<Path> paths = st.paths;
    // owner marks paths already given a new grid.
    std::vector<bool> owner(paths.size(), false);
    for (size_t f = 0; f < fresh.size(); ++f)
    {
        std::set<uint32_t> ids = IdsOf(fresh[f].topo);
        GridGeometry geo = ComputeGridGeometry(fresh[f].topo);
        int found = -1;
        // The first unowned path targeting one of the grid's displays keeps them; every other path
        // loses them.
        for (size_t p = 0; p < paths.size() && found < 0; ++p)
            for (const Target& t : paths[p].targets)
                if (ids.count(t.displayId) && !owner[p])
                    found = (int)p;
        for (size_t p = 0; p < paths.size(); ++p)
        {
            if ((int)p == found)
                continue;
            auto& ts = paths[p].targets;
            ts.erase(std::remove_if(ts.begin(), ts.end(), [&](const Target& t) { return ids.count(t.displayId) > 0; }),
                     ts.end());
        }
        if (found >= 0)
        {
            owner[found] = true;
            Path& p = paths[found];
            auto& ts = p.targets;
            // The owner drops targets that are neither the grid's nor active, and its size becomes
            // the grid's.
            ts.erase(std::remove_if(ts.begin(), ts.end(),
                                    [&](const Target& t) { return !ids.count(t.displayId) && !st.IsActive(t.displayId); }),
                     ts.end());
            p.sourceMode.resolution.width = (uint32_t)std::max(geo.MW, 0);
            p.sourceMode.resolution.height = (uint32_t)std::max(geo.MH, 0);
        }
    }
    // Drop paths left without active targets, then give new grids their paths.
    std::vector<Path> out;
    // Targets not active go, and paths left empty go with them.
    for (Path& p : paths)
    {
        auto& ts = p.targets;
        ts.erase(std::remove_if(ts.begin(), ts.end(), [&](const Target& t) { return !st.IsActive(t.displayId); }),
                 ts.end());
        if (!ts.empty())
            out.push_back(p);
    }
    // Grids without a path get one from MakeGridPath unless marked noPath.
    for (size_t g = 0; g < st.grids.size(); ++g)
    {
        if (!PathOfGridIn(out, st, (int)g) && !st.grids[g].noPath)
            out.push_back(MakeGridPath(st, g, out, NewMonitor(), NewDisplayHandle()));
    }
    // The same primary fallback as SetPaths.
    bool primary = false;
    for (const Path& p : out)
        primary = primary || p.sourceMode.bGDIPrimary;
    if (!primary && !out.empty())
        out[0].sourceMode.bGDIPrimary = 1;
    st.paths = out;
}

}  // namespace

extern "C" NvAPI_Status NvAPI_Mosaic_EnumDisplayGrids(NV_MOSAIC_GRID_TOPO_V2* grids, NvU32* count)
{
    // Two passes, as with paths: without grids the count comes back; with them up to *count grids
    // are copied.
    Call c("NvAPI_Mosaic_EnumDisplayGrids");
    c.Pass(grids ? 2 : 1);
    if (count)
        c.Arg("count=" + std::to_string(*count));
    NVSIM_BEGIN(c)
    if (!count)
        return c.End(NVAPI_INVALID_ARGUMENT);
    const State& st = D().st;
    NvU32 N = (NvU32)st.grids.size();
    if (!grids)
    {
        *count = c.Count(N);
        return c.End(NVAPI_OK);
    }
    NvU32 n = std::min(*count, N);
    for (NvU32 i = 0; i < n; ++i)
        if (!Version(grids[i].version, NV_MOSAIC_GRID_TOPO_VER, "NV_MOSAIC_GRID_TOPO_V2"))
            return c.End(NVAPI_INCOMPATIBLE_STRUCT_VERSION);
    for (NvU32 i = 0; i < n; ++i)
    {
        grids[i] = st.grids[i].topo;
        // Reload permission always reads 0.
        grids[i].driverReloadAllowed = 0;
    }
    bool shortBuf = *count < N;
    *count = std::min(c.Count(n), n);
    return c.End(shortBuf ? NVAPI_INSUFFICIENT_BUFFER : NVAPI_OK);
}

extern "C" NvAPI_Status NvAPI_Mosaic_ValidateDisplayGrids(NvU32 flags, NV_MOSAIC_GRID_TOPO_V2* grids,
                                                          NV_MOSAIC_DISPLAY_TOPO_STATUS_V1* statuses, NvU32 count)
{
    // statuses is required; each must be zeroed apart from its version, else a violation is
    // recorded and the call goes on.
    Call c("NvAPI_Mosaic_ValidateDisplayGrids");
    c.Flags(flags).Arg("count=" + std::to_string(count)).Arg("grids=" + GridSummary(count, grids));
    NVSIM_BEGIN(c)
    if (!statuses)
        return c.End(NVAPI_INVALID_ARGUMENT);
    for (NvU32 i = 0; i < count; ++i)
    {
        if (!Version(statuses[i].version, NV_MOSAIC_DISPLAY_TOPO_STATUS_VER, "NV_MOSAIC_DISPLAY_TOPO_STATUS_V1"))
            return c.End(NVAPI_INCOMPATIBLE_STRUCT_VERSION);
        NV_MOSAIC_DISPLAY_TOPO_STATUS_V1 zero = {};
        zero.version = NV_MOSAIC_DISPLAY_TOPO_STATUS_VER;
        if (memcmp(&zero, &statuses[i], sizeof zero) != 0)
            Violation("NvAPI_Mosaic_ValidateDisplayGrids: status record not zero-filled");
    }
    // No scratch is needed, since statuses is never null here.
    NvAPI_Status s = Validate(flags, grids, statuses, count, nullptr);
    std::ostringstream o;
    // Result flags are logged only when Validate got past the argument and version checks.
    for (NvU32 i = 0; i < count && grids && s != NVAPI_INVALID_ARGUMENT && s != NVAPI_INCOMPATIBLE_STRUCT_VERSION; ++i)
        o << (i ? "," : "") << Hex(statuses[i].errorFlags) << "/" << Hex(statuses[i].warningFlags);
    c.Arg("result=" + o.str());
    return c.End(s);
}

extern "C" NvAPI_Status NvAPI_Mosaic_SetDisplayGrids(NV_MOSAIC_GRID_TOPO_V2* grids, NvU32 count, NvU32 flags)
{
    Call c("NvAPI_Mosaic_SetDisplayGrids");
    c.Flags(flags).Arg("count=" + std::to_string(count)).Arg("grids=" + GridSummary(count, grids));
    NVSIM_BEGIN(c)
    NVSIM_CHANGE(c)
    std::vector<NV_MOSAIC_DISPLAY_TOPO_STATUS_V1> scratch(count ? count : 1);
    // Validates as the validate call does, but into scratch, which holds at least one entry even
    // for count 0.
    NvAPI_Status s = Validate(flags, grids, nullptr, count, &scratch);
    if (s != NVAPI_OK)
        return c.End(s);
    // With requireReloadPermission, a grid that needs a driver reload is refused unless it allows
    // one and NO_DRIVER_RELOAD is not set.
    if (D().st.requireReloadPermission)
        for (NvU32 i = 0; i < count; ++i)
            if ((scratch[i].warningFlags & NV_MOSAIC_WARNING_DRIVER_RELOAD_NEEDED) &&
                ((flags & NV_MOSAIC_SETDISPLAYTOPO_FLAG_NO_DRIVER_RELOAD) || !grids[i].driverReloadAllowed))
                return c.End(NVAPI_DRIVER_RELOAD_NOT_ALLOWED);
    SetGrids(grids, count);
    return c.End(Persist());
}

// ---------------------------------------------------------------------------
// Scanout

namespace {

// The active display's record, or a status.
NvAPI_Status ActiveDisplay(uint32_t id, nvsim::Display** out)
{
    // Unknown or 0 gives not found; known but untargeted or disconnected gives not active.
    Display* d = id ? D().st.FindDisplay(id) : nullptr;
    if (!d)
        return NVAPI_DISPLAY_NOT_FOUND;
    if (!D().st.IsActive(id) || !d->connected)
        return NVAPI_DISPLAY_NOT_ACTIVE;
    *out = d;
    return NVAPI_OK;
}

}  // namespace

extern "C" NvAPI_Status NvAPI_GPU_GetScanoutConfigurationEx(NvU32 displayId, NV_SCANOUT_INFORMATION* info)
{
    // Builds the scanout description from grid and path geometry, then lets the display's rig
    // overrides replace single fields.
    Call c("NvAPI_GPU_GetScanoutConfigurationEx");
    c.Display(displayId);
    NVSIM_BEGIN(c)
    Display* d = nullptr;
    NvAPI_Status s = ActiveDisplay(displayId, &d);
    if (s != NVAPI_OK)
        return c.End(s);
    if (!info)
        return c.End(NVAPI_INVALID_ARGUMENT);
    if (!Version(info->version, NV_SCANOUT_INFORMATION_VER, "NV_SCANOUT_INFORMATION"))
        return c.End(NVAPI_INCOMPATIBLE_STRUCT_VERSION);
    const State& st = D().st;
    int g = st.GridOf(displayId);
    const NV_MOSAIC_GRID_TOPO_V2& t = st.grids[g].topo;
    // The display's slot in the grid, the last if repeated, folded into one group: slot 5 of a 2 ×
    // 2 grid is cell 1.
    NvU32 pos = 0;
    for (NvU32 k = 0; k < t.displayCount; ++k)
        if (t.displays[k].displayId == displayId)
            pos = k;
    NvU32 cells = std::max<NvU32>(t.rows * t.columns, 1);
    pos %= cells;
    const Path* p = PathOfGrid(st, g);
    // The rotation of the grid's path; no path means unrotated.
    uint32_t D_ = p ? DesktopRotation(*p) : 0;
    GridGeometry geo = ComputeGridGeometry(t);
    bool turned = D_ == 1 || D_ == 3;
    NV_SCANOUT_INFORMATION r = {};
    r.version = NV_SCANOUT_INFORMATION_VER;
    r.sourceToTargetRotation = (NV_ROTATE)D_;
    // The cell is found unrotated and then turned with the desktop; cell 3 with the overlaps of
    // the default rig lands at (1720, 980), 1920 x 1080.
    r.sourceViewportRect = TurnCell(geo, MosaicCell(t, pos), D_);
    r.sourceDesktopRect = NvSBox{0, 0, turned ? geo.MH : geo.MW, turned ? geo.MW : geo.MH};
    // The target is the native timing's visible size.
    r.targetViewportRect = NvSBox{0, 0, (int32_t)d->nativeTiming.HVisible, (int32_t)d->nativeTiming.VVisible};
    r.targetDisplayWidth = d->nativeTiming.HVisible;
    r.targetDisplayHeight = d->nativeTiming.VVisible;
    // Each override set in the rig replaces its field alone.
    const ScanoutOverride& o = d->scanout;
    if (o.sourceDesktopRect)
        r.sourceDesktopRect = *o.sourceDesktopRect;
    if (o.sourceViewportRect)
        r.sourceViewportRect = *o.sourceViewportRect;
    if (o.targetViewportRect)
        r.targetViewportRect = *o.targetViewportRect;
    if (o.targetWidth)
        r.targetDisplayWidth = *o.targetWidth;
    if (o.targetHeight)
        r.targetDisplayHeight = *o.targetHeight;
    if (o.sourceToTargetRotation)
        r.sourceToTargetRotation = (NV_ROTATE)*o.sourceToTargetRotation;
    *info = r;
    return c.End(NVAPI_OK);
}

extern "C" NvAPI_Status NvAPI_GPU_GetScanoutCompositionParameter(NvU32 displayId,
                                                                 NV_GPU_SCANOUT_COMPOSITION_PARAMETER parameter,
                                                                 NvU32* value)
{
    // Only the default parameter is known.
    Call c("NvAPI_GPU_GetScanoutCompositionParameter");
    c.Display(displayId).Arg("parameter=" + std::to_string((uint32_t)parameter));
    NVSIM_BEGIN(c)
    Display* d = nullptr;
    NvAPI_Status s = ActiveDisplay(displayId, &d);
    if (s != NVAPI_OK)
        return c.End(s);
    if (!value || parameter != NV_GPU_SCANOUT_COMPOSITION_PARAMETER_DEFAULT)
        return c.End(NVAPI_INVALID_ARGUMENT);
    *value = d->composition;
    return c.End(NVAPI_OK);
}

namespace {
// The two scanout state queries differ only in their names and the feature they read.
template <typename StateData>
NvAPI_Status ScanoutFeatureState(const char* name, NvU32 displayId, StateData* state, NvU32 version,
                                 const char* structName, bool (*enabled)(const Display&))
{
    // Shared by the warping and intensity state queries; the enabled function picks the feature.
    Call c(name);
    c.Display(displayId);
    NVSIM_BEGIN(c)
    Display* d = nullptr;
    NvAPI_Status s = ActiveDisplay(displayId, &d);
    if (s != NVAPI_OK)
        return c.End(s);
    if (!state)
        return c.End(NVAPI_INVALID_ARGUMENT);
    if (!Version(state->version, version, structName))
        return c.End(NVAPI_INCOMPATIBLE_STRUCT_VERSION);
    state->bEnabled = enabled(*d) ? 1 : 0;
    return c.End(NVAPI_OK);
}
}  // namespace

extern "C" NvAPI_Status NvAPI_GPU_GetScanoutWarpingState(NvU32 displayId, NV_SCANOUT_WARPING_STATE_DATA* state)
{
    return ScanoutFeatureState("NvAPI_GPU_GetScanoutWarpingState", displayId, state, NV_SCANOUT_WARPING_STATE_DATA_VER,
                               "NV_SCANOUT_WARPING_STATE_DATA", [](const Display& d) { return d.warp.enabled; });
}

extern "C" NvAPI_Status NvAPI_GPU_GetScanoutIntensityState(NvU32 displayId, NV_SCANOUT_INTENSITY_STATE_DATA* state)
{
    return ScanoutFeatureState("NvAPI_GPU_GetScanoutIntensityState", displayId, state,
                               NV_SCANOUT_INTENSITY_STATE_DATA_VER, "NV_SCANOUT_INTENSITY_STATE_DATA",
                               [](const Display& d) { return d.intensity.enabled; });
}

extern "C" NvAPI_Status NvAPI_GPU_SetScanoutWarping(NvU32 displayId, NV_SCANOUT_WARPING_DATA* data,
                                                    int* maxNumVertices, int* sticky)
{
    // Logs the shape of the request before any check.
    Call c("NvAPI_GPU_SetScanoutWarping");
    c.Display(displayId);
    if (data)
        c.Arg("numVertices=" + std::to_string(data->numVertices))
            .Arg(std::string("vertices=") + (data->vertices ? "set" : "null"))
            .Arg(std::string("textureRect=") + (data->textureRect ? "set" : "null"));
    // Session and faults, then the lock and refresh.
    NVSIM_BEGIN(c)
    NVSIM_CHANGE(c)
    if (!data || !maxNumVertices || !sticky)
        return c.End(NVAPI_INVALID_ARGUMENT);
    if (!Version(data->version, NV_SCANOUT_WARPING_DATA_VER, "NV_SCANOUT_WARPING_DATA"))
        return c.End(NVAPI_INCOMPATIBLE_STRUCT_VERSION);
    Display* d = nullptr;
    NvAPI_Status s = ActiveDisplay(displayId, &d);
    if (s != NVAPI_OK)
        return c.End(s);
    WarpState& w = d->warp;
    // No vertices and a count of 0 clear warping, keeping only sticky.
    if (!data->vertices && data->numVertices == 0)
    {
        w = WarpState();
        w.sticky = *sticky;
        return c.End(Persist());
    }
    // Only triangle lists: a positive multiple of 3 vertices.
    if (data->vertexFormat != NV_GPU_WARPING_VERTICE_FORMAT_TRIANGLES_XYUVRQ || data->numVertices <= 0 ||
        data->numVertices % 3 != 0 || !data->vertices)
        return c.End(NVAPI_INVALID_ARGUMENT);
    // Too many: maxNumVertices tells the limit.
    if ((uint32_t)data->numVertices > d->maxWarpVertices)
    {
        *maxNumVertices = (int)d->maxWarpVertices;
        return c.End(NVAPI_TOO_MANY_VERTICES);
    }
    // Six floats per vertex.
    size_t n = (size_t)data->numVertices * 6;
    // Any value that is not finite refuses the whole set before anything changes.
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(data->vertices[i]))
            return c.End(NVAPI_INVALID_ARGUMENT);
    // A texture rect with a size is recorded as a violation but accepted.
    if (data->textureRect && (data->textureRect->sWidth || data->textureRect->sHeight))
        Violation("NvAPI_GPU_SetScanoutWarping: textureRect with a size");
    w.enabled = true;
    w.checksum = ReceiveFloats(w.vertices, data->vertices, n);
    w.numVertices = data->numVertices;
    w.vertexFormat = data->vertexFormat;
    w.textureRect = data->textureRect ? std::optional<NvSBox>(*data->textureRect) : std::nullopt;
    w.sticky = *sticky;
    // The caller's value is kept, then maxNumVertices is given the count accepted.
    w.lastMaxNumVertices = *maxNumVertices;
    *maxNumVertices = data->numVertices;
    return c.End(Persist());
}

extern "C" NvAPI_Status NvAPI_GPU_SetScanoutIntensity(NvU32 displayId, NV_SCANOUT_INTENSITY_DATA* data, int* sticky)
{
    // The same pattern as warping: log, session and faults, lock, checks, change, write-back.
    Call c("NvAPI_GPU_SetScanoutIntensity");
    c.Display(displayId);
    if (data)
        c.Arg("size=" + std::to_string(data->width) + "x" + std::to_string(data->height))
            .Arg(std::string("texture=") + (data->blendingTexture ? "set" : "null"));
    NVSIM_BEGIN(c)
    NVSIM_CHANGE(c)
    if (!data || !sticky)
        return c.End(NVAPI_INVALID_ARGUMENT);
    if (!Version(data->version, NV_SCANOUT_INTENSITY_DATA_VER, "NV_SCANOUT_INTENSITY_DATA"))
        return c.End(NVAPI_INCOMPATIBLE_STRUCT_VERSION);
    Display* d = nullptr;
    NvAPI_Status s = ActiveDisplay(displayId, &d);
    if (s != NVAPI_OK)
        return c.End(s);
    IntensityState& in = d->intensity;
    // No texture and a size of 0 x 0 clear intensity, keeping sticky.
    if (!data->blendingTexture && data->width == 0 && data->height == 0)
    {
        in = IntensityState();
        in.sticky = *sticky;
        return c.End(Persist());
    }
    // At most 2^26 texels (67,108,864); an offset texture needs at least one channel.
    if (data->width == 0 || data->height == 0 || !data->blendingTexture ||
        (data->offsetTexture && data->offsetTexChannels < 1) || (uint64_t)data->width * data->height > (1u << 26))
        return c.End(NVAPI_INVALID_ARGUMENT);
    // Three floats per texel: 1920 x 1080 gives 6,220,800.
    size_t n = (size_t)data->width * data->height * 3;
    in.enabled = true;
    in.width = data->width;
    in.height = data->height;
    in.checksum = ReceiveFloats(in.floats, data->blendingTexture, n);
    in.sticky = *sticky;
    return c.End(Persist());
}

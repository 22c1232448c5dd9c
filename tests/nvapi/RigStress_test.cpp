// Programs changing one rig file at once, however each of them names it and whoever runs it: four
// programs each set their own display's intensity width to 1, 2, ... n (each change a locked
// read-modify-write of the whole rig), and pairs of programs make one change each at the same
// moment. No change that returned 0 may be lost, no file may be invalid, a failed call must say
// why, and nothing may be left beside the rig.
//
// MARLIX_RIG_STRESS="changes,rounds" sets the counts (a small run by default); each case prints a
// row of its numbers.
#include "platform/nvapi/nvapi.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/nvapi/DriverReads.h"
#include "tests/support/FileConditions.h"
#include "tests/support/RigFixture.h"

namespace
{
namespace fs = std::filesystem;
using marlix::test::ExampleRig;

constexpr uid_t kOtherUser = 65534;
constexpr int kWorkers = 4;
constexpr NvU32 kDisplays[kWorkers] = {0x1001, 0x1002, 0x1003, 0x1004};

// How one worker reaches the rig.
struct Party
{
    std::string rig;   // its name of the rig file
    std::string state; // its XDG_STATE_HOME
    uid_t uid = 0;     // whom it runs as
};

struct Counts
{
    long changes = 0; // that returned 0
    long lost = 0;    // of those, found overwritten later
    long invalid = 0; // looks at the file that found no valid rig
    long failed = 0;  // calls that did not return 0
    long silent = 0;  // ...of them without a message
    void Add(const Counts& o)
    {
        changes += o.changes;
        lost += o.lost;
        invalid += o.invalid;
        failed += o.failed;
        silent += o.silent;
    }
};

// Opens path for the rig lock and takes it as a change does: a write lock of byte 2^62, and the
// name must still name the file locked. -1 when it cannot.
int LockRig(const std::string& path)
{
    for (int tries = 0; tries < 10000; ++tries)
    {
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return -1;
        struct flock range = {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = off_t(1) << 62;
        range.l_len = 1;
        struct stat held, there;
        if (fcntl(fd, F_OFD_SETLKW, &range) == 0 && fstat(fd, &held) == 0 &&
            stat(path.c_str(), &there) == 0 && held.st_ino == there.st_ino && held.st_dev == there.st_dev)
            return fd;
        close(fd);
    }
    return -1;
}

// The intensity widths of the displays in the rig file at path, read under its lock; false when
// the file is no valid rig (not JSON, a NUL byte in it, a display missing).
bool Widths(const std::string& path, NvU32 (&widths)[kWorkers])
{
    const int fd = LockRig(path);
    const std::string text = marlix::test::ReadTextFile(path);
    if (fd >= 0)
        close(fd);
    if (text.find('\0') != std::string::npos)
        return false;
    const nlohmann::json rig = nlohmann::json::parse(text, nullptr, false);
    if (rig.is_discarded() || !rig.contains("displays"))
        return false;
    int found = 0;
    for (const nlohmann::json& d : rig["displays"])
    {
        const nlohmann::json& id = d["id"];
        const unsigned long v =
            id.is_string() ? std::stoul(id.get<std::string>(), nullptr, 0) : id.get<unsigned long>();
        for (int w = 0; w < kWorkers; ++w)
            if (v == kDisplays[w])
            {
                widths[w] = d.contains("intensity") ? d["intensity"].value("width", 0u) : 0u;
                ++found;
            }
    }
    return found == kWorkers;
}

NvAPI_Status SetWidth(NvU32 display, NvU32 width)
{
    std::vector<float> f(width * 3, 0.5f);
    NV_SCANOUT_INTENSITY_DATA in = nvtest::IntensityMap(f.data(), width, 1);
    int sticky = 0;
    return NvAPI_GPU_SetScanoutIntensity(display, &in, &sticky);
}

void Count(NvAPI_Status s, Counts* c)
{
    if (s == 0)
        return;
    ++c->failed;
    if (nvsim::LastRigError().empty())
        ++c->silent;
}

// In a forked worker: becomes the party, starts a session, says so on ready, waits for go to
// close, runs body. (The sessions start before any change: a read at the start is not locked.)
pid_t StartWorker(const Party& p, const int (&go)[2], const int (&ready)[2], const int (&out)[2],
                  const std::function<Counts()>& body)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    close(go[1]);
    close(ready[0]);
    close(out[0]);
    setenv(nvsim::kRigEnvVar, p.rig.c_str(), 1);
    setenv("XDG_STATE_HOME", p.state.c_str(), 1);
    if (p.uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(p.uid) != 0 || setuid(p.uid) != 0))
        _exit(5);
    nvsim::KeepScanoutData(false);
    nvsim::Reset();
    Counts c;
    const NvAPI_Status s = NvAPI_Initialize();
    Count(s, &c);
    char x = 1;
    if (write(ready[1], &x, 1) != 1 || read(go[0], &x, 1) != 0)
        _exit(6);
    if (s == 0)
        c = body();
    if (write(out[1], &c, sizeof c) != sizeof c)
        _exit(7);
    _exit(0);
}

// Runs one body per party at once; the sum of their counts, or nothing when a worker died.
bool RunParties(const std::vector<Party>& parties, const std::function<Counts(int worker)>& body, Counts* sum)
{
    int go[2], ready[2], out[2];
    if (pipe(go) != 0 || pipe(ready) != 0 || pipe(out) != 0)
        return false;
    std::vector<pid_t> pids;
    for (size_t w = 0; w < parties.size(); ++w)
    {
        const pid_t pid = StartWorker(parties[w], go, ready, out, [&body, w] { return body(int(w)); });
        if (pid < 0)
            return false;
        pids.push_back(pid);
    }
    close(go[0]);
    close(ready[1]);
    close(out[1]);
    bool ok = true;
    for (size_t w = 0; w < parties.size(); ++w)
    {
        char x;
        ok = read(ready[0], &x, 1) == 1 && ok;
    }
    close(ready[0]);
    close(go[1]); // all start together
    for (size_t w = 0; w < parties.size(); ++w)
    {
        Counts c;
        ok = read(out[0], &c, sizeof c) == sizeof c && ok;
        sum->Add(c);
    }
    close(out[0]);
    for (pid_t pid : pids)
    {
        int status = 0;
        ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    return ok;
}

// Four workers, n changes each: every change checked as kept until the worker's next one.
Counts Stress(const std::vector<Party>& parties, int n, bool* ran)
{
    Counts sum;
    *ran = RunParties(
        parties,
        [&](int w)
        {
            Counts c;
            NvU32 mine = 0; // the last width of ours that was kept
            for (int k = 1; k <= n + 1; ++k)
            {
                NvU32 widths[kWorkers] = {};
                if (!Widths(parties[w].rig, widths))
                    ++c.invalid;
                else if (widths[w] != mine)
                    ++c.lost; // only this worker sets it: another wrote a state without our change
                if (k > n)
                    break;
                const NvAPI_Status s = SetWidth(kDisplays[w], NvU32(k));
                Count(s, &c);
                if (s == 0)
                {
                    ++c.changes;
                    mine = NvU32(k);
                }
            }
            return c;
        },
        &sum);
    return sum;
}

// Two workers (the first and the last party) make one change each at the same moment, rounds
// times, the rig put back between rounds; the rounds where a change that returned 0 was lost.
long PairedRounds(const std::vector<Party>& parties, const std::string& rig, const std::string& base,
                  int rounds, Counts* sum, bool* ran)
{
    long lostRounds = 0;
    *ran = true;
    const std::vector<Party> pair = {parties.front(), parties.back()};
    for (int r = 0; r < rounds && *ran; ++r)
    {
        marlix::test::WriteTextFile(rig, base); // in place: every name still names it
        Counts c;
        *ran = RunParties(
            pair,
            [&](int w)
            {
                Counts one;
                const NvAPI_Status s = SetWidth(kDisplays[w == 0 ? 0 : kWorkers - 1], 100u + NvU32(r));
                Count(s, &one);
                one.changes += s == 0;
                return one;
            },
            &c);
        NvU32 widths[kWorkers] = {};
        if (!Widths(rig, widths))
            ++c.invalid;
        else if (long kept = (widths[0] == 100u + NvU32(r)) + (widths[kWorkers - 1] == 100u + NvU32(r));
                 kept < c.changes)
        {
            c.lost += c.changes - kept;
            ++lostRounds;
        }
        sum->Add(c);
    }
    return lostRounds;
}

// Files beside the rig that are not its names (temporary files, locks), and anything in the
// parties' state folders.
long LeftOver(const std::string& folder, const std::vector<std::string>& names,
              const std::vector<Party>& parties)
{
    long left = 0;
    for (const auto& e : fs::directory_iterator(folder))
        left += std::find(names.begin(), names.end(), e.path().filename().string()) == names.end();
    for (const Party& p : parties)
        if (fs::exists(p.state))
            for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(p.state))
                ++left;
    return left;
}

class RigStress : public marlix::test::RigTest
{
};

TEST_F(RigStress, ProgramsChangingOneRigAtOnceKeepEveryChange)
{
    int changes = 40, rounds = 20;
    if (const char* e = getenv("MARLIX_RIG_STRESS"))
        sscanf(e, "%d,%d", &changes, &rounds);
    const bool root = geteuid() == 0;
    // The rig in a folder of its own that every party may write.
    ASSERT_EQ(chmod(Folder().c_str(), 0755), 0);
    const std::string dir = Folder() + "/rig", rig = dir + "/rig.json", hard = dir + "/hard.json";
    const std::string soft = Folder() + "/soft.json", bound = Folder() + "/bound";
    fs::create_directories(dir);
    fs::create_directories(bound);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const std::string base = ExampleRig("example-2x2.json");
    ASSERT_FALSE(base.empty());

    enum class Way
    {
        kOneName,
        kHardLinks,
        kSymbolicLink,
        kBindPath,
        kTwoStateFolders,
        kTwoUsers,
    };
    struct Case
    {
        const char* name;
        Way way;
    } cases[] = {
        {"one name", Way::kOneName},
        {"two hard links", Way::kHardLinks},
        {"a symbolic link", Way::kSymbolicLink},
        {"a bind path", Way::kBindPath},
        {"two XDG_STATE_HOME folders", Way::kTwoStateFolders},
        {"two users", Way::kTwoUsers},
    };
    std::printf("%d processes x %d changes, %d paired rounds\n", kWorkers, changes, rounds);
    std::printf("%-28s %8s %6s %8s %7s %11s %5s %12s %6s\n", "case", "changes", "lost", "invalid", "failed",
                "no message", "left", "rounds lost", "secs");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir))
            fs::remove(e.path(), ec);
        fs::remove(soft, ec);
        marlix::test::WriteTextFile(rig, base);
        ASSERT_EQ(chmod(rig.c_str(), 0666), 0);
        std::vector<Party> parties(kWorkers);
        std::vector<std::string> names = {"rig.json"};
        for (int w = 0; w < kWorkers; ++w)
        {
            Party& p = parties[w];
            p.rig = rig;
            p.state = Folder() + "/state0";
            p.uid = geteuid();
            if (w < kWorkers / 2)
                continue;
            if (c.way == Way::kHardLinks)
                p.rig = hard;
            if (c.way == Way::kSymbolicLink)
                p.rig = soft;
            if (c.way == Way::kBindPath)
                p.rig = bound + "/rig.json";
            if (c.way == Way::kTwoStateFolders)
                p.state = Folder() + "/state1";
            if (c.way == Way::kTwoUsers)
            {
                p.uid = kOtherUser;
                p.state = Folder() + "/state-other";
            }
        }
        if (c.way == Way::kHardLinks)
        {
            ASSERT_EQ(link(rig.c_str(), hard.c_str()), 0);
            names.push_back("hard.json");
        }
        if (c.way == Way::kSymbolicLink)
        {
            ASSERT_EQ(symlink(rig.c_str(), soft.c_str()), 0);
        }
        if ((c.way == Way::kTwoUsers || c.way == Way::kBindPath) && !root)
        {
            std::printf("%-28s skipped: needs root\n", c.name);
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        Counts stress, paired;
        long lostRounds = 0;
        bool ran = false, pairedRan = false;
        const auto all = [&]
        {
            stress = Stress(parties, changes, &ran);
            lostRounds = PairedRounds(parties, rig, base, rounds, &paired, &pairedRan);
            return 0;
        };
        if (c.way == Way::kBindPath)
        {
            // In a child with its own mounts; the counts come back through a pipe.
            int back[2];
            ASSERT_EQ(pipe(back), 0);
            const int rc = marlix::test::RunWithBindMount(
                dir, bound,
                [&]
                {
                    all();
                    const bool oks[2] = {ran, pairedRan};
                    return write(back[1], &stress, sizeof stress) > 0 &&
                                   write(back[1], &paired, sizeof paired) > 0 &&
                                   write(back[1], &lostRounds, sizeof lostRounds) > 0 &&
                                   write(back[1], oks, sizeof oks) > 0
                               ? 0
                               : 1;
                });
            close(back[1]);
            bool oks[2] = {};
            if (rc == marlix::test::kNoMount)
            {
                close(back[0]);
                std::printf("%-28s skipped: no private bind mount here\n", c.name);
                continue;
            }
            ASSERT_EQ(rc, 0);
            ASSERT_EQ(read(back[0], &stress, sizeof stress), ssize_t(sizeof stress));
            ASSERT_EQ(read(back[0], &paired, sizeof paired), ssize_t(sizeof paired));
            ASSERT_EQ(read(back[0], &lostRounds, sizeof lostRounds), ssize_t(sizeof lostRounds));
            ASSERT_EQ(read(back[0], oks, sizeof oks), ssize_t(sizeof oks));
            close(back[0]);
            ran = oks[0];
            pairedRan = oks[1];
        }
        else
            all();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(ran && pairedRan) << "a worker died or could not start";
        NvU32 widths[kWorkers] = {};
        const bool valid = Widths(rig, widths);
        const long left = LeftOver(dir, names, parties);
        Counts total = stress;
        total.Add(paired);
        std::printf("%-28s %8ld %6ld %8ld %7ld %11ld %5ld %8ld/%-3d %6.1f\n", c.name, stress.changes,
                    stress.lost, stress.invalid + !valid, total.failed, total.silent, left, lostRounds,
                    rounds, secs);
        EXPECT_EQ(stress.changes, long(kWorkers) * changes);
        EXPECT_EQ(stress.lost, 0);
        EXPECT_EQ(paired.lost, 0);
        EXPECT_EQ(lostRounds, 0);
        EXPECT_EQ(stress.invalid + paired.invalid, 0);
        EXPECT_TRUE(valid);
        EXPECT_EQ(total.silent, 0);
        EXPECT_EQ(total.failed, 0);
        EXPECT_EQ(left, 0);
        std::fflush(stdout);
    }
}
} // namespace

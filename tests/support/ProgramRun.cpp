/*
 * Builds the argument and environment arrays before forking, so the child only redirects
 * descriptors, sets resource limits and execs. The parent then reads at most one line from a pipe,
 * or lets the output go to files. It polls the child until it exits or the bound passes, kills it
 * in the second case, and finally collects the files' text.
 */
#include "tests/support/ProgramRun.h"

#include "tests/support/RigFixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace marlix::test
{
namespace
{
// Returns pointers into the strings' own buffers, plus the terminating null that execve needs.
// texts must stay alive and unchanged until the exec.
std::vector<char*> Pointers(std::vector<std::string>& texts)
{
    std::vector<char*> p;
    for (auto& t : texts)
        p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

// In the child between fork and exec: only calls that are safe there.
[[noreturn]] void StartChild(const char* exe, char* const* argv, char* const* envp, int out, int err,
                             int pipeRead, const ProgramLimits& limits)
{
    const int in = open("/dev/null", O_RDONLY);
    // Exit code 126 marks a failed setup, for example a pipe or file that could not be opened
    // (descriptor -1). Code 127 marks an execve that returned. dup2 leaves the copies on 0, 1 and
    // 2 without close-on-exec, so they survive the exec while the originals close.
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
    if (pipeRead >= 0)
        close(pipeRead);
    if (limits.stack)
    {
        // Soft and hard limits both get the value, so the program cannot raise them again.
        const rlimit r{limits.stack, limits.stack};
        if (setrlimit(RLIMIT_STACK, &r) != 0)
            _exit(126);
    }
    if (limits.addressSpace)
    {
        const rlimit r{limits.addressSpace, limits.addressSpace};
        if (setrlimit(RLIMIT_AS, &r) != 0)
            _exit(126);
    }
    execve(exe, argv, envp);
    _exit(127);
}
} // namespace

ProgramOutcome RunProgram(const std::string& exe, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, bool closeAfterFirstLine,
                          const std::string& dir, const ProgramLimits& limits)
{
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e)
    {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        // The run must not find a display, and a missing XDG_RUNTIME_DIR makes Qt talk.
        if (env.count(key) || key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "XDG_RUNTIME_DIR")
            continue;
        envText.push_back(entry);
    }
    for (const auto& [k, v] : env)
        envText.push_back(k + "=" + v);
    std::vector<std::string> argText{exe};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> envp = Pointers(envText), argv = Pointers(argText);

    const std::string outPath = dir + "/stdout.txt", errPath = dir + "/stderr.txt";
    int pipeFds[2] = {-1, -1};
    if (closeAfterFirstLine)
    {
        EXPECT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    }
    // If pipe2 failed, both ends stay -1, so out is -1 and the child ends with 126.
    const int out = closeAfterFirstLine
                        ? pipeFds[1]
                        : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ProgramOutcome run;
    const pid_t pid = fork();
    if (pid == 0)
        StartChild(exe.c_str(), argv.data(), envp.data(), out, err, pipeFds[0], limits);
    // The parent's copy of the pipe's write end must go. Otherwise read would never see
    // end-of-file when the child exits without writing a newline, and the loop below would run
    // until the deadline.
    if (out >= 0)
        close(out);
    if (err >= 0)
        close(err);
    if (pid < 0)
    {
        ADD_FAILURE() << "cannot start " << exe << ": " << std::strerror(errno);
        if (pipeFds[0] >= 0)
            close(pipeFds[0]);
        return run;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + limits.bound;
    if (closeAfterFirstLine)
    {
        // The reader takes one line and goes away.
        char c = 0;
        // Reads byte by byte with 50 ms polls, so the deadline keeps being checked. The line ends
        // at '\n', at end-of-file or on an error, and the newline is not kept. After the close
        // below, the child's further writes to standard output fail with EPIPE or raise SIGPIPE.
        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd p{pipeFds[0], POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            if (read(pipeFds[0], &c, 1) != 1 || c == '\n')
                break;
            run.out += c;
        }
        close(pipeFds[0]);
    }
    int status = 0;
    for (;;)
    {
        // Checks every 5 ms without blocking. On the deadline the child is killed and reaped and
        // code keeps kKilled. A child killed by SIGKILL from elsewhere reports 128 + 9 = 137
        // instead.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
        {
            run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // took runs from just after the fork to the exit or the kill.
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (!closeAfterFirstLine)
        run.out = ReadTextFile(outPath);
    run.err = ReadTextFile(errPath);
    return run;
}
} // namespace marlix::test

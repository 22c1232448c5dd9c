// The real program started as a script starts it, for the program tests: a run in a child that
// is killed after a bound, the small sample rig, and warp and blend maps for it.
#pragma once

#include "tests/support/RigFixture.h"
#include "tools/warpgen/WarpGen.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace marlix::test
{
constexpr auto kBound = std::chrono::milliseconds(10000);
constexpr int kKilled = -1;

// The end of a long output, for failure messages.
inline std::string Tail(const std::string& text)
{
    constexpr size_t kShown = 2000;
    return text.size() <= kShown ? text : "..." + text.substr(text.size() - kShown);
}

struct Outcome
{
    int code = kKilled; // exit code, kKilled when the bound ended it
    std::string out, err;
    std::chrono::milliseconds took{0}; // from the start to the end (or the kill)
};

// The environment of a scripted run in the case folder dir (ending with '/'): offscreen, the log
// echoed to standard output, the rig dir + "rig.json", the state and settings homes in dir.
inline std::map<std::string, std::string> ScriptEnv(const std::string& dir)
{
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"MARLIX_LOG_STDOUT", "1"},
            {"MARLIX_RIG", dir + "rig.json"},
            {"XDG_STATE_HOME", dir},
            {"XDG_CONFIG_HOME", dir},
            {"LSAN_OPTIONS", "suppressions=" MARLIX_SOURCE_DIR "/tests/afx/lsan.supp:print_suppressions=0"}};
}

// The program with the arguments and environment; stdout into a file, or into a pipe whose reader
// closes it after the first line. It is killed when it still runs after bound.
inline Outcome RunProgram(const std::string& exe, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, bool closeAfterFirstLine,
                          const std::string& dir, std::chrono::milliseconds bound = kBound)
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
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText{exe};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string outPath = dir + "/stdout.txt", errPath = dir + "/stderr.txt";
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (closeAfterFirstLine)
    {
        EXPECT_EQ(pipe(pipeFds), 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    }
    else
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome run;
    if (spawned != 0)
    {
        ADD_FAILURE() << "cannot start " << exe << ": " << std::strerror(spawned);
        return run;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + bound;
    if (closeAfterFirstLine)
    {
        close(pipeFds[1]);
        // The reader takes one line and goes away.
        char c = 0;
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
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (!closeAfterFirstLine)
        run.out = ReadTextFile(outPath);
    run.err = ReadTextFile(errPath);
    return run;
}

// The 2 x 2 sample rig with cells of 64 x 36 and overlaps of 8 and 4, so that maps stay small.
inline nlohmann::json SmallRig()
{
    nlohmann::json rig = nlohmann::json::parse(marlix::test::ExampleRig("example-2x2.json"));
    nlohmann::json& grid = rig["grids"][0];
    grid["displaySettings"]["width"] = 64;
    grid["displaySettings"]["height"] = 36;
    for (nlohmann::json& entry : grid["entries"])
    {
        if (entry.contains("overlapX"))
            entry["overlapX"] = 8;
        if (entry.contains("overlapY"))
            entry["overlapY"] = 4;
    }
    rig["paths"][0]["sourceMode"]["width"] = 120;
    rig["paths"][0]["sourceMode"]["height"] = 68;
    return rig;
}

// Warp and blend maps for that grid, identified for its first display.
inline void WriteWall(const std::string& base)
{
    warpgen::GridSpec g;
    g.cellWidth = 64;
    g.cellHeight = 36;
    g.overlapX = 8;
    g.overlapY = 4;
    warpgen::WarpEntrySpec e;
    e.magic = "wpx4";
    e.width = int32_t(g.cols) * g.cellWidth;
    e.height = int32_t(g.rows) * g.cellHeight;
    e.samples = warpgen::SampleWarpMap(g);
    e.identText = warpgen::DisplayIdentXml("\\\\.\\DISPLAY1", 4097, 0, 0, g.rows, g.cols, 64, 36);
    warpgen::BitmapSpec b;
    b.width = e.width;
    b.height = e.height;
    b.pixels = warpgen::SampleBlendPixels(g);
    ASSERT_TRUE(warpgen::WriteFile(base + ".wpx", warpgen::BuildWarpEntry(e)));
    ASSERT_TRUE(warpgen::WriteFile(base + ".bmp", warpgen::BuildBitmap(b)));
}
} // namespace marlix::test

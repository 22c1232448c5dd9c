// The real program started as a script starts it: in a child with its arguments, its environment
// (never a display of the caller's), standard input from /dev/null, standard output and error
// into files of a folder, and killed after a bound so that a run that waits fails instead of
// hanging.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace marlix::test
{
constexpr auto kProgramBound = std::chrono::seconds(10);
constexpr int kKilled = -1;

struct ProgramOutcome
{
    int code = kKilled; // exit code, 128 + signal, or kKilled when the bound ended it
    std::string out, err;
    std::chrono::milliseconds took{0}; // from the start to the end (or the kill)
};

struct ProgramLimits
{
    uint64_t addressSpace = 0; // RLIMIT_AS in bytes; 0: the caller's
    uint64_t stack = 0; // RLIMIT_STACK in bytes (also the size of new threads' stacks); 0: the caller's
    std::chrono::milliseconds bound = kProgramBound; // the run is killed when it still runs after this
};

// env adds to (and replaces) the caller's environment, less DISPLAY, WAYLAND_DISPLAY and
// XDG_RUNTIME_DIR (a run finds no display unless env gives one); an empty value sets the
// variable empty. With closeAfterFirstLine standard output is a pipe whose reader goes away after
// the first line (in out); otherwise it is dir/stdout.txt. Standard error is dir/stderr.txt.
ProgramOutcome RunProgram(const std::string& exe, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, bool closeAfterFirstLine,
                          const std::string& dir, const ProgramLimits& limits = {});
} // namespace marlix::test

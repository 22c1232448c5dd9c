// The cases every file the program saves must get right, run through one writer:
//
//   marlix::test::ReplaceWriter w;
//   w.save = [&](const std::string& path) { return WriteMyFile(path); };
//   w.old = "what a user's file held";
//   w.expected = [&](const std::string& before) { return "what the file holds after a save"; };
//   marlix::test::CheckReplaceCases(folder, w);
//
// Each case gets a folder of its own below the given one: a plain file, a new file, a symbolic
// link, a hard link, a private file, a file of another user saved by root, write-protected
// files, a read-only folder, the longest name, the names of older temporary files, stray and
// live temporary files of ours beside the user's files named like them, a full and a read-only file
// system, a failing write, and targets named like a temporary file (alone, hard-linked, sticky; saved
// or with a failing write).
// Then, in a shared folder (sticky, writable by all), saved by root and by an ordinary user: a link
// another user planted to a private file, a dangling one, a file another user left for all to
// write (all refused, nothing changed), and links of the saver and of the folder's owner (followed).
// Cases that need root (owners, mounts, other users) are skipped without it, the shared-folder ones
// with GTEST_SKIP; the permission cases run without root's rights (ScopedUnprivileged). An ordinary
// user's save runs in a forked child.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

namespace marlix::test {

struct ReplaceWriter
{
    // The writer's save to path (a UTF-8 file name); its own result.
    std::function<bool(const std::string& path)> save;
    // A file of the user's that a save replaces (for a writer that reads its file first, one it can read).
    std::string old;
    // The file after a successful save onto one holding `before` ("" when there was none).
    std::function<std::string(const std::string& before)> expected;
    size_t maxPath = 4095;     // the longest path the writer takes
    bool createsFiles = true;  // saves to a missing file
};

void CheckReplaceCases(const std::string& folder, const ReplaceWriter& writer);

// A symbolic link at `at` to linkText, as user `owner` would plant it (root only).
void Plant(const std::string& linkText, const std::string& at, uid_t owner);

// For the calling thread while it lives: without the rights that let root pass the file
// permission checks, so the checks apply as to any user. Nothing changes for a user without them.
class ScopedUnprivileged
{
public:
    ScopedUnprivileged();
    ~ScopedUnprivileged();
    ScopedUnprivileged(const ScopedUnprivileged&) = delete;
    ScopedUnprivileged& operator=(const ScopedUnprivileged&) = delete;
    bool Active() const { return m_active; }

private:
    bool m_active = false;
    bool m_dropped = false;
    unsigned m_effective[2] = {};
};

}  // namespace marlix::test

// Scratch files of the fuzz targets that hand their input to the readers as files.
//
// Every run makes its folder under one folder of the user's, named by the target and the run's
// process id, and first clears the folders of runs that have ended: a run that ends abruptly (a
// finding, a time-out, Ctrl-C) leaves its folder only until the next run of any target.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzzfiles
{
inline bool WriteBytes(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// The scratch paths are ASCII, so each byte is one UTF-16 unit.
inline std::u16string Wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// Removes the files in a folder (the readers and writers make no subfolders) and the folder.
inline void RemoveFolder(const std::string& dir)
{
    if (DIR* d = opendir(dir.c_str()))
    {
        while (const dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

// The user's folder of scratch folders, in memory where there is such a folder (the writers make
// every file durable, which a disk makes slow); empty when it cannot be made or is not the user's
// alone.
inline std::string ScratchRoot()
{
    const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    const std::string root = base + "/marlix-fuzz-" + std::to_string(getuid());
    if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
        return std::string();
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
        return std::string();
    return root;
}

// Folders NAME-PID of runs whose process is gone.
inline void ClearEndedRuns(const std::string& root)
{
    DIR* d = opendir(root.c_str());
    if (!d)
        return;
    while (const dirent* e = readdir(d))
    {
        const char* dash = std::strrchr(e->d_name, '-');
        if (!dash || dash[1] < '0' || dash[1] > '9')
            continue;
        char* end = nullptr;
        const long pid = std::strtol(dash + 1, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == long(getpid()))
            continue;
        if (kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            RemoveFolder(root + "/" + e->d_name);
    }
    closedir(d);
}

// A target's scratch folder and the fixed file names in it.
struct Scratch
{
    std::string dir;
    std::string files[2];
};

inline Scratch g_scratch;

// The files after each input.
inline void RemoveScratchFiles()
{
    for (const std::string& f : g_scratch.files)
        if (!f.empty())
            std::remove(f.c_str());
}

// The folder at the end of the run.
inline void RemoveScratch()
{
    RemoveFolder(g_scratch.dir);
}

// Makes the run's folder ROOT/NAME-PID, empty, and removes it at a normal exit; false when it
// cannot be made.
inline bool MakeScratchFolder(const char* name, std::string& dir)
{
    const std::string root = ScratchRoot();
    if (root.empty())
        return false;
    ClearEndedRuns(root);
    dir = root + "/" + name + "-" + std::to_string(getpid());
    RemoveFolder(dir); // a folder of a run long gone whose process id this run has
    if (mkdir(dir.c_str(), 0700) != 0)
        return false;
    g_scratch.dir = dir;
    std::atexit(RemoveScratch);
    return true;
}

// The run's folder with FIRST (and SECOND) named in it.
inline bool MakeScratch(const char* name, const char* first, const char* second = nullptr)
{
    std::string dir;
    if (!MakeScratchFolder(name, dir))
        return false;
    g_scratch.files[0] = dir + "/" + first;
    if (second)
        g_scratch.files[1] = dir + "/" + second;
    return true;
}
} // namespace fuzzfiles

// Walking a path one name at a time from the descriptor of each folder on the way, following symbolic
// links by hand: nothing swapped in between a look and a step is followed, and the caller judges every
// link and folder met by its own rules (the save helper's shared folders, the simulated driver's state
// folder).
//
// As the kernel walks: "." stays, ".." goes up (not above the root), a link's target goes on from the
// root or from the link's folder, at most kMaxPathLinks links are followed (ELOOP), an empty target is
// ENOENT and a trailing '/' asks for a folder. Paths are UTF-8 file-system names.
#pragma once

#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

constexpr int kMaxPathLinks = 40;

class PathWalk
{
public:
    // A name still to walk, with the caller's marks: a link's target takes the link's marks onto its last
    // name; the folders before that name get none.
    struct Step
    {
        std::string name;
        unsigned marks = 0;
    };

    // What a rule returns: 0 goes on, an errno ends the walk with it (Failed), or kStop.
    static constexpr int kStop = -1; // ends the walk where it stands (Stopped; Folder() is where)
    struct Rules
    {
        // A symbolic link in Folder(), before it is followed.
        std::function<int(const PathWalk&, const Step&, const struct stat& link)> link;
        // A folder on the way, before the walk enters it; also the one "." or ".." leads to, once there.
        std::function<int(const PathWalk&, const Step&, const struct stat& folder)> folder;
        // A name on the way (not the last) that is not there: 0 when it has been made (it is opened
        // again). Without this rule the walk fails with ENOENT.
        std::function<int(const PathWalk&, const Step&)> missing;
    };

    enum class End
    {
        File,    // the last name, in Folder(): there (Exists(), Stat()) or not; links followed
        Folder,  // the names ended on a folder (the last was "." or ".."), or there were none
        Stopped, // a rule said kStop
        Failed,  // Error() says why
    };

    PathWalk() = default;
    ~PathWalk();
    PathWalk(const PathWalk&) = delete;
    PathWalk& operator=(const PathWalk&) = delete;

    // Puts path's names before those pushed already: its last name gets marks, the folders before it
    // wayMarks (and the "." of a trailing '/' marks).
    void Push(const std::string& path, unsigned marks, unsigned wayMarks = 0);
    // Walks the names pushed, from the root or from the working folder.
    End Run(const Rules& rules, bool fromRoot);

    // The folder reached (O_PATH), which the walk closes unless taken.
    int Folder() const { return m_folder; }
    int TakeFolder();
    // Where the walk ended with File.
    const std::string& LastName() const { return m_name; }
    bool Exists() const { return m_exists; }
    const struct stat& Stat() const { return m_stat; }
    int Error() const { return m_error; }
    // The folder reached, as a path of the names walked into, links resolved ("/" for the root of a walk
    // from there); a name in it ("." and ".." name it itself), for messages.
    std::string Here() const;
    std::string Where(const std::string& name) const;

private:
    End Walk(const Rules& rules, bool fromRoot);
    End Fail(int err);
    End Judged(int verdict);

    std::vector<Step> m_pending; // a stack: the next name on top
    std::vector<std::string> m_where;
    int m_folder = -1;
    std::string m_name;
    bool m_exists = false;
    struct stat m_stat = {};
    int m_error = 0;
};

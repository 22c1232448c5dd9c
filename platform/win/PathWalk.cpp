/*
 * Walk takes the pending names off a stack one at a time and holds an O_PATH descriptor of the
 * folder it has reached. It opens each name relative to that descriptor with O_NOFOLLOW and asks
 * the caller's rules about links, folders and missing names. A link's target is pushed back onto
 * the stack, and an absolute target starts again from the root. Run clears whatever is left on the
 * stack, and the walk's result stays readable through End and the fields set by Walk.
 */
#include "platform/win/PathWalk.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// A link's target is one name of at most PATH_MAX - 1 bytes; a longer read is not a target.
bool ReadLink(int linkFd, std::string* target)
{
    char text[PATH_MAX + 1];
    // An empty name with readlinkat reads the link that the O_PATH descriptor itself refers to.
    // The text it returns is not NUL-terminated, so n gives its length.
    const ssize_t n = readlinkat(linkFd, "", text, sizeof text);
    // A read that fills the whole buffer may have been cut short. When n < 0, readlinkat's own
    // errno is kept.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof text)
    {
        // The kernel finds nothing at an empty target.
        if (n >= 0)
            errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return false;
    }
    target->assign(text, static_cast<size_t>(n));
    return true;
}
} // namespace

PathWalk::~PathWalk()
{
    if (m_folder >= 0)
        close(m_folder);
}

int PathWalk::TakeFolder()
{
    // Once the descriptor is taken, the caller owns it: neither the destructor nor the next Walk
    // closes it.
    const int fd = m_folder;
    m_folder = -1;
    return fd;
}

void PathWalk::Push(const std::string& path, unsigned marks, unsigned wayMarks)
{
    // Names are pushed from last to first, so the first name ends up on top. For Push("a/b/", m,
    // w) the stack holds "." (m), "b" (m), "a" (w), and "a" is walked first. Empty names from "//"
    // and a leading '/' are skipped.
    if (path.size() > 1 && path.back() == '/')
        m_pending.push_back({".", marks});
    bool lastName = true;
    size_t end = path.size();
    while (end > 0)
    {
        const size_t slash = path.rfind('/', end - 1);
        const size_t begin = slash == std::string::npos ? 0 : slash + 1;
        if (end > begin)
        {
            m_pending.push_back({path.substr(begin, end - begin), lastName ? marks : wayMarks});
            lastName = false;
        }
        if (slash == std::string::npos)
            break;
        end = slash;
    }
}

std::string PathWalk::Here() const
{
    std::string s;
    for (const std::string& n : m_where)
        s += "/" + n;
    return s.empty() ? std::string("/") : s;
}

std::string PathWalk::Where(const std::string& name) const
{
    if (name == "." || name == "..")
        return Here();
    return m_where.empty() ? "/" + name : Here() + "/" + name;
}

PathWalk::End PathWalk::Fail(int err)
{
    m_error = err;
    return End::Failed;
}

PathWalk::End PathWalk::Judged(int verdict)
{
    // kStop sets no error, so Error() stays 0.
    return verdict == kStop ? End::Stopped : Fail(verdict);
}

PathWalk::End PathWalk::Run(const Rules& rules, bool fromRoot)
{
    const End end = Walk(rules, fromRoot);
    m_pending.clear(); // a walk that ended early leaves nothing for the next
    return end;
}

PathWalk::End PathWalk::Walk(const Rules& rules, bool fromRoot)
{
    // Closing here keeps a repeated Run from leaking the folder of the walk before it.
    if (m_folder >= 0)
        close(m_folder);
    m_where.clear();
    m_name.clear();
    m_exists = false;
    m_error = 0;
    m_folder = open(fromRoot ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_folder < 0)
        return Fail(errno);
    int links = 0;
    while (!m_pending.empty())
    {
        const Step step = std::move(m_pending.back());
        m_pending.pop_back();
        // A name is last only when nothing lies below it on the stack. When a link is the last
        // name, its target's last name becomes the last.
        const bool last = m_pending.empty();
        if (step.name == "." || step.name == "..")
        {
            if (step.name == "..")
            {
                const int up = openat(m_folder, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (up < 0)
                    return Fail(errno);
                close(m_folder);
                m_folder = up;
                // At the root, the kernel's ".." stays at the root, and Here() stays "/".
                if (!m_where.empty())
                    m_where.pop_back();
            }
            // Where "." and ".." lead is judged as a folder of that name would be: a target such as
            // "/shared/." must not pass its marks by.
            if (rules.folder)
            {
                struct stat st;
                if (fstat(m_folder, &st) != 0)
                    return Fail(errno);
                if (const int verdict = rules.folder(*this, step, st); verdict != 0)
                    return Judged(verdict);
            }
            if (last)
                return End::Folder;
            continue;
        }
        int fd = openat(m_folder, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        // Only a folder on the way is offered to the missing rule. After a 0 verdict the name is
        // opened again.
        if (fd < 0 && errno == ENOENT && !last)
        {
            const int verdict = rules.missing ? rules.missing(*this, step) : ENOENT;
            if (verdict != 0)
                return Judged(verdict);
            fd = openat(m_folder, step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0)
        {
            if (errno != ENOENT || !last)
                return Fail(errno);
            // A missing last name is still a result, End::File with Exists() false, which lets the
            // caller create it.
            m_name = step.name;
            return End::File;
        }
        struct stat st;
        if (fstat(fd, &st) != 0)
        {
            const int err = errno;
            close(fd);
            return Fail(err);
        }
        if (S_ISLNK(st.st_mode))
        {
            int verdict = rules.link ? rules.link(*this, step, st) : 0;
            std::string target;
            // Links are counted only after the link rule allows them, so the 41st link followed
            // gives ELOOP.
            if (verdict == 0 && ++links > kMaxPathLinks)
                verdict = ELOOP;
            if (verdict == 0 && !ReadLink(fd, &target))
                verdict = errno;
            close(fd);
            if (verdict != 0)
                return Judged(verdict);
            // ReadLink returns a target of at least one byte, so target[0] can be read. A relative
            // target goes on from m_folder, the link's own folder.
            if (target[0] == '/')
            {
                close(m_folder);
                m_where.clear();
                m_folder = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (m_folder < 0)
                    return Fail(errno);
            }
            Push(target, step.marks);
            continue;
        }
        if (last)
        {
            close(fd);
            m_name = step.name;
            m_exists = true;
            m_stat = st;
            return End::File;
        }
        if (!S_ISDIR(st.st_mode))
        {
            close(fd);
            return Fail(ENOTDIR);
        }
        if (rules.folder)
        {
            if (const int verdict = rules.folder(*this, step, st); verdict != 0)
            {
                close(fd);
                return Judged(verdict);
            }
        }
        close(m_folder);
        m_folder = fd;
        m_where.push_back(step.name);
    }
    // This is reached only when no names were pushed, since a last name returns earlier. The walk
    // then ends at the folder it started from.
    return End::Folder;
}

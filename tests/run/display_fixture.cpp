// display_fixture [SETUP]... -- COMMAND [ARG]...: prepares the sockets a display test needs, then
// becomes COMMAND (exec, so that a kill timer around it ends the run itself), which inherits them.
//   --stale PATH          a socket file nobody listens on (bound, then closed)
//   --silent ADDR         a socket that takes connections and never speaks (listening, never
//                         accepting); ADDR is a path, or @NAME for an abstract name
//   --wayland-socket HOW  WAYLAND_SOCKET for COMMAND: "stale" (the other end closed), "silent"
//                         (the other end open, never read) or the path of a compositor's socket
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "display_fixture: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(125);
}

socklen_t Address(const std::string& where, sockaddr_un& addr)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    const bool abstract = !where.empty() && where[0] == '@';
    const std::string name = abstract ? where.substr(1) : where;
    const size_t offset = abstract ? 1 : 0;
    if (name.empty() || name.size() + offset >= sizeof addr.sun_path)
    {
        errno = ENAMETOOLONG;
        Fail(where);
    }
    std::memcpy(addr.sun_path + offset, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
}

int Bound(const std::string& where)
{
    sockaddr_un addr;
    const socklen_t len = Address(where, addr);
    if (where[0] != '@')
        unlink(where.c_str()); // left by an earlier set-up
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0)
        Fail("bind " + where);
    return fd;
}
} // namespace

int main(int argc, char** argv)
{
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2)
    {
        if (i + 1 >= argc)
        {
            std::fprintf(stderr, "display_fixture: %s needs a value\n", argv[i]);
            return 125;
        }
        const std::string opt = argv[i], value = argv[i + 1];
        if (opt == "--stale")
            close(Bound(value));
        else if (opt == "--silent")
        {
            if (listen(Bound(value), 16) != 0) // kept open for COMMAND, never accepted
                Fail("listen " + value);
        }
        else if (opt == "--wayland-socket")
        {
            int fd;
            if (value == "stale" || value == "silent")
            {
                int pair[2];
                if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
                    Fail("socketpair");
                if (value == "stale")
                    close(pair[1]);
                fd = pair[0];
            }
            else
            {
                sockaddr_un addr;
                const socklen_t len = Address(value, addr);
                fd = socket(AF_UNIX, SOCK_STREAM, 0);
                if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0)
                    Fail("connect " + value);
            }
            setenv("WAYLAND_SOCKET", std::to_string(fd).c_str(), 1);
        }
        else
        {
            std::fprintf(stderr, "display_fixture: unknown option %s\n", opt.c_str());
            return 125;
        }
    }
    if (i + 1 >= argc)
    {
        std::fprintf(stderr, "usage: display_fixture [--stale PATH] [--silent ADDR] [--wayland-socket HOW] -- COMMAND...\n");
        return 125;
    }
    execvp(argv[i + 1], argv + i + 1);
    Fail(std::string("exec ") + argv[i + 1]);
}

// display_fixture [SETUP]... -- COMMAND [ARG]...: prepares the sockets a display test needs, then
// becomes COMMAND (exec, so that a kill timer around it ends the run itself), which inherits them.
//   --stale PATH          a socket file nobody listens on (bound, then closed)
//   --silent ADDR         a socket that takes connections and never speaks (listening, never
//                         accepting); ADDR is a path, or @NAME for an abstract name
//   --wayland-socket HOW  WAYLAND_SOCKET for COMMAND: "stale" (the other end closed), "silent"
//                         (the other end open, never read) or the path of a compositor's socket
//   --proxy AT,TO         a display server that is no virtual one: a process of its own listening
//                         at AT and passing each connection through to the server at TO (an Xvfb's
//                         socket: an X server somebody watches, as far as a client can tell; to
//                         listen on TCP, pass on to TCP too, as the server then passes no files)
//   --monitor AT,TO       as --proxy to a headless compositor, whose outputs it shows as monitors
//                         (their model "headless" is told as another)
//   --no-compositor AT    a Wayland server at AT whose registry has outputs and no wl_compositor
//   --udp-sink ADDR:PORT  a UDP socket that takes what is sent to it and never answers
// AT and TO are socket paths, @NAME for an abstract name, or tcp:PORT on the loopback address.
// The servers end with COMMAND.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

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
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() +
                                  (abstract ? 0 : 1));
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

// WHERE: a socket path, @NAME, or tcp:PORT on the loopback address.
int Listening(const std::string& where)
{
    int fd;
    if (where.rfind("tcp:", 0) == 0)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(std::atoi(where.c_str() + 4)));
        fd = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            Fail("bind " + where);
    }
    else
        fd = Bound(where);
    if (listen(fd, 16) != 0)
        Fail("listen " + where);
    return fd;
}

enum class Kind
{
    Proxy,
    Monitor,
    NoCompositor,
};

struct Listener
{
    int fd;
    Kind kind;
    std::string to;
};

// One client: its end, the server's end (none for the server played here) and what is buffered.
struct Link
{
    int client = -1, server = -1;
    Kind kind = Kind::Proxy;
    std::string fromServer, fromClient;
    std::vector<int> fds; // received from the server with bytes not yet passed on
};

// Bytes and the descriptors that came with them; false at the end or an error.
bool Receive(int fd, std::string& out, std::vector<int>& fds)
{
    char data[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 28)];
    iovec io{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0)
        return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        {
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const int* in = reinterpret_cast<const int*>(CMSG_DATA(c));
            fds.insert(fds.end(), in, in + count);
        }
    out.append(data, static_cast<size_t>(n));
    return true;
}

bool SendAll(int fd, const std::string& data, std::vector<int>& fds)
{
    size_t sent = 0;
    while (sent < data.size())
    {
        iovec io{const_cast<char*>(data.data() + sent), data.size() - sent};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 28)];
        if (!fds.empty())
        {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        const ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        for (int f : fds)
            close(f);
        fds.clear();
        sent += static_cast<size_t>(n);
    }
    return true;
}

void Put(std::string& out, uint32_t v)
{
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

uint32_t Get(const std::string& in, size_t at)
{
    uint32_t v;
    std::memcpy(&v, in.data() + at, sizeof v);
    return v;
}

void Event(std::string& out, uint32_t object, uint16_t opcode, const std::string& args)
{
    Put(out, object);
    Put(out, static_cast<uint32_t>((8 + args.size()) << 16 | opcode));
    out += args;
}

std::string Global(uint32_t name, const std::string& interface, uint32_t version)
{
    std::string args;
    Put(args, name);
    Put(args, static_cast<uint32_t>(interface.size() + 1));
    args += interface;
    args.append(4 - interface.size() % 4, '\0');
    Put(args, version);
    return args;
}

// The Wayland server with no wl_compositor: the registry lists wl_shm and an output; a sync is
// answered; everything else is ignored.
std::string AnswerRequests(std::string& in, bool& ok)
{
    std::string out;
    while (in.size() >= 8)
    {
        const uint32_t object = Get(in, 0), word = Get(in, 4);
        const size_t size = word >> 16;
        if (size < 8 || size % 4 != 0)
        {
            ok = false;
            return out;
        }
        if (in.size() < size)
            break;
        const uint32_t opcode = word & 0xFFFF;
        if (object == 1 && size >= 12)
        {
            const uint32_t id = Get(in, 8);
            if (opcode == 1) // get_registry
            {
                Event(out, id, 0, Global(1, "wl_shm", 1));
                Event(out, id, 0, Global(2, "wl_output", 3));
            }
            else if (opcode == 0) // sync
            {
                std::string serial;
                Put(serial, 1);
                Event(out, id, 0, serial);
                std::string gone;
                Put(gone, id);
                Event(out, 1, 1, gone); // delete_id
            }
        }
        in.erase(0, size);
    }
    return out;
}

// A headless compositor's outputs shown as monitors: in each whole message from the server, the
// string "headless" becomes another of its length.
std::string AsMonitors(std::string& in)
{
    size_t whole = 0;
    while (in.size() - whole >= 8)
    {
        const size_t size = Get(in, whole + 4) >> 16;
        if (size < 8 || in.size() - whole < size)
            break;
        whole += size;
    }
    std::string out = in.substr(0, whole);
    in.erase(0, whole);
    const std::string from = std::string("\x09\0\0\0headless\0", 13),
                      to = std::string("\x09\0\0\0Monitor1\0", 13);
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + from.size()))
        out.replace(at, from.size(), to);
    return out;
}

int ConnectTo(const std::string& where)
{
    sockaddr_un un;
    sockaddr_in in{};
    const sockaddr* addr;
    socklen_t len;
    int family = AF_UNIX;
    if (where.rfind("tcp:", 0) == 0)
    {
        family = AF_INET;
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(static_cast<uint16_t>(std::atoi(where.c_str() + 4)));
        addr = reinterpret_cast<const sockaddr*>(&in);
        len = sizeof in;
    }
    else
    {
        len = Address(where, un);
        addr = reinterpret_cast<const sockaddr*>(&un);
    }
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, addr, len) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

void CloseLink(Link& l)
{
    for (int fd : {l.client, l.server})
        if (fd >= 0)
            close(fd);
    for (int f : l.fds)
        close(f);
    l = Link{};
}

// The servers' own process, which ends with its parent (COMMAND, once exec'd).
void Serve(const std::vector<Listener>& listeners)
{
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        Fail("fork");
    if (pid > 0)
    {
        for (const Listener& l : listeners)
            close(l.fd);
        return;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(0);
    std::vector<Link> links;
    for (;;)
    {
        std::vector<pollfd> polls;
        for (const Listener& l : listeners)
            polls.push_back({l.fd, POLLIN, 0});
        for (const Link& l : links)
        {
            polls.push_back({l.client, POLLIN, 0});
            polls.push_back({l.server, POLLIN, 0}); // -1 for the server played here: ignored
        }
        if (poll(polls.data(), polls.size(), -1) < 0)
        {
            if (errno == EINTR)
                continue;
            _exit(1);
        }
        for (size_t i = 0; i < listeners.size(); ++i)
        {
            if (!(polls[i].revents & POLLIN))
                continue;
            const int client = accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            Link l;
            l.client = client;
            l.kind = listeners[i].kind;
            if (l.kind != Kind::NoCompositor && (l.server = ConnectTo(listeners[i].to)) < 0)
                close(client);
            else
                links.push_back(l);
        }
        for (size_t k = 0; k < links.size() && listeners.size() + 2 * k + 1 < polls.size(); ++k)
        {
            Link& l = links[k];
            const pollfd& c = polls[listeners.size() + 2 * k];
            const pollfd& s = polls[listeners.size() + 2 * k + 1];
            bool ok = true;
            if (c.revents & (POLLIN | POLLHUP | POLLERR))
            {
                std::vector<int> fds;
                ok = Receive(l.client, l.fromClient, fds);
                if (ok && l.kind == Kind::NoCompositor)
                {
                    for (int f : fds)
                        close(f);
                    fds.clear();
                    const std::string reply = AnswerRequests(l.fromClient, ok);
                    ok = ok && (reply.empty() || SendAll(l.client, reply, fds));
                }
                else if (ok)
                {
                    ok = SendAll(l.server, l.fromClient, fds);
                    l.fromClient.clear();
                }
            }
            if (ok && l.server >= 0 && (s.revents & (POLLIN | POLLHUP | POLLERR)))
            {
                ok = Receive(l.server, l.fromServer, l.fds);
                if (ok && l.kind == Kind::Monitor)
                {
                    const std::string out = AsMonitors(l.fromServer);
                    ok = out.empty() || SendAll(l.client, out, l.fds);
                }
                else if (ok)
                {
                    ok = SendAll(l.client, l.fromServer, l.fds);
                    l.fromServer.clear();
                }
            }
            if (!ok)
                CloseLink(l);
        }
        std::erase_if(links, [](const Link& l) { return l.client < 0; });
    }
}
} // namespace

int main(int argc, char** argv)
{
    std::vector<Listener> listeners;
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
        else if (opt == "--proxy" || opt == "--monitor")
        {
            const size_t comma = value.find(',');
            if (comma == std::string::npos)
            {
                std::fprintf(stderr, "display_fixture: %s needs AT,TO\n", opt.c_str());
                return 125;
            }
            listeners.push_back({Listening(value.substr(0, comma)),
                                 opt == "--proxy" ? Kind::Proxy : Kind::Monitor, value.substr(comma + 1)});
        }
        else if (opt == "--no-compositor")
            listeners.push_back({Listening(value), Kind::NoCompositor, {}});
        else if (opt == "--udp-sink")
        {
            // Bound, never read: what is sent there gets no answer (a name server that is gone silent).
            const size_t colon = value.rfind(':');
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(std::atoi(value.c_str() + colon + 1)));
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            if (colon == std::string::npos ||
                inet_pton(AF_INET, value.substr(0, colon).c_str(), &addr.sin_addr) != 1 || fd < 0 ||
                bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
                Fail("bind " + value);
        }
        else
        {
            std::fprintf(stderr, "display_fixture: unknown option %s\n", opt.c_str());
            return 125;
        }
    }
    if (i + 1 >= argc)
    {
        std::fprintf(
            stderr,
            "usage: display_fixture [--stale PATH] [--silent ADDR] [--wayland-socket HOW] [--proxy AT,TO] "
            "[--monitor AT,TO] [--no-compositor AT] [--udp-sink ADDR:PORT] -- COMMAND...\n");
        return 125;
    }
    if (!listeners.empty())
        Serve(listeners);
    execvp(argv[i + 1], argv + i + 1);
    Fail(std::string("exec ") + argv[i + 1]);
}

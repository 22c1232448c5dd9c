#include "platform/afx/AfxDisplay.h"

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace afx_detail
{
namespace
{
using Clock = std::chrono::steady_clock;

const char* NonEmpty(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;)
    {
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, MsLeft(deadline));
        if (r > 0)
            return (p.revents & events) != 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

// A connection that is made within the deadline; a listener whose backlog is full is asked again.
int Connect(int family, const sockaddr* addr, socklen_t len, Clock::time_point deadline)
{
    for (;;)
    {
        const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, addr, len) == 0)
            return fd;
        if (errno == EINPROGRESS)
        {
            int err = 0;
            socklen_t errLen = sizeof err;
            if (WaitFor(fd, POLLOUT, deadline) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0)
                return fd;
            close(fd);
            return -1;
        }
        const bool busy = errno == EAGAIN;
        close(fd);
        if (!busy || MsLeft(deadline) == 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool SendAll(int fd, const std::string& data, Clock::time_point deadline)
{
    size_t sent = 0;
    while (sent < data.size())
    {
        const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n == 0 || errno != EAGAIN || !WaitFor(fd, POLLOUT, deadline))
            return false;
    }
    return true;
}

// Exactly size bytes, or false when the peer ends, fails or stays silent past the deadline.
bool RecvExact(int fd, char* out, size_t size, Clock::time_point deadline)
{
    size_t got = 0;
    while (got < size)
    {
        const ssize_t n = recv(fd, out + got, size - got, MSG_DONTWAIT);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n == 0)
            return false;
        else if (errno == EINTR)
            continue;
        else if (errno != EAGAIN || !WaitFor(fd, POLLIN, deadline))
            return false;
    }
    return true;
}

// The command name of the process at the other end of a local socket (none across namespaces).
std::string PeerCommand(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
        return {};
    std::string comm;
    const int f = open(("/proc/" + std::to_string(cred.pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0)
        return {};
    char buf[64];
    const ssize_t n = read(f, buf, sizeof buf);
    close(f);
    if (n > 0)
        comm.assign(buf, static_cast<size_t>(n));
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

// ---------------------------------------------------------------------------------------------
// Wayland: requests and events are 32-bit words in the host's order, a header of the object id
// and (size << 16 | opcode), strings as a length with the terminating zero, padded to 4 bytes.

constexpr uint32_t kDisplayId = 1;

void Put(std::string& out, uint32_t v)
{
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void PutString(std::string& out, const std::string& s)
{
    Put(out, static_cast<uint32_t>(s.size() + 1));
    out += s;
    out.append(4 - s.size() % 4, '\0');
}

void Message(std::string& out, uint32_t object, uint16_t opcode, const std::string& args)
{
    Put(out, object);
    Put(out, static_cast<uint32_t>((8 + args.size()) << 16 | opcode));
    out += args;
}

std::string Word(uint32_t v)
{
    std::string s;
    Put(s, v);
    return s;
}

struct Reader
{
    const char* at;
    const char* end;
    bool ok = true;

    uint32_t U32()
    {
        uint32_t v = 0;
        if (end - at < 4)
            ok = false;
        else
            std::memcpy(&v, at, 4);
        at += ok ? 4 : 0;
        return v;
    }
    std::string String()
    {
        const uint32_t len = U32();
        const size_t padded = (static_cast<size_t>(len) + 3) & ~size_t(3);
        if (!ok || len == 0 || static_cast<size_t>(end - at) < padded)
        {
            ok = false;
            return {};
        }
        std::string s(at, len - 1);
        at += padded;
        return s;
    }
};

struct Event
{
    uint32_t object;
    uint16_t opcode;
    std::string args;
};

bool ReadEvent(int fd, Event& e, Clock::time_point deadline)
{
    char head[8];
    if (!RecvExact(fd, head, sizeof head, deadline))
        return false;
    uint32_t word;
    std::memcpy(&e.object, head, 4);
    std::memcpy(&word, head + 4, 4);
    e.opcode = static_cast<uint16_t>(word & 0xFFFF);
    const uint32_t size = word >> 16;
    if (size < 8 || size % 4 != 0)
        return false;
    e.args.assign(size - 8, '\0');
    return RecvExact(fd, e.args.data(), e.args.size(), deadline);
}

// Events up to the done of callback `sync`; false on an error event, silence or an end.
template <class OnEvent>
bool ReadUntilDone(int fd, uint32_t sync, Clock::time_point deadline, OnEvent onEvent)
{
    // A compositor that floods the probe is no answer either.
    for (int count = 0; count < 4096; ++count)
    {
        Event e;
        if (!ReadEvent(fd, e, deadline))
            return false;
        if (e.object == kDisplayId && e.opcode == 0)
            return false; // a protocol error
        if (e.object == sync && e.opcode == 0)
            return true;
        onEvent(e);
    }
    return false;
}

// A connection of our own: the globals, then the outputs' models. A compositor whose every
// output is a headless one (or that has none) shows nothing to anybody. One without wl_compositor
// is none that Qt's Wayland platform can use (it crashes there).
bool AskCompositor(int fd, Clock::time_point deadline, bool& usable, bool& virtualOnly)
{
    constexpr uint32_t kRegistry = 2, kFirstSync = 3, kFirstOutput = 4;
    constexpr size_t kMaxOutputs = 16;
    std::string req;
    Message(req, kDisplayId, 1, Word(kRegistry)); // get_registry
    Message(req, kDisplayId, 0, Word(kFirstSync)); // sync
    if (!SendAll(fd, req, deadline))
        return false;
    std::vector<uint32_t> outputs;
    bool compositor = false;
    const bool listed = ReadUntilDone(fd, kFirstSync, deadline, [&](const Event& e) {
        if (e.object != kRegistry || e.opcode != 0)
            return;
        Reader r{e.args.data(), e.args.data() + e.args.size()};
        const uint32_t name = r.U32();
        const std::string interface = r.String();
        if (!r.ok)
            return;
        if (interface == "wl_compositor")
            compositor = true;
        else if (interface == "wl_output" && outputs.size() < kMaxOutputs)
            outputs.push_back(name);
    });
    if (!listed)
        return false;
    usable = compositor;
    if (!compositor)
        return true;
    if (outputs.empty())
    {
        virtualOnly = true;
        return true;
    }
    req.clear();
    for (size_t i = 0; i < outputs.size(); ++i)
    {
        std::string args = Word(outputs[i]);
        PutString(args, "wl_output");
        args += Word(1) + Word(kFirstOutput + static_cast<uint32_t>(i));
        Message(req, kRegistry, 0, args); // bind
    }
    const uint32_t sync = kFirstOutput + static_cast<uint32_t>(outputs.size());
    Message(req, kDisplayId, 0, Word(sync));
    if (!SendAll(fd, req, deadline))
        return false;
    size_t headless = 0;
    const bool described = ReadUntilDone(fd, sync, deadline, [&](const Event& e) {
        if (e.object < kFirstOutput || e.object >= sync || e.opcode != 0)
            return;
        Reader r{e.args.data(), e.args.data() + e.args.size()};
        for (int i = 0; i < 5; ++i)
            r.U32(); // position, physical size, subpixel order
        r.String(); // make
        if (r.String() == "headless" && r.ok)
            ++headless;
    });
    if (!described)
        return false;
    virtualOnly = headless == outputs.size();
    return true;
}

bool ParseFd(const char* text, int& fd)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end || v < 0 || v > 1 << 20)
        return false;
    fd = static_cast<int>(v);
    return true;
}

// An inherited connection belongs to the client library: only a sync, whose callback the server
// destroys at once, so the connection is as it was once its two events are read.
bool AskInheritedConnection(int fd, Clock::time_point deadline)
{
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    constexpr uint32_t kSync = 2;
    std::string req;
    Message(req, kDisplayId, 0, Word(kSync));
    if (!SendAll(fd, req, deadline))
        return false;
    bool done = false, deleted = false;
    while (!done || !deleted)
    {
        Event e;
        if (!ReadEvent(fd, e, deadline))
            return false;
        Reader r{e.args.data(), e.args.data() + e.args.size()};
        if (e.object == kSync && e.opcode == 0)
            done = true;
        else if (e.object == kDisplayId && e.opcode == 1 && r.U32() == kSync && r.ok)
            deleted = true;
        else
            return false;
    }
    return true;
}

bool FillUnix(sockaddr_un& addr, socklen_t& len, const std::string& path, bool abstract)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    if (path.empty() || path.size() + offset >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path + offset, path.data(), path.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    return true;
}

// ---------------------------------------------------------------------------------------------
// X: the connection set-up of the core protocol, asking for a version no server speaks. The
// server's refusal names its own version, and our credentials do not matter. A server resets when
// its last client goes, even a refused one (an Xvfb nobody else uses does, and the window system's
// connection then waits for it): a second connection that says nothing is made before the probe
// and held until the window system has connected.

bool AskXServer(int fd, Clock::time_point deadline)
{
    std::string req(12, '\0');
    req[0] = 'l'; // little-endian, protocol 0.0, no authorization
    if (!SendAll(fd, req, deadline))
        return false;
    // A refusal or a success names the protocol's major version (11) in bytes 2 and 3.
    unsigned char reply[8];
    if (!RecvExact(fd, reinterpret_cast<char*>(reply), sizeof reply, deadline))
        return false;
    return reply[0] == 2 || (reply[0] <= 1 && reply[2] == 11 && reply[3] == 0);
}

// The command name of process pid.
std::string CommandOf(long pid)
{
    const int c = open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (c < 0)
        return {};
    char comm[64];
    const ssize_t m = read(c, comm, sizeof comm);
    close(c);
    std::string s = m > 0 ? std::string(comm, static_cast<size_t>(m)) : std::string();
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// The server's process named in /tmp/.X<n>-lock, for a peer in another namespace.
std::string LockHolderCommand(const std::string& number)
{
    const int f = open(("/tmp/.X" + number + "-lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0)
        return {};
    char buf[32];
    const ssize_t n = read(f, buf, sizeof buf - 1);
    close(f);
    if (n <= 0)
        return {};
    buf[n] = 0;
    const long pid = std::strtol(buf, nullptr, 10);
    if (pid <= 0)
        return {};
    return CommandOf(pid);
}

// The listener of a TCP connection to this host (loopback, or our own address) and its process,
// found as for a local socket's peer: the listening socket's inode in /proc/net/tcp{,6}, then the
// process that holds it. Empty for another host, or a process we may not look into.
struct Hex128
{
    uint32_t word[4] = {};
};

bool ParseHex(const std::string& text, uint32_t* words, size_t count)
{
    if (text.size() != count * 8)
        return false;
    for (size_t i = 0; i < count; ++i)
    {
        char* end = nullptr;
        const std::string part = text.substr(i * 8, 8);
        words[i] = static_cast<uint32_t>(std::strtoul(part.c_str(), &end, 16));
        if (*end)
            return false;
    }
    return true;
}

// The inode of the socket listening on PORT at ADDR (or at any address) in one of the tables.
unsigned long ListenerInode(const char* table, const Hex128& addr, size_t words, unsigned port)
{
    FILE* f = std::fopen(table, "re");
    if (!f)
        return 0;
    char line[512];
    unsigned long found = 0;
    const bool header = std::fgets(line, sizeof line, f) != nullptr;
    while (header && !found && std::fgets(line, sizeof line, f))
    {
        char local[64], state[8];
        unsigned long inode = 0;
        if (std::sscanf(line, " %*s %63s %*s %7s %*s %*s %*s %*s %*s %lu", local, state, &inode) != 3 ||
            std::strcmp(state, "0A") != 0) // listening
            continue;
        const char* colon = std::strchr(local, ':');
        if (!colon || std::strtoul(colon + 1, nullptr, 16) != port)
            continue;
        Hex128 bound;
        if (!ParseHex(std::string(local, static_cast<size_t>(colon - local)), bound.word, words))
            continue;
        bool any = true, same = true;
        for (size_t i = 0; i < words; ++i)
        {
            any = any && bound.word[i] == 0;
            same = same && bound.word[i] == addr.word[i];
        }
        if (any || same)
            found = inode;
    }
    std::fclose(f);
    return found;
}

// The process that holds socket INODE, looked for until the deadline.
std::string SocketHolderCommand(unsigned long inode, Clock::time_point deadline)
{
    DIR* proc = opendir("/proc");
    if (!proc)
        return {};
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    std::string comm;
    while (comm.empty() && MsLeft(deadline) > 0)
    {
        const dirent* e = readdir(proc);
        if (!e)
            break;
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end)
            continue;
        const std::string fds = std::string("/proc/") + e->d_name + "/fd";
        DIR* d = opendir(fds.c_str());
        if (!d)
            continue;
        while (const dirent* fd = readdir(d))
        {
            char target[64];
            const ssize_t n = readlinkat(dirfd(d), fd->d_name, target, sizeof target - 1);
            if (n > 0 && want.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0)
            {
                comm = CommandOf(pid);
                break;
            }
        }
        closedir(d);
    }
    closedir(proc);
    return comm;
}

std::string TcpListenerCommand(int fd, Clock::time_point deadline)
{
    sockaddr_storage peer{}, self{};
    socklen_t peerLen = sizeof peer, selfLen = sizeof self;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
        peer.ss_family != self.ss_family)
        return {};
    Hex128 addr;
    unsigned port = 0;
    bool local = false;
    if (peer.ss_family == AF_INET)
    {
        const auto& p4 = reinterpret_cast<const sockaddr_in&>(peer);
        const auto& s4 = reinterpret_cast<const sockaddr_in&>(self);
        std::memcpy(addr.word, &p4.sin_addr, 4);
        port = ntohs(p4.sin_port);
        local = (ntohl(p4.sin_addr.s_addr) >> 24) == 127 || p4.sin_addr.s_addr == s4.sin_addr.s_addr;
        if (!local)
            return {};
        unsigned long inode = ListenerInode("/proc/net/tcp", addr, 1, port);
        if (!inode)
        {
            // A listener on IPv6's any address takes IPv4 connections too.
            Hex128 mapped;
            mapped.word[2] = htonl(0xFFFF);
            mapped.word[3] = addr.word[0];
            inode = ListenerInode("/proc/net/tcp6", mapped, 4, port);
        }
        return inode ? SocketHolderCommand(inode, deadline) : std::string();
    }
    if (peer.ss_family != AF_INET6)
        return {};
    const auto& p6 = reinterpret_cast<const sockaddr_in6&>(peer);
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(self);
    std::memcpy(addr.word, &p6.sin6_addr, 16);
    port = ntohs(p6.sin6_port);
    local = IN6_IS_ADDR_LOOPBACK(&p6.sin6_addr) || std::memcmp(&p6.sin6_addr, &s6.sin6_addr, 16) == 0;
    if (!local)
        return {};
    const unsigned long inode = ListenerInode("/proc/net/tcp6", addr, 4, port);
    return inode ? SocketHolderCommand(inode, deadline) : std::string();
}

struct AddrInfoFree
{
    void operator()(addrinfo* a) const
    {
        freeaddrinfo(a);
    }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// The addresses of HOST, within the deadline: a numeric address at once; a name is looked up on a
// thread of its own (a name server may never answer), which is left to end by itself and drop its
// answer when the deadline passes first.
AddrInfoPtr Resolve(const std::string& host, const std::string& port, Clock::time_point deadline)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const int numeric = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (numeric == 0)
        return AddrInfoPtr(found);
    if (numeric != EAI_NONAME)
        return nullptr;
    struct Lookup
    {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false, abandoned = false;
        addrinfo* found = nullptr;
    };
    auto lookup = std::make_shared<Lookup>();
    try
    {
        std::thread([lookup, host, port] {
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
                found = nullptr;
            std::lock_guard<std::mutex> lock(lookup->mutex);
            if (lookup->abandoned)
            {
                if (found)
                    freeaddrinfo(found);
                return;
            }
            lookup->found = found;
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    }
    catch (const std::system_error&)
    {
        return nullptr; // no thread to spare: no lookup
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; }))
    {
        lookup->abandoned = true;
        return nullptr;
    }
    return AddrInfoPtr(lookup->found);
}
} // namespace

DisplayProbe ProbeWaylandSocket(int timeoutMs)
{
    DisplayProbe p;
    const char* text = NonEmpty("WAYLAND_SOCKET");
    if (!text)
        return p;
    p.name = std::string("WAYLAND_SOCKET=") + text;
    int fd = -1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    p.state = ParseFd(text, fd) && AskInheritedConnection(fd, deadline) ? DisplayState::Live : DisplayState::Unreachable;
    if (p.state == DisplayState::Unreachable)
    {
        unsetenv("WAYLAND_SOCKET");
        return p;
    }
    // The outputs are asked on a connection of our own to the compositor's socket, when it has a
    // name (a connection a compositor made for its own client has none: that one is watched).
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && len > offsetof(sockaddr_un, sun_path) + 1)
    {
        const int own = Connect(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), len, deadline);
        bool usable = true, virtualOnly = false;
        if (own >= 0 && AskCompositor(own, deadline, usable, virtualOnly))
            p.virtualOnly = virtualOnly;
        if (own >= 0)
            close(own);
        if (!usable)
        {
            p.state = DisplayState::Unreachable;
            unsetenv("WAYLAND_SOCKET");
        }
    }
    return p;
}

DisplayProbe ProbeWaylandDisplay(int timeoutMs)
{
    DisplayProbe p;
    const char* name = NonEmpty("WAYLAND_DISPLAY");
    if (!name)
        return p;
    p.name = name;
    p.state = DisplayState::Unreachable;
    std::string path = name;
    if (path[0] != '/')
    {
        const char* runtime = NonEmpty("XDG_RUNTIME_DIR");
        if (!runtime)
            return p;
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un addr;
    socklen_t len = 0;
    if (!FillUnix(addr, len, path, false))
        return p;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = Connect(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), len, deadline);
    if (fd < 0)
        return p;
    bool usable = false, virtualOnly = false;
    if (AskCompositor(fd, deadline, usable, virtualOnly) && usable)
    {
        p.state = DisplayState::Live;
        p.virtualOnly = virtualOnly;
    }
    close(fd);
    return p;
}

DisplayProbe ProbeX(int timeoutMs)
{
    DisplayProbe p;
    const char* display = NonEmpty("DISPLAY");
    if (!display)
        return p;
    p.name = display;
    p.state = DisplayState::Unreachable;
    std::string text = display;
    bool tcp = false;
    if (text.rfind("tcp/", 0) == 0)
    {
        tcp = true;
        text.erase(0, 4);
    }
    else if (text.rfind("unix/", 0) == 0)
        text.erase(0, 5);
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return p;
    const std::string host = text.substr(0, colon);
    std::string number = text.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
        return p;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // A local socket's peer, or a TCP listener on this host, is asked for its process; one on
    // another host (or one we may not look into) counts as watched.
    auto judge = [&](int family, const sockaddr* addr, socklen_t len) {
        const int hold = Connect(family, addr, len, deadline);
        if (hold < 0)
            return false;
        const int fd = Connect(family, addr, len, deadline);
        const bool speaks = fd >= 0 && AskXServer(fd, deadline);
        if (speaks)
        {
            std::string comm;
            if (family == AF_UNIX)
            {
                comm = PeerCommand(fd);
                if (comm.empty() && host.empty())
                    comm = LockHolderCommand(number);
            }
            else
                comm = TcpListenerCommand(fd, deadline);
            p.state = DisplayState::Live;
            p.virtualOnly = comm == "Xvfb";
            p.hold = hold;
        }
        else
            close(hold);
        if (fd >= 0)
            close(fd);
        return speaks;
    };
    if (!tcp && !host.empty() && host[0] == '/')
    {
        // A socket path in place of a host name.
        sockaddr_un addr;
        socklen_t len = 0;
        if (FillUnix(addr, len, host, false))
            judge(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), len);
        return p;
    }
    if (!tcp && (host.empty() || host == "unix"))
    {
        // As the client library tries them: the abstract name first, then the file.
        const std::string path = "/tmp/.X11-unix/X" + number;
        for (const bool abstract : {true, false})
        {
            sockaddr_un addr;
            socklen_t len = 0;
            if (FillUnix(addr, len, path, abstract) &&
                judge(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), len))
                return p;
        }
        return p;
    }
    const std::string port = std::to_string(6000 + std::stol(number));
    const AddrInfoPtr found = Resolve(host, port, deadline);
    for (const addrinfo* a = found.get(); a && MsLeft(deadline) > 0; a = a->ai_next)
        if (judge(a->ai_family, a->ai_addr, a->ai_addrlen))
            break;
    return p;
}

void ReleaseDisplay(DisplayProbe& probe)
{
    if (probe.hold >= 0)
        close(probe.hold);
    probe.hold = -1;
}
} // namespace afx_detail

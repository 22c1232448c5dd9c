// Which display named by the environment can be used, and whether anybody can watch it: found by
// talking to each server as its client library would (a connect and the first exchange, each
// bounded in time), never by a file test. No Qt here: the answer comes before the window system.
#pragma once

#include <string>

namespace afx_detail
{
enum class DisplayState
{
    Unnamed,     // the environment names none
    Unreachable, // named, but nothing answers there (gone, stale, silent, not a socket)
    Live,        // a server that answered
};

struct DisplayProbe
{
    DisplayState state = DisplayState::Unnamed;
    std::string name; // as told to the user: the variable's value
    bool virtualOnly = false; // a live server whose screens nobody sees (Xvfb, a headless compositor)
    int hold = -1; // a connection to the X server, open until the window system has connected
};

// The client library takes WAYLAND_SOCKET (an inherited connection) before WAYLAND_DISPLAY. The
// connection is asked without leaving any trace on it; one that does not answer is unset, so
// that the client library goes on to WAYLAND_DISPLAY.
DisplayProbe ProbeWaylandSocket(int timeoutMs);
// WAYLAND_DISPLAY: an absolute path, or a name in XDG_RUNTIME_DIR.
DisplayProbe ProbeWaylandDisplay(int timeoutMs);
// The X display of DISPLAY: a local one on its abstract socket, then its socket file; host:n on
// TCP. A live server is held (see DisplayProbe::hold) until ReleaseDisplay.
DisplayProbe ProbeX(int timeoutMs);
void ReleaseDisplay(DisplayProbe& probe);
} // namespace afx_detail

// SPDX-License-Identifier: Zlib
// Watching a running tintwalk from outside, as a user's second terminal
// would: which step of the run it has reached, and which of its processes
// outlive it. Every wait is bounded, and gives up as soon as the tool ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/xvfb.h"

// Every signal whose default action ends the process, as sort covers for
// its temporary files, and the two left to users: the ones that must end
// a run at any step and leave nothing behind.
extern const std::vector<int> ending_signals;

// The step of a run a signal can meet, each with its own sign.
enum class run_step {
    display_start,  // connecting to the X server
    window_setup,   // SDL's video is up, the window is being mapped
    decode,         // the decoder child is in its sandbox
    display_wait,   // the half second the picture is shown
    save,           // the new picture is being written
};

// The whole of /proc/<pid>/<entry>; empty when it cannot be read, as once
// the process has gone.
std::string read_proc(pid_t pid, const std::string &entry);

// The processes whose parent is `parent`, zombies included, from /proc.
std::vector<pid_t> children_of(pid_t parent);

// Makes this process the one that orphans of its descendants are handed
// to, so that a decoder left behind by a tool that died is seen here.
bool become_subreaper();

// Call once the tool has been reaped. Waits up to `milliseconds` for every
// remaining child of this process (an orphaned decoder) to end, describes
// those still running then, and kills and reaps them all.
// Processes in `expected` (a server the test started) are left alone.
std::vector<std::string> stray_children(int milliseconds, const std::vector<pid_t> &expected = {});

// The tool's half-second display wait, the only sleep of a run.
bool wait_until_sleeping(running_tool *tool, int timeout_ms);

// A child of the tool under its seccomp filter: the decoder at work. Its
// pid, or -1.
pid_t wait_for_sandboxed_child(running_tool *tool, int timeout_ms);

// The save, seen from the folder it writes into (that of the file it
// replaces, at the end of any link at the output name): an inotify
// descriptor to set up before the tool starts, then the wait for the new
// picture's file (an unnamed O_TMPFILE one, or a named ".tintwalk-" one),
// which also looks for it among the tool's open descriptors.
int watch_folder(const std::string &folder);
bool wait_for_save(int watch, const std::string &folder, running_tool *tool, int timeout_ms);
// Without waiting: whether the watch holds an event of the save's file.
// The kernel queues each event within the call that causes it, so false
// means the save had not begun when this was called.
bool save_event_queued(int watch);

// Something on 127.0.0.1 that an X client takes for display :number: it
// accepts connections and never answers, so the client waits inside
// XOpenDisplay for as long as the socket stays open.
struct silent_x_server {
    silent_x_server();
    ~silent_x_server();
    silent_x_server(const silent_x_server &) = delete;
    silent_x_server &operator=(const silent_x_server &) = delete;
    int listener = -1;
    int number = -1;
    std::vector<int> clients;
    std::string display() const { return "127.0.0.1:" + std::to_string(number); }
};

// True once the tool has connected.
bool wait_for_x_client(silent_x_server *server, running_tool *tool, int timeout_ms);
// Closes the accepted connections, so that the client's XOpenDisplay fails.
void hang_up(silent_x_server *server);

// A real X server (Xvfb) behind a relay of the test's on 127.0.0.1: the
// relay passes both ways until a client asks to map a window, and from
// then on passes nothing back, so the client, waiting to see its window
// mapped, waits for as long as the relay lives. By then SDL's video is up
// and SDL has installed whatever signal handlers it installs.
struct x_relay_connection {
    int client = -1;
    int server = -1;
    std::string requests;  // from the client, not yet parsed
    bool setup_read = false;
    bool big_endian = false;
};

struct stalling_x_relay {
    stalling_x_relay();  // starts Xvfb and listens
    ~stalling_x_relay();
    stalling_x_relay(const stalling_x_relay &) = delete;
    stalling_x_relay &operator=(const stalling_x_relay &) = delete;
    silent_x_server front;  // where clients connect
    xvfb_server xvfb;
    std::vector<x_relay_connection> connections;
    bool stalled = false;
    bool ready() const { return front.listener >= 0 && !xvfb.socket.empty(); }
};

// Relays until a window is mapped (true) or timeout_ms has passed, the
// tool has ended, or the relay broke (false). Nothing is relayed between
// calls.
bool relay_until_window_mapped(stalling_x_relay *relay, running_tool *tool, int timeout_ms);
// Drops every connection and stops Xvfb.
void stop_x_relay(stalling_x_relay *relay);

// An 8-bit BMP of horizontal stripes, large enough at 6000x6000 that
// writing its faded copy takes a while.
bool write_striped_bmp(const std::string &path, int width, int height);

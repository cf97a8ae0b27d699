// SPDX-License-Identifier: Zlib
// X servers that a run's display start meets and that stop answering at
// a chosen moment, so that a test can catch the run there: one that never
// answers, and a relay in front of Xvfb that stalls once a window is mapped
// (it parses the client's X11 requests to see that).
#pragma once

#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/xvfb.h"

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

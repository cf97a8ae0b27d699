// SPDX-License-Identifier: Zlib
// A virtual X server for the tests that need a real display.
#pragma once

#include <sys/types.h>

#include <string>

// Stopped when the test ends, however it ends.
struct xvfb_server {
    xvfb_server() = default;
    xvfb_server(const xvfb_server &) = delete;
    xvfb_server &operator=(const xvfb_server &) = delete;
    ~xvfb_server();
    pid_t pid = -1;
    std::string display;  // as DISPLAY wants it; empty when the server did not start
    std::string socket;   // the path of its Unix socket, where display is set
};

// Whether the build found Xvfb (it names the program in TINTWALK_XVFB,
// empty where it found none); a test that needs it skips otherwise, with
// this reason.
bool xvfb_found();
inline const char xvfb_missing[] = "needs Xvfb, which the build did not find";

// Starts Xvfb (the build names the program in TINTWALK_XVFB) with a 24-bit
// screen and waits until it accepts connections.
void start_xvfb(xvfb_server *server);
// Ends the server and reaps it; nothing when it is not running.
void stop_xvfb(xvfb_server *server);

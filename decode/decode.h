// SPDX-License-Identifier: Zlib
// Loading the picture and converting it to the window's format, in a
// sandboxed child process, so that a hostile picture can at worst end its
// own child.
#pragma once

#include <SDL.h>
#include <sys/types.h>

#include "io/failure.h"

// The report the child keeps (decode/channel.h), named here only: the run's
// side reads it in decode.cpp alone.
struct decode_report;

// The run's hold on its decoder child.
struct decoder_child {
    pid_t pid = -1;
    int pidfd = -1;    // the child, for signals and waiting, never a recycled pid
    int format = -1;   // the run's ends of the three pipes
    int results = -1;
    int error = -1;
    decode_report *report = nullptr;  // shared with the child
    failure start;                    // why there is no child, when there is none
    const char *imgfilename = nullptr;  // the picture, as typed
};

// Forks the decoder child for imgfilename. Call before the display opens:
// the child then never holds the display's connection, shared memory or
// state. It waits, reading nothing, until decode_picture sends it the
// display's format. Cannot fail as such: a child that could not be started
// is reported by decode_picture, in the run's order of messages.
decoder_child start_decoder(const char *imgfilename);

// Has the child load imgfilename and convert it to display_format, as
// IMG_Load and SDL_DisplayFormat would; the 8-bit pixels it hands back are
// checked, then put into a new surface of display_format's size with its
// palette. Waits for as long as the child makes progress, and gives up on
// it once it has made none for decode_stall_seconds (signals/time_limits.h).
// Call once the display is open and its palette set. On any failure, the
// child's start's among them, prints why (decode/failure.h): its line on
// standard output and, where the picture could not be opened, the system's
// reason on standard error; and returns nullptr. Either way the child is
// gone afterwards.
SDL_Surface *decode_picture(decoder_child *decoder, const SDL_PixelFormat *display_format);

// Ends a child that is not going to decode, quietly.
void stop_decoder(decoder_child *decoder);

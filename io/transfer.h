// SPDX-License-Identifier: Zlib
// Moving a whole buffer through a descriptor that may take or give it in
// pieces: the one loop for every read or write of a whole buffer that may
// wait (the channel's messages, the pixels' vmsplice, the BMP). The
// watch over the decoder's pipes (decode/receive.cpp, decode/forward.cpp)
// takes what poll finds ready, a step at a time, and never waits.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "io/failure.h"

// One step of a transfer, as read, write or vmsplice make it: moves up to
// size bytes at data through fd and returns how many, 0 when fd takes or
// gives no more, or -1 with errno set.
using transfer_step = ssize_t (*)(int fd, char *data, size_t size);

// Repeats step, the call named what, until all size bytes are moved,
// going on after a signal. Fails when a step moved nothing or failed: the
// failure's number then says why, 0 at the end of the data or where a
// write took nothing without saying why.
failure transfer_all(const char *what, transfer_step step, int fd, char *data, size_t size);

// transfer_all with write and read.
failure write_all(int fd, const void *data, size_t size);
failure read_all(int fd, void *data, size_t size);

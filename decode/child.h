// SPDX-License-Identifier: Zlib
// The decoder child's side of decode_picture.
#pragma once

#include "decode/channel.h"

// Runs in the forked child: opens imgfilename, enters the sandbox, loads
// and converts the picture, and hands it back through results_fd while
// keeping *report up to date. Never returns; ends with _exit.
[[noreturn]] void run_decoder_child(const char *imgfilename, decode_report *report,
                                    int results_fd, int error_fd);

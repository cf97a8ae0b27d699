// SPDX-License-Identifier: Zlib
// The check every successful run must pass: the saved file is the picture,
// redrawn in the faded palette.
#pragma once

#include <cstdint>
#include <string>

// Adds a gtest failure for every way the BMP at saved_path differs from the
// picture at picture_path faded toward white or black by rate.
void expect_faded_picture(const std::string &picture_path, bool toward_white, int64_t rate,
                          const std::string &saved_path);

// Whether this test program, and so the tool it runs, is on sdl12-compat
// (SDL 1.2 over SDL 2) rather than the classic library.
bool running_on_sdl12_compat();

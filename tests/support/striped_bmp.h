// SPDX-License-Identifier: Zlib
// A large BMP fixture, drawn when a test needs it rather than shipped.
#pragma once

#include <string>

// An 8-bit BMP of horizontal stripes, large enough at 6000x6000 that
// writing its faded copy takes a while.
bool write_striped_bmp(const std::string &path, int width, int height);

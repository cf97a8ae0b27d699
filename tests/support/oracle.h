// SPDX-License-Identifier: Zlib
// What a run must produce, worked out independently of the code under test
// (SDL is trusted only to decode the picture and map it onto the palette).
#pragma once

#include <SDL.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using palette_colors = std::array<SDL_Color, 256>;

// The 64 reference colours and black, typed again from the table.
palette_colors reference_palette();

// The entry of palette nearest to (r, g, b) by squared distance, the lowest
// index among equals.
int nearest_index(const palette_colors &palette, int r, int g, int b);

// Each reference colour moved by +rate (white) or -rate (black) per
// channel, limited to 0..255, then snapped to its nearest reference colour.
palette_colors expected_fade_colors(bool toward_white, int64_t rate);

// The picture as the tool's window format holds it: indices into the
// reference palette. On first use starts SDL's dummy video with the same
// 8-bit mode and palette as the tool's window.
struct indexed_picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> indices;
};
bool display_format_picture(const std::string &path, indexed_picture *picture);

// SPDX-License-Identifier: Zlib
// Reading back the BMP files the tool writes, checked field by field.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>
#include <vector>

struct bmp_picture {
    int width = 0;
    int height = 0;
    std::vector<SDL_Color> colors;  // the colour table, spare byte as stored
    std::vector<uint8_t> indices;   // row by row from the top
};

// Parses an uncompressed 8-bit indexed BMP. On anything else returns false
// and says why in *error.
bool read_bmp8(const std::string &bytes, bmp_picture *picture, std::string *error);

// SPDX-License-Identifier: Zlib
// The palette module: the fixed reference palette every picture is mapped
// onto, here, and its fade toward white or black (fade.cpp).
#include "palette/palette.h"

#include <cstdint>

SDL_Color base_palette[palette_size];

namespace {

// 0xRRGGBB, four rows of sixteen. Column 0 is a grey that lightens row by
// row, columns 1-12 are the hues (each lighter in every row below), column
// 13 is black, black, grey 120, grey 160, and columns 14-15 are black.
// The odd green of 0x0A (108, not a multiple of 8) is deliberate.
constexpr uint32_t reference_colors[reference_color_count] = {
    0x787878, 0x2000B0, 0x2800B8, 0x6010A0, 0x982078, 0xB01030, 0xA03000, 0x784000,
    0x485800, 0x386800, 0x386C00, 0x306040, 0x305080, 0x000000, 0x000000, 0x000000,
    0xB0B0B0, 0x4060F8, 0x4040FF, 0x9040F0, 0xD840C0, 0xD84060, 0xE05000, 0xC07000,
    0x888800, 0x50A000, 0x48A810, 0x48A068, 0x4090C0, 0x000000, 0x000000, 0x000000,
    0xE8E8E8, 0x60A0FF, 0x5080FF, 0xA070FF, 0xF060FF, 0xFF60B0, 0xFF7830, 0xFFA000,
    0xE8D020, 0x98E800, 0x70F040, 0x70E090, 0x60D0E0, 0x787878, 0x000000, 0x000000,
    0xFFFFFF, 0x90D0FF, 0xA0B8FF, 0xC0B0FF, 0xE0B0FF, 0xFFB8E8, 0xFFC8B8, 0xFFD8A0,
    0xFFF090, 0xC8F080, 0xA0F0A0, 0xA0FFC8, 0xA0FFF0, 0xA0A0A0, 0x000000, 0x000000,
};

}  // namespace

void init_base_palette()
{
    for (int i = 0; i < palette_size; i++) {
        uint32_t rgb = i < reference_color_count ? reference_colors[i] : 0;
        base_palette[i].r = static_cast<Uint8>(rgb >> 16);
        base_palette[i].g = static_cast<Uint8>(rgb >> 8);
        base_palette[i].b = static_cast<Uint8>(rgb);
    }
}

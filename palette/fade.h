// SPDX-License-Identifier: Zlib
// Fading the palette toward white or black.
#pragma once

#include <SDL.h>

#include <cstdint>

// channel + amount, limited to 0..255. amount may be anything from -2^31
// to +2^31; the sum is formed without overflow.
void adjust_channel(Uint8 &channel, int64_t amount);

// For every entry of reference_palette (the run passes base_palette; the
// parameter is named apart so as not to hide the global): move each
// channel by +fade_rate (toward white, back_color nonzero) or -fade_rate
// (toward black), then snap the result to the nearest colour of format's
// palette with SDL_MapRGB and SDL_GetRGB. Writes all 256 entries of
// fade_colors, spare bytes 0.
void build_fade_colors(const SDL_Color *reference_palette, int32_t back_color, int32_t fade_rate,
                       const SDL_PixelFormat *format, SDL_Color *fade_colors);

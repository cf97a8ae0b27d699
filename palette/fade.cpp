// SPDX-License-Identifier: Zlib
#include "palette/fade.h"

#include "palette/palette.h"

namespace {

// Shifts the channels of a palette by one signed amount, with white and black as the ends, and
// passes the result through the pixel format so that fade_colors holds colours the format can
// really show.
constexpr int64_t channel_min = 0;
constexpr int64_t channel_max = 255;

}  // namespace

void adjust_channel(Uint8 &channel, int64_t amount)
{
    // Channel 250 with amount 10 gives 260 and ends as 255; cast without the limits it would wrap
    // to 4.
    int64_t moved = channel + amount;
    if (moved < channel_min)
        moved = channel_min;
    if (moved > channel_max)
        moved = channel_max;
    channel = static_cast<Uint8>(moved);
}

void build_fade_colors(const SDL_Color *reference_palette, int32_t back_color, int32_t fade_rate,
                       const SDL_PixelFormat *format, SDL_Color *fade_colors)
{
    // Negated in 64 bits: a rate of -2^31 moves by +2^31.
    int64_t amount = back_color != 0 ? int64_t{fade_rate} : -int64_t{fade_rate};
    for (int i = 0; i < palette_size; i++) {
        Uint8 r = reference_palette[i].r;
        Uint8 g = reference_palette[i].g;
        Uint8 b = reference_palette[i].b;
        adjust_channel(r, amount);
        adjust_channel(g, amount);
        adjust_channel(b, amount);
        Uint32 pixel = SDL_MapRGB(format, r, g, b);
        SDL_GetRGB(pixel, format, &r, &g, &b);
        fade_colors[i] = SDL_Color{r, g, b, 0};
    }
}

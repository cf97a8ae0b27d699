// SPDX-License-Identifier: Zlib
#include "oracle.h"

#include <SDL_image.h>

#include <climits>
#include <cstdlib>

namespace {

// Expands 64 packed 0xRRGGBB values into a 256-entry palette, fades that palette by exhaustive
// nearest-colour search, and has SDL turn a picture into 8-bit indices. The same palette feeds the
// fade and the video mode, so colours and indices share one numbering. The video surface is state
// of the whole process: the first call to display_format_picture that finds none creates it, and
// later conversions use it.
constexpr uint32_t reference_rgb[64] = {
    0x787878, 0x2000B0, 0x2800B8, 0x6010A0, 0x982078, 0xB01030, 0xA03000, 0x784000,
    0x485800, 0x386800, 0x386C00, 0x306040, 0x305080, 0x000000, 0x000000, 0x000000,
    0xB0B0B0, 0x4060F8, 0x4040FF, 0x9040F0, 0xD840C0, 0xD84060, 0xE05000, 0xC07000,
    0x888800, 0x50A000, 0x48A810, 0x48A068, 0x4090C0, 0x000000, 0x000000, 0x000000,
    0xE8E8E8, 0x60A0FF, 0x5080FF, 0xA070FF, 0xF060FF, 0xFF60B0, 0xFF7830, 0xFFA000,
    0xE8D020, 0x98E800, 0x70F040, 0x70E090, 0x60D0E0, 0x787878, 0x000000, 0x000000,
    0xFFFFFF, 0x90D0FF, 0xA0B8FF, 0xC0B0FF, 0xE0B0FF, 0xFFB8E8, 0xFFC8B8, 0xFFD8A0,
    0xFFF090, 0xC8F080, 0xA0F0A0, 0xA0FFC8, 0xA0FFF0, 0xA0A0A0, 0x000000, 0x000000,
};

// Comparing before narrowing keeps a large 64-bit sum from wrapping: 300 gives 255 and -20 gives
// 0.
int clamp_channel(int64_t value)
{
    return value < 0 ? 0 : value > 255 ? 255 : static_cast<int>(value);
}

}  // namespace

palette_colors reference_palette()
{
    palette_colors palette{};
    // Entries 64 to 255 stay black from the initialisation above. The casts keep the low byte of
    // each shift: 0x2000B0 gives 0x20, 0x00, 0xB0.
    for (int i = 0; i < 64; i++)
        palette[i] = SDL_Color{static_cast<Uint8>(reference_rgb[i] >> 16),
                               static_cast<Uint8>(reference_rgb[i] >> 8),
                               static_cast<Uint8>(reference_rgb[i]), 0};
    return palette;
}

int nearest_index(const palette_colors &palette, int r, int g, int b)
{
    int best = 0;
    long best_distance = LONG_MAX;
    for (int i = 0; i < 256; i++) {
        long dr = r - palette[i].r, dg = g - palette[i].g, db = b - palette[i].b;
        long distance = dr * dr + dg * dg + db * db;
        // Strictly less, so black resolves to entry 13, the first black one, and not to the
        // padding above 63.
        if (distance < best_distance) {
            best = i;
            best_distance = distance;
        }
    }
    return best;
}

palette_colors expected_fade_colors(bool toward_white, int64_t rate)
{
    palette_colors reference = reference_palette();
    palette_colors faded{};
    int64_t amount = toward_white ? rate : -rate;
    for (int i = 0; i < 256; i++) {
        // With white and rate 16, 0x787878 becomes 0x888888 and snaps back to 0x787878, because
        // 0xA0A0A0 is farther away.
        int r = clamp_channel(reference[i].r + amount);
        int g = clamp_channel(reference[i].g + amount);
        int b = clamp_channel(reference[i].b + amount);
        faded[i] = reference[nearest_index(reference, r, g, b)];
    }
    return faded;
}

bool display_format_picture(const std::string &path, indexed_picture *picture)
{
    if (SDL_GetVideoSurface() == nullptr) {
        // Overrides any driver already in the environment, and must come before SDL starts its
        // video, when the variable is read.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) < 0)
            return false;
        SDL_Surface *screen = SDL_SetVideoMode(512, 512, 8, SDL_HWPALETTE);
        if (screen == nullptr)
            return false;
        palette_colors palette = reference_palette();
        SDL_SetPalette(screen, SDL_LOGPAL | SDL_PHYSPAL, palette.data(), 0, 256);
    }
    SDL_Surface *image = IMG_Load(path.c_str());
    if (image == nullptr)
        return false;
    // A flag of 0 drops any transparent colour the picture carries, so its pixels are converted
    // like the others.
    SDL_SetColorKey(image, 0, 0);
    SDL_Surface *converted = SDL_DisplayFormat(image);
    SDL_FreeSurface(image);
    if (converted == nullptr)
        return false;
    picture->width = converted->w;
    picture->height = converted->h;
    picture->indices.resize(static_cast<size_t>(converted->w) * static_cast<size_t>(converted->h));
    SDL_LockSurface(converted);
    // Source rows are pitch bytes apart and may be padded; the stored rows are packed at width.
    for (int y = 0; y < converted->h; y++)
        for (int x = 0; x < converted->w; x++)
            picture->indices[static_cast<size_t>(y) * static_cast<size_t>(converted->w) +
                             static_cast<size_t>(x)] =
                static_cast<const uint8_t *>(converted->pixels)[y * converted->pitch + x];
    SDL_UnlockSurface(converted);
    SDL_FreeSurface(converted);
    return true;
}

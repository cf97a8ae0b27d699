// SPDX-License-Identifier: Zlib
#include "support/striped_bmp.h"

#include <SDL.h>

#include <cstring>

// Fills row y of an 8-bit surface with the byte y % 256, so row 257 holds 1, then saves it. False
// when the surface or the save fails.
bool write_striped_bmp(const std::string &path, int width, int height)
{
    SDL_Surface *surface = SDL_CreateRGBSurface(0, width, height, 8, 0, 0, 0, 0);
    if (surface == nullptr)
        return false;
    for (int y = 0; y < surface->h; y++)
        memset(static_cast<Uint8 *>(surface->pixels) + y * surface->pitch, y % 256,
               static_cast<size_t>(width));
    bool saved = SDL_SaveBMP(surface, path.c_str()) == 0;
    SDL_FreeSurface(surface);
    return saved;
}

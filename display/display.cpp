// SPDX-License-Identifier: Zlib
// The display module: the window, here, and the run that shows the faded
// picture in it and then saves it (run.cpp).
#include "display/display.h"

SDL_Surface *screen = nullptr;

bool init_display()
{
    if (SDL_Init(SDL_INIT_VIDEO) < 0)
        return false;
    SDL_WM_SetCaption(window_caption, nullptr);
    screen = SDL_SetVideoMode(screen_width, screen_height, screen_bits_per_pixel, SDL_HWPALETTE);
    // Every later step draws through the screen's format, so a mode that
    // could not be set is a failed start-up, not a run to go on with.
    return screen != nullptr;
}

void quit_display()
{
    SDL_Quit();
}

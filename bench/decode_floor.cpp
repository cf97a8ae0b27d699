// SPDX-License-Identifier: Zlib
// The floor a run cannot go below: decoding the picture, and nothing else.
#include <SDL.h>
#include <SDL_image.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fputs("usage: decode_floor picture\n", stderr);
        return 2;
    }
    SDL_Surface *image = IMG_Load(argv[1]);
    if (image == nullptr) {
        fprintf(stderr, "IMG_Load: %s\n", SDL_GetError());
        return 1;
    }
    SDL_FreeSurface(image);
    return 0;
}

#include "display/run.h"

#include <SDL.h>
#include <SDL_image.h>

#include <cstdio>

#include "app/exit_status.h"
#include "app/output_name.h"
#include "display/display.h"
#include "display/messages.h"
#include "display/save.h"
#include "palette/fade.h"
#include "palette/palette.h"

namespace {

constexpr int palette_flags = SDL_LOGPAL | SDL_PHYSPAL;
constexpr Uint32 color_key_off = 0;
constexpr Uint32 unused_color_key = 255;
constexpr Uint32 alpha_off = 0;
constexpr Uint32 software_surface = 0;
constexpr Uint32 show_milliseconds = 500;

int end_run(int status)
{
    quit_display();
    return status;
}

// The picture in the screen's format: 8 bits per pixel, each pixel the
// index of a base_palette colour. A transparent colour the file declares is
// switched off first, so that it stays an ordinary colour of the picture,
// and so is the alpha of a picture that has it: the converted copy would
// carry it along, and SDL 1.2 built over SDL 2 would then blend the faded
// redraw instead of copying every pixel.
SDL_Surface *load_display_image(const char *imgfilename)
{
    SDL_Surface *image = IMG_Load(imgfilename);
    if (image == nullptr) {
        printf(display_messages::load_failed, SDL_GetError());
        return nullptr;
    }
    SDL_SetColorKey(image, color_key_off, unused_color_key);
    SDL_SetAlpha(image, alpha_off, SDL_ALPHA_OPAQUE);
    SDL_Surface *display_image = SDL_DisplayFormat(image);
    if (display_image == nullptr)
        printf(display_messages::display_format_failed, SDL_GetError());
    // Nothing reads the decoded picture again; freeing it keeps the peak
    // memory of a large picture near that of decoding it.
    SDL_FreeSurface(image);
    return display_image;
}

// A copy of display_image whose palette is fade_colors and whose pixels SDL
// has re-matched, each to the faded colour nearest its own.
SDL_Surface *make_faded_image(SDL_Surface *display_image, SDL_Color *fade_colors)
{
    SDL_Surface *faded_image =
        SDL_ConvertSurface(display_image, display_image->format, software_surface);
    if (faded_image == nullptr) {
        printf(display_messages::convert_failed, SDL_GetError());
        return nullptr;
    }
    SDL_SetPalette(faded_image, palette_flags, fade_colors, 0, palette_size);
    SDL_BlitSurface(display_image, nullptr, faded_image, nullptr);
    return faded_image;
}

void show_picture(SDL_Surface *picture)
{
    SDL_BlitSurface(picture, nullptr, screen, nullptr);
    SDL_Flip(screen);
    SDL_Delay(show_milliseconds);
}

}  // namespace

int run_pipeline(const run_settings *settings)
{
    if (!init_display()) {
        fputs(display_messages::init_failed, stdout);
        return exit_failure;
    }
    char str[output_name_size];
    if (!make_output_name(str, settings->back_color, settings->rate_text, settings->imgfilename))
        return end_run(exit_failure);

    init_base_palette();
    SDL_SetPalette(screen, palette_flags, base_palette, 0, palette_size);

    SDL_Surface *display_image = load_display_image(settings->imgfilename);
    if (display_image == nullptr)
        return end_run(exit_failure);

    SDL_Color fade_colors[palette_size];
    build_fade_colors(base_palette, settings->back_color, settings->fade_rate,
                      display_image->format, fade_colors);
    SDL_Surface *faded_image = make_faded_image(display_image, fade_colors);
    // From here on the faded copy holds the picture.
    SDL_FreeSurface(display_image);
    if (faded_image == nullptr)
        return end_run(exit_failure);

    show_picture(faded_image);
    bool saved = save_picture(faded_image, str);
    SDL_FreeSurface(faded_image);
    return end_run(saved ? exit_ok : exit_failure);
}

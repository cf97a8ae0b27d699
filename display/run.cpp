// SPDX-License-Identifier: Zlib
#include "display/run.h"

#include <SDL.h>

#include <cstdio>
#include <string>

#include "signals/exit_status.h"
#include "app/output_name.h"
#include "decode/decode.h"
#include "display/display.h"
#include "display/messages.h"
#include "output/save.h"
#include "palette/fade.h"
#include "palette/palette.h"

namespace {

constexpr int palette_flags = SDL_LOGPAL | SDL_PHYSPAL;
constexpr Uint32 show_milliseconds = 500;

// SDL's reason can carry what the user typed (SDL 2 names the driver
// SDL_VIDEODRIVER asks for), and so can the reason for no window (DISPLAY's
// value): on the terminal each stays one line of plain text, every other
// byte shown as '?'.
std::string ascii_line(const char *text)
{
    std::string line = text;
    for (char &c : line) {
        if (c < ' ' || c > '~')
            c = '?';
    }
    return line;
}

int end_run(int status)
{
    quit_display();
    return status;
}

// A copy of display_image whose palette is fade_colors and whose pixels SDL
// has re-matched, each to the faded colour nearest its own.
SDL_Surface *make_faded_image(SDL_Surface *display_image, SDL_Color *fade_colors)
{
    SDL_Surface *faded_image =
        SDL_ConvertSurface(display_image, display_image->format, SDL_SWSURFACE);
    if (faded_image == nullptr) {
        printf(display_messages::convert_failed, SDL_GetError());
        return nullptr;
    }
    SDL_SetPalette(faded_image, palette_flags, fade_colors, 0, palette_size);
    SDL_BlitSurface(display_image, nullptr, faded_image, nullptr);
    return faded_image;
}

// The half second is for a person to see the picture: where no window
// shows it, a batch of pictures costs only what the work costs.
void show_picture(SDL_Surface *picture, bool window)
{
    SDL_BlitSurface(picture, nullptr, screen, nullptr);
    SDL_Flip(screen);
    if (window)
        SDL_Delay(show_milliseconds);
}

}  // namespace

int run_pipeline(const run_settings *settings)
{
    // Forked before the display opens, so that the child never holds the
    // display's connection, shared memory or state.
    decoder_child decoder = start_decoder(settings->imgfilename);
    display_start display = init_display();
    if (!display.started) {
        // Taken before the decoder is stopped, which may set SDL's error.
        std::string reason = ascii_line(SDL_GetError());
        stop_decoder(&decoder);
        fputs(display_messages::init_failed, stdout);
        fprintf(stderr, display_messages::display_failed, reason.c_str());
        return exit_failure;
    }
    if (!display.no_window_reason.empty())
        fprintf(stderr, display_messages::no_window,
                ascii_line(display.no_window_reason.c_str()).c_str());
    char str[output_name_size];  // the output file's name
    if (!make_output_name(str, settings->back_color, settings->rate_text, settings->imgfilename)) {
        stop_decoder(&decoder);
        return end_run(exit_failure);
    }

    init_base_palette();
    SDL_SetPalette(screen, palette_flags, base_palette, 0, palette_size);

    // The picture in the screen's format: 8 bits per pixel, each pixel the
    // index of a base_palette colour.
    SDL_Surface *display_image = decode_picture(&decoder, screen->format);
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

    show_picture(faded_image, display.window);
    bool saved = save_picture(faded_image, str);
    SDL_FreeSurface(faded_image);
    return end_run(saved ? exit_ok : exit_failure);
}

// SPDX-License-Identifier: Zlib
#include "display/run.h"

#include <SDL.h>

#include <cstdio>
#include <string>

#include "decode/decode.h"
#include "display/display.h"
#include "display/messages.h"
#include "io/failure.h"
#include "output/save.h"
#include "palette/fade.h"
#include "palette/palette.h"
#include "signals/exit_status.h"
#include "signals/time_limits.h"

namespace {

constexpr int palette_flags = SDL_LOGPAL | SDL_PHYSPAL;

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

// Makes *faded_image a copy of display_image whose palette is fade_colors
// and whose pixels SDL has re-matched, each to the faded colour nearest
// its own.
failure make_faded_image(SDL_Surface *display_image, SDL_Color *fade_colors,
                         SDL_Surface **faded_image)
{
    *faded_image = SDL_ConvertSurface(display_image, display_image->format, SDL_SWSURFACE);
    if (*faded_image == nullptr)
        return library_failure("SDL_ConvertSurface", SDL_GetError());
    SDL_SetPalette(*faded_image, palette_flags, fade_colors, 0, palette_size);
    SDL_BlitSurface(display_image, nullptr, *faded_image, nullptr);
    return failure();
}

// The half second is for a person to see the picture: where no window
// shows it, a batch of pictures costs only what the work costs.
void show_picture(SDL_Surface *picture, bool window)
{
    SDL_BlitSurface(picture, nullptr, screen, nullptr);
    SDL_Flip(screen);
    if (window)
        SDL_Delay(show_ms);
}

}  // namespace

bool report_display_start(const display_start &display, decoder_child *decoder)
{
    if (failed(display.open_failure)) {
        stop_decoder(decoder);
        fputs(display_messages::init_failed, stdout);
        fprintf(stderr, display_messages::display_failed,
                ascii_line(failure_text(display.open_failure).c_str()).c_str());
        return false;
    }
    if (!display.no_window_reason.empty())
        fprintf(stderr, display_messages::no_window,
                ascii_line(display.no_window_reason.c_str()).c_str());
    return true;
}

int run_pipeline(decoder_child *decoder, const char *output_name, int32_t back_color,
                 int32_t fade_rate, bool window)
{
    init_base_palette();
    SDL_SetPalette(screen, palette_flags, base_palette, 0, palette_size);

    // The picture in the screen's format: 8 bits per pixel, each pixel the
    // index of a base_palette colour.
    SDL_Surface *display_image = decode_picture(decoder, screen->format);
    if (display_image == nullptr)
        return exit_failure;

    SDL_Color fade_colors[palette_size];
    build_fade_colors(base_palette, back_color, fade_rate, display_image->format, fade_colors);
    SDL_Surface *faded_image = nullptr;
    failure fading = make_faded_image(display_image, fade_colors, &faded_image);
    // From here on the faded copy holds the picture.
    SDL_FreeSurface(display_image);
    if (failed(fading)) {
        printf(display_messages::convert_failed, failure_text(fading).c_str());
        return exit_failure;
    }

    show_picture(faded_image, window);
    bool saved = save_picture(faded_image, output_name);
    SDL_FreeSurface(faded_image);
    return saved ? exit_ok : exit_failure;
}

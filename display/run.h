// SPDX-License-Identifier: Zlib
// The run once the display is up: the palette, the picture from the
// decoder child, the fade, the half second on the screen and the save.
// main (app/main.cpp) calls these in the run's order.
#pragma once

#include <cstdint>

#include "decode/decode.h"
#include "display/display.h"

// After init_display: says on standard error why the run goes on with no
// window, where it does. False when the display could not be opened at
// all: the decoder is then stopped, the failure printed, and the run is
// over.
bool report_display_start(const display_start &display, decoder_child *decoder);

// Sets the palette, has the decoder hand back the picture, fades it, shows
// it (for half a second where window says someone can see it) and saves
// it as output_name. Returns the process's exit status.
int run_pipeline(decoder_child *decoder, const char *output_name, int32_t back_color,
                 int32_t fade_rate, bool window);

// SPDX-License-Identifier: Zlib
// The fixed 256-entry palette every picture is mapped onto: 64 reference
// colours followed by black.
#pragma once

#include <SDL.h>

inline constexpr int palette_size = 256;
inline constexpr int reference_color_count = 64;

// All zero until init_base_palette fills it; read-only afterwards.
extern SDL_Color base_palette[palette_size];

// Writes red, green and blue of every entry (the reference colours, then
// black) and leaves the spare bytes alone. Idempotent.
void init_base_palette();

// SPDX-License-Identifier: Zlib
// The name of the picture the run writes: fade_<w|b><rate>_<input>, with
// everything after the first '.' replaced by "bmp".
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t output_name_size = 256;  // bytes, terminator included

// Builds the name into output_name (output_name_size bytes). Returns false,
// with output_name holding no usable name, when the name would not fit
// whole. Prints nothing: main has print_output_name (arguments.h) say it.
bool make_output_name(char *output_name, int32_t back_color, const char *rate_text,
                      const char *imgfilename);

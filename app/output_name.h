// SPDX-License-Identifier: Zlib
// The name of the picture the run writes: fade_<w|b><rate>_<input>, with
// everything after the first '.' replaced by "bmp".
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t output_name_size = 256;  // bytes, terminator included

// C11's strcat_s with a fixed destination size of output_name_size: src is
// appended only when the joined text and its terminator fit. Unlike
// strcat_s, which then clears dst, a failed append leaves dst as it was.
// Returns whether the append happened.
bool append_str(char *dst, const char *src);

// Builds the name into str (output_name_size bytes). Returns false, with
// str holding no usable name, when the name would not fit whole.
bool build_output_name(char *str, int32_t back_color, const char *rate_text,
                       const char *imgfilename);

// Builds the name and prints "output <name>" with no newline, or the
// too-long message. Returns whether a name was built.
bool make_output_name(char *str, int32_t back_color, const char *rate_text,
                      const char *imgfilename);

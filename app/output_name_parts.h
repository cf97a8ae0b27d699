// SPDX-License-Identifier: Zlib
// The steps of making the output name, for the tests and the fuzz target
// that check each on its own; the run itself calls make_output_name
// (output_name.h).
#pragma once

#include <cstdint>

#include "app/output_name.h"

// C11's strcat_s with a fixed destination size of output_name_size: src is
// appended only when the joined text and its terminator fit. Unlike
// strcat_s, which then clears dst, a failed append leaves dst as it was.
// Returns whether the append happened.
bool append_str(char *dst, const char *src);

// Builds the name into output_name (output_name_size bytes). Returns false, with
// output_name holding no usable name, when the name would not fit whole.
bool build_output_name(char *output_name, int32_t back_color, const char *rate_text,
                       const char *imgfilename);

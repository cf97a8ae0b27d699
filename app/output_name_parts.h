// SPDX-License-Identifier: Zlib
// The step of making the output name that the tests and the fuzz target
// check on its own; the run itself calls make_output_name (output_name.h).
#pragma once

#include <cstdint>

#include "app/output_name.h"

// C11's strcat_s with a fixed destination size of output_name_size: src is
// appended only when the joined text and its terminator fit. Unlike
// strcat_s, which then clears dst, a failed append leaves dst as it was.
// Returns whether the append happened.
bool append_str(char *dst, const char *src);

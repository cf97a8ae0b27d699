// SPDX-License-Identifier: Zlib
// One run, from starting the decoder (before the window opens) to writing
// the faded picture.
#pragma once

#include "app/arguments.h"

// Returns the process's exit status.
int run_pipeline(const run_settings *settings);

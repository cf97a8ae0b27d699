// SPDX-License-Identifier: Zlib
// One run, from opening the window to writing the faded picture.
#pragma once

#include "app/arguments.h"

// Returns the process's exit status.
int run_pipeline(const run_settings *settings);

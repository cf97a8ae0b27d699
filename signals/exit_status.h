// SPDX-License-Identifier: Zlib
// The process's exit status, shared by every module that ends a run. Kept
// here, below every module that ends a run, since the signal handler
// ends a run with these too.
#pragma once

inline constexpr int exit_ok = 0;       // the picture was written, or --help or --version answered
inline constexpr int exit_failure = 1;  // the run started but did not complete
inline constexpr int exit_usage = 2;    // the arguments were rejected

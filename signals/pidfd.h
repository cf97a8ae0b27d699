// SPDX-License-Identifier: Zlib
// The C library's pidfd calls, for the modules that watch the decoder
// child. glibc 2.36 declares them without C linkage for C++, so its header
// is included inside a C block, here alone.
#pragma once

extern "C" {
#include <sys/pidfd.h>
}

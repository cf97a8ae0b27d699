// SPDX-License-Identifier: Zlib
// Setting the decoder libraries up before the sandbox.
#pragma once

#include <SDL.h>

// Decodes a tiny built-in JPEG, PNG and WebP picture, so that what each
// library does on its first use, outside decoding proper, is done before
// the filter is in place: libjpeg-turbo and libwebp read /proc/cpuinfo
// on ARM to learn whether the processor has NEON, libpng may read
// /proc/self/auxv, and inside the sandbox opening a file kills. A few
// hundred microseconds. Returns how many of the pictures decoded: one a
// library refuses (one built without that format) costs nothing more.
int warm_up_codecs();

// The same for the one library that will decode picture, found by its
// signature as the load finds it; picture is read from where it stands and
// left there. Costs nothing for a kind none of these libraries reads, and
// a tiny decode for one of them, where all three would cost a run of a
// small picture a noticeable share of its time. True when a built-in
// picture was decoded.
bool warm_up_codec_for(SDL_RWops *picture);

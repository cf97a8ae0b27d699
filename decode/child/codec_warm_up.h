// SPDX-License-Identifier: Zlib
// Setting the decoder libraries up before the sandbox.
#pragma once

#include <SDL.h>

// Decodes a tiny built-in JPEG, PNG, WebP and deflate-compressed TIFF
// picture, so that what each library does on its first use, outside
// decoding proper, is done before the filter is in place: libjpeg-turbo
// and libwebp read /proc/cpuinfo on ARM to learn whether the processor
// has NEON, libpng and libdeflate (behind libtiff's deflate) may read
// /proc/self/auxv, and inside the sandbox opening a file kills. All four,
// whatever the picture: the user's picture is not read before the sandbox
// (not even its signature, which a hostile file can make endless), and
// these libraries are reached through others too (libtiff's JPEG and WebP
// codecs, zlib through libpng). A few hundred microseconds. Returns how
// many of the pictures decoded: one a library refuses (one built without
// that format) costs nothing more.
int warm_up_codecs();

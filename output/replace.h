// SPDX-License-Identifier: Zlib
// Writing the finished picture without ever losing what was there before.
#pragma once

#include <SDL.h>

// Writes surface as a BMP to a temporary file and renames it over path
// once every byte is on disk, then syncs the directory. A symbolic link at
// path stays: the file at the end of its links is the one replaced, and the
// temporary file is made beside that one. The new file keeps an old regular
// file's permission bits, and its owner and group where the run may set
// them. On failure prints why, removes the temporary file, leaves any
// existing file untouched and returns false; only a failed sync of the
// directory comes after the old file is replaced.
bool save_picture(SDL_Surface *surface, const char *path);

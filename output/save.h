// SPDX-License-Identifier: Zlib
// Writing the finished picture under the output name.
#pragma once

#include <SDL.h>

// Writes surface as a BMP under path. A symbolic link at path stays: the
// file at the end of its links is the one written (find_target).
//
// A regular file there, or none, is replaced (replace_file): the picture
// goes into a hidden temporary file beside it, which is renamed over it
// once every byte is on disk and the file is closed, and the new file
// carries the old one's mode, owner, ACL and extended attributes where the
// run may set them (give_identity); a new file has what open(O_CREAT, 0666)
// gives it there. In a sticky directory that others may write to, another
// user's file or FIFO is refused, as another user's link is (may_write_in,
// may_follow_in).
//
// A character or block device or a FIFO there is written into in place,
// as a shell redirect would: nothing is created or renamed. A directory
// fails with EISDIR, and anything else that cannot be opened for writing
// (a socket) with its own error.
//
// Before it looks at what is at the name, finishes or undoes what ended
// saves left in that directory (tidy_folder).
//
// On failure prints why, on standard output as it always has and on
// standard error with the path, and returns false, with any old file
// untouched unless the failure was the directory's sync after the rename.
// An old file left aside, where the file system will not rename over a
// name, is named on standard error, after a failure or a success.
// Once the file is in place the run is settled: an ending signal from then
// on ends it at once with the run's status (settle_run), so no step after
// the save can be kept from ending by a held signal.
bool save_picture(SDL_Surface *surface, const char *path);

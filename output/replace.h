// SPDX-License-Identifier: Zlib
// Replacing a regular file without ever losing what was there before.
#pragma once

#include <string>

#include "io/failure.h"
#include "output/identity.h"

// What a save leaves beside the name, each empty when nothing: a temporary
// file that a failed save could not remove, and why; and the old file,
// where the file system would not rename over it and it stays aside.
struct left_file {
    std::string temp_name;
    failure reason;
    std::string kept_as;
};

// Writes the new contents into the open, empty file fd. Returns the failure
// of the call that failed, or no failure.
using contents_writer = failure (*)(int fd, void *context);

// Makes the new file in the directory open as dir_fd: an unnamed O_TMPFILE
// one where the file system and /proc allow it, else a hidden named one.
// Gives it old's identity (give_identity), has write fill it, brings it to
// the disk, closes it, renames it over `name` and syncs the directory;
// every step is relative to dir_fd, so a directory on the way that is
// swapped meanwhile cannot split the save between two directories. On
// failure removes the temporary file, leaves any old file untouched and
// returns the failure of the call that failed; only a failed sync of the
// directory comes after the old file is replaced. A directory that is
// append-only or immutable, or an old file that is, refuses the rename, so
// the save fails with EPERM before it makes anything; a temporary file that still cannot be removed
// is named in *left. Where the file system will not rename over a name,
// the old file is moved aside for that moment (leftovers.h), and *left
// names it where it stays there.
//
// The ending signals are held from the naming of the temporary file to
// the rename, so that a signal never finds a file half put in place. From
// the rename on, the run is settled (settle_run): an ending signal then
// ends it at once with the run's own status, and nothing after the save
// may hold the signals again.
failure replace_file(int dir_fd, const char *name, const file_identity &old, contents_writer write,
                     void *context, left_file *left);

// SPDX-License-Identifier: Zlib
// Which file an output name stands for, and whether the run may touch it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "io/failure.h"

// The file at the end of the chain of symbolic links at the output name
// (the name itself where it is none), which may not exist yet: the
// directory to open once ("." or a path ending in '/') and the name in it.
struct output_target {
    std::string dir;
    std::string name;
};

// Follows the links at path one at a time, refusing a link in a shared
// directory that may_follow_in refuses. Returns the failure of the step
// that stopped it, or no failure once target is set.
failure find_target(const char *path, output_target *target);

// The tool's own rules for sticky directories, where another user may have
// planted the name, kept as the kernel's fs.protected_symlinks,
// fs.protected_regular and fs.protected_fifos keep them at their strictest,
// whatever the kernel is set to: the tool follows links by hand and
// replaces by rename, which those settings do not cover. Otherwise anyone
// could point another user's output at a file of theirs, have the new file
// handed to them with their own name on it, or read the picture from a
// FIFO of theirs.
//
// A symbolic link in a sticky directory that anyone may write to, such as
// /tmp, is followed only if it belongs to the user running or to the
// directory's owner.
bool may_follow_in(const struct stat &dir, const struct stat &link);
// A regular file or a FIFO in a sticky directory that anyone or its group
// may write to is written only under the same condition.
bool may_write_in(const struct stat &dir, const struct stat &file);

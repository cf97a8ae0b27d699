// SPDX-License-Identifier: Zlib
// What an old output file carried, for the new file to carry in its turn.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "io/failure.h"

// An old regular file's status, its inode flags (FS_IOC_GETFLAGS; 0 where
// the file system has none or the run may not open the file), its access
// ACL (the kernel's system.posix_acl_access bytes) and its extended
// attributes of the user. and security. namespaces, as far as the run may
// read them.
struct file_identity {
    bool exists = false;
    struct stat info {};
    int flags = 0;
    bool has_acl = false;
    std::string acl;
    std::vector<std::pair<std::string, std::string>> attributes;
};

// Reads what the regular file `name` in the directory open as dir_fd
// carries (`path` names the same file, for reading attributes of a file
// the run may not open). An attribute or ACL that cannot be read is left
// out. Returns the failure of the call that could not look at the file, or
// EAGAIN where it is no regular file any more.
failure read_identity(int dir_fd, const char *name, const char *path, file_identity *old);

// Gives the new, still unnamed or temporary file fd what old carried: its
// owner and group where the run may hand the file over (only root may give
// a file to another user, and a user only to a group of their own; any
// other failure fails, but for a file system that keeps no owners where
// the file already shows old's), its
// permission bits, its ACL and extended attributes where the file system
// and the run allow. Without an old file it is left as it was made: made
// as open(O_CREAT, 0666) makes a file, it has what the directory's default
// ACL or the umask gives. An ACL that cannot be copied leaves the mode bits
// alone, its group bits narrowed to what the owning group itself had, so
// that no class gains permission; an attribute the file system does not
// hold or the run may not set is left out, and any other failure to set
// one fails. A file system that refuses to change the
// mode, or has no way to (FAT), is no failure when the mode it leaves is
// no wider. Returns the failure of the call that failed, or no failure.
failure give_identity(int fd, const file_identity &old);

// SPDX-License-Identifier: Zlib
// Another run or a user moving the old file away while the save looks at it,
// played at once rather than hoped for: preloaded into the tool
// (LD_PRELOAD), at the tool's first read-only open of the name in
// TINTWALK_TEST_OLD_FILE it renames that file, in the folder of the open,
// to TINTWALK_TEST_MOVE_TO before the real openat opens it, or, where that
// variable is not set, removes it once the real openat has opened it.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using openat_function = int (*)(int, const char *, int, ...);
openat_function real_openat = nullptr;
const char *old_file = nullptr;
const char *move_to = nullptr;
bool moved = false;

__attribute__((constructor)) void load()
{
    real_openat = reinterpret_cast<openat_function>(dlsym(RTLD_NEXT, "openat"));
    old_file = getenv("TINTWALK_TEST_OLD_FILE");
    move_to = getenv("TINTWALK_TEST_MOVE_TO");
}

int open_moving(int dir_fd, const char *path, int flags, va_list more)
{
    // The mode is there only where the open may create a file.
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        mode = static_cast<mode_t>(va_arg(more, int));
    if (moved || old_file == nullptr || (flags & O_ACCMODE) != O_RDONLY ||
        strcmp(path, old_file) != 0)
        return real_openat(dir_fd, path, flags, mode);
    moved = true;
    if (move_to != nullptr)
        renameat(dir_fd, old_file, dir_fd, move_to);
    int fd = real_openat(dir_fd, path, flags, mode);
    if (move_to == nullptr)
        unlinkat(dir_fd, old_file, 0);
    return fd;
}

}  // namespace

// glibc's names for the call, without and with a 64-bit off_t: one
// function under both.
extern "C" int openat(int dir_fd, const char *path, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    int fd = open_moving(dir_fd, path, flags, more);
    va_end(more);
    return fd;
}

extern "C" int openat64(int dir_fd, const char *path, int flags, ...)
    __attribute__((alias("openat")));

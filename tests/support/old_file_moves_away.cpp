// SPDX-License-Identifier: Zlib
// Another run or a user moving the old file away between the save's look at
// the name and its open of the file there, played at once rather than hoped
// for: preloaded into the tool (LD_PRELOAD), it renames the file named in
// TINTWALK_TEST_MOVE_FROM to TINTWALK_TEST_MOVE_TO, in the folder of the
// open, as the tool enters its first read-only open of that name, and then
// hands over to the real openat.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

namespace {

using openat_function = int (*)(int, const char *, int, ...);
openat_function real_openat = nullptr;
const char *move_from = nullptr;
const char *move_to = nullptr;
bool moved = false;

__attribute__((constructor)) void load()
{
    real_openat = reinterpret_cast<openat_function>(dlsym(RTLD_NEXT, "openat"));
    move_from = getenv("TINTWALK_TEST_MOVE_FROM");
    move_to = getenv("TINTWALK_TEST_MOVE_TO");
}

int open_moving(int dir_fd, const char *path, int flags, va_list more)
{
    // The mode is there only where the open may create a file.
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        mode = static_cast<mode_t>(va_arg(more, int));
    if (!moved && move_from != nullptr && move_to != nullptr && (flags & O_ACCMODE) == O_RDONLY &&
        strcmp(path, move_from) == 0) {
        moved = true;
        renameat(dir_fd, move_from, dir_fd, move_to);
    }
    return real_openat(dir_fd, path, flags, mode);
}

}  // namespace

// glibc's names for the call, with and without a 64-bit off_t.
extern "C" int openat(int dir_fd, const char *path, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    int fd = open_moving(dir_fd, path, flags, more);
    va_end(more);
    return fd;
}

extern "C" int openat64(int dir_fd, const char *path, int flags, ...)
{
    va_list more;
    va_start(more, flags);
    int fd = open_moving(dir_fd, path, flags, more);
    va_end(more);
    return fd;
}

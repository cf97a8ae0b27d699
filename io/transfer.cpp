// SPDX-License-Identifier: Zlib
#include "io/transfer.h"

#include <unistd.h>

#include <cerrno>

failure transfer_all(const char *what, transfer_step step, int fd, char *data, size_t size)
{
    // A size of 0 succeeds without a single step.
    while (size > 0) {
        ssize_t n = step(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A step that returned 0 has set no errno, so an older value there is not passed on. How
        // many bytes moved before the failure is not reported.
        if (n <= 0)
            return system_failure(what, n == 0 ? 0 : errno);
        // Of 100 bytes, a step that moved 60 leaves 40 for the next, starting 60 further on.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return failure();
}

failure write_all(int fd, const void *data, size_t size)
{
    // write only reads the buffer; the step's type is shared with read's.
    return transfer_all(
        "write", [](int to, char *bytes, size_t count) { return write(to, bytes, count); }, fd,
        const_cast<char *>(static_cast<const char *>(data)), size);
}

failure read_all(int fd, void *data, size_t size)
{
    return transfer_all(
        "read", [](int from, char *bytes, size_t count) { return read(from, bytes, count); }, fd,
        static_cast<char *>(data), size);
}

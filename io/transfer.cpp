// SPDX-License-Identifier: Zlib
#include "io/transfer.h"

#include <unistd.h>

#include <cerrno>

// Each short step advances data and shrinks size: 10 bytes taken as 4 and then 6 need two calls. A
// size of 0 makes no call and succeeds.
bool transfer_all(transfer_step step, int fd, char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = step(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A step that returns 0 need not set errno, so a value left by an earlier call would pass
        // for the reason.
        if (n == 0)
            errno = 0;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool write_all(int fd, const void *data, size_t size)
{
    // write only reads the buffer; the step's type is shared with read's.
    return transfer_all([](int to, char *bytes, size_t count) { return write(to, bytes, count); },
                        fd, const_cast<char *>(static_cast<const char *>(data)), size);
}

// On false, data may already hold the first bytes; how many is not reported.
bool read_all(int fd, void *data, size_t size)
{
    return transfer_all(
        [](int from, char *bytes, size_t count) { return read(from, bytes, count); }, fd,
        static_cast<char *>(data), size);
}

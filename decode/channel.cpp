// SPDX-License-Identifier: Zlib
// The one helper both ends of the channel share: a write that finishes.
#include "decode/channel.h"

#include <unistd.h>

#include <cerrno>

bool write_all(int fd, const void *data, size_t size)
{
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

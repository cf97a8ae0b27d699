// SPDX-License-Identifier: Zlib
// Passing the decoder child's standard error on to the user's without ever
// waiting for it.
#include "decode/forward.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr size_t read_chunk = 65536;

// The user's standard error is shared with the caller (the shell, other
// processes of the pipeline): making its open file description
// non-blocking would change it for them too, so it is never touched.
// Instead a socket is sent to with MSG_DONTWAIT, which holds for this one
// call, and anything else is written only when poll finds it ready, with
// at most PIPE_BUF bytes: a pipe that has room takes that much whole
// without waiting, and a file never makes a writer wait on a reader.
// Returns how many bytes were taken, or -1 when the descriptor takes no
// more, ever.
ssize_t write_without_waiting(int fd, const char *data, size_t size)
{
    size_t chunk = size < PIPE_BUF ? size : PIPE_BUF;
    ssize_t n = send(fd, data, chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0)
        return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    if (errno != ENOTSOCK)
        return -1;
    pollfd ready{fd, POLLOUT, 0};
    if (poll(&ready, 1, 0) <= 0)
        return 0;
    if ((ready.revents & POLLOUT) == 0)
        return (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ? -1 : 0;
    n = write(fd, data, chunk);
    if (n >= 0)
        return n;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

}  // namespace

error_forwarding start_forwarding(int to)
{
    return error_forwarding{to, error_output_budget, make_text_cleaner(true), std::string(), true};
}

void offer_waiting_output(error_forwarding *forwarding)
{
    size_t taken = 0;
    while (forwarding->writable && taken < forwarding->waiting.size()) {
        ssize_t n = write_without_waiting(forwarding->to, forwarding->waiting.data() + taken,
                                          forwarding->waiting.size() - taken);
        if (n < 0)
            forwarding->writable = false;
        if (n <= 0)
            break;
        taken += static_cast<size_t>(n);
    }
    if (!forwarding->writable)
        taken = forwarding->waiting.size();
    forwarding->waiting.erase(0, taken);
}

bool output_waiting(const error_forwarding &forwarding)
{
    return forwarding.writable && !forwarding.waiting.empty();
}

bool forward_error_output(int fd, error_forwarding *forwarding)
{
    char buffer[read_chunk];
    size_t wanted = forwarding->budget < sizeof buffer ? forwarding->budget : sizeof buffer;
    ssize_t n = read(fd, buffer, wanted);
    if (n < 0 && errno == EINTR)
        return true;
    if (n > 0) {
        forwarding->budget -= static_cast<size_t>(n);
        clean_text(&forwarding->cleaner, buffer, static_cast<size_t>(n), &forwarding->waiting);
    }
    bool reading = n > 0 && forwarding->budget > 0;
    if (!reading)
        finish_text(&forwarding->cleaner, &forwarding->waiting);
    offer_waiting_output(forwarding);
    return reading;
}

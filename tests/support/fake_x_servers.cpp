// SPDX-License-Identifier: Zlib
#include "support/fake_x_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/transfer.h"
#include "support/deadline.h"

// Plays an X server that leaves its client waiting, in two ways. A silent_x_server listens on a
// loopback TCP port, and wait_for_x_client accepts one client and holds it without reading or
// answering. A stalling_x_relay uses such a listener as its front and joins each client to Xvfb's
// Unix socket; relay_until_window_mapped copies bytes both ways until a client asks for a window
// to be mapped, then holds back the replies. There is no thread here: clients are accepted and
// bytes moved only while one of those two functions runs.
silent_x_server::silent_x_server()
{
    constexpr int x_base_port = 6000;
    constexpr int first_number = 100, numbers = 900;
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return;
    // Tests run side by side: each takes the first free number from a
    // starting point of its own.
    for (int tried = 0; tried < numbers; tried++) {
        // Numbers stay within 100 to 999 and wrap round. Process 12345 starts at 100 + 12345 % 900
        // = 745, so port 6745, then tries 746.
        int candidate = first_number + (getpid() + tried) % numbers;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(x_base_port + candidate));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            listen(listener, 8) == 0) {
            number = candidate;
            return;
        }
    }
    // With every number taken, listener goes back to -1, which the wait loop and both destructors'
    // paths take as nothing to serve.
    close(listener);
    listener = -1;
}

silent_x_server::~silent_x_server()
{
    hang_up(this);
    if (listener >= 0)
        close(listener);
}

bool wait_for_x_client(silent_x_server *server, running_tool *tool, int timeout_ms)
{
    auto deadline = after_ms(timeout_ms);
    while (server->listener >= 0 && !passed(deadline) && !tool_has_exited(tool)) {
        pollfd ready{server->listener, POLLIN, 0};
        // The short poll lets the loop look again at the deadline and at the tool every 10 ms,
        // even when no client comes.
        if (poll(&ready, 1, 10) <= 0)
            continue;
        int client = accept4(server->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            // Kept open, so the client sees a connection that succeeded and then waits for a
            // reply; hang_up closes it.
            server->clients.push_back(client);
            return true;
        }
    }
    return false;
}

void hang_up(silent_x_server *server)
{
    for (int client : server->clients)
        close(client);
    server->clients.clear();
}

namespace {

constexpr int x_map_window = 8;  // the core protocol's MapWindow request

int connect_unix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since the copy below takes the terminating NUL
    // with it.
    if (fd < 0 || path.size() >= sizeof address.sun_path) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send, not write: a client that has gone must not end the test by SIGPIPE.
bool send_all(int fd, const char *data, size_t size)
{
    return !failed(transfer_all(
        "send",
        [](int to, char *bytes, size_t count) { return send(to, bytes, count, MSG_NOSIGNAL); }, fd,
        const_cast<char *>(data), size));
}

// The caller must have checked that both bytes are there. Bytes 01 02 give 258 in big-endian order
// and 513 in little-endian.
unsigned read16(const std::string &bytes, size_t at, bool big_endian)
{
    unsigned a = static_cast<unsigned char>(bytes[at]),
             b = static_cast<unsigned char>(bytes[at + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
}

unsigned long read32(const std::string &bytes, size_t at, bool big_endian)
{
    unsigned long high = read16(bytes, at, big_endian), low = read16(bytes, at + 2, big_endian);
    return big_endian ? (high << 16 | low) : (low << 16 | high);
}

// Rounds up to the protocol's 4-byte units: 5 becomes 8, while 0 and 8 stay.
size_t padded(size_t length)
{
    return (length + 3) / 4 * 4;
}

// Takes the whole requests out of what the client sent; true once one of
// them maps a window. Each request gives its length in 4-byte units, or 0
// and then a 32-bit length (BIG-REQUESTS).
bool maps_a_window(x_relay_connection *c)
{
    std::string &bytes = c->requests;
    if (!c->setup_read) {
        if (bytes.size() < 12)
            return false;
        c->big_endian = bytes[0] == 'B';
        // The setup message is 12 fixed bytes, then the authorization name and data, each padded.
        // A name of 18 bytes and data of 16 make 12 + 20 + 16 = 48.
        size_t size = 12 + padded(read16(bytes, 6, c->big_endian)) +
                      padded(read16(bytes, 8, c->big_endian));
        if (bytes.size() < size)
            return false;
        bytes.erase(0, size);
        c->setup_read = true;
    }
    while (bytes.size() >= 4) {
        unsigned long units = read16(bytes, 2, c->big_endian);
        if (units == 0) {
            if (bytes.size() < 8)
                return false;
            units = read32(bytes, 4, c->big_endian);
        }
        size_t size = static_cast<size_t>(units) * 4;
        // An incomplete request stays in the buffer until more bytes arrive. A long-form length of
        // 0 stops here as well, since erasing nothing would loop for ever.
        if (size < 4 || bytes.size() < size)
            return false;
        if (static_cast<unsigned char>(bytes[0]) == x_map_window)
            return true;
        bytes.erase(0, size);
    }
    return false;
}

// The -1 left behind makes a second call harmless and marks the connection for removal in
// relay_until_window_mapped.
void close_connection(x_relay_connection *c)
{
    for (int *fd : {&c->client, &c->server}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

// Passes what one side sent to the other. False when either side has
// closed.
bool pass_on(int from, int to, std::string *seen)
{
    char buffer[65536];
    ssize_t n = recv(from, buffer, sizeof buffer, 0);
    // An interrupted call has taken nothing, so the connection counts as open and the next poll
    // reports the data again.
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0)
        return false;
    if (seen != nullptr)
        seen->append(buffer, static_cast<size_t>(n));
    return send_all(to, buffer, static_cast<size_t>(n));
}

}  // namespace

stalling_x_relay::stalling_x_relay()
{
    // Without a port to listen on no client could arrive, so Xvfb is not started.
    if (front.listener >= 0)
        start_xvfb(&xvfb);
}

stalling_x_relay::~stalling_x_relay()
{
    stop_x_relay(this);
}

bool relay_until_window_mapped(stalling_x_relay *relay, running_tool *tool, int timeout_ms)
{
    auto deadline = after_ms(timeout_ms);
    while (relay->ready() && !relay->stalled && !passed(deadline) && !tool_has_exited(tool)) {
        // Rebuilt on each round: the listener is entry 0, and connection i has its client at 1 +
        // 2i and its server at 2 + 2i.
        std::vector<pollfd> fds{{relay->front.listener, POLLIN, 0}};
        for (const x_relay_connection &c : relay->connections) {
            fds.push_back({c.client, POLLIN, 0});
            fds.push_back({c.server, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 10) <= 0)
            continue;
        if (fds[0].revents != 0) {
            x_relay_connection c;
            c.client = accept4(relay->front.listener, nullptr, nullptr, SOCK_CLOEXEC);
            c.server = connect_unix(relay->xvfb.socket);
            if (c.client < 0 || c.server < 0) {
                close_connection(&c);
                return false;
            }
            relay->connections.push_back(c);
            // The new connection has no entry in fds, so the loop must poll again before it walks
            // the connections.
            continue;
        }
        for (size_t i = 0; i < relay->connections.size(); i++) {
            x_relay_connection &c = relay->connections[i];
            bool open = true;
            if (fds[1 + 2 * i].revents != 0) {
                open = pass_on(c.client, c.server, &c.requests);
                // The bytes have already gone on to Xvfb, so the mapping request does reach it;
                // what stalls is the way back to the client.
                relay->stalled = relay->stalled || maps_a_window(&c);
            }
            if (open && !relay->stalled && fds[2 + 2 * i].revents != 0)
                open = pass_on(c.server, c.client, nullptr);
            if (!open)
                close_connection(&c);
        }
        // Closed connections are dropped only after the walk, since removing one earlier would
        // shift the others away from their entries in fds.
        relay->connections.erase(std::remove_if(relay->connections.begin(),
                                                relay->connections.end(),
                                                [](const x_relay_connection &c) {
                                                    return c.client < 0;
                                                }),
                                 relay->connections.end());
    }
    return relay->stalled;
}

// Closes the clients' connections before Xvfb is stopped. A test may call it before the destructor
// does, as the emptied lists leave no descriptor to close twice.
void stop_x_relay(stalling_x_relay *relay)
{
    for (x_relay_connection &c : relay->connections)
        close_connection(&c);
    relay->connections.clear();
    hang_up(&relay->front);
    stop_xvfb(&relay->xvfb);
}

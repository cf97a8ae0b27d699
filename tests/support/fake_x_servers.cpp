// SPDX-License-Identifier: Zlib
#include "watch_tool.h"

#include <SDL.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using clock_type = std::chrono::steady_clock;

clock_type::time_point after_ms(int milliseconds)
{
    return clock_type::now() + std::chrono::milliseconds(milliseconds);
}

bool passed(clock_type::time_point deadline)
{
    return clock_type::now() >= deadline;
}

// The fields of /proc/<pid>/stat after the command name, which may itself
// hold spaces and parentheses.
std::string stat_fields(pid_t pid)
{
    std::string stat = read_proc(pid, "stat");
    size_t end = stat.rfind(')');
    return end == std::string::npos ? std::string() : stat.substr(end + 1);
}

char process_state(pid_t pid)
{
    std::istringstream fields(stat_fields(pid));
    char state = '?';
    fields >> state;
    return state;
}

bool is_running(pid_t pid)
{
    char state = process_state(pid);
    return state != '?' && state != 'Z' && state != 'X';
}

std::vector<pid_t> all_pids()
{
    std::vector<pid_t> pids;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return pids;
    while (dirent *entry = readdir(proc)) {
        char *end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0')
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

std::string describe(pid_t pid)
{
    std::string comm = read_proc(pid, "comm");
    if (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return "pid " + std::to_string(pid) + " (" + comm + ") state " + process_state(pid);
}

std::vector<std::string> open_files(pid_t pid)
{
    std::vector<std::string> links;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(folder.c_str());
    if (fds == nullptr)
        return links;
    while (dirent *entry = readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[4096];
        ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n > 0)
            links.emplace_back(target, static_cast<size_t>(n));
    }
    closedir(fds);
    return links;
}

bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The names the new picture's file has in its folder: "#<inode>" for an
// unnamed O_TMPFILE file, ".tintwalk-XXXXXX" for a named one.
bool is_save_file_name(const char *name)
{
    return name[0] == '#' || strncmp(name, ".tintwalk-", 10) == 0;
}

bool holds_save_file(pid_t pid, const std::string &folder)
{
    for (const std::string &link : open_files(pid)) {
        if (!starts_with(link, folder + "/"))
            continue;
        std::string name = link.substr(folder.size() + 1);
        if (ends_with(link, " (deleted)") || starts_with(name, ".tintwalk-"))
            return true;
    }
    return false;
}

}  // namespace

std::string read_proc(pid_t pid, const std::string &entry)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + entry, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::vector<int> ending_signals = {SIGALRM, SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGPOLL,
                                         SIGPROF, SIGVTALRM, SIGXCPU, SIGUSR1, SIGUSR2};

bool save_event_queued(int watch)
{
    bool seen = false;
    for (;;) {
        alignas(inotify_event) char buffer[4096];
        ssize_t n = read(watch, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return seen;
        for (ssize_t at = 0; at < n;) {
            const inotify_event *event = reinterpret_cast<const inotify_event *>(buffer + at);
            seen = seen || (event->len > 0 && is_save_file_name(event->name));
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    for (pid_t pid : all_pids()) {
        std::istringstream fields(stat_fields(pid));
        char state = '?';
        long ppid = -1;
        if (fields >> state >> ppid && ppid == parent)
            children.push_back(pid);
    }
    return children;
}

bool become_subreaper()
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) == 0;
}

std::vector<pid_t> unexpected_children(const std::vector<pid_t> &expected)
{
    std::vector<pid_t> children;
    for (pid_t child : children_of(getpid()))
        if (std::find(expected.begin(), expected.end(), child) == expected.end())
            children.push_back(child);
    return children;
}

std::vector<std::string> stray_children(int milliseconds, const std::vector<pid_t> &expected)
{
    constexpr int poll_ms = 10;
    auto deadline = after_ms(milliseconds);
    std::vector<pid_t> running;
    do {
        running.clear();
        for (pid_t child : unexpected_children(expected))
            if (is_running(child))
                running.push_back(child);
        if (running.empty())
            break;
        usleep(poll_ms * 1000);
    } while (!passed(deadline));
    std::vector<std::string> strays;
    for (pid_t child : running) {
        strays.push_back(describe(child));
        kill(child, SIGKILL);
    }
    for (pid_t child : unexpected_children(expected))
        waitpid(child, nullptr, 0);
    return strays;
}

bool wait_until_sleeping(running_tool *tool, int timeout_ms)
{
    // Its standard output is a pipe, so the tool tells nothing before the
    // end; the kernel says which call a process is blocked in.
    std::string path = "/proc/" + std::to_string(tool->pid) + "/syscall";
    auto deadline = after_ms(timeout_ms);
    while (!passed(deadline) && !tool_has_exited(tool)) {
        std::ifstream in(path);
        long call = -1;
        if (in >> call && (call == SYS_nanosleep || call == SYS_clock_nanosleep))
            return true;
        usleep(1000);
    }
    return false;
}

// The kernel's own list of a process's children, thread by thread: cheap
// enough to poll, unlike a walk through /proc, but only a hint (a child
// may be missing while the list changes). A walk where there is none.
std::vector<pid_t> listed_children(pid_t parent)
{
    std::string folder = "/proc/" + std::to_string(parent) + "/task";
    DIR *tasks = opendir(folder.c_str());
    if (tasks == nullptr)
        return {};
    std::vector<pid_t> children;
    bool listed = false;
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(folder + "/" + entry->d_name + "/children");
        listed = listed || in.is_open();
        for (long pid; in >> pid;)
            children.push_back(static_cast<pid_t>(pid));
    }
    closedir(tasks);
    return listed ? children : children_of(parent);
}

pid_t wait_for_sandboxed_child(running_tool *tool, int timeout_ms)
{
    auto deadline = after_ms(timeout_ms);
    while (!passed(deadline) && !tool_has_exited(tool)) {
        for (pid_t child : listed_children(tool->pid)) {
            std::string status = read_proc(child, "status");
            if (status.find("\nSeccomp:\t2\n") != std::string::npos)
                return child;
        }
        usleep(1000);
    }
    return -1;
}

int watch_folder(const std::string &folder)
{
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0 &&
        inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_OPEN | IN_MODIFY) < 0) {
        close(watch);
        return -1;
    }
    return watch;
}

bool wait_for_save(int watch, const std::string &folder, running_tool *tool, int timeout_ms)
{
    // The kernel names an open file by its real path, through no link and
    // no "..".
    std::error_code unresolved;
    std::filesystem::path real = std::filesystem::canonical(folder, unresolved);
    std::string real_folder = unresolved ? folder : real.string();
    auto deadline = after_ms(timeout_ms);
    while (!passed(deadline) && !tool_has_exited(tool)) {
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 2) > 0 && save_event_queued(watch))
            return true;
        if (holds_save_file(tool->pid, real_folder))
            return true;
    }
    return false;
}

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
        if (poll(&ready, 1, 10) <= 0)
            continue;
        int client = accept4(server->listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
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

bool send_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

unsigned read16(const std::string &bytes, size_t at, bool big_endian)
{
    unsigned a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
}

unsigned long read32(const std::string &bytes, size_t at, bool big_endian)
{
    unsigned long high = read16(bytes, at, big_endian), low = read16(bytes, at + 2, big_endian);
    return big_endian ? (high << 16 | low) : (low << 16 | high);
}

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
        if (size < 4 || bytes.size() < size)
            return false;
        if (static_cast<unsigned char>(bytes[0]) == x_map_window)
            return true;
        bytes.erase(0, size);
    }
    return false;
}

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
            continue;
        }
        for (size_t i = 0; i < relay->connections.size(); i++) {
            x_relay_connection &c = relay->connections[i];
            bool open = true;
            if (fds[1 + 2 * i].revents != 0) {
                open = pass_on(c.client, c.server, &c.requests);
                relay->stalled = relay->stalled || maps_a_window(&c);
            }
            if (open && !relay->stalled && fds[2 + 2 * i].revents != 0)
                open = pass_on(c.server, c.client, nullptr);
            if (!open)
                close_connection(&c);
        }
        relay->connections.erase(std::remove_if(relay->connections.begin(),
                                                relay->connections.end(),
                                                [](const x_relay_connection &c) {
                                                    return c.client < 0;
                                                }),
                                 relay->connections.end());
    }
    return relay->stalled;
}

void stop_x_relay(stalling_x_relay *relay)
{
    for (x_relay_connection &c : relay->connections)
        close_connection(&c);
    relay->connections.clear();
    hang_up(&relay->front);
    stop_xvfb(&relay->xvfb);
}

bool write_striped_bmp(const std::string &path, int width, int height)
{
    SDL_Surface *surface = SDL_CreateRGBSurface(0, width, height, 8, 0, 0, 0, 0);
    if (surface == nullptr)
        return false;
    for (int y = 0; y < surface->h; y++)
        memset(static_cast<Uint8 *>(surface->pixels) + y * surface->pitch, y % 256,
               static_cast<size_t>(width));
    bool saved = SDL_SaveBMP(surface, path.c_str()) == 0;
    SDL_FreeSurface(surface);
    return saved;
}

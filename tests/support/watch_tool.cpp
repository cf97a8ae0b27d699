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
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using clock_type = std::chrono::steady_clock;

// Deadlines are on the steady clock, so setting the system time during a test neither shortens nor
// prolongs a wait.
clock_type::time_point after_ms(int milliseconds)
{
    return clock_type::now() + std::chrono::milliseconds(milliseconds);
}

bool passed(clock_type::time_point deadline)
{
    return clock_type::now() >= deadline;
}

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fields of /proc/<pid>/stat after the command name, which may itself
// hold spaces and parentheses.
std::string stat_fields(pid_t pid)
{
    std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    // The last parenthesis is the one that closes the name: "7 (a) b) S 1" gives " S 1", where a
    // search from the front would stop inside the name.
    size_t end = stat.rfind(')');
    return end == std::string::npos ? std::string() : stat.substr(end + 1);
}

// The state is the first field after the name. A process that is gone has no stat file to read, so
// the extraction fails and the '?' stays.
char process_state(pid_t pid)
{
    std::istringstream fields(stat_fields(pid));
    char state = '?';
    fields >> state;
    return state;
}

// A zombie ('Z') has ended and only waits to be reaped, so it does not count as running, and
// neither does a process that has vanished ('?').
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
        // Only names that are a number to their end are processes: "self" gives 0, and a name with
        // other characters after its digits stops short of the terminating zero.
        if (pid > 0 && *end == '\0')
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

std::string describe(pid_t pid)
{
    std::string comm = file_text("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return "pid " + std::to_string(pid) + " (" + comm + ") state " + process_state(pid);
}

// The link targets of the process's open descriptors. The list is empty when the folder cannot be
// opened, as when the process has ended, so callers cannot tell that from a process with no files
// open.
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
        // readlink adds no terminating zero, so the length has to be passed on. It fails for a
        // descriptor closed since the folder was listed, which is then left out.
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
    // The size is compared first: for a text shorter than the suffix the subtraction would wrap
    // round to a huge position, and compare would throw.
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
        // The added slash keeps a sibling out: for "/tmp/a", "/tmp/ab/x" does not match.
        if (!starts_with(link, folder + "/"))
            continue;
        std::string name = link.substr(folder.size() + 1);
        if (ends_with(link, " (deleted)") || starts_with(name, ".tintwalk-"))
            return true;
    }
    return false;
}

// Reads what the inotify descriptor holds; true if an event names the
// save's file.
bool save_event_seen(int watch)
{
    alignas(inotify_event) char buffer[4096];
    // One read takes a buffer of events off the queue, and those after the first match are dropped
    // with it. A failed read gives -1, and the loop does not run.
    ssize_t n = read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
        const inotify_event *event = reinterpret_cast<const inotify_event *>(buffer + at);
        if (event->len > 0 && is_save_file_name(event->name))
            return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return false;
}

}  // namespace

// Found by going through every process and comparing its parent, the second field after the name.
// Zombies are included, which stray_children relies on to reap them. A process that ends between
// the listing and the reading has no fields and is left out.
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

// Descendants whose own parent ends are then handed to this process instead of init, so that
// stray_children finds them among its children.
bool become_subreaper()
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) == 0;
}

// Gives the children up to the given time to end, then describes and kills those still running,
// and reaps them all. An empty result means that each ended by itself. The first look comes before
// any test of the deadline, so even 0 ms looks once.
std::vector<std::string> stray_children(int milliseconds)
{
    constexpr int poll_ms = 10;
    auto deadline = after_ms(milliseconds);
    std::vector<pid_t> running;
    do {
        running.clear();
        for (pid_t child : children_of(getpid()))
            if (is_running(child))
                running.push_back(child);
        if (running.empty())
            break;
        usleep(poll_ms * 1000);
    } while (!passed(deadline));
    std::vector<std::string> strays;
    for (pid_t child : running) {
        // Described before the kill, while the name and state still tell what it was doing.
        strays.push_back(describe(child));
        kill(child, SIGKILL);
    }
    // Listed afresh, because children that ended by themselves are no longer in running but still
    // have to be reaped, or a later call would find them again.
    for (pid_t child : children_of(getpid()))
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
        // The file starts with the call's number while the process is blocked in one, and with the
        // word "running" otherwise, which fails the extraction. It is opened anew each round to
        // get the present state.
        if (in >> call && (call == SYS_nanosleep || call == SYS_clock_nanosleep))
            return true;
        usleep(1000);
    }
    return false;
}

// Waits for a child that has its seccomp filter in place, not merely for one that was forked.
// Returns -1 when the tool ends first or the time runs out.
pid_t wait_for_sandboxed_child(running_tool *tool, int timeout_ms)
{
    auto deadline = after_ms(timeout_ms);
    while (!passed(deadline) && !tool_has_exited(tool)) {
        for (pid_t child : children_of(tool->pid)) {
            std::string status = file_text("/proc/" + std::to_string(child) + "/status");
            // Mode 2 is a filter. The newlines on both sides make the whole line match, not a part
            // of another one.
            if (status.find("\nSeccomp:\t2\n") != std::string::npos)
                return child;
        }
        usleep(1000);
    }
    return -1;
}

// The caller owns the descriptor returned. On failure it is -1, with nothing left open.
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
    auto deadline = after_ms(timeout_ms);
    while (!passed(deadline) && !tool_has_exited(tool)) {
        // poll passes over a negative descriptor and just waits its 2 ms, so without a watch the
        // open descriptors alone decide.
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 2) > 0 && save_event_seen(watch))
            return true;
        if (holds_save_file(tool->pid, folder))
            return true;
    }
    return false;
}

// Takes a display number by listening on its TCP port, on the loopback address only. When no
// number is free the listener is -1, which makes wait_for_x_client return false at once.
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
        // Process 1234 starts at 100 + 1234 % 900 = 434, port 6434, and after 999 goes on with
        // 100, so each number is tried once.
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

// Accepts one connection and writes nothing to it. Keeping it open in clients leaves the client
// waiting for the server's answer until hang_up closes it.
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
    // The destructor hangs up again: without this it would close the same numbers twice, and by
    // then they might belong to other files.
    server->clients.clear();
}

// Each row holds a single palette index, its own number modulo 256, so row 300 is filled with 44.
bool write_striped_bmp(const std::string &path, int width, int height)
{
    SDL_Surface *surface = SDL_CreateRGBSurface(0, width, height, 8, 0, 0, 0, 0);
    if (surface == nullptr)
        return false;
    // Rows start pitch bytes apart, which can be more than the width because of padding; only the
    // width is filled.
    for (int y = 0; y < surface->h; y++)
        memset(static_cast<Uint8 *>(surface->pixels) + y * surface->pitch, y % 256,
               static_cast<size_t>(width));
    bool saved = SDL_SaveBMP(surface, path.c_str()) == 0;
    SDL_FreeSurface(surface);
    return saved;
}

// SPDX-License-Identifier: Zlib
#include "support/watch_save.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/deadline.h"
#include "support/watch_processes.h"

namespace {

// Tells when a tool has begun to save by watching the folder it writes into, from two sources:
// inotify events that carry the new file's name, and the links of the tool's open descriptors. The
// watch has to exist before the tool starts, since inotify reports nothing that happened earlier.
// The wait then asks both sources in turn until one answers, the tool ends or the time is up.
// Reading the events takes them off the descriptor, so one call's findings are not seen again by
// the next.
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
        // The kernel shows an unnamed file as "<folder>/#<inode> (deleted)", so the suffix alone
        // is enough for that kind.
        if (ends_with(link, " (deleted)") || starts_with(name, ".tintwalk-"))
            return true;
    }
    return false;
}

}  // namespace

bool save_event_queued(int watch)
{
    bool seen = false;
    // Goes on after a match, so that the queue is left empty for the next call.
    for (;;) {
        alignas(inotify_event) char buffer[4096];
        ssize_t n = read(watch, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // The descriptor does not block: an empty queue ends the loop here with EAGAIN.
        if (n <= 0)
            return seen;
        for (ssize_t at = 0; at < n;) {
            const inotify_event *event = reinterpret_cast<const inotify_event *>(buffer + at);
            seen = seen || (event->len > 0 && is_save_file_name(event->name));
            // The name's len bytes follow the header: with a 16-byte header and len 16, the next
            // event is 32 bytes on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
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
        // The 2 ms wait is also the pause between two looks at the descriptors.
        if (poll(&ready, 1, 2) > 0 && save_event_queued(watch))
            return true;
        if (holds_save_file(tool->pid, real_folder))
            return true;
    }
    return false;
}

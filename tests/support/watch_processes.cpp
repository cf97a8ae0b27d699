// SPDX-License-Identifier: Zlib
#include "support/watch_processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/deadline.h"

namespace {

// The fields of /proc/<pid>/stat after the command name, which may itself
// hold spaces and parentheses.
std::string stat_fields(pid_t pid)
{
    std::string stat = read_proc(pid, "stat");
    // The last ')' closes the name, whatever the name holds: "42 (a) b) S 7" gives " S 7". A
    // process that has gone gives an empty string.
    size_t end = stat.rfind(')');
    return end == std::string::npos ? std::string() : stat.substr(end + 1);
}

// The one-letter state, the first field after the name. It stays '?' when there was nothing to
// read.
char process_state(pid_t pid)
{
    std::istringstream fields(stat_fields(pid));
    char state = '?';
    fields >> state;
    return state;
}

// A zombie ('Z') has ended and only waits to be reaped, so it does not count as running. A stopped
// process does.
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
        // Only names that are a number to their last character are processes: "self" parses as 0
        // and is skipped.
        if (pid > 0 && *end == '\0')
            pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return pids;
}

std::string describe(pid_t pid)
{
    std::string comm = read_proc(pid, "comm");
    // The kernel ends comm with a newline, which would break the description in two.
    if (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return "pid " + std::to_string(pid) + " (" + comm + ") state " + process_state(pid);
}

}  // namespace

std::string read_proc(pid_t pid, const std::string &entry)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + entry, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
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
        // readlink adds no terminating zero, so the length n sets the string's end. A descriptor
        // closed since readdir gives -1 and is left out.
        ssize_t n = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n > 0)
            links.emplace_back(target, static_cast<size_t>(n));
    }
    closedir(fds);
    return links;
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    for (pid_t pid : all_pids()) {
        std::istringstream fields(stat_fields(pid));
        char state = '?';
        long ppid = -1;
        // The parent's pid follows the state. A process that ended since the listing has no
        // fields, fails the extraction and is skipped.
        if (fields >> state >> ppid && ppid == parent)
            children.push_back(pid);
    }
    return children;
}

namespace {

// This process's children less the expected ones, zombies included, so that the caller can reap
// them as well.
std::vector<pid_t> unexpected_children(const std::vector<pid_t> &expected)
{
    std::vector<pid_t> children;
    for (pid_t child : children_of(getpid()))
        if (std::find(expected.begin(), expected.end(), child) == expected.end())
            children.push_back(child);
    return children;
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
    // Tells a kernel without these lists from a process without children: one opened list, even an
    // empty one, is enough to trust the result. Only when none opens does the slower walk run.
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

}  // namespace

bool become_subreaper()
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) == 0;
}


std::vector<std::string> stray_children(int milliseconds, const std::vector<pid_t> &expected)
{
    constexpr int poll_ms = 10;
    auto deadline = after_ms(milliseconds);
    std::vector<pid_t> running;
    // The body runs before the deadline is checked, so even a wait of 0 ms looks once. Each pass
    // starts from an empty list, leaving only the last look's children in running.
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
        // Described before the kill, so that the state shown is the one the child was found in.
        strays.push_back(describe(child));
        kill(child, SIGKILL);
    }
    // Listed afresh, because running leaves out the zombies, and those must be reaped too. waitpid
    // blocks until a child just killed has really ended.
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
        // The file starts with the call's number while the process is blocked, but with the word
        // "running" when it is not, which fails the extraction. A C library may sleep through
        // either call, so both count.
        if (in >> call && (call == SYS_nanosleep || call == SYS_clock_nanosleep))
            return true;
        usleep(1000);
    }
    return false;
}


// Polls every millisecond, so a child missing from one listing is picked up by a later one. Gives
// -1 at the deadline or once the tool has exited.
pid_t wait_for_sandboxed_child(running_tool *tool, int timeout_ms)
{
    auto deadline = after_ms(timeout_ms);
    while (!passed(deadline) && !tool_has_exited(tool)) {
        for (pid_t child : listed_children(tool->pid)) {
            std::string status = read_proc(child, "status");
            // Mode 2 is a seccomp filter in force; a child that has not installed one yet shows 0.
            // The newlines on both sides make the whole line match.
            if (status.find("\nSeccomp:\t2\n") != std::string::npos)
                return child;
        }
        usleep(1000);
    }
    return -1;
}

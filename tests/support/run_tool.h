// SPDX-License-Identifier: Zlib
// Running the built tintwalk as a user would: a child process with its own
// working directory and environment, its output captured byte for byte.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

// A resource limit the tool starts with, as the shell's `ulimit` sets it.
struct resource_limit {
    int resource;  // RLIMIT_CPU, RLIMIT_CORE, ...
    rlim_t soft;
    rlim_t hard;
};

struct tool_options {
    std::string cwd;  // empty: the test's own
    // Set or, with std::nullopt, removed. SDL_VIDEODRIVER is "dummy" unless
    // named here: SDL must never fall back to drawing into the terminal.
    std::map<std::string, std::optional<std::string>> env;
    // The whole environment, entry by entry in this order, in place of the
    // one made from this test's and env; empty: that one. Sorted by name,
    // env cannot put an entry first or last.
    std::vector<std::string> exact_env;
    long file_size_limit = -1;  // RLIMIT_FSIZE in bytes; -1 leaves it alone
    int file_mode_mask = -1;    // the child's umask; -1 leaves it alone
    std::string stdout_path;    // standard output to this file, not captured
    std::string binary;         // empty: the tintwalk that was built
    int user = -1;              // run as this uid (and gid), when root; -1: as is
    // The error the kernel gives every open with O_TMPFILE, as on a file
    // system that has no unnamed files (EOPNOTSUPP) or a kernel older than
    // the flag (EISDIR); 0 leaves it alone.
    int refuse_unnamed_files = 0;
    std::vector<resource_limit> limits;
    std::vector<int> ignored_signals;  // SIG_IGN at exec, as a caller may leave them
    // Standard descriptors the tool starts without (`2>&-`), and ones that
    // are a pipe whose reader has already gone.
    std::vector<int> closed_fds;
    std::vector<int> reader_gone_fds;
    // Standard error a socket, as a service's is under systemd's journal,
    // instead of a pipe.
    bool error_to_socket = false;
    // A process group of its own, as a shell with job control starts a
    // job: the test can then stop, continue or hang up the whole of it.
    bool own_process_group = false;
};

struct tool_result {
    int status = -1;      // exit status, or -1 when killed by a signal
    int signal = 0;       // the signal that ended it, if one did
    std::string out;      // standard output, every byte
    std::string err;      // standard error
    bool timed_out = false;  // killed by finish_tool_within at its deadline
};

struct running_tool {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};

// Options that only set the working directory.
tool_options in_dir(const std::string &cwd);

running_tool start_tool(const std::vector<std::string> &args, const tool_options &options = {});
// The environment a run with options gets but for exact_env: this test's
// own, with env applied (set entries last, by name).
std::vector<std::string> tool_environment(const tool_options &options);
bool tool_has_exited(running_tool *tool);  // non-blocking
// Reads the tool's output until it has exited and reaps it. Reading stops
// once the tool itself has exited, so that a process it left behind
// holding its pipes cannot keep the test waiting. A tool still running
// after `seconds` (none, when negative) is killed with SIGKILL, and the
// result says it timed out.
tool_result finish_tool_within(running_tool *tool, int seconds);
// finish_tool_within with no bound.
tool_result finish_tool(running_tool *tool);
tool_result run_tool(const std::vector<std::string> &args, const tool_options &options = {});

// A fresh directory, removed with all it holds when the test ends.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string path;
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// text with every character but letters and digits made '_', as gtest
// wants the names of parameterised cases.
std::string test_case_name(std::string text);

std::string tintwalk_binary();

// A copy of the built tool in folder, with permission bits mode, for a user
// who may not reach the build tree (a checkout in a 0700 folder). Where
// LD_LIBRARY_PATH points this test program at an SDL of its own (the
// sdl12-compat runs), that library is copied beside it and the copy's
// LD_LIBRARY_PATH points there instead: left in the build tree, the user's
// run would quietly load the system's SDL. Sets options->binary and
// options->env.
void copy_tool_into(const std::string &folder, mode_t mode, tool_options *options);
// "" when a run with options loads the same libSDL-1.2.so.0 as this test
// program (the dynamic loader's choice, as ldd shows it); otherwise what
// each loads.
std::string other_sdl_of_run(const tool_options &options);
std::string fixture_path(const std::string &name);
void copy_file(const std::string &from, const std::string &to);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
std::vector<std::string> list_dir(const std::string &path);  // sorted, without . and ..

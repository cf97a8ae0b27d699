// SPDX-License-Identifier: Zlib
// Where the save tests put the output and what they leave there: folders on
// each kind of file system the save meets, the old file at the name, the
// listings of what a run left, and a reader for a FIFO at the name.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_tool.h"

// The output name of pic.png with -w 10.
inline const std::string output_name = "fade_w10_pic.bmp";
// The umask of the runs that compare modes, and of the redirects they
// compare with.
inline constexpr mode_t run_umask = 022;
inline constexpr int poll_ms = 10;

// What a test puts at path to see whether a run replaced it, with the
// permission bits mode.
void old_file(const std::string &path, mode_t mode);
// A symbolic link at name in dir; a leading "@" in text is dir itself.
void link_at(const temp_dir &dir, const std::string &name, const std::string &text);
// As stat and lstat, an expectation failing where they fail.
struct stat stat_of(const std::string &path);
struct stat lstat_of(const std::string &path);
std::string in(const std::string &dir, const std::string &name);

// Every entry under root, sorted: "name" for a file, "name/" for a
// directory, "name -> text" for a symbolic link, root itself in a link's
// text written as "@".
std::vector<std::string> tree(const std::string &root);
// Every entry under root whose name starts as the save's temporary files do.
std::vector<std::string> temporary_files(const std::string &root);

// This test process, and every tool it starts, in a mount namespace of its
// own whose mounts at and below `point` propagate nowhere, so that what it
// mounts there is seen by nobody else and goes with it. All of them where
// it can; in a chroot whose root is no mount point, only those below
// `point`, which must then be a mount point itself. Empty where that is
// had; otherwise why not.
std::string private_mounts_refusal(const std::string &point);
// Starts a program found on PATH, its standard output and error into the
// files named (empty: the test's own); the child's pid, or -1.
pid_t spawn_program(const std::vector<std::string> &args, const std::string &out_path,
                    const std::string &err_path);
// Runs a program with its standard output into a file; that output, or
// nullopt when it did not run to a status of 0.
std::optional<std::string> command_output(const std::vector<std::string> &args);

// The file systems the save meets. Each needs root, for the mount.
// fusefat and bindfs_all_modes_open keep no modes: fusefat's chmod says
// ENOSYS, and that bindfs shows every file 0777 and refuses chmod with
// EPERM. failing_close fails every close of a file written; no_replace
// refuses to rename onto a name that exists, with EEXIST, as fusefat on
// Debian 13 does.
enum class file_system {
    here,
    tmpfs,
    bindfs_chmod_denied,
    bindfs_all_modes_open,
    fusefat,
    failing_close,
    no_replace
};

struct FileSystem {
    const char *label;
    file_system kind;
    int unnamed_file_refusal;  // tool_options::refuse_unnamed_files
    bool keeps_mode;           // exactly; otherwise the mode is only no wider
};

inline void PrintTo(const FileSystem &system, std::ostream *os)
{
    *os << system.label;
}

inline constexpr FileSystem file_systems[] = {
    {"here_unnamed", file_system::here, 0, true},
    {"here_named", file_system::here, EOPNOTSUPP, true},
    {"tmpfs_unnamed", file_system::tmpfs, 0, true},
    {"tmpfs_named", file_system::tmpfs, EOPNOTSUPP, true},
    // bindfs makes no unnamed files: the save falls back by itself.
    {"bindfs_chmod_denied", file_system::bindfs_chmod_denied, 0, false},
};
inline constexpr FileSystem here_only[] = {file_systems[0], file_systems[1]};

// A folder on the chosen file system, unmounted when the test ends.
struct work_folder {
    std::string path;
    std::string backing;  // what a bind mount shows, where there is one
    // Where the test makes the old file: the bind mount's folder itself,
    // since the mount refuses the test's own chmod as it does the tool's.
    std::string setup() const { return backing.empty() ? path : backing; }
    pid_t daemon = -1;
    ~work_folder();
};

// dir/work on the file system kind. Empty when the folder is ready;
// otherwise why the test cannot run here.
std::string make_work_folder(const temp_dir &dir, file_system kind, work_folder *folder);

// A reader of the FIFO at path that takes whatever comes. The test's own
// writer keeps the reader from seeing the end before the tool has opened
// the FIFO, and lets it see the end afterwards even if the tool never
// wrote into this FIFO at all.
struct fifo_reader {
    int reader_fd = -1;
    int keeper_fd = -1;
    std::string received;
    std::thread thread;
};

// Opens both ends and starts reading, before the tool runs; a fatal
// failure where it cannot.
void start_fifo_reader(const std::string &path, fifo_reader *reader);
// Once the tool has ended: closes the test's writer, waits for the reader
// to see the end, and closes it; reader->received then holds all it read.
void finish_fifo_reader(fifo_reader *reader);

// SPDX-License-Identifier: Zlib
#include "support/output_folders.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "support/shared_constants.h"

// Prepares the places a test lets the tool write to, and reads back what was left there.
// make_work_folder creates dir/work, mounts the chosen file system over it and notes in the
// work_folder what the destructor has to undo. FUSE kinds pass through start_fuse, which launches
// the daemon with spawn_program and polls until the mount shows. Mounting comes only after
// private_mounts_refusal has moved the process into its own mount namespace. A reason the test
// cannot run comes back as text, empty meaning ready, while broken expectations fail the test
// directly.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// With poll_ms at 10 this allows 1000 checks; only the sleeps are counted, so the real wait may be
// a little longer.
constexpr int mount_timeout_ms = 10000;

// text with a leading "@" made root.
std::string at_root(const temp_dir &dir, const std::string &text)
{
    // An empty text is left as it is, since text[0] then reads the terminating null. With dir.path
    // "/tmp/x", "@/a" becomes "/tmp/x/a".
    return text[0] == '@' ? dir.path + text.substr(1) : text;
}

bool wait_for_mount(const std::string &path)
{
    struct stat parent {}, here {};
    for (int waited = 0; waited < mount_timeout_ms; waited += poll_ms) {
        // Until the mount is there, the folder lies on its parent's device; afterwards st_dev
        // differs. A stat that fails counts as not mounted yet.
        if (stat(fs::path(path).parent_path().c_str(), &parent) == 0 &&
            stat(path.c_str(), &here) == 0 && here.st_dev != parent.st_dev)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return false;
}

// Starts a FUSE daemon in the foreground, its chatter thrown away, and
// waits for its mount at point. Empty when it is there; otherwise why not.
std::string start_fuse(const std::vector<std::string> &args, const std::string &point,
                       const char *missing, pid_t *daemon)
{
    *daemon = spawn_program(args, "/dev/null", "/dev/null");
    if (*daemon < 0) {
        *daemon = -1;
        return missing;
    }
    // The pid stays in *daemon on a timeout, so that ~work_folder still stops and reaps the
    // process.
    if (!wait_for_mount(point))
        return args[0] + " did not mount: FUSE does not work here";
    return "";
}

}  // namespace

void old_file(const std::string &path, mode_t mode)
{
    write_file(path, old_picture);
    // The umask may have narrowed the mode at creation; chmod sets the exact bits.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void link_at(const temp_dir &dir, const std::string &name, const std::string &text)
{
    // The target need not exist, so dangling links can be made; a name already taken throws.
    fs::create_symlink(at_root(dir, text), dir.file(name));
}

struct stat stat_of(const std::string &path)
{
    // Zeroed because EXPECT_EQ lets the function go on: after a failed stat the caller gets zeros,
    // not garbage.
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info;
}

struct stat lstat_of(const std::string &path)
{
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path << ": " << strerror(errno);
    return info;
}

std::string in(const std::string &dir, const std::string &name)
{
    return dir + "/" + name;
}

std::vector<std::string> tree(const std::string &root)
{
    std::vector<std::string> entries;
    // The iterator does not follow links to directories, so such a link is listed but what lies
    // behind it is not.
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        std::string name = entry.path().lexically_relative(root).string();
        // Asked before is_directory, which follows links and would show a link to a directory as
        // "name/".
        if (entry.is_symlink()) {
            std::string text = fs::read_symlink(entry.path()).string();
            // With root "/tmp/a", a link to "/tmp/a/pic" is shown as "@/pic", so expectations need
            // not know the random folder name.
            if (text.compare(0, root.size(), root) == 0)
                text = "@" + text.substr(root.size());
            entries.push_back(name + " -> " + text);
        } else {
            entries.push_back(entry.is_directory() ? name + "/" : name);
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::vector<std::string> temporary_files(const std::string &root)
{
    std::vector<std::string> found;
    // 10 is the length of ".tintwalk-"; a shorter name compares unequal. The paths come back whole
    // and in no set order.
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().compare(0, 10, ".tintwalk-") == 0)
            found.push_back(entry.path().string());
    return found;
}

std::string private_mounts_refusal(const std::string &point)
{
    // Static, so the process leaves its old namespace once and later calls reuse the outcome.
    static int unshare_error = unshare(CLONE_NEWNS) == 0 ? 0 : errno;
    if (unshare_error != 0)
        return std::string("no mount namespace of its own here: ") + strerror(unshare_error);
    // A new namespace copies the propagation of the old one, so shared mounts would still pass
    // events back until they are made private.
    static int root_error =
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : errno;
    // The second mount is tried only where the first failed, so errno below belongs to point and
    // root_error to "/".
    if (root_error == 0 ||
        mount(nullptr, point.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return "";
    // No path in the reason: the skips are counted by it.
    if (root_error == EINVAL && errno == EINVAL)
        return "mounts cannot be made private here: / is no mount point, nor is where the "
               "test mounts (a chroot whose root is not bound onto itself?)";
    return std::string("mounts cannot be made private here: ") + strerror(root_error) +
           " for /, " + strerror(errno) + " where the test mounts";
}

pid_t spawn_program(const std::vector<std::string> &args, const std::string &out_path,
                    const std::string &err_path)
{
    // argv needs writable strings that outlive the spawn. The pointers go into owned, which must
    // not change once they are taken. args must hold at least the program name.
    std::vector<std::string> owned = args;
    std::vector<char *> argv;
    for (auto &arg : owned)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!out_path.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!err_path.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // posix_spawnp returns its error number instead of setting errno. On success the caller has to
    // reap the child.
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

std::optional<std::string> command_output(const std::vector<std::string> &args)
{
    temp_dir dir;
    std::string out = dir.file("out");
    pid_t pid = spawn_program(args, out, "");
    int status = 0;
    // The wait comes before the read, so the file is complete. A failed spawn, a death by signal
    // and a nonzero status all give nullopt.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return std::nullopt;
    return read_file(out);
}

work_folder::~work_folder()
{
    // Detaching works even while something holds the mount busy. The work_folder has to be
    // destroyed before its temp_dir, or remove_all would run with the mount still in place.
    if (!backing.empty() || daemon >= 0)
        umount2(path.c_str(), MNT_DETACH);
    if (daemon >= 0) {
        kill(daemon, SIGTERM);
        // Waiting leaves no zombie and makes sure the daemon is gone before the folder is removed.
        waitpid(daemon, nullptr, 0);
    }
}

std::string make_work_folder(const temp_dir &dir, file_system kind, work_folder *folder)
{
    folder->path = dir.file("work");
    fs::create_directory(folder->path);
    if (kind == file_system::here)
        return "";
    if (geteuid() != 0)
        return "needs root, to mount a file system";
    if (std::string refusal = private_mounts_refusal(dir.path); !refusal.empty())
        return refusal;
    if (kind == file_system::tmpfs) {
        if (mount("tmpfs", folder->path.c_str(), "tmpfs", 0, "mode=0755") != 0)
            return std::string("tmpfs cannot be mounted: ") + strerror(errno);
        // Set only once the mount has succeeded: a non-empty backing tells the destructor to
        // unmount, and setup() still yields the same folder.
        folder->backing = folder->path;
        return "";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "no FUSE here (/dev/fuse is missing)";
    if (kind == file_system::fusefat) {
        std::string image = dir.file("fat.img");
        write_file(image, "");
        // Grows the empty image to 8 << 20 = 8388608 bytes for mkfs.fat to format.
        if (truncate(image.c_str(), 8 << 20) != 0)
            return std::string("no room for a FAT image: ") + strerror(errno);
        if (!command_output({"mkfs.fat", image}))
            return "mkfs.fat cannot make a FAT image (scripts/lib/setup.sh installs dosfstools)";
        // backing stays empty here, so setup() gives the mount itself. With -f the daemon stays in
        // the foreground, and the pid kept is the one to kill.
        return start_fuse({"fusefat", "-f", "-o", "rw+", image, folder->path}, folder->path,
                          "fusefat cannot be started (scripts/lib/setup.sh installs it)",
                          &folder->daemon);
    }
    // A folder beside the mount, not below it, so the test can still reach the files directly.
    folder->backing = dir.file("backing");
    fs::create_directory(folder->backing);
    if (kind == file_system::failing_close || kind == file_system::no_replace) {
        if (TINTWALK_FAILING_FLUSH_FS[0] == '\0')
            return "needs libfuse3-dev, which the build did not find";
        const char *fault = kind == file_system::failing_close ? "--failing-flush" : "--no-replace";
        return start_fuse(
            {TINTWALK_FAILING_FLUSH_FS, fault, folder->backing, folder->path, "-f", "-s"},
            folder->path, "the failing file system cannot be started", &folder->daemon);
    }
    std::vector<std::string> args = {"bindfs", "-f", "--chmod-deny"};
    if (kind == file_system::bindfs_all_modes_open)
        args.push_back("--perms=a+rwx");
    args.insert(args.end(), {folder->backing, folder->path});
    return start_fuse(args, folder->path,
                      "bindfs cannot be started (scripts/lib/setup.sh installs it)",
                      &folder->daemon);
}

void start_fifo_reader(const std::string &path, fifo_reader *reader)
{
    // Opened non-blocking, since a plain open for reading would wait for a writer. With a reader
    // in place, the open for writing below returns at once.
    reader->reader_fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader->reader_fd, 0) << strerror(errno);
    reader->keeper_fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(reader->keeper_fd, 0) << strerror(errno);
    // Back to blocking reads: otherwise an empty FIFO would give EAGAIN and the loop would stop
    // early.
    ASSERT_EQ(fcntl(reader->reader_fd, F_SETFL, 0), 0);
    // The thread appends through the pointer, so *reader must stay where it is, and received may
    // be read only after the join.
    reader->thread = std::thread([reader] {
        char buffer[65536];
        for (ssize_t n; (n = read(reader->reader_fd, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            reader->received.append(buffer, static_cast<size_t>(n));
        }
    });
}

void finish_fifo_reader(fifo_reader *reader)
{
    // The order matters: the reader sees the end only when the last writer is closed, so joining
    // first would hang, and its descriptor must stay open until the thread is done.
    close(reader->keeper_fd);
    reader->thread.join();
    close(reader->reader_fd);
}

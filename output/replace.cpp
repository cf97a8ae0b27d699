// SPDX-License-Identifier: Zlib
#include "output/replace.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "signals/signals.h"

namespace {

// Hidden, and short so that it fits wherever the final name fits.
constexpr char temp_name_pattern[] = ".tintwalk-XXXXXX";
constexpr size_t temp_name_random_letters = 6;  // the pattern's X's
constexpr char temp_name_letters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Names already taken are skipped; this many taken in a row is not chance.
constexpr int temp_name_tries = 100;
// A file that replaces another starts as the run's own, until it takes the
// old file's identity. A new file is made with the mode a shell redirect
// asks for, and nothing more is done to it: the kernel gives it the
// directory's default ACL, or the umask where there is none.
constexpr mode_t replacing_file_mode = 0600;
constexpr mode_t new_file_mode = 0666;
// Flags of the directory or the old file that refuse the rename.
constexpr int unrenamable_flags = FS_APPEND_FL | FS_IMMUTABLE_FL;

mode_t temp_file_mode(const file_identity &old)
{
    return old.exists ? replacing_file_mode : new_file_mode;
}

// A rename takes the temporary name out of the directory and the old file
// with it: an append-only or immutable directory refuses it, and so does
// an append-only or immutable old file. An append-only directory would
// not let the temporary file go again either, so this is asked before
// anything is made. Flags that cannot be read are taken as none.
const char *refuse_unrenamable(int dir_fd, const file_identity &old)
{
    int flags = 0;
    if (ioctl(dir_fd, FS_IOC_GETFLAGS, &flags) != 0)
        flags = 0;
    if (((flags | old.flags) & unrenamable_flags) != 0)
        return strerror(EPERM);
    return nullptr;
}

// Removes the named temporary file after a failure, or says in *left why
// it stays, unless *left already names the old file, moved aside and not
// brought back: that one is the user's.
void remove_temp_file(int dir_fd, const std::string &temp_name, left_file *left)
{
    if (unlinkat(dir_fd, temp_name.c_str(), 0) != 0 && left->name.empty()) {
        left->name = temp_name;
        left->reason = strerror(errno);
    }
}

// The pattern with its X's made random.
const char *random_temp_name(std::string *name)
{
    unsigned char bytes[temp_name_random_letters];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return strerror(errno);
    *name = temp_name_pattern;
    size_t first = name->size() - temp_name_random_letters;
    for (size_t i = 0; i < temp_name_random_letters; i++)
        (*name)[first + i] = temp_name_letters[bytes[i] % (sizeof temp_name_letters - 1)];
    return nullptr;
}

std::string proc_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// O_TMPFILE makes a file with no name, which the kernel removes with the
// last descriptor, however the run ends. It is named later through its
// entry under /proc, so it is of use only where that entry is this very
// file: without /proc, or with something else mounted there, the named
// file serves instead. -1 where there can be no unnamed file; the file
// systems that cannot make one say EOPNOTSUPP, kernels older than the flag
// see a directory opened for writing and say EISDIR.
int open_unnamed_file(int dir_fd, mode_t mode, int *error)
{
    int fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = errno == EOPNOTSUPP || errno == EISDIR ? 0 : errno;
        return -1;
    }
    struct stat file {}, entry {};
    if (fstat(fd, &file) == 0 && stat(proc_path(fd).c_str(), &entry) == 0 &&
        file.st_dev == entry.st_dev && file.st_ino == entry.st_ino)
        return fd;
    close(fd);
    *error = 0;
    return -1;
}

// Gives the complete unnamed file a fresh temporary name in the directory,
// known to the signal handler, and sets *temp_name to it. Call with the
// ending signals held. Returns the reason on failure, nullptr on success.
const char *name_unnamed_file(int fd, int dir_fd, std::string *temp_name)
{
    std::string self = proc_path(fd);
    for (int tries = 0; tries < temp_name_tries; tries++) {
        std::string candidate;
        if (const char *reason = random_temp_name(&candidate))
            return reason;
        if (linkat(AT_FDCWD, self.c_str(), dir_fd, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            *temp_name = candidate;
            if (!watch_temp_file(dir_fd, candidate.c_str()))
                return strerror(ENAMETOOLONG);
            return nullptr;
        }
        if (errno != EEXIST)
            return strerror(errno);
    }
    return strerror(EEXIST);
}

// Creates and opens a named temporary file in the directory, known to the
// signal handler from the moment it exists. Call with the ending signals
// held. -1 with *reason set on failure.
int create_named_file(int dir_fd, mode_t mode, std::string *temp_name, const char **reason,
                      left_file *left)
{
    for (int tries = 0; tries < temp_name_tries; tries++) {
        std::string candidate;
        if ((*reason = random_temp_name(&candidate)) != nullptr)
            return -1;
        int fd = openat(dir_fd, candidate.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            *temp_name = candidate;
            if (!watch_temp_file(dir_fd, candidate.c_str())) {
                remove_temp_file(dir_fd, candidate, left);
                close(fd);
                *reason = strerror(ENAMETOOLONG);
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST) {
            *reason = strerror(errno);
            return -1;
        }
    }
    *reason = strerror(EEXIST);
    return -1;
}

// Gives the open, empty new file its identity, has it written and brings
// it to the disk. Returns the reason on failure, nullptr on success.
const char *fill_new_file(int fd, const file_identity &old, contents_writer write, void *context)
{
    const char *reason = give_identity(fd, old);
    if (reason == nullptr)
        reason = write(fd, context);
    if (reason == nullptr && fsync(fd) != 0)
        reason = strerror(errno);
    return reason;
}

// Renames temp_name over name. A file system that will not rename over a
// name that exists (fusefat says EEXIST, where a rename must replace) gets
// the old file moved aside under a temporary name of its own, the new one
// put in its place and the old one removed; should the new one not go in,
// the old one goes back. Either way a file is under name but for that
// moment, and the old one is never lost: whatever is left behind is named
// in *left. Returns 0, or the errno of the failure.
int rename_over(int dir_fd, const std::string &temp_name, const char *name, left_file *left)
{
    if (renameat(dir_fd, temp_name.c_str(), dir_fd, name) == 0)
        return 0;
    int error = errno;
    std::string aside;
    // Such a file system will not rename over an aside name that exists
    // either.
    if (error != EEXIST || random_temp_name(&aside) != nullptr ||
        renameat(dir_fd, name, dir_fd, aside.c_str()) != 0)
        return error;
    if (renameat(dir_fd, temp_name.c_str(), dir_fd, name) != 0) {
        error = errno;
        if (renameat(dir_fd, aside.c_str(), dir_fd, name) != 0) {
            left->name = aside;
            left->reason = strerror(errno);
        }
        return error;
    }
    if (unlinkat(dir_fd, aside.c_str(), 0) != 0) {
        left->name = aside;
        left->reason = strerror(errno);
    }
    return 0;
}

// Closes the complete temporary file and renames it over name, or on an
// earlier failure (reason set) removes it. Closed first: a file system may
// report a failed write only then (a FUSE or network file system's flush),
// and the old file must still be there when it does. Called with the
// ending signals held, *saved the mask from before, which it restores.
const char *put_in_place(int fd, int dir_fd, const std::string &temp_name, const char *name,
                         const sigset_t *saved, const char *reason, left_file *left)
{
    if (close(fd) != 0 && reason == nullptr)
        reason = strerror(errno);
    if (reason == nullptr) {
        if (int error = rename_over(dir_fd, temp_name, name, left); error != 0)
            reason = strerror(error);
    }
    if (reason != nullptr) {
        if (!temp_name.empty())
            remove_temp_file(dir_fd, temp_name, left);
        forget_temp_file();
        end_signal_hold(saved);
        return reason;
    }
    forget_temp_file();
    // Without this the rename may be lost in a crash, and the old file
    // come back.
    if (fsync(dir_fd) != 0)
        reason = strerror(errno);
    settle_run(reason == nullptr);
    end_signal_hold(saved);
    return reason;
}

const char *replace_through_unnamed_file(int fd, int dir_fd, const char *name,
                                         const file_identity &old, contents_writer write,
                                         void *context, left_file *left)
{
    const char *reason = fill_new_file(fd, old, write, context);
    if (reason != nullptr) {
        close(fd);
        return reason;
    }
    flush_standard_output();
    sigset_t saved;
    begin_signal_hold(&saved);
    std::string temp_name;
    reason = name_unnamed_file(fd, dir_fd, &temp_name);
    return put_in_place(fd, dir_fd, temp_name, name, &saved, reason, left);
}

// Where there can be no unnamed file: a named one, which the signal handler
// removes but a SIGKILL or a crash leaves behind.
const char *replace_through_named_file(int dir_fd, const char *name, const file_identity &old,
                                       contents_writer write, void *context, left_file *left)
{
    sigset_t saved;
    begin_signal_hold(&saved);
    std::string temp_name;
    const char *reason = nullptr;
    int fd = create_named_file(dir_fd, temp_file_mode(old), &temp_name, &reason, left);
    end_signal_hold(&saved);
    if (fd < 0)
        return reason;
    reason = fill_new_file(fd, old, write, context);
    flush_standard_output();
    begin_signal_hold(&saved);
    return put_in_place(fd, dir_fd, temp_name, name, &saved, reason, left);
}

}  // namespace

const char *replace_file(int dir_fd, const char *name, const file_identity &old,
                         contents_writer write, void *context, left_file *left)
{
    if (const char *reason = refuse_unrenamable(dir_fd, old))
        return reason;
    int error = 0;
    int fd = open_unnamed_file(dir_fd, temp_file_mode(old), &error);
    if (fd >= 0)
        return replace_through_unnamed_file(fd, dir_fd, name, old, write, context, left);
    if (error != 0)
        return strerror(error);
    return replace_through_named_file(dir_fd, name, old, write, context, left);
}

// SPDX-License-Identifier: Zlib
#include "output/replace.h"

#include <fcntl.h>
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
constexpr mode_t temp_file_mode = 0600;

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
int open_unnamed_file(int dir_fd, int *error)
{
    int fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, temp_file_mode);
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
int create_named_file(int dir_fd, std::string *temp_name, const char **reason)
{
    for (int tries = 0; tries < temp_name_tries; tries++) {
        std::string candidate;
        if ((*reason = random_temp_name(&candidate)) != nullptr)
            return -1;
        int fd = openat(dir_fd, candidate.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, temp_file_mode);
        if (fd >= 0) {
            *temp_name = candidate;
            if (!watch_temp_file(dir_fd, candidate.c_str())) {
                unlinkat(dir_fd, candidate.c_str(), 0);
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

// Renames the complete temporary file over name, or on an earlier failure
// (reason set) removes it; then closes fd, so that the file has a name for
// as long as it is open. Called with the ending signals held, *saved the
// mask from before, which it restores.
const char *put_in_place(int fd, int dir_fd, const std::string &temp_name, const char *name,
                         const sigset_t *saved, const char *reason)
{
    if (reason == nullptr && renameat(dir_fd, temp_name.c_str(), dir_fd, name) != 0)
        reason = strerror(errno);
    if (reason != nullptr) {
        if (!temp_name.empty())
            unlinkat(dir_fd, temp_name.c_str(), 0);
        forget_temp_file();
        close(fd);
        end_signal_hold(saved);
        return reason;
    }
    forget_temp_file();
    if (close(fd) != 0)
        reason = strerror(errno);
    // Without this the rename may be lost in a crash, and the old file
    // come back.
    if (fsync(dir_fd) != 0 && reason == nullptr)
        reason = strerror(errno);
    settle_run(reason == nullptr);
    end_signal_hold(saved);
    return reason;
}

const char *replace_through_unnamed_file(int fd, int dir_fd, const char *name,
                                         const file_identity &old, contents_writer write,
                                         void *context)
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
    return put_in_place(fd, dir_fd, temp_name, name, &saved, reason);
}

// Where there can be no unnamed file: a named one, which the signal handler
// removes but a SIGKILL or a crash leaves behind.
const char *replace_through_named_file(int dir_fd, const char *name, const file_identity &old,
                                       contents_writer write, void *context)
{
    sigset_t saved;
    begin_signal_hold(&saved);
    std::string temp_name;
    const char *reason = nullptr;
    int fd = create_named_file(dir_fd, &temp_name, &reason);
    end_signal_hold(&saved);
    if (fd < 0)
        return reason;
    reason = fill_new_file(fd, old, write, context);
    flush_standard_output();
    begin_signal_hold(&saved);
    return put_in_place(fd, dir_fd, temp_name, name, &saved, reason);
}

}  // namespace

const char *replace_file(int dir_fd, const char *name, const file_identity &old,
                         contents_writer write, void *context)
{
    int error = 0;
    int fd = open_unnamed_file(dir_fd, &error);
    if (fd >= 0)
        return replace_through_unnamed_file(fd, dir_fd, name, old, write, context);
    if (error != 0)
        return strerror(error);
    return replace_through_named_file(dir_fd, name, old, write, context);
}

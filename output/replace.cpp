// SPDX-License-Identifier: Zlib
#include "output/replace.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "output/leftovers.h"
#include "signals/signals.h"

namespace {

constexpr size_t temp_name_random_letters = 6;  // the pattern's X's
// Names already taken are skipped; this many taken in a row is not chance.
// As many turns for a file put at the name by another run while the old
// one is aside.
constexpr int temp_name_tries = 100;
// A file that replaces another starts as the run's own, until it takes the
// old file's identity. A new file is made with the mode a shell redirect
// asks for, and nothing more is done to it: the kernel gives it the
// directory's default ACL, or the umask where there is none.
constexpr mode_t replacing_file_mode = 0600;
constexpr mode_t new_file_mode = 0666;
// Flags of the directory or the old file that refuse the rename.
constexpr int unrenamable_flags = FS_APPEND_FL | FS_IMMUTABLE_FL;

// The temporary file: its name once it has one, and a second descriptor
// of it that holds its lock (leftovers.h) until it is renamed or removed.
// The lock belongs to the open file, which the second descriptor keeps
// open after the first one's close has said whether the write held.
struct temp_file {
    std::string name;
    int lock_fd = -1;
};

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A second descriptor of fd's open file, holding its lock where the file
// system keeps locks. -1 where there is none.
int hold_lock(int fd)
{
    int lock_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock_fd >= 0)
        lock_temp_file(lock_fd);
    return lock_fd;
}

void release_lock(temp_file *temp)
{
    if (temp->lock_fd >= 0)
        close(temp->lock_fd);
    temp->lock_fd = -1;
}

mode_t temp_file_mode(const file_identity &old)
{
    return old.exists ? replacing_file_mode : new_file_mode;
}

// A rename takes the temporary name out of the directory and the old file
// with it: an append-only or immutable directory refuses it, and so does
// an append-only or immutable old file. An append-only directory would
// not let the temporary file go again either, so this is asked before
// anything is made. Flags that cannot be read are taken as none.
failure refuse_unrenamable(int dir_fd, const file_identity &old)
{
    int flags = 0;
    if (ioctl(dir_fd, FS_IOC_GETFLAGS, &flags) != 0)
        flags = 0;
    // As the rename itself would refuse.
    if (((flags | old.flags) & unrenamable_flags) != 0)
        return system_failure("renameat", EPERM);
    return failure();
}

// Removes the named temporary file after a failure, or says in *left why
// it stays.
void remove_temp_file(int dir_fd, const std::string &temp_name, left_file *left)
{
    if (unlinkat(dir_fd, temp_name.c_str(), 0) != 0 && left->temp_name.empty()) {
        left->temp_name = temp_name;
        left->reason = system_failure("unlinkat", errno);
    }
}

// The pattern with its X's made random.
failure random_temp_name(std::string *name)
{
    unsigned char bytes[temp_name_random_letters];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return system_failure("getrandom", errno);
    *name = temp_name_pattern;
    size_t first = name->size() - temp_name_random_letters;
    for (size_t i = 0; i < temp_name_random_letters; i++)
        (*name)[first + i] = temp_name_letters[bytes[i] % (sizeof temp_name_letters - 1)];
    return failure();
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
// see a directory opened for writing and say EISDIR; any other failure of
// the open is set in *error.
int open_unnamed_file(int dir_fd, mode_t mode, failure *error)
{
    int fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR)
            *error = system_failure("openat", errno);
        return -1;
    }
    struct stat file {}, entry {};
    if (fstat(fd, &file) == 0 && stat(proc_path(fd).c_str(), &entry) == 0 &&
        file.st_dev == entry.st_dev && file.st_ino == entry.st_ino)
        return fd;
    close(fd);
    return -1;
}

// Tries fresh random temporary names in turn until attempt takes one:
// attempt returns no failure when it did, a failure with EEXIST where the
// name was taken (try the next), or the failure that stops it. Returns
// that failure, the last EEXIST when every name was taken, or no failure.
template <typename Attempt>
failure with_random_name(Attempt attempt)
{
    failure last;
    for (int tries = 0; tries < temp_name_tries; tries++) {
        std::string candidate;
        if (failure f = random_temp_name(&candidate); failed(f))
            return f;
        last = attempt(candidate);
        if (!failed(last) || last.number != EEXIST)
            return last;
    }
    return last;
}

// Gives the complete unnamed file a fresh temporary name in the directory,
// known to the signal handler, and sets *temp_name to it. Call with the
// ending signals held and the file's lock taken. Returns the failure of
// the call that failed, or no failure.
failure name_unnamed_file(int fd, int dir_fd, std::string *temp_name)
{
    std::string self = proc_path(fd);
    return with_random_name([&](const std::string &candidate) {
        if (linkat(AT_FDCWD, self.c_str(), dir_fd, candidate.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return system_failure("linkat", errno);
        *temp_name = candidate;
        if (!watch_temp_file(dir_fd, candidate.c_str()))
            return system_failure("watch_temp_file", ENAMETOOLONG);
        return failure();
    });
}

// Whether the file just made as fd holds its lock and is still the one at
// candidate. In the moment between the two, a tidying run may have taken
// it for a dead run's, and removes it.
bool still_ours(int fd, int dir_fd, const std::string &candidate)
{
    if (lock_temp_file(fd) == EWOULDBLOCK)
        return false;
    struct stat made {}, named {};
    return fstat(fd, &made) == 0 &&
           fstatat(dir_fd, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(made, named);
}

// Creates and opens a named temporary file in the directory, locked, and
// known to the signal handler from the moment it is the run's. Call with
// the ending signals held. Sets *fd to it, and returns the failure of the
// call that failed, *fd then -1, or no failure.
failure create_named_file(int dir_fd, mode_t mode, temp_file *temp, int *fd, left_file *left)
{
    *fd = -1;
    return with_random_name([&](const std::string &candidate) {
        int made = openat(dir_fd, candidate.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (made < 0)
            return system_failure("openat", errno);
        failure f;
        // Taken by a tidying run, as if the name had been another's.
        if (!still_ours(made, dir_fd, candidate)) {
            f = system_failure("still_ours", EEXIST);
        } else if (!watch_temp_file(dir_fd, candidate.c_str())) {
            remove_temp_file(dir_fd, candidate, left);
            f = system_failure("watch_temp_file", ENAMETOOLONG);
        }
        if (failed(f)) {
            close(made);
            return f;
        }
        *fd = made;
        temp->name = candidate;
        temp->lock_fd = fcntl(made, F_DUPFD_CLOEXEC, 0);
        return failure();
    });
}

// Gives the open, empty new file its identity, has it written and brings
// it to the disk. Returns the failure of the step that failed, or no
// failure.
failure fill_new_file(int fd, const file_identity &old, contents_writer write, void *context)
{
    if (failure f = give_identity(fd, old); failed(f))
        return f;
    if (failure f = write(fd, context); failed(f))
        return f;
    if (fsync(fd) != 0)
        return system_failure("fsync", errno);
    return failure();
}

// With the old file of name moved aside as aside (or nothing at name),
// puts temp_name in its place and removes the old file; where another
// run's whole new file took the name meanwhile (its rename over the name
// needs no lock and finds it free), that one supersedes the old file and
// is moved aside in its turn. Should the new one not go in, the old one
// goes back. Returns the failure that stopped it, or no failure.
failure move_in_through_aside(int dir_fd, const std::string &temp_name, const char *name,
                              const std::string &aside, left_file *left)
{
    for (int tries = 0; tries < temp_name_tries; tries++) {
        bool moved = renameat(dir_fd, name, dir_fd, aside.c_str()) == 0;
        // Gone from the name since: there is nothing to move aside.
        if (!moved && errno != ENOENT)
            return system_failure("renameat", errno);
        if (renameat(dir_fd, temp_name.c_str(), dir_fd, name) == 0) {
            if (moved && unlinkat(dir_fd, aside.c_str(), 0) != 0 && errno != ENOENT)
                left->kept_as = aside;
            return failure();
        }
        failure f = system_failure("renameat", errno);
        if (f.number == EEXIST) {
            if (moved && unlinkat(dir_fd, aside.c_str(), 0) != 0 && errno != ENOENT) {
                f = system_failure("unlinkat", errno);
                left->kept_as = aside;
                return f;
            }
            continue;
        }
        if (moved && renameat(dir_fd, aside.c_str(), dir_fd, name) != 0)
            left->kept_as = aside;
        return f;
    }
    return system_failure("renameat", EEXIST);
}

// A file system that will not rename over a name that exists (fusefat
// says EEXIST, where a rename must replace): the old file is moved aside
// under the name derived from its own (aside_name), the new one put in its
// place and the old one removed, all with the folder's lock held, so that
// no two runs move files of one folder aside at once and a run ended
// meanwhile leaves what the next save finishes (tidy_folder). The lock is
// waited for with the signals free: nothing is aside yet, and the signal
// handler removes the temporary file. Called with them held, *saved the
// mask from before. Returns the failure that stopped it, or no failure.
failure replace_through_aside(int dir_fd, const std::string &temp_name, const char *name,
                              sigset_t *saved, left_file *left)
{
    std::string aside = aside_name(name);
    if (aside.empty())
        return system_failure("aside_name", ENAMETOOLONG);
    end_signal_hold(saved);
    bool locked = lock_folder(dir_fd, true);
    begin_signal_hold(saved);
    failure f;
    if (locked) {
        // What an earlier run left aside is tidied first.
        f = restore_aside(dir_fd, name);
    } else {
        // Without the lock, an old file aside may be a live run's.
        struct stat info {};
        if (fstatat(dir_fd, aside.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            f = system_failure("lock_folder", EEXIST);
    }
    if (!failed(f))
        f = move_in_through_aside(dir_fd, temp_name, name, aside, left);
    if (locked)
        unlock_folder(dir_fd);
    return f;
}

// Renames temp_name over name, by way of replace_through_aside where the
// file system refuses. Returns the failure that stopped it, or no failure.
failure rename_over(int dir_fd, const std::string &temp_name, const char *name, sigset_t *saved,
                    left_file *left)
{
    if (renameat(dir_fd, temp_name.c_str(), dir_fd, name) == 0)
        return failure();
    if (errno != EEXIST)
        return system_failure("renameat", errno);
    return replace_through_aside(dir_fd, temp_name, name, saved, left);
}

// Closes the complete temporary file and renames it over name, or on an
// earlier failure (reason failed) removes it. Closed first: a file system may
// report a failed write only then (a FUSE or network file system's flush),
// and the old file must still be there when it does. Called with the
// ending signals held, *saved the mask from before, which it restores.
// The file's lock is let go last, once its name is gone.
failure put_in_place(int fd, int dir_fd, temp_file *temp, const char *name, sigset_t *saved,
                     failure reason, left_file *left)
{
    if (close(fd) != 0 && !failed(reason))
        reason = system_failure("close", errno);
    if (!failed(reason))
        reason = rename_over(dir_fd, temp->name, name, saved, left);
    if (failed(reason)) {
        if (!temp->name.empty())
            remove_temp_file(dir_fd, temp->name, left);
        forget_temp_file();
        end_signal_hold(saved);
        release_lock(temp);
        return reason;
    }
    forget_temp_file();
    // Without this the rename may be lost in a crash, and the old file
    // come back.
    if (fsync(dir_fd) != 0)
        reason = system_failure("fsync", errno);
    settle_run(!failed(reason));
    end_signal_hold(saved);
    release_lock(temp);
    return reason;
}

failure replace_through_unnamed_file(int fd, int dir_fd, const char *name, const file_identity &old,
                                     contents_writer write, void *context, left_file *left)
{
    failure reason = fill_new_file(fd, old, write, context);
    if (failed(reason)) {
        close(fd);
        return reason;
    }
    flush_standard_output();
    temp_file temp;
    // Locked before it has a name, so that no other run ever finds it
    // unlocked.
    temp.lock_fd = hold_lock(fd);
    sigset_t saved;
    begin_signal_hold(&saved);
    reason = name_unnamed_file(fd, dir_fd, &temp.name);
    return put_in_place(fd, dir_fd, &temp, name, &saved, reason, left);
}

// Where there can be no unnamed file: a named one, which the signal handler
// removes but a SIGKILL or a crash leaves behind, for the next save into
// the folder to remove.
failure replace_through_named_file(int dir_fd, const char *name, const file_identity &old,
                                   contents_writer write, void *context, left_file *left)
{
    sigset_t saved;
    begin_signal_hold(&saved);
    temp_file temp;
    int fd = -1;
    failure reason = create_named_file(dir_fd, temp_file_mode(old), &temp, &fd, left);
    end_signal_hold(&saved);
    if (failed(reason))
        return reason;
    reason = fill_new_file(fd, old, write, context);
    flush_standard_output();
    begin_signal_hold(&saved);
    return put_in_place(fd, dir_fd, &temp, name, &saved, reason, left);
}

}  // namespace

failure replace_file(int dir_fd, const char *name, const file_identity &old, contents_writer write,
                     void *context, left_file *left)
{
    if (failure refusal = refuse_unrenamable(dir_fd, old); failed(refusal))
        return refusal;
    failure error;
    int fd = open_unnamed_file(dir_fd, temp_file_mode(old), &error);
    if (fd >= 0)
        return replace_through_unnamed_file(fd, dir_fd, name, old, write, context, left);
    if (failed(error))
        return error;
    return replace_through_named_file(dir_fd, name, old, write, context, left);
}

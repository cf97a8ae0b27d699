// SPDX-License-Identifier: Zlib
#include "output/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "output/target.h"

namespace {

// A file or folder opened only to look at it or lock it: never a terminal
// taken over, never a wait on a FIFO or a lease.
constexpr int probe_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the lock held through one open of a file keeps out another open
// of it, other: a file system that takes every lock and keeps nobody out
// would let a run remove what a live run holds.
bool lock_keeps_out(int other)
{
    if (other < 0)
        return false;
    bool kept_out = flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(other);
    return kept_out;
}

// Whether the file at name in the directory is one the save may take for
// its own: a regular file, and in a shared sticky directory only one of
// the run's user or the directory's owner (may_write_in), so that nobody
// can plant an old file for another user's run to put at a name.
bool may_tidy(int dir_fd, const char *name, struct stat *info)
{
    struct stat dir {};
    return fstat(dir_fd, &dir) == 0 && fstatat(dir_fd, name, info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info->st_mode) && may_write_in(dir, *info);
}

// A temporary file nobody holds goes. Its lock is taken shared, so that
// two tidying runs do not keep each other out, and the run that made it
// has its own exclusive one refused. Only a regular file with one name,
// still at that name when it goes.
void remove_if_dead(int dir_fd, const char *name)
{
    struct stat seen {};
    if (!may_tidy(dir_fd, name, &seen) || seen.st_nlink != 1)
        return;
    int fd = openat(dir_fd, name, probe_flags);
    if (fd < 0)
        return;
    struct stat held {}, now {};
    if (fstat(fd, &held) == 0 && same_file(held, seen) && flock(fd, LOCK_SH | LOCK_NB) == 0 &&
        lock_keeps_out(openat(dir_fd, name, probe_flags)) &&
        fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, held))
        unlinkat(dir_fd, name, 0);
    close(fd);
}

}  // namespace

bool is_temp_name(const char *name)
{
    size_t prefix = strlen(temp_name_prefix);
    if (strncmp(name, temp_name_prefix, prefix) != 0 || strlen(name) != strlen(temp_name_pattern))
        return false;
    for (const char *letter = name + prefix; *letter != '\0'; letter++)
        if (strchr(temp_name_letters, *letter) == nullptr)
            return false;
    return true;
}

std::string aside_name(const std::string &name)
{
    std::string aside = aside_name_prefix + name;
    return aside.size() > NAME_MAX ? std::string() : aside;
}

bool lock_folder(int dir_fd, bool wait)
{
    int operation = LOCK_EX | (wait ? 0 : LOCK_NB);
    while (flock(dir_fd, operation) != 0)
        if (errno != EINTR)
            return false;
    if (lock_keeps_out(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)))
        return true;
    unlock_folder(dir_fd);
    return false;
}

void unlock_folder(int dir_fd)
{
    flock(dir_fd, LOCK_UN);
}

int lock_temp_file(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

failure restore_aside(int dir_fd, const std::string &name)
{
    std::string aside = aside_name(name);
    if (aside.empty())
        return failure();
    struct stat info {};
    if (fstatat(dir_fd, aside.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? failure() : system_failure("fstatat", errno);
    if (!may_tidy(dir_fd, aside.c_str(), &info))
        return system_failure("may_tidy", EEXIST);
    if (fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        // Something the user may want stands at the name: only a regular
        // file, whole as every file the save puts there is, makes the old
        // one superseded.
        if (!S_ISREG(info.st_mode))
            return system_failure("fstatat", EEXIST);
        if (unlinkat(dir_fd, aside.c_str(), 0) == 0 || errno == ENOENT)
            return failure();
        return system_failure("unlinkat", errno);
    }
    if (errno != ENOENT)
        return system_failure("fstatat", errno);
    // Never over a new file that another run's save put there meanwhile;
    // a file system or kernel that cannot say so (EINVAL, ENOSYS) gets the
    // plain rename.
    if (renameat2(dir_fd, aside.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS)
            return system_failure("renameat2", errno);
        if (renameat(dir_fd, aside.c_str(), dir_fd, name.c_str()) != 0)
            return system_failure("renameat", errno);
    }
    // The old file is back; a crash must not hide it again.
    fsync(dir_fd);
    return failure();
}

void tidy_folder(int dir_fd)
{
    int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0)
        return;
    DIR *dir = fdopendir(list_fd);
    if (dir == nullptr) {
        close(list_fd);
        return;
    }
    std::vector<std::string> temps, asides;
    size_t aside_prefix = strlen(aside_name_prefix);
    // readdir64: an inode number beyond 32 bits must not end the listing
    // on a 32-bit machine.
    while (const struct dirent64 *entry = readdir64(dir)) {
        if (is_temp_name(entry->d_name))
            temps.emplace_back(entry->d_name);
        else if (strncmp(entry->d_name, aside_name_prefix, aside_prefix) == 0 &&
                 entry->d_name[aside_prefix] != '\0')
            asides.emplace_back(entry->d_name + aside_prefix);
    }
    closedir(dir);
    // A run that holds the lock is in the middle of such a move and
    // finishes it itself.
    if (!asides.empty() && lock_folder(dir_fd, false)) {
        for (const std::string &name : asides)
            restore_aside(dir_fd, name);
        unlock_folder(dir_fd);
    }
    for (const std::string &name : temps)
        remove_if_dead(dir_fd, name.c_str());
}

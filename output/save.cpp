// SPDX-License-Identifier: Zlib
#include "output/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "output/bmp_writer.h"
#include "output/identity.h"
#include "output/leftovers.h"
#include "output/messages.h"
#include "output/replace.h"
#include "output/target.h"
#include "signals/signals.h"

namespace {

const char *write_picture(int fd, void *surface)
{
    return write_bmp(static_cast<SDL_Surface *>(surface), fd);
}

// A device or FIFO takes the picture as it comes, as from a shell
// redirect; O_TRUNC is left out so that a regular file put there since the
// name was looked at is not emptied, and is refused instead. Another
// user's FIFO in a shared sticky directory is refused before it is opened,
// and again should another have been put there by then.
const char *write_in_place(SDL_Surface *surface, int dir_fd, const struct stat &dir,
                           const char *name, const struct stat &seen)
{
    if (S_ISFIFO(seen.st_mode) && !may_write_in(dir, seen))
        return strerror(EACCES);
    int fd = openat(dir_fd, name, O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    struct stat info {};
    const char *reason = nullptr;
    if (fstat(fd, &info) != 0)
        reason = strerror(errno);
    else if (S_ISREG(info.st_mode))
        reason = strerror(EAGAIN);
    else if (S_ISFIFO(info.st_mode) && !may_write_in(dir, info))
        reason = strerror(EACCES);
    if (reason == nullptr)
        reason = write_bmp(surface, fd);
    if (close(fd) != 0 && reason == nullptr)
        reason = strerror(errno);
    if (reason == nullptr) {
        flush_standard_output();
        sigset_t saved;
        begin_signal_hold(&saved);
        settle_run(true);
        end_signal_hold(&saved);
    }
    return reason;
}

// The path of name in the target's directory, as the user would write it.
std::string path_in(const output_target &target, const std::string &name)
{
    if (target.dir == ".")
        return name;
    return target.dir + (target.dir.back() == '/' ? "" : "/") + name;
}

const char *replace_regular_file(SDL_Surface *surface, int dir_fd, const struct stat &dir,
                                 const output_target &target, left_file *left)
{
    file_identity old;
    std::string path = path_in(target, target.name);
    if (const char *reason = read_identity(dir_fd, target.name.c_str(), path.c_str(), &old))
        return reason;
    if (!may_write_in(dir, old.info))
        return strerror(EACCES);
    return replace_file(dir_fd, target.name.c_str(), old, write_picture, surface, left);
}

// What is at the name decides how it is written, looked at in the
// directory the save then works in.
const char *save_in_directory(SDL_Surface *surface, int dir_fd, const output_target &target,
                              left_file *left)
{
    if (target.name.empty())
        return strerror(EISDIR);
    struct stat dir {};
    if (fstat(dir_fd, &dir) != 0)
        return strerror(errno);
    struct stat info {};
    int found = fstatat(dir_fd, target.name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
    // What an ended save left is finished first, so that the save looks at
    // what is at the name afterwards: a file that goes back to it is the
    // old file to replace. Not where a device or FIFO is written into.
    if ((found != 0 && errno == ENOENT) || (found == 0 && S_ISREG(info.st_mode))) {
        tidy_folder(dir_fd);
        found = fstatat(dir_fd, target.name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
    }
    if (found != 0) {
        if (errno != ENOENT)
            return strerror(errno);
        return replace_file(dir_fd, target.name.c_str(), file_identity(), write_picture, surface,
                            left);
    }
    if (S_ISREG(info.st_mode))
        return replace_regular_file(surface, dir_fd, dir, target, left);
    if (S_ISDIR(info.st_mode))
        return strerror(EISDIR);
    return write_in_place(surface, dir_fd, dir, target.name.c_str(), info);
}

const char *save_to_target(SDL_Surface *surface, const output_target &target, left_file *left,
                           bool *folder_missing)
{
    // Opened once: every later step is relative to it. Read-only, since a
    // descriptor opened with O_PATH cannot be synced.
    int dir_fd = open(target.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        *folder_missing = errno == ENOENT;
        return strerror(errno);
    }
    const char *reason = save_in_directory(surface, dir_fd, target, left);
    // Its close writes nothing back, and the sync has already said whether
    // the rename is on the disk.
    close(dir_fd);
    return reason;
}

// The folder of an output name that is no link, as the user would name it.
std::string own_folder(const output_target &target, const char *path)
{
    if (target.dir == "." || target.dir + target.name != path)
        return std::string();
    std::string folder = target.dir;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

}  // namespace

bool save_picture(SDL_Surface *surface, const char *path)
{
    output_target target;
    left_file left;
    bool folder_missing = false;
    const char *reason = find_target(path, &target);
    if (reason == nullptr)
        reason = save_to_target(surface, target, &left, &folder_missing);
    if (reason != nullptr) {
        printf(output_messages::save_failed, reason);
        std::string folder = folder_missing ? own_folder(target, path) : std::string();
        if (!folder.empty())
            fprintf(stderr, output_messages::folder_missing, path, folder.c_str());
        else
            fprintf(stderr, output_messages::cannot_write, path, reason);
    }
    if (!left.temp_name.empty())
        fprintf(stderr, output_messages::cannot_remove, path_in(target, left.temp_name).c_str(),
                left.reason);
    // Also after a save that worked: the old file, moved aside where the
    // file system would not rename over it, may not have gone. It is the
    // only copy of the old picture: never called a file to remove.
    if (!left.kept_as.empty())
        fprintf(stderr, output_messages::old_kept, path_in(target, target.name).c_str(),
                path_in(target, left.kept_as).c_str());
    return reason == nullptr;
}

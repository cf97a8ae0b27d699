// SPDX-License-Identifier: Zlib
#include "output/save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "output/bmp_writer.h"
#include "output/identity.h"
#include "output/leftovers.h"
#include "output/messages.h"
#include "output/replace.h"
#include "output/target.h"
#include "signals/signals.h"

namespace {

failure write_picture(int fd, void *surface)
{
    return write_bmp(static_cast<SDL_Surface *>(surface), fd);
}

// A device or FIFO takes the picture as it comes, as from a shell
// redirect; O_TRUNC is left out so that a regular file put there since the
// name was looked at is not emptied, and is refused instead. Another
// user's FIFO in a shared sticky directory is refused before it is opened,
// and again should another have been put there by then.
failure write_in_place(SDL_Surface *surface, int dir_fd, const struct stat &dir, const char *name,
                       const struct stat &seen)
{
    if (S_ISFIFO(seen.st_mode) && !may_write_in(dir, seen))
        return system_failure("may_write_in", EACCES);
    int fd = openat(dir_fd, name, O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return system_failure("openat", errno);
    struct stat info {};
    failure reason;
    if (fstat(fd, &info) != 0)
        reason = system_failure("fstat", errno);
    else if (S_ISREG(info.st_mode))
        reason = system_failure("fstat", EAGAIN);
    else if (S_ISFIFO(info.st_mode) && !may_write_in(dir, info))
        reason = system_failure("may_write_in", EACCES);
    if (!failed(reason))
        reason = write_bmp(surface, fd);
    if (close(fd) != 0 && !failed(reason))
        reason = system_failure("close", errno);
    if (!failed(reason)) {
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

// How often the name is looked at, where a regular file seen there is gone
// by the time it is opened.
constexpr int name_looks = 3;

// Whether the old file's look failed because it is gone: from the name
// (ENOENT), or, once opened, from the file system, which a network file
// system, and a FUSE one that removes an open file at once, say as ESTALE.
bool gone_since_seen(const failure &f)
{
    return f.number == ENOENT || f.number == ESTALE;
}

// What is at the name decides how it is written, looked at in the
// directory the save then works in.
failure save_in_directory(SDL_Surface *surface, int dir_fd, const output_target &target,
                          left_file *left)
{
    // A name ending in '/' is the folder itself, which open refuses to
    // write as it refuses any directory.
    if (target.name.empty())
        return system_failure("openat", EISDIR);
    struct stat dir {};
    if (fstat(dir_fd, &dir) != 0)
        return system_failure("fstat", errno);
    const char *name = target.name.c_str();
    std::string path = path_in(target, target.name);
    for (int look = 1;; look++) {
        struct stat info {};
        int found = fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW);
        // What an ended save left is finished first, so that the save looks
        // at what is at the name afterwards: a file that goes back to it is
        // the old file to replace. Not where a device or FIFO is written
        // into.
        if ((found != 0 && errno == ENOENT) || (found == 0 && S_ISREG(info.st_mode))) {
            tidy_folder(dir_fd);
            found = fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW);
        }
        if (found != 0) {
            if (errno != ENOENT)
                return system_failure("fstatat", errno);
            return replace_file(dir_fd, name, file_identity(), write_picture, surface, left);
        }
        if (S_ISDIR(info.st_mode))
            return system_failure("openat", EISDIR);
        if (!S_ISREG(info.st_mode))
            return write_in_place(surface, dir_fd, dir, name, info);
        file_identity old;
        failure f = read_identity(dir_fd, name, path.c_str(), &old);
        // Gone since it was looked at: another run saving the name on a file
        // system that will not rename over it moves the old file aside for
        // a moment and then removes it, as a user may move it away. What is
        // there now decides.
        if (gone_since_seen(f) && look < name_looks)
            continue;
        if (failed(f))
            return f;
        if (!may_write_in(dir, old.info))
            return system_failure("may_write_in", EACCES);
        return replace_file(dir_fd, name, old, write_picture, surface, left);
    }
}

failure save_to_target(SDL_Surface *surface, const output_target &target, left_file *left)
{
    // Opened once: every later step is relative to it. Read-only, since a
    // descriptor opened with O_PATH cannot be synced. The folder is named
    // in the failure: that it is missing is said in words of its own.
    int dir_fd = open(target.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return system_failure("open", errno, target.dir);
    failure reason = save_in_directory(surface, dir_fd, target, left);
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

// Why the save failed, where reason says it failed, and what it left
// beside the name: the module's one place that prints.
void print_save(const failure &reason, const output_target &target, const char *path,
                const left_file &left)
{
    if (failed(reason)) {
        std::string text = failure_text(reason);
        printf(output_messages::save_failed, text.c_str());
        bool folder_missing =
            reason.number == ENOENT && !reason.path.empty() && reason.path == target.dir;
        std::string folder = folder_missing ? own_folder(target, path) : std::string();
        if (!folder.empty())
            fprintf(stderr, output_messages::folder_missing, path, folder.c_str());
        else
            fprintf(stderr, output_messages::cannot_write, path, text.c_str());
    }
    if (!left.temp_name.empty())
        fprintf(stderr, output_messages::cannot_remove, path_in(target, left.temp_name).c_str(),
                failure_text(left.reason).c_str());
    // Also after a save that worked: the old file, moved aside where the
    // file system would not rename over it, may not have gone. It is the
    // only copy of the old picture: never called a file to remove.
    if (!left.kept_as.empty())
        fprintf(stderr, output_messages::old_kept, path_in(target, target.name).c_str(),
                path_in(target, left.kept_as).c_str());
}

}  // namespace

bool save_picture(SDL_Surface *surface, const char *path)
{
    output_target target;
    left_file left;
    failure reason = find_target(path, &target);
    if (!failed(reason))
        reason = save_to_target(surface, target, &left);
    print_save(reason, target, path, left);
    return !failed(reason);
}

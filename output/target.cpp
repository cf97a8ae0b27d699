// SPDX-License-Identifier: Zlib
#include "output/target.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {

// As many symbolic links in a row as the kernel follows in one path.
constexpr int max_link_hops = 40;

std::string directory_part(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_part(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// directory_part as a name open() takes.
std::string directory_to_open(const std::string &path)
{
    std::string dir = directory_part(path);
    return dir.empty() ? "." : dir;
}

void set_target(const std::string &path, output_target *target)
{
    target->dir = directory_to_open(path);
    target->name = name_part(path);
}

// Whether file, in dir, is the run's user's or dir's owner's where dir is
// sticky and writable by the classes in shared_by.
bool trusted_in(const struct stat &dir, const struct stat &file, mode_t shared_by)
{
    bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & shared_by) != 0;
    return !shared || file.st_uid == geteuid() || file.st_uid == dir.st_uid;
}

failure refuse_to_follow(const std::string &link, const struct stat &info)
{
    struct stat dir {};
    if (stat(directory_to_open(link).c_str(), &dir) != 0)
        return system_failure("stat", errno);
    if (!may_follow_in(dir, info))
        return system_failure("may_follow_in", EACCES);
    return failure();
}

}  // namespace

bool may_follow_in(const struct stat &dir, const struct stat &link)
{
    return trusted_in(dir, link, S_IWOTH);
}

bool may_write_in(const struct stat &dir, const struct stat &file)
{
    return trusted_in(dir, file, S_IWOTH | S_IWGRP);
}

// Follows the links by hand rather than asking for the final path: that
// fails on a dangling link, whose target is exactly the file to create.
failure find_target(const char *name, output_target *target)
{
    std::string path = name;
    for (int hops = 0;; hops++) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) {
            // A missing directory on the way is reported by the save itself.
            if (errno != ENOENT)
                return system_failure("lstat", errno);
            set_target(path, target);
            return failure();
        }
        if (!S_ISLNK(info.st_mode)) {
            set_target(path, target);
            return failure();
        }
        // As the kernel says it of a path with too many links in a row.
        if (hops == max_link_hops)
            return system_failure("readlink", ELOOP);
        if (failure refusal = refuse_to_follow(path, info); failed(refusal))
            return refusal;
        char text[PATH_MAX];
        ssize_t length = readlink(path.c_str(), text, sizeof text);
        if (length < 0)
            return system_failure("readlink", errno);
        if (static_cast<size_t>(length) == sizeof text)
            return system_failure("readlink", ENAMETOOLONG);
        // A relative link is relative to the directory it sits in.
        std::string link(text, static_cast<size_t>(length));
        path = link[0] == '/' ? link : directory_part(path) + link;
    }
}

// SPDX-License-Identifier: Zlib
#include "output/identity.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr mode_t permission_bits = 0777;
constexpr mode_t group_bits = 0070;
constexpr int group_shift = 3;

constexpr char acl_attribute[] = "system.posix_acl_access";
// Copied as they are; trusted.* is for root's own tools, and the other
// system.* attributes are not the file's own.
constexpr const char *copied_prefixes[] = {"user.", "security."};

// The kernel's ACL in attribute form: a little-endian header of 4 bytes,
// then entries of 8 bytes (tag and permissions of 2 bytes each, id of 4).
constexpr size_t acl_header_size = 4;
constexpr size_t acl_entry_size = 8;
constexpr unsigned acl_tag_group_obj = 0x04;
constexpr unsigned acl_tag_mask = 0x10;
constexpr unsigned acl_permission_bits = 07;
// An attribute that grows between the size query and the read is read again.
constexpr int attribute_read_tries = 5;

// Errors that mean the file system or the run cannot carry an attribute
// over, not that the save failed.
bool attribute_refused(int error)
{
    return error == EOPNOTSUPP || error == EPERM || error == EACCES || error == ENODATA ||
           error == EINVAL;
}

// A refusal of fchmod by a file system that keeps no modes: bindfs with
// --chmod-deny says EPERM, fusefat ENOSYS.
bool mode_refused(int error)
{
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

// A refusal of fchown for want of the right to give the file away: EPERM,
// or EINVAL where the owner has no id in the run's user namespace (a
// container's).
bool owner_refused(int error)
{
    return error == EPERM || error == EINVAL;
}

// A file system with no owners of its own.
bool owners_not_kept(int error)
{
    return error == ENOSYS || error == EOPNOTSUPP;
}

unsigned little_endian_16(const std::string &bytes, size_t at)
{
    return static_cast<unsigned char>(bytes[at]) |
           static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

// The mode old's ACL leaves the owning group on its own: its group bits
// are the ACL's mask, which also covers the named entries, and the group's
// own entry may be narrower still.
mode_t mode_without_acl(mode_t mode, const std::string &acl)
{
    unsigned group = acl_permission_bits;
    unsigned mask = acl_permission_bits;
    for (size_t at = acl_header_size; at + acl_entry_size <= acl.size(); at += acl_entry_size) {
        unsigned tag = little_endian_16(acl, at);
        unsigned permissions = little_endian_16(acl, at + 2) & acl_permission_bits;
        if (tag == acl_tag_group_obj)
            group = permissions;
        else if (tag == acl_tag_mask)
            mask = permissions;
    }
    mode_t kept = static_cast<mode_t>(group & mask) << group_shift;
    return (mode & ~group_bits) | (mode & kept);
}

// A value the xattr calls give in two steps: read(nullptr, 0) says how
// large it is, read(buffer, size) fills it. Asked again where it grew
// between the two (ERANGE), a few times. False when it cannot be read.
template <typename Read>
bool read_sized(Read read, std::string *value)
{
    for (int tries = 0; tries < attribute_read_tries; tries++) {
        ssize_t size = read(nullptr, 0);
        if (size < 0)
            return false;
        value->assign(static_cast<size_t>(size), '\0');
        if (size == 0)
            return true;
        ssize_t got = read(&(*value)[0], value->size());
        if (got >= 0) {
            value->resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    return false;
}

// One attribute of the old file, through its descriptor or, when fd is -1,
// its path. False when it cannot be read.
bool read_attribute(int fd, const char *path, const char *name, std::string *value)
{
    return read_sized(
        [&](char *buffer, size_t size) {
            return fd >= 0 ? fgetxattr(fd, name, buffer, size) : lgetxattr(path, name, buffer, size);
        },
        value);
}

// The names of the old file's attributes, none where they cannot be read.
std::string attribute_names(int fd, const char *path)
{
    std::string names;
    if (!read_sized(
            [&](char *buffer, size_t size) {
                return fd >= 0 ? flistxattr(fd, buffer, size) : llistxattr(path, buffer, size);
            },
            &names))
        return std::string();
    return names;
}

bool is_copied(const std::string &name)
{
    for (const char *prefix : copied_prefixes)
        if (name.compare(0, strlen(prefix), prefix) == 0)
            return true;
    return false;
}

void read_attributes(int fd, const char *path, file_identity *old)
{
    old->has_acl = read_attribute(fd, path, acl_attribute, &old->acl);
    std::string names = attribute_names(fd, path);
    for (size_t at = 0; at < names.size();) {
        std::string name = names.c_str() + at;
        at += name.size() + 1;
        std::string value;
        if (is_copied(name) && read_attribute(fd, path, name.c_str(), &value))
            old->attributes.emplace_back(name, value);
    }
}

// Gives the file old's owner and group, or its group alone where the run
// may not give a file away (only root may), or neither where the run may
// not give it that group either (a user only to a group of their own):
// the new file then stays the run's. A file system that keeps no owners
// (fusefat says ENOSYS) is no failure where the file already shows old's.
// Any other failure fails the save, as a failed chmod does: a file that
// stayed the run's 0600 one would lock its owner out.
failure set_owner(int fd, const struct stat &old)
{
    if (fchown(fd, old.st_uid, old.st_gid) == 0)
        return failure();
    int error = errno;
    struct stat now {};
    if (owners_not_kept(error) && fstat(fd, &now) == 0 && now.st_uid == old.st_uid &&
        now.st_gid == old.st_gid)
        return failure();
    if (!owner_refused(error))
        return system_failure("fchown", error);
    if (fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0 || owner_refused(errno))
        return failure();
    return system_failure("fchown", errno);
}

// Sets mode, or accepts the file system's refusal when what the file has
// is no wider.
failure set_mode(int fd, mode_t mode)
{
    if (fchmod(fd, mode) == 0)
        return failure();
    int error = errno;
    struct stat now {};
    if (mode_refused(error) && fstat(fd, &now) == 0 && (now.st_mode & permission_bits & ~mode) == 0)
        return failure();
    return system_failure("fchmod", error);
}

failure set_attribute(int fd, const std::string &name, const std::string &value)
{
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0 || attribute_refused(errno))
        return failure();
    return system_failure("fsetxattr", errno);
}

}  // namespace

failure read_identity(int dir_fd, const char *name, const char *path, file_identity *old)
{
    // Read only; O_NONBLOCK so that neither a lease nor a FIFO put at the
    // name meanwhile can hold the run.
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const char *looked_with = fd >= 0 ? "fstat" : "fstatat";
    int status = fd >= 0 ? fstat(fd, &old->info)
                         : fstatat(dir_fd, name, &old->info, AT_SYMLINK_NOFOLLOW);
    if (status != 0) {
        failure f = system_failure(looked_with, errno);
        if (fd >= 0)
            close(fd);
        return f;
    }
    // Something else put at the name since it was looked at.
    if (!S_ISREG(old->info.st_mode)) {
        if (fd >= 0)
            close(fd);
        return system_failure(looked_with, EAGAIN);
    }
    old->exists = true;
    // The kernel writes an int, whatever the request's encoded size says.
    if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &old->flags) != 0)
        old->flags = 0;
    read_attributes(fd, path, old);
    if (fd >= 0)
        close(fd);
    return failure();
}

failure give_identity(int fd, const file_identity &old)
{
    if (!old.exists)
        return failure();
    if (failure f = set_owner(fd, old.info); failed(f))
        return f;
    mode_t mode = old.info.st_mode & permission_bits;
    // Whatever the directory's default ACL gave the new file goes, so that
    // the mode bits alone say who may use it until old's own ACL is set.
    if (!old.has_acl)
        fremovexattr(fd, acl_attribute);
    // After the change of owner, which clears file capabilities, and while
    // the file is still the run's 0600 one, which a user may write
    // attributes to: an old file's read-only mode would refuse them.
    for (const auto &attribute : old.attributes)
        if (failure f = set_attribute(fd, attribute.first, attribute.second); failed(f))
            return f;
    // After the change of owner, which may clear mode bits, and before the
    // ACL, which puts back the group bits it narrows.
    if (failure f = set_mode(fd, old.has_acl ? mode_without_acl(mode, old.acl) : mode); failed(f))
        return f;
    if (old.has_acl)
        return set_attribute(fd, acl_attribute, old.acl);
    return failure();
}

// SPDX-License-Identifier: Zlib
// A FUSE file system that shows a backing folder as it is, but with one of
// two faults. --failing-flush: the close fails with EIO for every file
// opened for writing, as a network or FUSE file system reports a write it
// could not make only when the file is flushed. --no-replace: a rename
// onto a name that exists fails with EEXIST, as fusefat's does on Debian
// 13. Usage: failing_flush_fs --failing-flush|--no-replace BACKING
// MOUNTPOINT [FUSE options]; run in the foreground (-f) and
// single-threaded (-s).
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

int backing_fd = -1;
bool failing_flush = false;
bool no_replace = false;

// FUSE's paths begin with '/'; the backing folder's are relative to it.
const char *relative(const char *path)
{
    return path[1] == '\0' ? "." : path + 1;
}

int result(int status)
{
    return status < 0 ? -errno : 0;
}

// A look at an open file that comes with its descriptor (the kernel's own,
// before a write or a seek to the end) is made through it: once removed,
// the file has no path (nullpath_ok below). An fstat comes without one:
// FUSE answers it for a removed file with ESTALE, as a network file system
// does for a file another client removed.
int do_getattr(const char *path, struct stat *info, fuse_file_info *file)
{
    if (file != nullptr)
        return result(fstat(static_cast<int>(file->fh), info));
    if (path == nullptr)
        return -ESTALE;
    return result(fstatat(backing_fd, relative(path), info, AT_SYMLINK_NOFOLLOW));
}

// A folder is read through the descriptor its opendir made, since with
// nullpath_ok (do_init) readdir may come without a path.
int do_opendir(const char *path, fuse_file_info *file)
{
    int fd = openat(backing_fd, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    file->fh = static_cast<uint64_t>(fd);
    return 0;
}

int do_readdir(const char *, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *file,
               fuse_readdir_flags)
{
    int fd = dup(static_cast<int>(file->fh));
    if (fd < 0)
        return -errno;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return -errno;
    }
    rewinddir(dir);
    for (dirent *entry; (entry = readdir(dir)) != nullptr;)
        fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    closedir(dir);
    return 0;
}

int do_releasedir(const char *, fuse_file_info *file)
{
    close(static_cast<int>(file->fh));
    return 0;
}

int do_open(const char *path, fuse_file_info *file)
{
    int fd = openat(backing_fd, relative(path), file->flags | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    file->fh = static_cast<uint64_t>(fd);
    return 0;
}

int do_create(const char *path, mode_t mode, fuse_file_info *file)
{
    int fd = openat(backing_fd, relative(path), file->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    file->fh = static_cast<uint64_t>(fd);
    return 0;
}

int do_read(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *file)
{
    ssize_t n = pread(static_cast<int>(file->fh), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int do_write(const char *, const char *buffer, size_t size, off_t offset, fuse_file_info *file)
{
    ssize_t n = pwrite(static_cast<int>(file->fh), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

// The fault itself. A flush brings no open flags; the backing file's own
// tell how it was opened.
int do_flush(const char *, fuse_file_info *file)
{
    if (!failing_flush)
        return 0;
    int flags = fcntl(static_cast<int>(file->fh), F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) == O_RDONLY ? 0 : -EIO;
}

int do_release(const char *, fuse_file_info *file)
{
    close(static_cast<int>(file->fh));
    return 0;
}

int do_fsync(const char *, int, fuse_file_info *file)
{
    return result(fsync(static_cast<int>(file->fh)));
}

int do_rename(const char *from, const char *to, unsigned int flags)
{
    if (flags != 0)
        return -EINVAL;
    struct stat info {};
    if (no_replace && fstatat(backing_fd, relative(to), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return -EEXIST;
    return result(renameat(backing_fd, relative(from), backing_fd, relative(to)));
}

int do_unlink(const char *path)
{
    return result(unlinkat(backing_fd, relative(path), 0));
}

int do_chmod(const char *path, mode_t mode, fuse_file_info *file)
{
    if (file != nullptr)
        return result(fchmod(static_cast<int>(file->fh), mode));
    return result(fchmodat(backing_fd, relative(path), mode, 0));
}

int do_chown(const char *path, uid_t owner, gid_t group, fuse_file_info *file)
{
    if (file != nullptr)
        return result(fchown(static_cast<int>(file->fh), owner, group));
    return result(fchownat(backing_fd, relative(path), owner, group, AT_SYMLINK_NOFOLLOW));
}

int do_truncate(const char *path, off_t size, fuse_file_info *file)
{
    if (file != nullptr)
        return result(ftruncate(static_cast<int>(file->fh), size));
    int fd = openat(backing_fd, relative(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int status = result(ftruncate(fd, size));
    close(fd);
    return status;
}

// A file removed while still open goes at once, as on a local file
// system, not under FUSE's own hidden name until its last descriptor's
// release, which reaches the file system only after the run has gone and
// would race with the test's look at the folder. What is still done
// through its descriptor then comes without a path, where FUSE would
// otherwise refuse it with ESTALE, which no local file system says. Only
// an fstat of it stays stale, since it names the file by its node alone, as
// a network file system's does for a file another client removed.
void *do_init(fuse_conn_info *, fuse_config *config)
{
    config->hard_remove = 1;
    config->nullpath_ok = 1;
    return nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string fault = argc > 1 ? argv[1] : "";
    failing_flush = fault == "--failing-flush";
    no_replace = fault == "--no-replace";
    if (argc < 4 || (!failing_flush && !no_replace)) {
        fprintf(stderr, "usage: failing_flush_fs --failing-flush|--no-replace BACKING "
                        "MOUNTPOINT [FUSE options]\n");
        return 2;
    }
    backing_fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing_fd < 0) {
        perror(argv[2]);
        return 1;
    }
    fuse_operations operations{};
    operations.init = do_init;
    operations.getattr = do_getattr;
    operations.opendir = do_opendir;
    operations.readdir = do_readdir;
    operations.releasedir = do_releasedir;
    operations.open = do_open;
    operations.create = do_create;
    operations.read = do_read;
    operations.write = do_write;
    operations.flush = do_flush;
    operations.release = do_release;
    operations.fsync = do_fsync;
    operations.rename = do_rename;
    operations.unlink = do_unlink;
    operations.chmod = do_chmod;
    operations.chown = do_chown;
    operations.truncate = do_truncate;
    std::vector<char *> args = {argv[0]};
    for (int i = 3; i < argc; i++)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    return fuse_main(static_cast<int>(args.size()) - 1, args.data(), &operations, nullptr);
}

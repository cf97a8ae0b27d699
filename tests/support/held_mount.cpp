// SPDX-License-Identifier: Zlib
// A FUSE file system that never answers a read: what a hung network mount
// or a dying disk looks like to the decoder. It holds one file, pic.png,
// which opens and has a size, and whose first read is held for as long as
// the daemon lives; a process that reads it waits in the kernel, and once
// killed waits on uninterruptibly, until the daemon answers or dies.
//
// Run as `held_mount -f MOUNTPOINT`. When TINTWALK_HELD_MOUNT_FD names a
// descriptor, it writes 'm' there once the mount is up and 'r' when a read
// arrives, so that the test waits for each.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char picture_path[] = "/pic.png";
constexpr off_t picture_size = 64 * 1024;
constexpr char mounted_notice = 'm';
constexpr char read_notice = 'r';

int notice_fd = -1;

void tell(char notice)
{
    if (notice_fd >= 0 && write(notice_fd, &notice, 1) != 1)
        notice_fd = -1;
}

int held_getattr(const char *path, struct stat *info, fuse_file_info *)
{
    memset(info, 0, sizeof *info);
    if (strcmp(path, "/") == 0) {
        info->st_mode = S_IFDIR | 0755;
        info->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, picture_path) != 0)
        return -ENOENT;
    info->st_mode = S_IFREG | 0444;
    info->st_nlink = 1;
    info->st_size = picture_size;
    return 0;
}

int held_open(const char *path, fuse_file_info *file)
{
    if (strcmp(path, picture_path) != 0)
        return -ENOENT;
    // Every read comes here, none is answered from the page cache.
    file->direct_io = 1;
    return 0;
}

int held_read(const char *, char *, size_t, off_t, fuse_file_info *)
{
    tell(read_notice);
    for (;;)
        pause();
}

void *held_init(fuse_conn_info *, fuse_config *config)
{
    config->direct_io = 1;
    tell(mounted_notice);
    return nullptr;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (const char *fd = getenv("TINTWALK_HELD_MOUNT_FD"))
        notice_fd = atoi(fd);
    fuse_operations operations{};
    operations.getattr = held_getattr;
    operations.open = held_open;
    operations.read = held_read;
    operations.init = held_init;
    return fuse_main(argc, argv, &operations, nullptr);
}

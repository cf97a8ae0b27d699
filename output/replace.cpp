// SPDX-License-Identifier: Zlib
#include "display/save.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "display/messages.h"
#include "signals/signals.h"

namespace {

// Hidden, and short so that it fits wherever the final name fits.
constexpr char temp_name_pattern[] = ".tintwalk-XXXXXX";
constexpr size_t temp_name_random_letters = 6;  // the pattern's X's
constexpr char temp_name_letters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Names already taken are skipped; this many taken in a row is not chance.
constexpr int temp_name_tries = 100;
// A file created by fopen gets this, less the umask.
constexpr mode_t new_file_mode = 0666;
constexpr mode_t permission_bits = 0777;
// As many symbolic links in a row as the kernel follows in one path.
constexpr int max_link_hops = 40;
// SDL writes the picture a row at a time; a buffer of a sixteenth of the
// picture turns thousands of small writes into about sixteen, and is not
// so large that filling fresh pages of it costs more than the writes.
constexpr size_t smallest_write_buffer = 64 * 1024;
constexpr size_t largest_write_buffer = 1024 * 1024;
constexpr size_t writes_per_picture = 16;

size_t write_buffer_size(const SDL_Surface *surface)
{
    size_t bytes = static_cast<size_t>(surface->pitch) * static_cast<size_t>(surface->h);
    size_t size = bytes / writes_per_picture;
    return size < smallest_write_buffer ? smallest_write_buffer
           : size > largest_write_buffer ? largest_write_buffer
                                         : size;
}

std::string directory_part(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// directory_part as a name open() takes.
std::string directory_to_open(const std::string &path)
{
    std::string dir = directory_part(path);
    return dir.empty() ? "." : dir;
}

mode_t current_umask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

void report_save_failure(const char *reason)
{
    printf(display_messages::save_failed, reason);
}

// The file the output name stands for: the name itself or, where that is a
// symbolic link, the end of the chain of links, which may not exist yet.
struct output_target {
    std::string path;
    bool is_regular_file = false;
    struct stat old_file {};  // when is_regular_file
};

// The kernel's rule for following links (fs.protected_symlinks, on by
// default), which a chain followed by hand would otherwise escape: in a
// sticky directory that anyone may write to,
// such as /tmp, only a link of the directory's owner or of the user
// running may be followed, so that nobody can point someone else's output
// at a file of theirs. Returns the reason for refusing, nullptr if it may.
const char *refuse_to_follow(const std::string &link, const struct stat &info)
{
    struct stat dir {};
    if (stat(directory_to_open(link).c_str(), &dir) != 0)
        return strerror(errno);
    bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    if (shared && info.st_uid != geteuid() && info.st_uid != dir.st_uid)
        return strerror(EACCES);
    return nullptr;
}

// Follows the links one at a time, as the kernel would, rather than asking
// for the final path: that fails on a dangling link, whose target is
// exactly the file to create. Returns the reason on failure, nullptr on
// success.
const char *find_target(const char *name, output_target *target)
{
    std::string path = name;
    for (int hops = 0;; hops++) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) {
            // A missing directory on the way is reported by the save itself.
            if (errno != ENOENT)
                return strerror(errno);
            target->path = path;
            return nullptr;
        }
        if (!S_ISLNK(info.st_mode)) {
            target->path = path;
            target->is_regular_file = S_ISREG(info.st_mode);
            target->old_file = info;
            return nullptr;
        }
        if (hops == max_link_hops)
            return strerror(ELOOP);
        if (const char *refusal = refuse_to_follow(path, info))
            return refusal;
        char text[PATH_MAX];
        ssize_t length = readlink(path.c_str(), text, sizeof text);
        if (length < 0)
            return strerror(errno);
        if (static_cast<size_t>(length) == sizeof text)
            return strerror(ENAMETOOLONG);
        // A relative link is relative to the directory it sits in.
        std::string link(text, static_cast<size_t>(length));
        path = link[0] == '/' ? link : directory_part(path) + link;
    }
}

// The new file takes the old one's permission bits and, where the run may
// give them away, its owner and group: only root may hand a file to another
// user, and a user only to a group of their own. A refusal leaves the
// run's own, as writing a fresh file would.
const char *give_identity(int fd, const output_target &target)
{
    mode_t mode = new_file_mode & ~current_umask();
    if (target.is_regular_file) {
        mode = target.old_file.st_mode & permission_bits;
        if (fchown(fd, target.old_file.st_uid, target.old_file.st_gid) != 0 &&
            fchown(fd, static_cast<uid_t>(-1), target.old_file.st_gid) != 0) {
            // Neither may be set: the new file stays the run's own.
        }
    }
    // After the change of owner, which may clear mode bits.
    if (fchmod(fd, mode) != 0)
        return strerror(errno);
    return nullptr;
}

// The new file as a stdio stream that remembers why its first write
// failed: behind a large buffer that write happens inside a later seek or
// flush, and errno no longer tells by the time SDL returns.
struct new_file {
    int fd;
    int write_errno;
};

ssize_t new_file_write(void *cookie, const char *data, size_t size)
{
    new_file *file = static_cast<new_file *>(cookie);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(file->fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (file->write_errno == 0)
                file->write_errno = n < 0 ? errno : EIO;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int new_file_seek(void *cookie, off64_t *offset, int whence)
{
    off_t position = lseek(static_cast<new_file *>(cookie)->fd, *offset, whence);
    if (position < 0)
        return -1;
    *offset = position;
    return 0;
}

// The descriptor outlives the stream: it is synced, named and closed
// afterwards.
int new_file_close(void *)
{
    return 0;
}

const char *write_failure_reason(const new_file &file)
{
    if (file.write_errno != 0)
        return strerror(file.write_errno);
    const char *sdl_reason = SDL_GetError();
    if (sdl_reason != nullptr && sdl_reason[0] != '\0')
        return sdl_reason;
    return strerror(EIO);
}

// Writes surface as a BMP through stream. Returns the reason on failure,
// nullptr on success.
const char *write_bmp(SDL_Surface *surface, FILE *stream, const new_file &file)
{
    SDL_RWops *rw = SDL_RWFromFP(stream, 0);
    if (rw == nullptr)
        return SDL_GetError();
    SDL_ClearError();
    int saved = SDL_SaveBMP_RW(surface, rw, 1);
    // Errors that only show when the buffer is written out count too.
    if (saved < 0 || ferror(stream) || fflush(stream) != 0)
        return write_failure_reason(file);
    return nullptr;
}

// Gives the open, empty new file its identity, writes surface into it and
// brings it to the disk; the descriptor stays open. Returns the reason on
// failure, nullptr on success.
const char *write_new_file(SDL_Surface *surface, int fd, const output_target &target)
{
    const char *reason = give_identity(fd, target);
    if (reason != nullptr)
        return reason;
    new_file file{fd, 0};
    cookie_io_functions_t functions{nullptr, new_file_write, new_file_seek, new_file_close};
    FILE *stream = fopencookie(&file, "wb", functions);
    if (stream == nullptr)
        return strerror(errno);
    // The C library takes a size only together with a buffer of ours; the
    // stream is closed before this one goes. Left uninitialised: every
    // byte is written before it is read.
    size_t buffer_size = write_buffer_size(surface);
    std::unique_ptr<char[]> buffer(new char[buffer_size]);
    setvbuf(stream, buffer.get(), _IOFBF, buffer_size);
    reason = write_bmp(surface, stream, file);
    if (fclose(stream) != 0 && reason == nullptr)
        reason = write_failure_reason(file);
    if (reason == nullptr && fsync(fd) != 0)
        reason = strerror(errno);
    return reason;
}

// O_TMPFILE makes a file with no name, which the kernel removes with the
// last descriptor, however the run ends. The file systems that cannot make
// one say EOPNOTSUPP; kernels older than the flag see a directory opened
// for writing and say EISDIR.
int open_unnamed_file(const std::string &dir)
{
    return open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

bool unnamed_files_refused(int error)
{
    return error == EOPNOTSUPP || error == EISDIR;
}

// A descriptor for syncing the directory after the rename, opened first so
// that a directory which cannot be synced fails the save before the old
// file is replaced. -1 with errno set on failure.
int open_directory(const std::string &dir)
{
    return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// dir followed by the pattern with its X's made random.
const char *random_temp_path(const std::string &dir, std::string *temp_path)
{
    unsigned char bytes[temp_name_random_letters];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return strerror(errno);
    std::string name = temp_name_pattern;
    size_t first = name.size() - temp_name_random_letters;
    for (size_t i = 0; i < temp_name_random_letters; i++)
        name[first + i] = temp_name_letters[bytes[i] % (sizeof temp_name_letters - 1)];
    *temp_path = dir + name;
    return nullptr;
}

// Gives the complete unnamed file a fresh temporary name in dir, known to
// the signal handler, and sets *temp_path to it. Call with the ending
// signals held. Returns the reason on failure, nullptr on success.
const char *name_unnamed_file(int fd, const std::string &dir, std::string *temp_path)
{
    // The kernel names an open file through its entry under /proc.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int tries = 0; tries < temp_name_tries; tries++) {
        std::string candidate;
        const char *reason = random_temp_path(dir, &candidate);
        if (reason != nullptr)
            return reason;
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            *temp_path = candidate;
            if (!watch_temp_file(candidate.c_str()))
                return strerror(ENAMETOOLONG);
            return nullptr;
        }
        if (errno != EEXIST)
            return strerror(errno);
    }
    return strerror(EEXIST);
}

// Renames the complete file at temp_path over the target, or on an earlier
// failure (reason set) removes it. Called with the ending signals held,
// *saved the mask from before. On success they stay held until the process
// ends: the file has been replaced, and the run has succeeded.
const char *replace_target(const std::string &temp_path, const std::string &target, int dir_fd,
                           const sigset_t *saved, const char *reason)
{
    if (reason == nullptr && rename(temp_path.c_str(), target.c_str()) != 0)
        reason = strerror(errno);
    if (reason != nullptr) {
        if (!temp_path.empty())
            unlink(temp_path.c_str());
        forget_temp_file();
        end_signal_hold(saved);
        return reason;
    }
    forget_temp_file();
    // Without this the rename may be lost in a crash, and the old file
    // come back.
    if (fsync(dir_fd) != 0)
        return strerror(errno);
    return nullptr;
}

const char *save_through_unnamed_file(SDL_Surface *surface, int fd, const output_target &target,
                                      int dir_fd)
{
    const char *reason = write_new_file(surface, fd, target);
    if (reason != nullptr) {
        close(fd);
        return reason;
    }
    sigset_t saved;
    begin_signal_hold(&saved);
    std::string temp_path;
    reason = name_unnamed_file(fd, directory_part(target.path), &temp_path);
    if (close(fd) != 0 && reason == nullptr)
        reason = strerror(errno);
    return replace_target(temp_path, target.path, dir_fd, &saved, reason);
}

// Where there can be no unnamed file: a named one, which the signal handler
// removes but a SIGKILL or a crash leaves behind.
const char *save_through_named_file(SDL_Surface *surface, const output_target &target, int dir_fd)
{
    std::string temp_path = directory_part(target.path) + temp_name_pattern;
    // The temporary file is known to the signal handler from the moment it
    // exists until it has been renamed or removed.
    sigset_t saved;
    begin_signal_hold(&saved);
    int fd = mkstemp(&temp_path[0]);
    int mkstemp_errno = errno;
    if (fd >= 0 && !watch_temp_file(temp_path.c_str())) {
        close(fd);
        unlink(temp_path.c_str());
        fd = -1;
        mkstemp_errno = ENAMETOOLONG;
    }
    end_signal_hold(&saved);
    if (fd < 0)
        return strerror(mkstemp_errno);
    const char *reason = write_new_file(surface, fd, target);
    if (close(fd) != 0 && reason == nullptr)
        reason = strerror(errno);
    begin_signal_hold(&saved);
    return replace_target(temp_path, target.path, dir_fd, &saved, reason);
}

const char *save_to_target(SDL_Surface *surface, const output_target &target)
{
    std::string dir = directory_to_open(target.path);
    int dir_fd = open_directory(dir);
    if (dir_fd < 0)
        return strerror(errno);
    const char *reason = nullptr;
    int fd = open_unnamed_file(dir);
    if (fd >= 0)
        reason = save_through_unnamed_file(surface, fd, target, dir_fd);
    else if (unnamed_files_refused(errno))
        reason = save_through_named_file(surface, target, dir_fd);
    else
        reason = strerror(errno);
    if (close(dir_fd) != 0 && reason == nullptr)
        reason = strerror(errno);
    return reason;
}

}  // namespace

bool save_picture(SDL_Surface *surface, const char *path)
{
    output_target target;
    const char *reason = find_target(path, &target);
    if (reason == nullptr)
        reason = save_to_target(surface, target);
    if (reason != nullptr) {
        report_save_failure(reason);
        return false;
    }
    return true;
}

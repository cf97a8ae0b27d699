// SPDX-License-Identifier: Zlib
// What the save does with what it finds at the output name: a regular file
// is replaced and the new one carries the old one's mode, owner, ACL and
// extended attributes, on this machine's file system, on tmpfs and on a
// FUSE mount that refuses chmod; a device or FIFO is written into in place;
// a socket or a directory fails. And the save's own conduct: one directory
// descriptor for every step, whatever is swapped on the way; no need of
// /proc; another user's file in a shared sticky directory left alone; and
// no run kept alive after its file is in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/expect_faded.h"
#include "support/run_tool.h"
#include "support/fake_x_servers.h"
#include "support/shared_constants.h"
#include "support/strace_run.h"
#include "support/striped_bmp.h"
#include "support/watch_processes.h"
#include "support/watch_save.h"
#include "support/xvfb.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

const std::string output_name = "fade_w10_pic.bmp";
constexpr mode_t run_umask = 022;
constexpr char acl_attribute[] = "system.posix_acl_access";
constexpr char user_attribute[] = "user.origin";
const std::string user_attribute_value = "scanned on the old machine";
// The null device's numbers, the same on every Linux architecture.
const dev_t null_device = makedev(1, 3);
constexpr int mount_timeout_ms = 10000;
constexpr int poll_ms = 10;
// A signal that is honoured ends the run at once; one held would not end it
// for as long as the X server stays stopped. Generous: about progress only.
constexpr int after_signal_seconds = 20;
constexpr int swapped_runs = 24;
// More than the 512 bytes an earlier temporary path could hold.
constexpr size_t long_path_part = 200;
constexpr int long_path_parts = 3;

// Runs a program to completion; its exit status, or -1.
int run_command(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    std::vector<std::string> owned = args;
    for (auto &arg : owned)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::optional<std::string> attribute_of(const std::string &path, const char *name)
{
    char value[4096];
    ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
    if (size < 0)
        return std::nullopt;
    return std::string(value, static_cast<size_t>(size));
}

struct stat lstat_of(const std::string &path)
{
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path << ": " << strerror(errno);
    return info;
}

// Every entry under root whose name starts as the save's temporary files do.
std::vector<std::string> temporary_files(const std::string &root)
{
    std::vector<std::string> found;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().compare(0, 10, ".tintwalk-") == 0)
            found.push_back(entry.path().string());
    return found;
}

void old_file(const std::string &path, mode_t mode)
{
    write_file(path, old_picture);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// This test process, and every tool it starts, in a mount namespace of its
// own whose mounts at and below `point` propagate nowhere, so that what it
// mounts there is seen by nobody else and goes with it. All of them where
// it can; in a chroot whose root is no mount point, only those below
// `point`, which must then be a mount point itself. Empty where that is
// had; otherwise why not.
std::string private_mounts_refusal(const std::string &point)
{
    static int unshare_error = unshare(CLONE_NEWNS) == 0 ? 0 : errno;
    if (unshare_error != 0)
        return std::string("no mount namespace of its own here: ") + strerror(unshare_error);
    static int root_error =
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : errno;
    if (root_error == 0 || mount(nullptr, point.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        return "";
    // No path in the reason: the skips are counted by it.
    if (root_error == EINVAL && errno == EINVAL)
        return "mounts cannot be made private here: / is no mount point, nor is where the "
               "test mounts (a chroot whose root is not bound onto itself?)";
    return std::string("mounts cannot be made private here: ") + strerror(root_error) +
           " for /, " + strerror(errno) + " where the test mounts";
}

bool wait_for_mount(const std::string &path)
{
    struct stat parent {}, here {};
    for (int waited = 0; waited < mount_timeout_ms; waited += poll_ms) {
        if (stat(fs::path(path).parent_path().c_str(), &parent) == 0 &&
            stat(path.c_str(), &here) == 0 && here.st_dev != parent.st_dev)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return false;
}

// The file systems the save meets. Each needs root, for the mount.
enum class file_system { here, tmpfs, bindfs_chmod_denied };

struct FileSystem {
    const char *label;
    file_system kind;
    int unnamed_file_refusal;  // tool_options::refuse_unnamed_files
    bool keeps_mode;           // exactly; otherwise the mode is only no wider
};

void PrintTo(const FileSystem &system, std::ostream *os)
{
    *os << system.label;
}

const FileSystem file_systems[] = {
    {"here_unnamed", file_system::here, 0, true},
    {"here_named", file_system::here, EOPNOTSUPP, true},
    {"tmpfs_unnamed", file_system::tmpfs, 0, true},
    {"tmpfs_named", file_system::tmpfs, EOPNOTSUPP, true},
    // bindfs makes no unnamed files: the save falls back by itself.
    {"bindfs_chmod_denied", file_system::bindfs_chmod_denied, 0, false},
};

// A folder on the chosen file system, unmounted when the test ends.
struct work_folder {
    std::string path;
    std::string backing;  // what a bind mount shows, where there is one
    // Where the test makes the old file: the bind mount's folder itself,
    // since the mount refuses the test's own chmod as it does the tool's.
    std::string setup() const { return daemon >= 0 ? backing : path; }
    pid_t daemon = -1;
    ~work_folder()
    {
        if (!backing.empty() || daemon >= 0)
            umount2(path.c_str(), MNT_DETACH);
        if (daemon >= 0) {
            kill(daemon, SIGTERM);
            waitpid(daemon, nullptr, 0);
        }
    }
};

// Empty when the folder is ready; otherwise why the test cannot run here.
std::string make_work_folder(const temp_dir &dir, file_system kind, work_folder *folder)
{
    folder->path = dir.file("work");
    fs::create_directory(folder->path);
    if (kind == file_system::here)
        return "";
    if (geteuid() != 0)
        return "needs root, to mount a file system";
    if (std::string refusal = private_mounts_refusal(dir.path); !refusal.empty())
        return refusal;
    if (kind == file_system::tmpfs) {
        if (mount("tmpfs", folder->path.c_str(), "tmpfs", 0, "mode=0755") != 0)
            return std::string("tmpfs cannot be mounted: ") + strerror(errno);
        folder->backing = folder->path;
        return "";
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "no FUSE here (/dev/fuse is missing)";
    folder->backing = dir.file("backing");
    fs::create_directory(folder->backing);
    std::vector<std::string> args = {"bindfs", "-f", "--chmod-deny", folder->backing, folder->path};
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    if (posix_spawnp(&folder->daemon, "bindfs", nullptr, nullptr, argv.data(), environ) != 0) {
        folder->daemon = -1;
        return "bindfs cannot be started (scripts/setup.sh installs it)";
    }
    if (!wait_for_mount(folder->path))
        return "bindfs did not mount: FUSE does not work here";
    return "";
}

// What the old file carries, and how to see it on the new one.
struct Carried {
    const char *label;
    std::function<void(const std::string &)> give;     // to the old file
    std::function<void(const std::string &)> expect;   // of the new file
    const char *needs;  // the attribute the file system must hold, or nullptr
};

void PrintTo(const Carried &carried, std::ostream *os)
{
    *os << carried.label;
}

// Gives path the user attribute name with value. Skips the test where the
// file system keeps no user attributes at all (tmpfs before Linux 6.6, as
// an emulated machine's folders may be): there is nothing to keep.
void give_user_attribute(const std::string &path, const char *name, const std::string &value)
{
    if (setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0)
        return;
    if (errno == ENOTSUP)
        GTEST_SKIP() << "the file system here keeps no user attributes";
    FAIL() << "setxattr " << name << ": " << strerror(errno);
}

// Skips the test where device nodes in path's file system cannot be opened
// (a mount with nodev): the tool could not write into one either.
void skip_where_devices_do_not_open(const std::string &node)
{
    int fd = open(node.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return;
    }
    if (errno == EACCES)
        GTEST_SKIP() << "the file system here opens no device nodes (nodev)";
}

void give_acl(const std::string &path)
{
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(run_command({"setfacl", "-m", "u:nobody:rw", path}), 0)
        << "setfacl (scripts/setup.sh installs it)";
}

const Carried carried_cases[] = {
    {"mode", [](const std::string &path) { ASSERT_EQ(chmod(path.c_str(), 0751), 0); },
     [](const std::string &) {}, nullptr},
    {"owner",
     [](const std::string &path) {
         ASSERT_EQ(chmod(path.c_str(), 0640), 0);
         ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
     },
     [](const std::string &path) {
         struct stat info = lstat_of(path);
         EXPECT_EQ(info.st_uid, static_cast<uid_t>(nobody));
         EXPECT_EQ(info.st_gid, static_cast<gid_t>(nobody));
     },
     nullptr},
    {"acl_with_a_named_entry", give_acl, [](const std::string &) {}, acl_attribute},
    {"user_attribute",
     [](const std::string &path) {
         ASSERT_EQ(chmod(path.c_str(), 0644), 0);
         give_user_attribute(path, user_attribute, user_attribute_value);
     },
     [](const std::string &path) {
         EXPECT_EQ(attribute_of(path, user_attribute), user_attribute_value);
     },
     user_attribute},
};

class KeptByTheNewFile : public testing::TestWithParam<std::tuple<Carried, FileSystem>> {};

TEST_P(KeptByTheNewFile, OnEachFileSystem)
{
    const Carried &carried = std::get<0>(GetParam());
    const FileSystem &system = std::get<1>(GetParam());
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, for files of other users and for the mounts";
    temp_dir dir;
    work_folder work;
    std::string unusable = make_work_folder(dir, system.kind, &work);
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    copy_file(fixture_path("rgb24.png"), work.setup() + "/pic.png");
    std::string target = work.path + "/" + output_name;
    write_file(work.setup() + "/" + output_name, old_picture);
    carried.give(work.setup() + "/" + output_name);
    if (HasFatalFailure() || IsSkipped())
        return;
    struct stat before = lstat_of(target);
    std::optional<std::string> attribute;
    if (carried.needs != nullptr) {
        attribute = attribute_of(target, carried.needs);
        if (!attribute)
            GTEST_SKIP() << system.label << " holds no " << carried.needs;
    }
    tool_options options = in_dir(work.path);
    options.file_mode_mask = run_umask;
    options.refuse_unnamed_files = system.unnamed_file_refusal;

    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, output_w10_pic);
    expect_faded_picture(work.path + "/pic.png", true, 10, target);
    struct stat after = lstat_of(target);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    if (system.keeps_mode) {
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    } else {
        EXPECT_EQ(after.st_mode & 07777 & ~(before.st_mode & 07777), 0u)
            << std::oct << (after.st_mode & 07777) << " is wider than " << (before.st_mode & 07777);
    }
    if (carried.needs != nullptr) {
        EXPECT_EQ(attribute_of(target, carried.needs), attribute) << carried.needs;
    }
    carried.expect(target);
    EXPECT_EQ(temporary_files(dir.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptByTheNewFile,
    testing::Combine(testing::ValuesIn(carried_cases), testing::ValuesIn(file_systems)),
    [](const testing::TestParamInfo<std::tuple<Carried, FileSystem>> &info) {
        return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
    });

// A user's run over the user's own read-only file: the attributes are
// written while the new file is still writable, before it takes the mode.
TEST(KeptByTheNewFile, AttributesOfAReadOnlyFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the tool as another user";
    temp_dir dir;
    fs::permissions(dir.path, fs::perms(0755));
    tool_options options;
    copy_tool_into(dir.file("bin"), 0755, &options);
    fs::permissions(dir.file("bin"), fs::perms(0755));
    std::string work = dir.file("work");
    fs::create_directory(work);
    copy_file(fixture_path("rgb24.png"), work + "/pic.png");
    std::string target = work + "/" + output_name;
    write_file(target, old_picture);
    give_user_attribute(target, user_attribute, user_attribute_value);
    if (HasFatalFailure() || IsSkipped())
        return;
    ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    for (const std::string &path : {work, work + "/pic.png", target})
        ASSERT_EQ(lchown(path.c_str(), nobody, nobody), 0);
    options.cwd = work;
    options.user = nobody;
    // The user's run must load the SDL this program tests, not whichever
    // the loader finds for them.
    ASSERT_EQ(other_sdl_of_run(options), "");

    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    ASSERT_EQ(result.status, 0) << result.out;
    expect_faded_picture(work + "/pic.png", true, 10, target);
    EXPECT_EQ(lstat_of(target).st_mode & 07777, 0444u);
    EXPECT_EQ(attribute_of(target, user_attribute), user_attribute_value);
}

// How the save takes a refusal on the new file, made by strace: a file
// system or a run that cannot keep the ACL or an attribute still saves,
// with no class of users gaining; one that cannot set the mode saves when
// the mode it leaves is no wider, and fails as before when it is wider.
struct Refusal {
    const char *label;
    std::function<void(const std::string &)> give;  // to the old file
    const char *inject;                             // strace's -e inject=
    const char *message;  // the failure, or nullptr when the save succeeds
    mode_t widest;        // of the new file's permission bits
    std::function<void(const std::string &)> expect;
};

void PrintTo(const Refusal &refusal, std::ostream *os)
{
    *os << refusal.label;
}

const Refusal refusals[] = {
    // The mode's group bits are the ACL's mask: without the ACL they would
    // give the owning group what only the named user had.
    {"acl_not_supported", give_acl, "fsetxattr:error=EOPNOTSUPP", nullptr, 0640,
     [](const std::string &path) {
         EXPECT_EQ(attribute_of(path, acl_attribute), std::nullopt);
         EXPECT_EQ(lstat_of(path).st_mode & 07777, 0640u);
     }},
    {"acl_not_permitted", give_acl, "fsetxattr:error=EPERM", nullptr, 0640,
     [](const std::string &path) { EXPECT_EQ(lstat_of(path).st_mode & 07777, 0640u); }},
    {"attribute_not_supported",
     [](const std::string &path) {
         give_user_attribute(path, user_attribute, "x");
     },
     "fsetxattr:error=EOPNOTSUPP", nullptr, 0644,
     [](const std::string &path) {
         EXPECT_EQ(attribute_of(path, user_attribute), std::nullopt);
         EXPECT_EQ(lstat_of(path).st_mode & 07777, 0644u);
     }},
    {"chmod_not_permitted_narrower", [](const std::string &) {}, "fchmod:error=EPERM", nullptr,
     0644, [](const std::string &) {}},
    {"chmod_not_supported_narrower", [](const std::string &) {}, "fchmod:error=EOPNOTSUPP",
     nullptr, 0644, [](const std::string &) {}},
    // The new file is made 0600: wider than the old file's 0400.
    {"chmod_not_permitted_wider",
     [](const std::string &path) { ASSERT_EQ(chmod(path.c_str(), 0400), 0); },
     "fchmod:error=EPERM", "Operation not permitted", 0400, [](const std::string &) {}},
};

class RefusedOnTheNewFile : public testing::TestWithParam<std::tuple<Refusal, FileSystem>> {};

TEST_P(RefusedOnTheNewFile, LeavesNoClassWider)
{
    const Refusal &refusal = std::get<0>(GetParam());
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    std::string target = dir.file(output_name);
    old_file(target, 0644);
    refusal.give(target);
    if (HasFatalFailure() || IsSkipped())
        return;
    std::string call = refusal.inject;
    call = call.substr(0, call.find(':'));
    traced_run run =
        run_traced(dir, "pic.png", {"-e", "trace=" + call, "-e", std::string("inject=") + refusal.inject},
                   std::get<1>(GetParam()).unnamed_file_refusal, run_umask);
    if (refusal.message != nullptr) {
        EXPECT_EQ(run.result.out, output_w10_pic + "SDL_SaveBMP: " + refusal.message + "\n");
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(read_file(target), old_picture);
    } else {
        ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
        EXPECT_EQ(run.result.out, output_w10_pic);
        expect_faded_picture(dir.file("pic.png"), true, 10, target);
        refusal.expect(target);
    }
    EXPECT_EQ(lstat_of(target).st_mode & 07777 & ~refusal.widest, 0u);
    EXPECT_EQ(temporary_files(dir.path), std::vector<std::string>{});
}

const FileSystem here_only[] = {file_systems[0], file_systems[1]};

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOnTheNewFile,
    testing::Combine(testing::ValuesIn(refusals), testing::ValuesIn(here_only)),
    [](const testing::TestParamInfo<std::tuple<Refusal, FileSystem>> &info) {
        return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
    });

// What is at the output name, after following links, decides how it is
// written: a regular file is replaced, a device or FIFO written into as a
// shell redirect would, and what cannot be written fails as the open does.
struct Target {
    const char *label;
    bool needs_root;
    std::function<void(const std::string &)> prepare;
    const char *message;  // the failure, or nullptr when the save succeeds
    std::function<void(const std::string &)> expect;
};

void PrintTo(const Target &target, std::ostream *os)
{
    *os << target.label;
}

void expect_null_device(const std::string &path)
{
    struct stat info = lstat_of(path);
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << path << " is no longer a character device";
    EXPECT_EQ(info.st_rdev, null_device);
}

// The old file's mode, or on a file system that keeps no modes one no
// wider that still lets the owner read and write: KeptByTheNewFile checks
// the mode exactly.
void expect_mode_within(const std::string &path, mode_t old_mode)
{
    mode_t mode = lstat_of(path).st_mode & 07777;
    EXPECT_EQ(mode & ~old_mode, 0u) << std::oct << mode;
    EXPECT_EQ(mode & 0600, 0600u) << std::oct << mode;
}

// A relative path of long_path_parts folders of long_path_part letters
// each, made under dir.
std::string long_directory(const std::string &dir)
{
    std::string path;
    for (int i = 0; i < long_path_parts; i++) {
        path += (i == 0 ? "" : "/") + std::string(long_path_part, static_cast<char>('a' + i));
        fs::create_directories(dir + "/" + path);
    }
    return path;
}

std::string in(const std::string &dir, const std::string &name)
{
    return dir + "/" + name;
}

const Target targets[] = {
    {"regular_file", false, [](const std::string &d) { old_file(in(d, output_name), 0644); },
     nullptr,
     [](const std::string &d) {
         expect_faded_picture(in(d, "pic.png"), true, 10, in(d, output_name));
         expect_mode_within(in(d, output_name), 0644);
     }},
    {"device_behind_a_link", true,
     [](const std::string &d) {
         fs::create_directory(in(d, "dev"));
         ASSERT_EQ(mknod(in(d, "dev/null").c_str(), S_IFCHR | 0666, null_device), 0)
             << strerror(errno);
         skip_where_devices_do_not_open(in(d, "dev/null"));
         fs::create_symlink("dev/null", in(d, output_name));
     },
     nullptr,
     [](const std::string &d) {
         expect_null_device(in(d, "dev/null"));
         EXPECT_TRUE(fs::is_symlink(in(d, output_name)));
         EXPECT_EQ(list_dir(in(d, "dev")), std::vector<std::string>{"null"});
     }},
    {"socket", false,
     [](const std::string &d) {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::string path = in(d, output_name);
         ASSERT_LT(path.size(), sizeof address.sun_path);
         memcpy(address.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
             << strerror(errno);
         close(fd);
     },
     "No such device or address",
     [](const std::string &d) { EXPECT_TRUE(S_ISSOCK(lstat_of(in(d, output_name)).st_mode)); }},
    {"directory", false, [](const std::string &d) { fs::create_directory(in(d, output_name)); },
     "Is a directory",
     [](const std::string &d) {
         EXPECT_EQ(list_dir(in(d, output_name)), std::vector<std::string>{});
     }},
    // The temporary file's name is short, whatever the path to it.
    {"file_behind_a_long_path", false,
     [](const std::string &d) {
         std::string far = long_directory(d) + "/old.bmp";
         old_file(in(d, far), 0640);
         fs::create_symlink(far, in(d, output_name));
     },
     nullptr,
     [](const std::string &d) {
         std::string far = in(d, long_directory(d) + "/old.bmp");
         expect_faded_picture(in(d, "pic.png"), true, 10, far);
         expect_mode_within(far, 0640);
     }},
};

class WhatIsAtTheName : public testing::TestWithParam<std::tuple<Target, FileSystem>> {};

TEST_P(WhatIsAtTheName, DecidesHowItIsWritten)
{
    const Target &target = std::get<0>(GetParam());
    const FileSystem &system = std::get<1>(GetParam());
    if (target.needs_root && geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a device node";
    if (target.needs_root && system.kind == file_system::bindfs_chmod_denied)
        GTEST_SKIP() << "a FUSE mount opens no device nodes (nodev)";
    temp_dir dir;
    work_folder work;
    std::string unusable = make_work_folder(dir, system.kind, &work);
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    copy_file(fixture_path("rgb24.png"), in(work.setup(), "pic.png"));
    target.prepare(work.setup());
    if (HasFatalFailure() || IsSkipped())
        return;
    tool_options options = in_dir(work.path);
    options.refuse_unnamed_files = system.unnamed_file_refusal;

    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    if (target.message != nullptr) {
        EXPECT_EQ(result.out, output_w10_pic + "SDL_SaveBMP: " + target.message + "\n");
        EXPECT_EQ(result.status, 1);
    } else {
        EXPECT_EQ(result.out, output_w10_pic);
        EXPECT_EQ(result.status, 0);
    }
    target.expect(work.path);
    EXPECT_EQ(temporary_files(dir.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhatIsAtTheName,
    testing::Combine(testing::ValuesIn(targets), testing::ValuesIn(file_systems)),
    [](const testing::TestParamInfo<std::tuple<Target, FileSystem>> &info) {
        return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
    });

class FifoAtTheName : public testing::TestWithParam<FileSystem> {};

// The reader gets the whole BMP, header included, though a FIFO cannot
// seek back to finish it.
TEST_P(FifoAtTheName, GivesTheReaderThePicture)
{
    temp_dir dir;
    work_folder work;
    std::string unusable = make_work_folder(dir, GetParam().kind, &work);
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    std::string fifo = in(work.path, output_name);
    copy_file(fixture_path("rgb24.png"), in(work.setup(), "pic.png"));
    ASSERT_EQ(mkfifo(in(work.setup(), output_name).c_str(), 0644), 0) << strerror(errno);
    // The test's own writer keeps the reader from seeing the end before
    // the tool has opened the FIFO, and lets it see the end afterwards
    // even if the tool never wrote into this FIFO at all.
    int reader_fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_fd, 0) << strerror(errno);
    int keeper_fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(keeper_fd, 0) << strerror(errno);
    ASSERT_EQ(fcntl(reader_fd, F_SETFL, 0), 0);
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        for (ssize_t n; (n = read(reader_fd, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    tool_options options = in_dir(work.path);
    options.refuse_unnamed_files = GetParam().unnamed_file_refusal;
    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    close(keeper_fd);
    reader.join();
    close(reader_fd);
    EXPECT_EQ(result.out, output_w10_pic);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(S_ISFIFO(lstat_of(fifo).st_mode));
    write_file(dir.file("received.bmp"), received);
    expect_faded_picture(in(work.path, "pic.png"), true, 10, dir.file("received.bmp"));
    EXPECT_EQ(temporary_files(dir.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, FifoAtTheName, testing::ValuesIn(file_systems),
                         [](const testing::TestParamInfo<FileSystem> &info) {
                             return std::string(info.param.label);
                         });

// The run in a mount namespace of its own whose /dev is a tmpfs holding
// the usual nodes: a link to /dev/null there, as people throw output away,
// must leave /dev/null the null device, and the machine's own is never at
// stake.
TEST(NullDevice, BehindALinkStaysTheNullDevice)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, for a /dev of its own";
    if (std::string refusal = private_mounts_refusal("/dev"); !refusal.empty())
        GTEST_SKIP() << refusal;
    ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    const struct {
        const char *name;
        unsigned minor;
    } nodes[] = {{"null", 3}, {"zero", 5}, {"full", 7}, {"random", 8}, {"urandom", 9}};
    for (const auto &node : nodes)
        ASSERT_EQ(mknod((std::string("/dev/") + node.name).c_str(), S_IFCHR | 0666,
                        makedev(1, node.minor)),
                  0);
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    fs::create_symlink("/dev/null", dir.file(output_name));

    tool_result result = run_tool({"pic.png", "-w", "10"}, in_dir(dir.path));
    EXPECT_EQ(result.out, output_w10_pic);
    EXPECT_EQ(result.status, 0);
    expect_null_device("/dev/null");
    EXPECT_EQ(list_dir("/dev"),
              (std::vector<std::string>{"full", "null", "random", "urandom", "zero"}));
    umount2("/dev", MNT_DETACH);
}

// Every step of the save after the directory is opened goes through that
// one descriptor, and the new file is closed only once it has its name.
TEST(OneDirectory, ForEveryStep)
{
    for (const FileSystem &system : here_only) {
        SCOPED_TRACE(system.label);
        temp_dir dir;
        copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
        old_file(dir.file(output_name), 0644);
        traced_run run = run_traced(
            dir, "pic.png", {"-e", "trace=openat,linkat,renameat,renameat2,fsync,close"},
            system.unnamed_file_refusal, run_umask);
        ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
        std::regex rename(
            R"(renameat2?\((\d+)<[^>]*>, "\.tintwalk-\w+", (\d+)<[^>]*>, "fade_w10_pic\.bmp".*= 0)");
        // The temporary file's descriptor: named through /proc, or made.
        std::regex linked(
            R"re(linkat\(.*"/proc/self/fd/(\d+)", (\d+)<[^>]*>, "\.tintwalk-\w+".* = 0)re");
        std::regex created(R"(openat\((\d+)<[^>]*>, "\.tintwalk-\w+".* = (\d+)<)");
        std::regex sync(R"(fsync\((\d+)<[^>]*>\) += 0)");
        std::regex closed(R"(close\((\d+)<)");
        std::vector<std::string> dir_fds;
        std::string file_fd;
        size_t renamed_at = run.calls.size();
        bool closed_after = false;
        std::string synced_after;
        for (size_t i = 0; i < run.calls.size(); i++) {
            std::smatch match;
            if (std::regex_search(run.calls[i], match, rename)) {
                dir_fds.push_back(match[1]);
                dir_fds.push_back(match[2]);
                renamed_at = i;
            } else if (std::regex_search(run.calls[i], match, linked)) {
                file_fd = match[1];
                dir_fds.push_back(match[2]);
            } else if (std::regex_search(run.calls[i], match, created)) {
                dir_fds.push_back(match[1]);
                file_fd = match[2];
            } else if (i > renamed_at && std::regex_search(run.calls[i], match, sync)) {
                synced_after = match[1];
            } else if (std::regex_search(run.calls[i], match, closed) && match[1] == file_fd) {
                closed_after = i > renamed_at;
                file_fd.clear();
            }
        }
        ASSERT_LT(renamed_at, run.calls.size()) << "no rename of the temporary file";
        ASSERT_EQ(dir_fds.size(), 3u) << "a temporary file made, named or renamed by path";
        EXPECT_EQ(dir_fds[0], dir_fds[1]);
        EXPECT_EQ(dir_fds[1], dir_fds[2]);
        EXPECT_EQ(synced_after, dir_fds[0]) << "the directory renamed in is the one synced";
        EXPECT_TRUE(closed_after) << "the new file was closed before it had its name";
    }
}

// Two directories, the output's and another, swap places again and again
// while runs save: each run either replaces the file of exactly one of
// them or fails cleanly, and no temporary file is ever left.
TEST(SwappedDirectory, ReplacesOneFileOrNone)
{
    for (const FileSystem &system : here_only) {
        SCOPED_TRACE(system.label);
        temp_dir dir;
        fs::create_directory(dir.file("pics"));
        copy_file(fixture_path("rgb24.png"), dir.file("pics/pic.png"));
        std::string output_dir = dir.file("fade_w10_pics");
        std::string other_dir = dir.file("other");
        int replaced_runs = 0;
        for (int run = 0; run < swapped_runs; run++) {
            fs::create_directories(output_dir);
            fs::create_directories(other_dir);
            write_file(output_dir + "/pic.bmp", old_picture);
            write_file(other_dir + "/pic.bmp", old_picture);
            std::atomic<bool> swapping{true};
            std::thread swapper([&] {
                while (swapping)
                    renameat2(AT_FDCWD, output_dir.c_str(), AT_FDCWD, other_dir.c_str(),
                              RENAME_EXCHANGE);
            });
            tool_options options = in_dir(dir.path);
            options.refuse_unnamed_files = system.unnamed_file_refusal;
            tool_result result = run_tool({"pics/pic.png", "-w", "10"}, options);
            swapping = false;
            swapper.join();
            int replaced = 0;
            for (const std::string &folder : {output_dir, other_dir}) {
                std::string saved = folder + "/pic.bmp";
                if (read_file(saved) != old_picture) {
                    replaced++;
                    expect_faded_picture(dir.file("pics/pic.png"), true, 10, saved);
                }
            }
            EXPECT_EQ(temporary_files(dir.path), std::vector<std::string>{}) << "run " << run;
            if (result.status == 0) {
                EXPECT_EQ(replaced, 1) << "run " << run;
                replaced_runs++;
            } else {
                EXPECT_EQ(result.status, 1) << result.out;
                EXPECT_NE(result.out.find("SDL_SaveBMP: "), std::string::npos) << result.out;
                EXPECT_EQ(replaced, 0) << "run " << run << " failed, yet replaced a file";
            }
            if (HasFailure())
                return;
        }
        EXPECT_GT(replaced_runs, 0) << "no run saved at all";
    }
}

// /proc absent, or with something else mounted there: the unnamed file
// cannot be named through it, and the save falls back to a named one.
struct ProcCase {
    const char *label;
    bool planted;  // entries under a fake /proc/self/fd that name other files
};

void PrintTo(const ProcCase &proc, std::ostream *os)
{
    *os << proc.label;
}

class WithoutProc : public testing::TestWithParam<ProcCase> {};

TEST_P(WithoutProc, TheNamedFileServes)
{
#ifdef TINTWALK_SANITIZED
    GTEST_SKIP() << "AddressSanitizer itself reads /proc when the tool starts";
#endif
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to mount over /proc";
    if (std::string refusal = private_mounts_refusal("/proc"); !refusal.empty())
        GTEST_SKIP() << refusal;
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    old_file(dir.file(output_name), 0640);
    write_file(dir.file("planted"), "planted");
    ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    if (GetParam().planted) {
        fs::create_directories("/proc/self/fd");
        for (int fd = 0; fd < 64; fd++)
            fs::create_symlink(dir.file("planted"), "/proc/self/fd/" + std::to_string(fd));
    }
    tool_result result = run_tool({"pic.png", "-w", "10"}, in_dir(dir.path));
    umount2("/proc", MNT_DETACH);
    EXPECT_EQ(result.out, output_w10_pic);
    EXPECT_EQ(result.status, 0);
    expect_faded_picture(dir.file("pic.png"), true, 10, dir.file(output_name));
    EXPECT_EQ(lstat_of(dir.file(output_name)).st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(dir.file("planted")), "planted");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{output_name, "pic.png", "planted"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, WithoutProc,
                         testing::Values(ProcCase{"empty", false},
                                         ProcCase{"entries_of_other_files", true}),
                         [](const testing::TestParamInfo<ProcCase> &info) {
                             return std::string(info.param.label);
                         });

// In a sticky directory anyone may write to, a regular file at the name is
// replaced only if it is the run's user's or the directory owner's: the new
// file would keep the old owner, who could then rewrite what the run wrote.
struct StickyCase {
    const char *label;
    mode_t dir_mode;
    int dir_owner;
    int file_owner;
    bool refused;
};

void PrintTo(const StickyCase &sticky, std::ostream *os)
{
    *os << sticky.label;
}

class FileInAStickyDirectory : public testing::TestWithParam<std::tuple<StickyCase, FileSystem>> {};

TEST_P(FileInAStickyDirectory, IsReplacedOnlyIfTrusted)
{
    const StickyCase &sticky = std::get<0>(GetParam());
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to plant files of other users";
    temp_dir dir;
    std::string shared = dir.file("shared");
    fs::create_directory(shared);
    ASSERT_EQ(chown(shared.c_str(), sticky.dir_owner, sticky.dir_owner), 0);
    ASSERT_EQ(chmod(shared.c_str(), sticky.dir_mode), 0);
    copy_file(fixture_path("rgb24.png"), shared + "/pic.png");
    std::string target = shared + "/" + output_name;
    old_file(target, 0644);
    ASSERT_EQ(chown(target.c_str(), sticky.file_owner, sticky.file_owner), 0);
    tool_options options = in_dir(shared);
    options.refuse_unnamed_files = std::get<1>(GetParam()).unnamed_file_refusal;

    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    if (sticky.refused) {
        EXPECT_EQ(result.out, output_w10_pic + "SDL_SaveBMP: Permission denied\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(read_file(target), old_picture);
    } else {
        EXPECT_EQ(result.out, output_w10_pic);
        EXPECT_EQ(result.status, 0);
        expect_faded_picture(shared + "/pic.png", true, 10, target);
    }
    EXPECT_EQ(lstat_of(target).st_uid, static_cast<uid_t>(sticky.file_owner));
    EXPECT_EQ(list_dir(shared), (std::vector<std::string>{output_name, "pic.png"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileInAStickyDirectory,
    testing::Combine(
        testing::Values(StickyCase{"another_users_file", 01777, 0, nobody, true},
                        StickyCase{"own_file", 01777, 0, 0, false},
                        StickyCase{"the_directory_owners_file", 01777, nobody, nobody, false},
                        StickyCase{"not_world_writable", 01775, 0, nobody, false},
                        StickyCase{"not_sticky", 0777, 0, nobody, false}),
        testing::ValuesIn(here_only)),
    [](const testing::TestParamInfo<std::tuple<StickyCase, FileSystem>> &info) {
        return std::string(std::get<0>(info.param).label) + "_" + std::get<1>(info.param).label;
    });

// The X server is stopped during the save, so that after the rename the
// run waits on it in SDL_Quit for as long as it stays stopped; Ctrl-C then
// must still end the run, and with success, for the file is in place.
// With standard output failing, the run that the signal ends fails too.
struct Stalled {
    const char *label;
    int unnamed_file_refusal;
    bool output_full;  // standard output on /dev/full
};

void PrintTo(const Stalled &stalled, std::ostream *os)
{
    *os << stalled.label;
}

class StalledDisplayAfterTheRename : public testing::TestWithParam<Stalled> {};

struct resume_on_exit {
    pid_t pid;
    ~resume_on_exit()
    {
        if (pid > 0)
            kill(pid, SIGCONT);
    }
};

TEST_P(StalledDisplayAfterTheRename, EndsOnAnEndingSignal)
{
    xvfb_server server;
    start_xvfb(&server);
    ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
    temp_dir dir;
    ASSERT_TRUE(write_striped_bmp(dir.file("big.bmp"), large_side, large_side));
    std::string saved = dir.file("fade_w10_big.bmp");
    tool_options options = in_dir(dir.path);
    options.env = {{"SDL_VIDEODRIVER", "x11"}, {"DISPLAY", server.display}};
    options.refuse_unnamed_files = GetParam().unnamed_file_refusal;
    if (GetParam().output_full)
        options.stdout_path = "/dev/full";
    int watch = watch_folder(dir.path);
    ASSERT_GE(watch, 0);
    running_tool tool = start_tool({"big.bmp", "-w", "10"}, options);
    bool saving = wait_for_save(watch, dir.path, &tool, step_timeout_ms);
    close(watch);
    resume_on_exit resume{saving ? server.pid : -1};
    if (saving)
        kill(server.pid, SIGSTOP);
    bool renamed = false;
    for (int waited = 0; saving && waited < step_timeout_ms && !tool_has_exited(&tool);
         waited += poll_ms) {
        if ((renamed = access(saved.c_str(), F_OK) == 0))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    if (!tool_has_exited(&tool))
        kill(tool.pid, SIGINT);
    tool_result result = finish_tool_within(&tool, after_signal_seconds);
    ASSERT_TRUE(saving) << "the save was never seen";
    ASSERT_TRUE(renamed) << "the new file never got its name";
    EXPECT_FALSE(result.timed_out) << "SIGINT did not end a run whose file was in place";
    EXPECT_EQ(result.signal, 0) << strsignal(result.signal);
    if (GetParam().output_full) {
        EXPECT_EQ(result.status, 1);
    } else {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "back_color: 255\nfade: 10\noutput fade_w10_big.bmp");
    }
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"big.bmp", "fade_w10_big.bmp"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledDisplayAfterTheRename,
                         testing::Values(Stalled{"unnamed", 0, false},
                                         Stalled{"named", EOPNOTSUPP, false},
                                         Stalled{"standard_output_full", 0, true}),
                         [](const testing::TestParamInfo<Stalled> &info) {
                             return std::string(info.param.label);
                         });

}  // namespace

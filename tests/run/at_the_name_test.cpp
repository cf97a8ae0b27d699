// SPDX-License-Identifier: Zlib
// What the save does with what it finds at the output name: a regular file
// is replaced and the new one carries the old one's mode, owner, ACL and
// extended attributes, on this machine's file system, on tmpfs and on a
// FUSE mount that refuses chmod; a device or FIFO is written into in place;
// a socket or a directory fails. A new file gets what a shell redirect's
// gets, the folder's default ACL included, and file systems that keep no
// modes (fusefat, bindfs showing 0777) take a save as they take a
// redirect. And the save's own conduct: one directory descriptor for every
// step, whatever is swapped on the way; no need of /proc; another user's
// file or FIFO in a shared sticky directory left alone; a failing close
// that leaves the old file; append-only and immutable flags found out
// before anything is made; a temporary file that cannot go named; and no
// run kept alive after its file is in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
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

#include "support/case_names.h"
#include "support/expect_faded.h"
#include "support/fake_x_servers.h"
#include "support/output_folders.h"
#include "support/run_tool.h"
#include "support/shared_constants.h"
#include "support/strace_run.h"
#include "support/striped_bmp.h"
#include "support/watch_processes.h"
#include "support/watch_save.h"
#include "support/xvfb.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

constexpr char acl_attribute[] = "system.posix_acl_access";
constexpr char user_attribute[] = "user.origin";
const std::string user_attribute_value = "scanned on the old machine";
// The null device's numbers, the same on every Linux architecture.
const dev_t null_device = makedev(1, 3);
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
        << "setfacl (scripts/lib/setup.sh installs it)";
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

INSTANTIATE_TEST_SUITE_P(Cases, KeptByTheNewFile,
                         testing::Combine(testing::ValuesIn(carried_cases),
                                          testing::ValuesIn(file_systems)),
                         case_name<KeptByTheNewFile::ParamType>);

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

INSTANTIATE_TEST_SUITE_P(Cases, RefusedOnTheNewFile,
                         testing::Combine(testing::ValuesIn(refusals),
                                          testing::ValuesIn(here_only)),
                         case_name<RefusedOnTheNewFile::ParamType>);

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

INSTANTIATE_TEST_SUITE_P(Cases, WhatIsAtTheName,
                         testing::Combine(testing::ValuesIn(targets),
                                          testing::ValuesIn(file_systems)),
                         case_name<WhatIsAtTheName::ParamType>);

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
    fifo_reader reader;
    start_fifo_reader(fifo, &reader);
    if (HasFatalFailure())
        return;
    tool_options options = in_dir(work.path);
    options.refuse_unnamed_files = GetParam().unnamed_file_refusal;
    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    finish_fifo_reader(&reader);
    EXPECT_EQ(result.out, output_w10_pic);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(S_ISFIFO(lstat_of(fifo).st_mode));
    write_file(dir.file("received.bmp"), reader.received);
    expect_faded_picture(in(work.path, "pic.png"), true, 10, dir.file("received.bmp"));
    EXPECT_EQ(temporary_files(dir.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, FifoAtTheName, testing::ValuesIn(file_systems),
                         case_name<FifoAtTheName::ParamType>);

// The run in a mount namespace of its own whose /dev is a tmpfs holding
// the usual nodes: a link to /dev/null there, as people throw output away,
// must leave /dev/null the null device, and the machine's own is never at
// stake.
TEST(NullDevice, BehindALinkStaysTheNullDevice)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, for a /dev of its own";
    if (!private_mounts("/dev"))
        GTEST_SKIP() << "no mount namespace of its own here: " << strerror(errno);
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
// one descriptor, and the new file is closed once it has its name and
// before the rename, so that an error its close reports leaves the old
// file in place.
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
        size_t closed_at = run.calls.size();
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
                closed_at = i;
                file_fd.clear();
            }
        }
        ASSERT_LT(renamed_at, run.calls.size()) << "no rename of the temporary file";
        ASSERT_EQ(dir_fds.size(), 3u) << "a temporary file made, named or renamed by path";
        EXPECT_EQ(dir_fds[0], dir_fds[1]);
        EXPECT_EQ(dir_fds[1], dir_fds[2]);
        EXPECT_EQ(synced_after, dir_fds[0]) << "the directory renamed in is the one synced";
        EXPECT_LT(closed_at, renamed_at)
            << "the new file was not closed after it had its name and before the rename";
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
    if (!private_mounts("/proc"))
        GTEST_SKIP() << "no mount namespace of its own here: " << strerror(errno);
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
                         case_name<WithoutProc::ParamType>);

// In a sticky directory anyone, or its group, may write to, a regular file
// at the name is replaced only if it is the run's user's or the directory
// owner's: the new file would keep the old owner, who could then rewrite
// what the run wrote. The kernel's fs.protected_regular=2 rule.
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
                        StickyCase{"group_writable", 01775, 0, nobody, true},
                        StickyCase{"group_writable_only", 01770, 0, nobody, true},
                        StickyCase{"writable_by_its_owner_only", 01755, 0, nobody, false},
                        StickyCase{"not_sticky", 0777, 0, nobody, false}),
        testing::ValuesIn(here_only)),
    case_name<FileInAStickyDirectory::ParamType>);

// Another user's FIFO in a sticky directory that anyone, or its group, may
// write to is not written into, as the kernel's fs.protected_fifos=2 rule
// has it: its owner would read the picture. The reader here takes what
// comes, so that a wrong write cannot hold the run.
struct StickyFifo {
    const char *label;
    mode_t dir_mode;
    int fifo_owner;
    bool refused;
};

void PrintTo(const StickyFifo &sticky, std::ostream *os)
{
    *os << sticky.label;
}

class FifoInAStickyDirectory : public testing::TestWithParam<StickyFifo> {};

TEST_P(FifoInAStickyDirectory, IsWrittenOnlyIfTrusted)
{
    const StickyFifo &sticky = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to plant a FIFO of another user";
    temp_dir dir;
    std::string shared = dir.file("shared");
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), sticky.dir_mode), 0);
    copy_file(fixture_path("rgb24.png"), in(shared, "pic.png"));
    std::string fifo = in(shared, output_name);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0) << strerror(errno);
    ASSERT_EQ(chown(fifo.c_str(), sticky.fifo_owner, sticky.fifo_owner), 0);
    fifo_reader reader;
    start_fifo_reader(fifo, &reader);
    if (HasFatalFailure())
        return;
    tool_result result = run_tool({"pic.png", "-w", "10"}, in_dir(shared));
    finish_fifo_reader(&reader);
    if (sticky.refused) {
        EXPECT_EQ(result.out, output_w10_pic + "SDL_SaveBMP: Permission denied\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(reader.received.size(), 0u) << "the FIFO's owner got the picture";
    } else {
        EXPECT_EQ(result.out, output_w10_pic);
        EXPECT_EQ(result.status, 0);
        write_file(dir.file("received.bmp"), reader.received);
        expect_faded_picture(in(shared, "pic.png"), true, 10, dir.file("received.bmp"));
    }
    EXPECT_TRUE(S_ISFIFO(lstat_of(fifo).st_mode));
    EXPECT_EQ(list_dir(shared), (std::vector<std::string>{output_name, "pic.png"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, FifoInAStickyDirectory,
                         testing::Values(StickyFifo{"another_users_fifo", 01777, nobody, true},
                                         StickyFifo{"group_writable", 01770, nobody, true},
                                         StickyFifo{"own_fifo", 01777, 0, false},
                                         StickyFifo{"not_sticky", 0777, nobody, false}),
                         case_name<FifoInAStickyDirectory::ParamType>);

// Where the file system keeps no modes, as on the FAT of USB sticks and
// camera cards, a save works as a shell redirect does, new file or old: a
// new file has the mode a redirect's gets there, and one that replaces
// another is no wider than the old one as the file system shows it.
struct Modeless {
    const char *label;
    file_system kind;
    bool replaces;
};

void PrintTo(const Modeless &modeless, std::ostream *os)
{
    *os << modeless.label;
}

class OnAFileSystemWithoutModes : public testing::TestWithParam<Modeless> {};

TEST_P(OnAFileSystemWithoutModes, SavesAsARedirectDoes)
{
    const Modeless &modeless = GetParam();
    temp_dir dir;
    work_folder work;
    std::string unusable = make_work_folder(dir, modeless.kind, &work);
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    copy_file(fixture_path("rgb24.png"), in(work.setup(), "pic.png"));
    std::string target = in(work.path, output_name);
    if (modeless.replaces)
        write_file(in(work.setup(), output_name), old_picture);
    std::string redirect = in(work.path, "redirect.bmp");
    mode_t test_mask = umask(run_umask);
    int fd = open(redirect.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    umask(test_mask);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    mode_t before = lstat_of(modeless.replaces ? target : redirect).st_mode & 07777;
    tool_options options = in_dir(work.path);
    options.file_mode_mask = run_umask;

    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, output_w10_pic);
    expect_faded_picture(in(work.path, "pic.png"), true, 10, target);
    mode_t after = lstat_of(target).st_mode & 07777;
    if (modeless.replaces) {
        EXPECT_EQ(after & ~before, 0u) << std::oct << after << " is wider than " << before;
    } else {
        EXPECT_EQ(after, before) << std::oct << "a redirect's file has " << before;
    }
    EXPECT_EQ(temporary_files(dir.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, OnAFileSystemWithoutModes,
                         testing::Values(Modeless{"fusefat_new_file", file_system::fusefat, false},
                                         Modeless{"fusefat_old_file", file_system::fusefat, true},
                                         Modeless{"bindfs_all_modes_open_new_file",
                                                  file_system::bindfs_all_modes_open, false},
                                         Modeless{"bindfs_all_modes_open_old_file",
                                                  file_system::bindfs_all_modes_open, true}),
                         case_name<OnAFileSystemWithoutModes::ParamType>);

// A new file in a folder with a default ACL gets that ACL, as a shell
// redirect's file does under the same umask, which the ACL then overrides.
class NewFileInAFolderWithADefaultAcl
    : public testing::TestWithParam<std::tuple<mode_t, FileSystem>> {};

std::optional<std::string> acl_text(const std::string &path)
{
    return command_output({"getfacl", "--omit-header", "--numeric", path});
}

TEST_P(NewFileInAFolderWithADefaultAcl, GetsWhatARedirectGets)
{
    mode_t mask = std::get<0>(GetParam());
    temp_dir dir;
    std::string folder = dir.file("shared");
    fs::create_directory(folder);
    if (!command_output({"setfacl", "-d", "-m", "g:" + std::to_string(nobody) + ":rw,o::-", folder}))
        GTEST_SKIP() << "setfacl sets no default ACL here (scripts/lib/setup.sh installs acl; "
                        "the file system may hold none)";
    copy_file(fixture_path("rgb24.png"), in(folder, "pic.png"));
    std::string redirect = in(folder, "redirect.bmp");
    mode_t test_mask = umask(mask);
    int fd = open(redirect.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    umask(test_mask);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    tool_options options = in_dir(folder);
    options.file_mode_mask = static_cast<int>(mask);
    options.refuse_unnamed_files = std::get<1>(GetParam()).unnamed_file_refusal;

    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    expect_faded_picture(in(folder, "pic.png"), true, 10, in(folder, output_name));
    std::optional<std::string> expected = acl_text(redirect);
    ASSERT_TRUE(expected) << "getfacl failed";
    EXPECT_NE(expected->find("group:" + std::to_string(nobody) + ":rw-"), std::string::npos)
        << *expected;
    EXPECT_EQ(acl_text(in(folder, output_name)), expected);
    EXPECT_EQ(lstat_of(in(folder, output_name)).st_mode & 07777, lstat_of(redirect).st_mode & 07777);
    EXPECT_EQ(temporary_files(dir.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewFileInAFolderWithADefaultAcl,
    testing::Combine(testing::Values(mode_t{022}, mode_t{077}), testing::ValuesIn(here_only)),
    [](const testing::TestParamInfo<std::tuple<mode_t, FileSystem>> &info) {
        std::ostringstream name;
        name << "umask_0" << std::oct << std::get<0>(info.param) << "_"
             << std::get<1>(info.param).label;
        return name.str();
    });

// A file system whose close fails, as a FUSE or network file system's
// flush may report a write it could not make: the save fails and the old
// file, if there was one, stays as it was.
class FailingClose : public testing::TestWithParam<bool> {};

TEST_P(FailingClose, LeavesTheOldFile)
{
    bool replaces = GetParam();
    temp_dir dir;
    work_folder work;
    std::string unusable = make_work_folder(dir, file_system::failing_close, &work);
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    copy_file(fixture_path("rgb24.png"), in(work.backing, "pic.png"));
    if (replaces)
        write_file(in(work.backing, output_name), old_picture);

    tool_result result = run_tool({"pic.png", "-w", "10"}, in_dir(work.path));
    EXPECT_EQ(result.out, output_w10_pic + "SDL_SaveBMP: Input/output error\n");
    EXPECT_EQ(result.err, "tintwalk: cannot write fade_w10_pic.bmp: Input/output error\n");
    EXPECT_EQ(result.status, 1);
    if (replaces) {
        EXPECT_EQ(read_file(in(work.backing, output_name)), old_picture);
        EXPECT_EQ(list_dir(work.backing), (std::vector<std::string>{output_name, "pic.png"}));
    } else {
        EXPECT_EQ(list_dir(work.backing), std::vector<std::string>{"pic.png"});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingClose, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "old_file" : "new_file");
                         });

// An append-only or immutable folder or old file refuses the rename, and
// an append-only folder would keep the temporary file too: the save finds
// out first, fails as the rename would, and makes nothing.
struct InodeFlag {
    const char *label;
    bool on_folder;  // else on the old file
    int flag;
    bool old_file;
};

void PrintTo(const InodeFlag &flag, std::ostream *os)
{
    *os << flag.label;
}

// Sets flag on path; the reason it cannot be set, or "". Cleared again by
// clear_inode_flag.
std::string set_inode_flag(const std::string &path, int flag)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    int flags = 0;
    std::string reason;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        reason = strerror(errno);
    flags |= flag;
    if (reason.empty() && ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
        reason = strerror(errno);
    close(fd);
    return reason;
}

struct inode_flag_set {
    std::string path;
    int flag;
    ~inode_flag_set()
    {
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~flag;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            close(fd);
    }
};

class InodeFlags : public testing::TestWithParam<std::tuple<InodeFlag, FileSystem>> {};

TEST_P(InodeFlags, RefuseTheSaveBeforeAnythingIsMade)
{
    const InodeFlag &flag = std::get<0>(GetParam());
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a file or folder append-only or immutable";
    temp_dir dir;
    std::string folder = dir.file("work");
    fs::create_directory(folder);
    copy_file(fixture_path("rgb24.png"), in(folder, "pic.png"));
    std::string target = in(folder, output_name);
    std::vector<std::string> names = {"pic.png"};
    if (flag.old_file) {
        old_file(target, 0644);
        names.insert(names.begin(), output_name);
    }
    std::string flagged = flag.on_folder ? folder : target;
    std::string refusal = set_inode_flag(flagged, flag.flag);
    inode_flag_set clear{flagged, flag.flag};
    if (!refusal.empty())
        GTEST_SKIP() << "the file system here keeps no such flag: " << refusal;
    tool_options options = in_dir(folder);
    options.refuse_unnamed_files = std::get<1>(GetParam()).unnamed_file_refusal;

    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    EXPECT_EQ(result.out, output_w10_pic + "SDL_SaveBMP: Operation not permitted\n");
    EXPECT_EQ(result.err, "tintwalk: cannot write fade_w10_pic.bmp: Operation not permitted\n");
    EXPECT_EQ(result.status, 1);
    if (flag.old_file) {
        EXPECT_EQ(read_file(target), old_picture);
    }
    EXPECT_EQ(list_dir(folder), names);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InodeFlags,
    testing::Combine(
        testing::Values(InodeFlag{"append_only_folder_old_file", true, FS_APPEND_FL, true},
                        InodeFlag{"append_only_folder_new_file", true, FS_APPEND_FL, false},
                        InodeFlag{"immutable_old_file", false, FS_IMMUTABLE_FL, true},
                        InodeFlag{"append_only_old_file", false, FS_APPEND_FL, true}),
        testing::ValuesIn(here_only)),
    case_name<InodeFlags::ParamType>);

// A temporary file that a failed save cannot remove is named, with why,
// so that the user can remove it. Made by strace: the file's sync fails,
// and so does the removal.
TEST(LeftBehind, IsNamedOnStandardError)
{
    if (!strace_found())
        GTEST_SKIP() << strace_missing;
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    old_file(dir.file(output_name), 0644);
    traced_run run = run_traced(dir, "pic.png",
                                {"-e", "trace=fsync,unlinkat", "-e", "inject=fsync:error=EIO:when=1",
                                 "-e", "inject=unlinkat:error=EPERM"},
                                EOPNOTSUPP);
    EXPECT_EQ(run.result.out, output_w10_pic + "SDL_SaveBMP: Input/output error\n");
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(read_file(dir.file(output_name)), old_picture);
    std::vector<std::string> left = temporary_files(dir.path);
    ASSERT_EQ(left.size(), 1u) << "the removal was not refused, or more was left";
    EXPECT_EQ(run.result.err, "tintwalk: cannot write fade_w10_pic.bmp: Input/output error\n"
                              "tintwalk: cannot remove " +
                                  fs::path(left[0]).filename().string() +
                                  ": Operation not permitted\n");
}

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
                         case_name<StalledDisplayAfterTheRename::ParamType>);

}  // namespace

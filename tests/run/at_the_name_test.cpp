// SPDX-License-Identifier: Zlib
// What the save finds at the output name decides how it writes: a regular
// file is replaced, a device or FIFO is written into in place, a socket or
// a directory fails, on this machine's file system, on tmpfs and on a FUSE
// mount. A link to /dev/null leaves the null device; another user's file,
// FIFO or link in a shared sticky directory is left alone; one directory
// descriptor serves every step, whatever is swapped on the way; and the
// save needs no /proc.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/case_names.h"
#include "support/expect_faded.h"
#include "support/output_folders.h"
#include "support/run_tool.h"
#include "support/shared_constants.h"
#include "support/strace_run.h"

namespace {

namespace fs = std::filesystem;

// The null device's numbers, the same on every Linux architecture.
const dev_t null_device = makedev(1, 3);
constexpr int swapped_runs = 24;
// More than the 512 bytes an earlier temporary path could hold.
constexpr size_t long_path_part = 200;
constexpr int long_path_parts = 3;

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
    ASSERT_EQ(result.signal, 0) << "ended by " << strsignal(result.signal) << ": " << result.err;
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

// In a sticky directory anyone may write to, as /tmp, a link is followed
// only if it is the directory owner's or the user's own (the tool's own
// rule, whatever fs.protected_symlinks says): otherwise anyone could point
// another user's output at a file of that user's choosing.
struct SharedDirectoryLink {
    const char *label;
    int link_owner;
    const char *message;  // the save's failure, or nullptr when it succeeds
    std::vector<std::string> tree;
};

void PrintTo(const SharedDirectoryLink &link, std::ostream *os)
{
    *os << link.label;
}

class LinkInASharedDirectory : public testing::TestWithParam<SharedDirectoryLink> {};

TEST_P(LinkInASharedDirectory, IsFollowedOnlyIfTrusted)
{
    const SharedDirectoryLink &link = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make links of other users";
    temp_dir dir;
    fs::create_directory(dir.file("shared"));
    fs::create_directory(dir.file("mine"));
    fs::permissions(dir.file("shared"), fs::perms(01777));
    copy_file(fixture_path("rgb24.png"), dir.file("shared/pic.png"));
    old_file(dir.file("mine/precious"), 0644);
    link_at(dir, "shared/fade_w10_pic.bmp", "../mine/precious");
    ASSERT_EQ(lchown(dir.file("shared/fade_w10_pic.bmp").c_str(), link.link_owner, link.link_owner),
              0);

    tool_result result = run_tool({"pic.png", "-w", "10"}, in_dir(dir.file("shared")));
    if (link.message != nullptr) {
        EXPECT_EQ(result.out, output_w10_pic + "SDL_SaveBMP: " + link.message + "\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(read_file(dir.file("mine/precious")), old_picture);
    } else {
        EXPECT_EQ(result.out, output_w10_pic);
        EXPECT_EQ(result.status, 0);
        expect_faded_picture(dir.file("shared/pic.png"), true, 10, dir.file("mine/precious"));
    }
    EXPECT_EQ(tree(dir.path), link.tree);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkInASharedDirectory,
    testing::Values(SharedDirectoryLink{"another_users_link", nobody, "Permission denied",
                                        {"mine/", "mine/precious", "shared/",
                                         "shared/fade_w10_pic.bmp -> ../mine/precious",
                                         "shared/pic.png"}},
                    SharedDirectoryLink{"own_link", 0, nullptr,
                                        {"mine/", "mine/precious", "shared/",
                                         "shared/fade_w10_pic.bmp -> ../mine/precious",
                                         "shared/pic.png"}}),
    case_name<LinkInASharedDirectory::ParamType>);

}  // namespace

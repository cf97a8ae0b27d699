// SPDX-License-Identifier: Zlib
// Saves that go wrong: an output that cannot be written, a full disk, no
// permission, a failed write, sync or close, a directory sync that fails
// after the rename, append-only and immutable flags. Each ends with its
// message and status 1, leaves no stray or half-written file, and never
// harms a file that was there before; a temporary file it cannot remove is
// named. And once the new file is in place, a stalled display cannot keep
// the run alive past an ending signal, and sixteen runs in one directory
// each keep their own file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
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
#include "support/striped_bmp.h"
#include "support/watch_save.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;

// A signal that is honoured ends the run at once; one held would not end it
// for as long as the X server stays stopped. Generous: about progress only.
constexpr int after_signal_seconds = 20;

// The output cannot be written. The picture itself is fine.
struct OutputFault {
    const char *label;
    const char *picture;  // as typed; the fixture is put there
    const char *output;
    std::function<void(const temp_dir &)> prepare;
    long file_size_limit;
    const char *message;
    // The output name's own folder, where it is missing: standard error
    // then says so, and what to do.
    const char *missing_folder = nullptr;
};

class OutputFaults : public testing::TestWithParam<OutputFault> {};

void PrintTo(const OutputFault &fault, std::ostream *os)
{
    *os << fault.label;
}

std::map<std::string, std::string> snapshot(const std::string &root)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string name = entry.path().lexically_relative(root).string();
        if (entry.is_symlink())
            files[name] = "<link to " + std::filesystem::read_symlink(entry.path()).string() + ">";
        else
            files[name] = entry.is_regular_file() ? read_file(entry.path().string()) : "<dir>";
    }
    return files;
}

TEST_P(OutputFaults, AreReportedAndHarmNothing)
{
    const OutputFault &fault = GetParam();
    temp_dir dir;
    std::filesystem::path picture = dir.file(fault.picture);
    std::filesystem::create_directories(picture.parent_path());
    copy_file(fixture_path("large.png"), picture.string());
    fault.prepare(dir);
    auto before = snapshot(dir.path);

    tool_options options = in_dir(dir.path);
    options.file_size_limit = fault.file_size_limit;
    tool_result result = run_tool({fault.picture, "-w", "10"}, options);
    EXPECT_EQ(result.out,
              settings_w10 + "output " + fault.output + "SDL_SaveBMP: " + fault.message + "\n");
    // The same reason on standard error, with the path the save tried, or
    // what is missing and what to do.
    if (fault.missing_folder != nullptr)
        EXPECT_EQ(result.err, std::string("tintwalk: cannot write ") + fault.output +
                                  ": the folder " + fault.missing_folder +
                                  " does not exist; the output name keeps the picture's path as "
                                  "typed, so run tintwalk in the picture's folder\n");
    else
        EXPECT_EQ(result.err, std::string("tintwalk: cannot write ") + fault.output + ": " +
                                  fault.message + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(snapshot(dir.path), before) << "files changed, or a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFaults,
    testing::Values(
        OutputFault{"missing directory", "pics/pic.png", "fade_w10_pics/pic.bmp",
                    [](const temp_dir &) {}, -1, "No such file or directory", "fade_w10_pics"},
        OutputFault{"missing directories", "pics/new/pic.png", "fade_w10_pics/new/pic.bmp",
                    [](const temp_dir &) {}, -1, "No such file or directory", "fade_w10_pics/new"},
        OutputFault{"picture's own folder typed with two slashes", "pics//pic.png",
                    "fade_w10_pics//pic.bmp", [](const temp_dir &) {}, -1,
                    "No such file or directory", "fade_w10_pics"},
        OutputFault{"component is a file", "pics/pic.png", "fade_w10_pics/pic.bmp",
                    [](const temp_dir &d) { write_file(d.file("fade_w10_pics"), "a file"); }, -1,
                    "Not a directory"},
        OutputFault{"output is a directory", "pic.png", "fade_w10_pic.bmp",
                    [](const temp_dir &d) {
                        std::filesystem::create_directory(d.file("fade_w10_pic.bmp"));
                        write_file(d.file("fade_w10_pic.bmp/kept"), "inside");
                    },
                    -1, "Is a directory"},
        OutputFault{"link into a missing directory", "pic.png", "fade_w10_pic.bmp",
                    [](const temp_dir &d) {
                        std::filesystem::create_symlink("gone/pic.bmp", d.file("fade_w10_pic.bmp"));
                    },
                    -1, "No such file or directory"},
        OutputFault{"link to itself", "pic.png", "fade_w10_pic.bmp",
                    [](const temp_dir &d) {
                        std::filesystem::create_symlink("fade_w10_pic.bmp",
                                                        d.file("fade_w10_pic.bmp"));
                    },
                    -1, "Too many levels of symbolic links"},
        OutputFault{"link to a directory", "pic.png", "fade_w10_pic.bmp",
                    [](const temp_dir &d) {
                        std::filesystem::create_directory(d.file("folder"));
                        write_file(d.file("folder/kept"), "inside");
                        std::filesystem::create_symlink("folder", d.file("fade_w10_pic.bmp"));
                    },
                    -1, "Is a directory"},
        OutputFault{"write cut short", "pic.png", "fade_w10_pic.bmp", [](const temp_dir &) {}, 4096,
                    "File too large"},
        OutputFault{"write cut short over an old file", "pic.png", "fade_w10_pic.bmp",
                    [](const temp_dir &d) { write_file(d.file("fade_w10_pic.bmp"), old_picture); },
                    4096, "File too large"},
        OutputFault{"cut short after the header", "pic.png", "fade_w10_pic.bmp",
                    [](const temp_dir &d) { write_file(d.file("fade_w10_pic.bmp"), old_picture); },
                    100000, "File too large"}),
    [](const testing::TestParamInfo<OutputFault> &info) {
        return "case" + std::to_string(info.index);
    });

// A file system with no room for the picture: a small tmpfs, which only
// root may mount.
struct tmpfs_mount {
    explicit tmpfs_mount(const std::string &where)
        : path(where), mounted(mount("tmpfs", where.c_str(), "tmpfs", 0, "size=128k") == 0)
    {
    }
    ~tmpfs_mount()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
    tmpfs_mount(const tmpfs_mount &) = delete;
    tmpfs_mount &operator=(const tmpfs_mount &) = delete;
    std::string path;
    bool mounted;
};

TEST(Save, FullDiskIsReportedAndKeepsTheOldFile)
{
    temp_dir dir;
    std::filesystem::create_directory(dir.file("small"));
    tmpfs_mount small(dir.file("small"));
    if (!small.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    copy_file(fixture_path("large.png"), dir.file("small/pic.png"));
    write_file(dir.file("small/fade_w10_pic.bmp"), old_picture);
    auto before = snapshot(dir.file("small"));

    tool_result result = run_tool({"pic.png", "-w", "10"}, in_dir(dir.file("small")));
    EXPECT_EQ(result.out,
              settings_w10 + "output fade_w10_pic.bmpSDL_SaveBMP: No space left on device\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(snapshot(dir.file("small")), before);
}

// The directory is not the user's to write in. As root, the tool runs as
// nobody from a copy of itself that nobody may execute.
TEST(Save, NoPermissionIsReported)
{
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    write_file(dir.file("fade_w10_pic.bmp"), old_picture);
    tool_options options = in_dir(dir.path);
    namespace fs = std::filesystem;
    if (geteuid() == 0) {
        copy_tool_into(dir.file("bin"), 0755, &options);
        options.user = nobody;
    }
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    if (geteuid() != 0)
        fs::permissions(dir.path, fs::perms::owner_write, fs::perm_options::remove);
    if (geteuid() == 0) {
        ASSERT_EQ(other_sdl_of_run(options), "");
    }
    auto before = snapshot(dir.path);

    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    EXPECT_EQ(result.out, settings_w10 + "output fade_w10_pic.bmpSDL_SaveBMP: Permission denied\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(snapshot(dir.path), before);
}

// The output's directory is synced once the new file has its name.
struct SyncedDirectory {
    const char *label;
    const char *picture;  // as typed
    std::function<void(const temp_dir &)> prepare;
    const char *directory;  // the one to sync, in the run's folder
};

void PrintTo(const SyncedDirectory &synced, std::ostream *os)
{
    *os << synced.label;
}

class DirectorySync : public testing::TestWithParam<std::tuple<SyncedDirectory, UnnamedFiles>> {};

TEST_P(DirectorySync, FollowsTheRename)
{
    if (!strace_found())
        GTEST_SKIP() << strace_missing;
    const SyncedDirectory &synced = std::get<0>(GetParam());
    temp_dir dir;
    fs::path picture = dir.file(synced.picture);
    fs::create_directories(picture.parent_path());
    copy_file(fixture_path("rgb24.png"), picture.string());
    synced.prepare(dir);

    traced_run run =
        run_traced(dir, synced.picture, {"-e", "trace=rename,renameat,renameat2,fsync"},
                   std::get<1>(GetParam()).refusal);
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    auto rename = std::find_if(run.calls.rbegin(), run.calls.rend(), [](const std::string &call) {
        return call.compare(0, 6, "rename") == 0;
    });
    ASSERT_NE(rename, run.calls.rend()) << "no rename";
    std::string expected = fs::canonical(dir.file(synced.directory)).string();
    std::regex sync(R"(fsync\(\d+<(.*)>\) += 0)");
    std::vector<std::string> synced_after;
    for (auto call = run.calls.rbegin(); call != rename; ++call) {
        std::smatch match;
        if (std::regex_match(*call, match, sync))
            synced_after.push_back(match[1]);
    }
    EXPECT_EQ(synced_after, std::vector<std::string>{expected}) << *rename;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectorySync,
    testing::Combine(
        testing::Values(SyncedDirectory{"beside", "pic.png", [](const temp_dir &) {}, "."},
                        SyncedDirectory{"in_a_subdirectory", "pics/pic.png",
                                        [](const temp_dir &d) {
                                            fs::create_directory(d.file("fade_w10_pics"));
                                        },
                                        "fade_w10_pics"},
                        SyncedDirectory{"through_a_link", "pic.png",
                                        [](const temp_dir &d) {
                                            fs::create_directory(d.file("other"));
                                            link_at(d, "fade_w10_pic.bmp", "other/old.bmp");
                                        },
                                        "other"}),
        testing::ValuesIn(unnamed_files)),
    case_name<DirectorySync::ParamType>);

// The file has been renamed by then, but the run cannot vouch for it.
TEST(DirectorySync, FailureIsReportedLikeAnyFailedSave)
{
    if (!strace_found())
        GTEST_SKIP() << strace_missing;
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    std::string where = fs::canonical(dir.path).string();

    traced_run run = run_traced(
        dir, "pic.png", {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO", "-P", where}, 0);
    EXPECT_EQ(run.result.out, output_w10_pic + "SDL_SaveBMP: Input/output error\n");
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"fade_w10_pic.bmp", "pic.png"}));
    EXPECT_EQ(std::count_if(run.calls.begin(), run.calls.end(),
                            [](const std::string &call) {
                                return call.find("(INJECTED)") != std::string::npos;
                            }),
              1)
        << "the directory is synced once";
}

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
// inode_flag_set.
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
    traced_run run =
        run_traced(dir, "pic.png",
                   {"-e", "trace=fsync,unlinkat", "-e", "inject=fsync:error=EIO:when=1", "-e",
                    "inject=unlinkat:error=EPERM"},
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

TEST(Save, SixteenRunsAtOnceInOneDirectory)
{
    temp_dir dir;
    const char *fixtures[] = {"rgb24.png", "paletted.png", "grey.png", "alpha.png",
                              "transparent.gif", "photo.jpg", "rgb24.bmp", "large.png"};
    struct job {
        std::string picture, output;
        bool white;
        int rate;
        running_tool tool;
    };
    std::vector<job> jobs;
    for (int i = 0; i < 16; i++) {
        std::string source = fixtures[i % 8];
        std::string picture = "p" + std::to_string(i) + source.substr(source.find('.'));
        copy_file(fixture_path(source), dir.file(picture));
        bool white = i % 2 == 0;
        int rate = 10 + 15 * i;
        jobs.push_back({picture,
                        std::string("fade_") + (white ? "w" : "b") + std::to_string(rate) + "_p" +
                            std::to_string(i) + ".bmp",
                        white, rate, {}});
    }
    for (auto &j : jobs)
        j.tool = start_tool({j.picture, j.white ? "-w" : "-b", std::to_string(j.rate)},
                            in_dir(dir.path));
    std::vector<std::string> expected_files;
    for (auto &j : jobs) {
        tool_result result = finish_tool(&j.tool);
        EXPECT_EQ(result.status, 0) << j.picture << ": " << result.out;
        expect_faded_picture(dir.file(j.picture), j.white, j.rate, dir.file(j.output));
        expected_files.push_back(j.picture);
        expected_files.push_back(j.output);
    }
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(list_dir(dir.path), expected_files) << "stray files left behind";
}

}  // namespace

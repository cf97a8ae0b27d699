// SPDX-License-Identifier: Zlib
// Saves that do not end as they began, and what the next save makes of
// what they left: a save killed with SIGKILL before each of its system
// calls in turn, on tmpfs and on a FUSE file system that will not rename
// onto a name that exists; the faults of the way such a file system is
// saved on, where the old file is moved aside; two runs saving one name at
// once there; the old file moved away or removed while a save looks at it;
// and the files of ended runs in a folder, which the next save into it
// removes or puts back, never a live run's or a user's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/case_names.h"
#include "support/output_folders.h"
#include "support/run_tool.h"
#include "support/shared_constants.h"
#include "support/strace_run.h"

namespace {

namespace fs = std::filesystem;

// Where the old file of the output name is moved aside.
const std::string aside_of_output = ".tintwalk-old-" + output_name;
// A kill that lands elsewhere than the trial run says (a call of that name
// made a different number of times before the save) is tried again.
constexpr int kill_tries = 3;
// Two runs saving one name at once, this many times.
constexpr int concurrent_trials = 30;

bool is_temp_name(const std::string &name)
{
    static const std::regex temp(R"(\.tintwalk-[A-Za-z0-9]{6})");
    return std::regex_match(name, temp);
}

// The name of the system call on a line of strace's, empty for a line
// that is none (a signal, the end).
std::string call_name(const std::string &line)
{
    static const std::regex call(R"(^([a-z_0-9]+)\()");
    std::smatch match;
    return std::regex_search(line, match, call) ? match[1].str() : std::string();
}

// Where the save begins in a trace: the first call that names the output.
size_t save_start(const std::vector<std::string> &calls)
{
    std::string named = "\"" + output_name + "\"";
    for (size_t i = 0; i < calls.size(); i++)
        if (calls[i].find(named) != std::string::npos)
            return i;
    return std::string::npos;
}

// The last of the save's calls: the last one on its folder (the folder's
// close), or npos.
size_t save_end(const std::vector<std::string> &calls, const std::string &folder)
{
    std::string on_folder = "<" + folder + ">";
    size_t last = std::string::npos;
    for (size_t i = 0; i < calls.size(); i++)
        if (calls[i].find(on_folder) != std::string::npos && !call_name(calls[i]).empty())
            last = i;
    return last;
}

// The memory allocator's own calls come in numbers that vary from run to
// run (the sanitizer build's above all): no kill point of the save's, and
// not counted where a kill's place in the save is compared.
bool is_allocator_call(const std::string &name)
{
    static const std::set<std::string> names = {"brk",    "mmap",     "mmap2",   "munmap",
                                                "mremap", "mprotect", "madvise"};
    return names.count(name) != 0;
}

// The save's own calls in calls from from up to, not including, to.
size_t steps_between(const std::vector<std::string> &calls, size_t from, size_t to)
{
    size_t steps = 0;
    for (size_t i = from; i < to; i++) {
        std::string name = call_name(calls[i]);
        steps += !name.empty() && !is_allocator_call(name);
    }
    return steps;
}

// How many calls of the same name as calls[at] were made up to it.
int occurrence(const std::vector<std::string> &calls, size_t at)
{
    std::string name = call_name(calls[at]);
    int count = 0;
    for (size_t i = 0; i <= at; i++)
        count += call_name(calls[i]) == name;
    return count;
}

// The line strace wrote for the call the run was killed in, or npos.
size_t killed_call(const std::vector<std::string> &calls)
{
    for (size_t i = 0; i + 1 < calls.size(); i++)
        if (calls[i + 1].rfind("+++ killed by SIGKILL", 0) == 0)
            return i;
    return std::string::npos;
}

// A work folder holding only the picture and, if asked, the old file.
void fresh_folder(const work_folder &work, bool old)
{
    for (const auto &entry : fs::directory_iterator(work.setup()))
        fs::remove_all(entry.path());
    copy_file(fixture_path("rgb24.png"), in(work.setup(), "pic.png"));
    if (old)
        write_file(in(work.setup(), output_name), old_picture);
}

// Whatever ended the save, at the name is the whole old or the whole new
// file, or, where the file system would not rename over the old one,
// nothing, with the old one aside under its derived name for the next
// save to put back; beside it nothing but hidden temporary files, which
// the next save removes.
void expect_recoverable(const std::string &folder, bool old, const std::string &new_picture)
{
    std::string at = in(folder, output_name);
    bool aside = fs::exists(in(folder, aside_of_output));
    if (fs::exists(at)) {
        std::string bytes = read_file(at);
        EXPECT_TRUE((old && bytes == old_picture) || bytes == new_picture)
            << "neither the old nor the whole new picture at the name (" << bytes.size()
            << " bytes)";
    } else {
        EXPECT_EQ(aside, old) << (old ? "the old picture is lost" : "an old file out of nowhere");
    }
    if (aside) {
        EXPECT_EQ(read_file(in(folder, aside_of_output)), old_picture);
    }
    for (const std::string &name : list_dir(folder))
        EXPECT_TRUE(name == "pic.png" || name == output_name || name == aside_of_output ||
                    is_temp_name(name))
            << name;
}

// The file system a save meets, and whether the old file is there.
struct CrashCase {
    const char *label;
    file_system kind;
    int unnamed_file_refusal;
};

void PrintTo(const CrashCase &crash, std::ostream *os)
{
    *os << crash.label;
}

const CrashCase crash_cases[] = {
    {"here_unnamed", file_system::here, 0},
    {"tmpfs_unnamed", file_system::tmpfs, 0},
    {"tmpfs_named", file_system::tmpfs, EOPNOTSUPP},
    {"no_replace", file_system::no_replace, 0},
};

struct OldOrNew {
    const char *label;
    bool old;
};

void PrintTo(const OldOrNew &file, std::ostream *os)
{
    *os << file.label;
}

const OldOrNew old_or_new[] = {{"over_an_old_file", true}, {"new_file", false}};

class KilledBeforeEachCall : public testing::TestWithParam<std::tuple<CrashCase, OldOrNew>> {};

// A trial run lists the save's calls; then, for each in turn, a run killed
// with SIGKILL as it enters it, and one more good run after it.
TEST_P(KilledBeforeEachCall, TheNextRunFinishesOrUndoesIt)
{
    if (!strace_found())
        GTEST_SKIP() << strace_missing;
    const CrashCase &crash = std::get<0>(GetParam());
    bool old = std::get<1>(GetParam()).old;
    temp_dir dir;
    work_folder work;
    std::string unusable = make_work_folder(dir, crash.kind, &work);
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    std::string folder = fs::canonical(work.path).string();

    fresh_folder(work, old);
    traced_run trial = run_traced_in(work.path, "pic.png", {}, crash.unnamed_file_refusal);
    ASSERT_EQ(trial.result.status, 0) << trial.result.out << trial.result.err;
    std::string new_picture = read_file(in(work.path, output_name));
    size_t first = save_start(trial.calls);
    size_t last = save_end(trial.calls, folder);
    ASSERT_NE(first, std::string::npos) << "no save seen in the trace";
    ASSERT_NE(last, std::string::npos);
    int points = 0;
    for (size_t at = first; at <= last; at++) {
        std::string name = call_name(trial.calls[at]);
        if (name.empty() || is_allocator_call(name))
            continue;
        SCOPED_TRACE("killed at " + trial.calls[at]);
        std::string inject = "inject=" + name +
                             ":signal=SIGKILL:when=" + std::to_string(occurrence(trial.calls, at));
        bool landed = false;
        for (int tries = 0; tries < kill_tries && !landed; tries++) {
            fresh_folder(work, old);
            traced_run killed =
                run_traced_in(work.path, "pic.png", {"-e", inject}, crash.unnamed_file_refusal);
            size_t kill = killed_call(killed.calls);
            size_t killed_first = save_start(killed.calls);
            landed = killed.result.signal == SIGKILL && kill != std::string::npos &&
                     killed_first != std::string::npos && kill >= killed_first &&
                     steps_between(killed.calls, killed_first, kill) ==
                         steps_between(trial.calls, first, at) &&
                     call_name(killed.calls[kill]) == name;
        }
        ASSERT_TRUE(landed) << "the kill never landed on this call";
        points++;
        expect_recoverable(work.path, old, new_picture);

        tool_options options = in_dir(work.path);
        options.refuse_unnamed_files = crash.unnamed_file_refusal;
        tool_result next = run_tool({"pic.png", "-w", "10"}, options);
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        EXPECT_EQ(next.err, "");
        EXPECT_EQ(read_file(in(work.path, output_name)), new_picture);
        EXPECT_EQ(list_dir(work.path), (std::vector<std::string>{output_name, "pic.png"}))
            << "the next run left something of the killed one beside the name";
        if (HasFailure())
            return;
    }
    EXPECT_GT(points, 10) << "too few calls seen in the save";
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledBeforeEachCall,
                         testing::Combine(testing::ValuesIn(crash_cases),
                                          testing::ValuesIn(old_or_new)),
                         case_name<KilledBeforeEachCall::ParamType>);

// The way a file system that will not rename over a name is saved on, made
// to fail at each step: the old file moved aside, the new one put in its
// place, the old one put back or removed. Each says the error that stopped
// it, and the old picture is never lost nor called a file to remove.
// Also the first rename's refusal made by strace, which reaches that way on
// any file system.
enum class at_name { old_file, new_file, nothing };

struct AsideFault {
    const char *label;
    file_system kind;
    std::vector<std::string> strace_options;
    const char *message;  // the save's failure, or nullptr when it succeeds
    bool kept;            // the old file stays aside, and is said to
    at_name left_at_name;
};

void PrintTo(const AsideFault &fault, std::ostream *os)
{
    *os << fault.label;
}

// The renames of the save, whichever the machine names them.
const std::string renames = "/^renameat2?$";

const AsideFault aside_faults[] = {
    {"moving_aside_fails", file_system::no_replace,
     {"-e", "inject=" + renames + ":error=EIO:when=2"}, "Input/output error", false,
     at_name::old_file},
    {"putting_in_place_fails", file_system::no_replace,
     {"-e", "inject=" + renames + ":error=EIO:when=3"}, "Input/output error", false,
     at_name::old_file},
    {"putting_back_fails_too", file_system::no_replace,
     {"-e", "inject=" + renames + ":error=EIO:when=3..4"}, "Input/output error", true,
     at_name::nothing},
    {"removing_the_old_file_fails", file_system::no_replace,
     {"-e", "inject=unlinkat:error=EIO:when=1"}, nullptr, true, at_name::new_file},
    {"refused_first_rename_here", file_system::here,
     {"-e", "inject=" + renames + ":error=EEXIST:when=1"}, nullptr, false, at_name::new_file},
    {"first_rename_fails_here", file_system::here,
     {"-e", "inject=" + renames + ":error=EIO:when=1"}, "Input/output error", false,
     at_name::old_file},
    // Before anything is moved: no random name for the new file, and the
    // new file's name refused; the old file stays, with nothing beside it.
    {"no_random_name_here", file_system::here, {"-e", "inject=getrandom:error=EIO"},
     "Input/output error", false, at_name::old_file},
    {"naming_the_new_file_fails_here", file_system::here, {"-e", "inject=linkat:error=EIO"},
     "Input/output error", false, at_name::old_file},
};

class FaultWithTheOldFileAside : public testing::TestWithParam<AsideFault> {};

TEST_P(FaultWithTheOldFileAside, IsReportedAndUndoneByTheNextRun)
{
    if (!strace_found())
        GTEST_SKIP() << strace_missing;
    const AsideFault &fault = GetParam();
    temp_dir dir;
    work_folder work;
    std::string unusable = make_work_folder(dir, fault.kind, &work);
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    fresh_folder(work, true);

    traced_run run = run_traced_in(work.path, "pic.png", fault.strace_options, 0);
    std::string kept = fault.kept ? "tintwalk: the old " + output_name + " is kept as " +
                                        aside_of_output + "\n"
                                  : "";
    if (fault.message != nullptr) {
        EXPECT_EQ(run.result.out, output_w10_pic + "SDL_SaveBMP: " + fault.message + "\n");
        EXPECT_EQ(run.result.err, "tintwalk: cannot write " + output_name + ": " +
                                      fault.message + "\n" + kept);
        EXPECT_EQ(run.result.status, 1);
    } else {
        EXPECT_EQ(run.result.out, output_w10_pic);
        EXPECT_EQ(run.result.err, kept);
        EXPECT_EQ(run.result.status, 0);
    }
    std::string at = in(work.path, output_name);
    std::vector<std::string> expected = {"pic.png"};
    if (fault.left_at_name != at_name::nothing)
        expected.push_back(output_name);
    if (fault.kept)
        expected.push_back(aside_of_output);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_dir(work.path), expected);
    if (fault.left_at_name == at_name::old_file) {
        EXPECT_EQ(read_file(at), old_picture);
    }
    std::string new_picture;
    if (fault.left_at_name == at_name::new_file) {
        new_picture = read_file(at);
        EXPECT_NE(new_picture, old_picture);
    }
    if (fault.kept) {
        EXPECT_EQ(read_file(in(work.path, aside_of_output)), old_picture);
    }

    tool_result next = run_tool({"pic.png", "-w", "10"}, in_dir(work.path));
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(list_dir(work.path), (std::vector<std::string>{output_name, "pic.png"}));
    if (!new_picture.empty()) {
        EXPECT_EQ(read_file(at), new_picture);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultWithTheOldFileAside, testing::ValuesIn(aside_faults),
                         case_name<FaultWithTheOldFileAside::ParamType>);

// Runs that save one name at once on a file system that will not rename
// over a name: each run ends with status 0, and then one whole new picture
// is at the name and nothing of theirs beside it. Whether they meet in the
// middle of a save is up to the machine; what must hold holds either way.
struct Together {
    const char *label;
    bool first_held;  // the first run held for a second once its old file is aside
};

void PrintTo(const Together &together, std::ostream *os)
{
    *os << together.label;
}

class RunsAtOnce : public testing::TestWithParam<Together> {};

TEST_P(RunsAtOnce, LeaveOneWholeNewPicture)
{
    if (GetParam().first_held && !strace_found())
        GTEST_SKIP() << strace_missing;
    temp_dir dir;
    work_folder work;
    std::string unusable = make_work_folder(dir, file_system::no_replace, &work);
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    fresh_folder(work, false);
    ASSERT_EQ(run_tool({"pic.png", "-w", "10"}, in_dir(work.path)).status, 0);
    std::string new_picture = read_file(in(work.path, output_name));
    std::string at_the_name = in(work.backing, output_name);
    int trials = GetParam().first_held ? concurrent_trials / 6 : concurrent_trials;
    for (int trial = 0; trial < trials; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        fresh_folder(work, true);
        running_tool first;
        if (GetParam().first_held) {
            // Held after its second rename, the one that moves the old
            // file aside; the second run starts once the name is free.
            first = start_traced(work.path, "pic.png",
                                 {"-e", "inject=" + renames + ":delay_exit=1000000:when=2"});
            for (int waited = 0; waited < step_timeout_ms && fs::exists(at_the_name) &&
                                 !tool_has_exited(&first);
                 waited += poll_ms)
                std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
        } else {
            first = start_tool({"pic.png", "-w", "10"}, in_dir(work.path));
        }
        running_tool second = start_tool({"pic.png", "-w", "10"}, in_dir(work.path));
        tool_result results[] = {finish_tool(&first), finish_tool(&second)};
        for (const tool_result &result : results) {
            EXPECT_EQ(result.status, 0) << result.out << result.err;
            EXPECT_EQ(result.err, "");
        }
        EXPECT_EQ(read_file(in(work.path, output_name)), new_picture);
        EXPECT_EQ(list_dir(work.path), (std::vector<std::string>{output_name, "pic.png"}));
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunsAtOnce,
                         testing::Values(Together{"as_they_come", false},
                                         Together{"one_held_with_the_old_file_aside", true}),
                         case_name<RunsAtOnce::ParamType>);

// The old file moved away while the save looks at it, as another run saving
// the name on a file system that will not rename over it moves it aside
// for a moment and then removes it, or as a user moves it. What is at the
// name then decides: a file aside is an ended run's to put back, and its
// mode is the new file's; a file moved elsewhere stays there, and the new
// picture is a new file; a file removed once the save has opened it still
// gives its mode where the file system lets a removed file be looked at,
// and is gone from the name otherwise (as on a network file system, which
// calls it stale).
struct MovedAway {
    const char *label;
    file_system kind;
    std::string to;        // the old file's new name before the open; empty: removed after it
    mode_t mode_at_name;   // of the new file, the old one's being 0600
};

void PrintTo(const MovedAway &moved, std::ostream *os)
{
    *os << moved.label;
}

const MovedAway moved_away[] = {
    {"aside_here", file_system::here, aside_of_output, 0600},
    {"aside_no_replace", file_system::no_replace, aside_of_output, 0600},
    {"elsewhere_here", file_system::here, "moved.bmp", 0666 & ~run_umask},
    {"elsewhere_no_replace", file_system::no_replace, "moved.bmp", 0666 & ~run_umask},
    {"removed_after_its_open_here", file_system::here, "", 0600},
    {"removed_after_its_open_no_replace", file_system::no_replace, "", 0666 & ~run_umask},
};

class OldFileMovedAway : public testing::TestWithParam<MovedAway> {};

TEST_P(OldFileMovedAway, LeavesTheNewPictureAtTheName)
{
    const MovedAway &moved = GetParam();
    temp_dir dir;
    work_folder work;
    std::string unusable = make_work_folder(dir, moved.kind, &work);
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    fresh_folder(work, false);
    ASSERT_EQ(run_tool({"pic.png", "-w", "10"}, in_dir(work.path)).status, 0);
    std::string new_picture = read_file(in(work.path, output_name));
    fresh_folder(work, true);
    ASSERT_EQ(chmod(in(work.setup(), output_name).c_str(), 0600), 0);

    tool_options options = in_dir(work.path);
    options.file_mode_mask = run_umask;
    options.env = {{"LD_PRELOAD", std::string(TINTWALK_OLD_FILE_MOVES_AWAY)},
                   {"TINTWALK_TEST_OLD_FILE", output_name}};
    options.env["TINTWALK_TEST_MOVE_TO"] =
        moved.to.empty() ? std::nullopt : std::optional<std::string>(moved.to);
    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(in(work.path, output_name)), new_picture);
    EXPECT_EQ(stat_of(in(work.setup(), output_name)).st_mode & 07777, moved.mode_at_name);
    std::vector<std::string> expected = {output_name, "pic.png"};
    if (!moved.to.empty() && moved.to != aside_of_output) {
        EXPECT_EQ(read_file(in(work.path, moved.to)), old_picture);
        expected.push_back(moved.to);
        std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(list_dir(work.path), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, OldFileMovedAway, testing::ValuesIn(moved_away),
                         case_name<OldFileMovedAway::ParamType>);

// What ended runs left in a folder, and what only looks like it: the next
// save into that folder, of any name, removes the temporary files nobody
// holds and puts back or removes the old files moved aside, and leaves
// alone a temporary file a live run holds, whatever is not exactly one of
// the save's names, and, while another run holds the folder's lock, every
// old file moved aside.
struct Leftovers {
    const char *label;
    bool folder_locked;  // by another run, in the middle of moving a file aside
    std::vector<std::string> left;  // the folder afterwards, besides the save's own
};

void PrintTo(const Leftovers &leftovers, std::ostream *os)
{
    *os << leftovers.label;
}

class LeftInTheFolder
    : public testing::TestWithParam<std::tuple<Leftovers, FileSystem>> {};

TEST_P(LeftInTheFolder, IsTidiedByTheNextSave)
{
    const Leftovers &leftovers = std::get<0>(GetParam());
    temp_dir dir;
    std::string folder = dir.file("work");
    fs::create_directory(folder);
    copy_file(fixture_path("rgb24.png"), in(folder, "pic.png"));
    // Of dead runs.
    write_file(in(folder, ".tintwalk-Ab12Cd"), "a dead run's new picture");
    write_file(in(folder, ".tintwalk-old-gone.bmp"), "gone's old picture");
    write_file(in(folder, ".tintwalk-old-here.bmp"), "here's old picture");
    write_file(in(folder, "here.bmp"), "here's new picture");
    // Of a live run, which holds it.
    std::string live = in(folder, ".tintwalk-Zz99Yy");
    write_file(live, "a live run's new picture");
    int live_fd = open(live.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(live_fd, 0);
    ASSERT_EQ(flock(live_fd, LOCK_EX | LOCK_NB), 0);
    // A user's, or not a file.
    for (const char *name : {".tintwalk-abc", ".tintwalk-ABCDEFG", ".tintwalk-AB_DEF",
                             ".tintwalk-old-", "tintwalk-Ab12Cd"})
        write_file(in(folder, name), "the user's");
    fs::create_directory(in(folder, ".tintwalk-Qq11Rr"));
    fs::create_symlink("pic.png", in(folder, ".tintwalk-Ss22Tt"));
    write_file(in(folder, "kept.bmp"), "the user's");
    fs::create_hard_link(in(folder, "kept.bmp"), in(folder, ".tintwalk-Hh33Ii"));
    // An old file aside beside something at its name that is no file.
    write_file(in(folder, ".tintwalk-old-folder.bmp"), "folder.bmp's old picture");
    fs::create_directory(in(folder, "folder.bmp"));
    int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder_fd, 0);
    if (leftovers.folder_locked) {
        ASSERT_EQ(flock(folder_fd, LOCK_EX | LOCK_NB), 0);
    }
    tool_options options = in_dir(folder);
    options.refuse_unnamed_files = std::get<1>(GetParam()).unnamed_file_refusal;

    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    close(folder_fd);
    close(live_fd);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    std::vector<std::string> expected = leftovers.left;
    expected.insert(expected.end(),
                    {".tintwalk-ABCDEFG", ".tintwalk-AB_DEF", ".tintwalk-Hh33Ii",
                     ".tintwalk-Qq11Rr", ".tintwalk-Ss22Tt", ".tintwalk-Zz99Yy", ".tintwalk-abc",
                     ".tintwalk-old-", ".tintwalk-old-folder.bmp", output_name, "folder.bmp",
                     "here.bmp", "kept.bmp", "pic.png", "tintwalk-Ab12Cd"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_dir(folder), expected);
    EXPECT_EQ(read_file(live), "a live run's new picture");
    EXPECT_EQ(read_file(in(folder, "here.bmp")), "here's new picture");
    EXPECT_EQ(read_file(in(folder, ".tintwalk-old-folder.bmp")), "folder.bmp's old picture");
    if (!leftovers.folder_locked) {
        EXPECT_EQ(read_file(in(folder, "gone.bmp")), "gone's old picture");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftInTheFolder,
    testing::Combine(
        testing::Values(Leftovers{"folder_free", false, {"gone.bmp"}},
                        Leftovers{"folder_locked",
                                  true,
                                  {".tintwalk-old-gone.bmp", ".tintwalk-old-here.bmp"}}),
        testing::ValuesIn(here_only)),
    case_name<LeftInTheFolder::ParamType>);

// In a sticky folder anyone may write to, what looks left by an ended save
// but is another user's is left alone: an old file planted there would
// otherwise be put at the name of a run of root's.
TEST(LeftInASharedFolder, ByAnotherUserIsLeftAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to plant files of another user";
    temp_dir dir;
    std::string shared = dir.file("shared");
    fs::create_directory(shared);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    copy_file(fixture_path("rgb24.png"), in(shared, "pic.png"));
    for (const std::string &name : {aside_of_output, std::string(".tintwalk-Ab12Cd")}) {
        write_file(in(shared, name), "planted");
        ASSERT_EQ(chown(in(shared, name).c_str(), nobody, nobody), 0);
    }

    tool_result result = run_tool({"pic.png", "-w", "10"}, in_dir(shared));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(read_file(in(shared, output_name)), "planted");
    EXPECT_EQ(read_file(in(shared, aside_of_output)), "planted");
    EXPECT_EQ(list_dir(shared), (std::vector<std::string>{".tintwalk-Ab12Cd", aside_of_output,
                                                         output_name, "pic.png"}));
}

}  // namespace

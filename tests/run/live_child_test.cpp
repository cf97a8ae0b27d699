// SPDX-License-Identifier: Zlib
// The decoder child as the kernel sees it, while it spins on a picture
// that never ends (hostile/truncated-spins.gif) and the run's window is
// open on a virtual X server: sandboxed, without privileges, holding its
// two pipes and the picture and nothing of the run's display or of the
// user's environment.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/watch_processes.h"
#include "support/xvfb.h"

namespace {

constexpr int child_wait_ms = 30000;
constexpr int child_gone_ms = 30000;
constexpr char picture[] = "spins.gif";
constexpr char marker_name[] = "TINTWALK_TEST_MARKER";

std::string proc_path(pid_t pid, const std::string &entry)
{
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The value of one "Name:\tvalue" line of /proc/<pid>/status.
std::string status_field(const std::string &status, const std::string &name)
{
    std::string key = "\n" + name + ":\t";
    size_t at = ("\n" + status).find(key);
    if (at == std::string::npos)
        return "<missing>";
    size_t start = at + key.size() - 1;
    return status.substr(start, status.find('\n', start) - start);
}

// Descriptor number to what it stands for.
std::map<std::string, std::string> descriptors(pid_t pid)
{
    std::map<std::string, std::string> held;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(proc_path(pid, "fd"), error))
        held[entry.path().filename().string()] =
            std::filesystem::read_symlink(entry.path(), error).string();
    return held;
}

struct memory_search {
    bool opened = false;
    size_t bytes_read = 0;
    bool found = false;
    std::string where;  // the mapping the text was found in, and how far into it
    // Whether the bytes where the process's environment began (on its
    // stack, above 2 GiB on most machines) were among those read.
    bool read_environment = false;
};

// Where the environment the process started with lies: fields 50 and 51
// of /proc/<pid>/stat; 0 when they cannot be read.
uint64_t environment_start(pid_t pid)
{
    std::string stat = read_proc(pid, "stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(end + 1));
    constexpr int fields_before_env_start = 47;  // from field 3, the state
    std::string field;
    for (int i = 0; i < fields_before_env_start && fields >> field; i++) {
    }
    uint64_t start = 0;
    fields >> start;
    return start;
}

std::string to_hex(uint64_t value)
{
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

// Looks for any of texts in every readable mapping of the process.
// Addresses and offsets are 64-bit on every machine: the mappings of a
// 32-bit process lie above 2 GiB too, past a 32-bit off_t.
memory_search search_memory(pid_t pid, const std::vector<std::string> &texts)
{
    size_t longest = 0;
    for (const std::string &text : texts)
        longest = std::max(longest, text.size());
    memory_search result;
    int memory = open(proc_path(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0)
        return result;
    result.opened = true;
    uint64_t environment = environment_start(pid);
    std::istringstream maps(read_proc(pid, "maps"));
    std::string line;
    std::vector<char> chunk(1 << 20);
    while (!result.found && std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        char permissions[5] = {};
        if (sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, permissions) != 3 ||
            permissions[0] != 'r')
            continue;
        // Each chunk but the first starts with the previous one's last
        // bytes, so that a copy across the boundary is seen too.
        std::string carried;
        for (uint64_t at = start; at < end && !result.found;) {
            size_t wanted = static_cast<size_t>(std::min<uint64_t>(chunk.size(), end - at));
            ssize_t n = pread64(memory, chunk.data(), wanted, static_cast<off64_t>(at));
            if (n <= 0)
                break;
            result.bytes_read += static_cast<size_t>(n);
            if (environment != 0 && at <= environment &&
                environment < at + static_cast<uint64_t>(n))
                result.read_environment = true;
            std::string window = carried + std::string(chunk.data(), static_cast<size_t>(n));
            for (const std::string &text : texts) {
                size_t hit = window.find(text);
                if (hit != std::string::npos && !result.found) {
                    result.found = true;
                    result.where =
                        line + " at +0x" + to_hex(at - start - carried.size() + hit) + ": " + text;
                }
            }
            carried = window.substr(window.size() - std::min(window.size(), longest - 1));
            at += static_cast<uint64_t>(n);
        }
    }
    close(memory);
    return result;
}

// Letters and digits at random: none of its pieces is anywhere else.
std::string random_marker()
{
    constexpr char symbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr size_t marker_length = 16;
    std::random_device source;
    std::string text;
    for (size_t i = 0; i < marker_length; i++)
        text += symbols[source() % (sizeof symbols - 1)];
    return text;
}

// Every run of piece_length bytes of the marker. What stays behind of a
// variable is often a part of it: the 16 or 32 bytes of a vector register
// that held it, its name among them.
constexpr size_t piece_length = 8;

std::vector<std::string> pieces_of(const std::string &marker)
{
    std::vector<std::string> pieces;
    for (size_t at = 0; at + piece_length <= marker.size(); at++)
        pieces.push_back(marker.substr(at, piece_length));
    return pieces;
}

// Where the marker stands in the run's environment. The C library's own
// searches of the environment (getenv, setenv) read every entry, and the
// bytes of the last one read can stay in a register, and from there reach
// a frame on the stack that is dead by the fork: each place is tried.
enum class marker_place { first, middle, last };
// About as many variables as a desktop session has.
constexpr size_t environment_size = 50;

std::string place_name(marker_place place)
{
    switch (place) {
    case marker_place::first:
        return "first";
    case marker_place::middle:
        return "middle";
    case marker_place::last:
        return "last";
    }
    return "unknown";
}

void PrintTo(marker_place place, std::ostream *os)
{
    *os << place_name(place);
}

// The run's environment as options make it, topped up to environment_size
// with fillers of the marker's length, with entry at place.
std::vector<std::string> environment_with(const tool_options &options, const std::string &entry,
                                          marker_place place)
{
    std::vector<std::string> env = tool_environment(options);
    for (size_t i = 0; env.size() + 1 < environment_size; i++)
        env.push_back("TINTWALK_TEST_FILLER_" + std::to_string(i) + "=" +
                      std::string(entry.size() - entry.find('=') - 1, 'f'));
    size_t at = place == marker_place::first    ? 0
                : place == marker_place::middle ? env.size() / 2
                                                : env.size();
    env.insert(env.begin() + static_cast<std::ptrdiff_t>(at), entry);
    return env;
}

// Starts a run on the spinning picture under Xvfb and finds its child;
// at the end kills the run and checks that the child went with it and
// that nothing was written.
class LiveChild : public testing::Test {
protected:
    void SetUp() override { start(marker_place::last); }

    void start(marker_place place)
    {
        if (!xvfb_found())
            GTEST_SKIP() << xvfb_missing;
        start_xvfb(&server);
        ASSERT_FALSE(server.display.empty()) << "Xvfb did not start";
        copy_file(fixture_path("hostile/truncated-spins.gif"), dir.file(picture));
        tool_options options = in_dir(dir.path);
        options.env = {{"SDL_VIDEODRIVER", "x11"}, {"DISPLAY", server.display}};
        options.exact_env =
            environment_with(options, std::string(marker_name) + "=" + marker, place);
        tool = start_tool({picture, "-w", "10"}, options);
        started = true;
        child = wait_for_sandboxed_child(&tool, child_wait_ms);
        ASSERT_GT(child, 0) << "no child of the run entered its sandbox";
        child_pidfd = pidfd_open(child, 0);
        ASSERT_GE(child_pidfd, 0) << strerror(errno);
    }

    void TearDown() override
    {
        if (!started)
            return;
        // Stopped, the child uses no CPU, so its CPU limit cannot end it:
        // only dying with the run can.
        if (child_pidfd >= 0)
            pidfd_send_signal(child_pidfd, SIGSTOP, nullptr, 0);
        kill(tool.pid, SIGKILL);
        finish_tool(&tool);
        if (child_pidfd >= 0) {
            pollfd ended{child_pidfd, POLLIN, 0};
            bool gone = poll(&ended, 1, child_gone_ms) == 1;
            EXPECT_TRUE(gone) << "the child outlived the run";
            if (!gone)
                pidfd_send_signal(child_pidfd, SIGKILL, nullptr, 0);
            close(child_pidfd);
        }
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{picture}) << "nothing written";
    }

    xvfb_server server;
    temp_dir dir;
    std::string marker = random_marker();
    running_tool tool;
    bool started = false;
    pid_t child = -1;
    int child_pidfd = -1;
};

TEST_F(LiveChild, HasNoPrivilegesAndIsTheFirstToGoWhenMemoryRunsShort)
{
    std::string status = read_proc(child, "status");
    EXPECT_EQ(status_field(status, "NoNewPrivs"), "1");
    // Even as root.
    EXPECT_EQ(status_field(status, "CapEff"), "0000000000000000");
    EXPECT_EQ(status_field(status, "CapPrm"), "0000000000000000");
    EXPECT_EQ(read_proc(child, "oom_score_adj"), "1000\n");
}

TEST_F(LiveChild, HoldsOnlyItsTwoPipesAndThePicture)
{
    std::map<std::string, std::string> held = descriptors(child);
    std::string picture_path = std::filesystem::canonical(dir.file(picture)).string();
    std::vector<std::string> others;
    bool holds_picture = false;
    for (const auto &[number, target] : held) {
        if (number == "2" || number == "3")
            EXPECT_EQ(target.substr(0, 6), "pipe:[") << "descriptor " << number;
        else if (target == picture_path && !holds_picture)
            holds_picture = true;
        else
            others.push_back(number + " -> " + target);
    }
    EXPECT_EQ(held.count("2"), 1u) << "no standard error";
    EXPECT_EQ(held.count("3"), 1u) << "no results pipe";
    EXPECT_TRUE(holds_picture) << "the picture is not open";
    EXPECT_EQ(others, std::vector<std::string>{}) << "descriptors the child does not need";
}

TEST_F(LiveChild, MapsNothingOfTheDisplay)
{
    // The run does hold its display: a shared memory segment, or at least
    // the connection to the X server.
    bool run_has_segment = read_proc(tool.pid, "maps").find("/SYSV") != std::string::npos;
    bool run_has_socket = false;
    for (const auto &[number, target] : descriptors(tool.pid))
        run_has_socket = run_has_socket || target.rfind("socket:[", 0) == 0;
    ASSERT_TRUE(run_has_segment || run_has_socket) << "the run has no display open to compare with";

    std::string maps = read_proc(child, "maps");
    ASSERT_FALSE(maps.empty());
    EXPECT_EQ(maps.find("/SYSV"), std::string::npos) << maps;
}

TEST_F(LiveChild, HasNoEnvironmentLeft)
{
    ASSERT_NE(read_proc(tool.pid, "environ").find(marker), std::string::npos)
        << "the run was not given the marker";
    EXPECT_EQ(read_proc(child, "environ").find(marker), std::string::npos);
}

class LiveChildEnvironment : public LiveChild, public testing::WithParamInterface<marker_place> {
protected:
    void SetUp() override { start(GetParam()); }
};

TEST_P(LiveChildEnvironment, HoldsNoCopyOfTheEnvironmentInMemory)
{
#ifdef TINTWALK_SANITIZED
    GTEST_SKIP() << "AddressSanitizer keeps a copy of the environment of its own, in the child too";
#endif
    memory_search run = search_memory(tool.pid, {marker});
    ASSERT_TRUE(run.opened) << "cannot read the run's memory: " << strerror(errno);
    ASSERT_TRUE(run.found) << "the search does not find the marker in the run either";
    memory_search found = search_memory(child, pieces_of(marker));
    ASSERT_TRUE(found.opened) << "cannot read the child's memory: " << strerror(errno);
    EXPECT_GT(found.bytes_read, 0u);
    EXPECT_TRUE(found.read_environment)
        << "the search never read where the child's environment was";
    EXPECT_FALSE(found.found) << "the child's memory holds a part of " << marker_name << "'s value "
                              << marker << ", in " << found.where;
}

INSTANTIATE_TEST_SUITE_P(Places, LiveChildEnvironment,
                         testing::Values(marker_place::first, marker_place::middle,
                                         marker_place::last),
                         [](const testing::TestParamInfo<marker_place> &info) {
                             return place_name(info.param);
                         });

}  // namespace

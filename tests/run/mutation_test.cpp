// SPDX-License-Identifier: Zlib
// Mutated pictures of every format the fixtures hold, run through the whole
// tool: whatever the decoder libraries do with them, no run may end by a
// signal, hang, or leave a file behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/bmp.h"
#include "support/run_tool.h"
#include "support/watch_processes.h"

namespace {

const char *const seeds[] = {"rgb24.png", "alpha.png",    "paletted.png", "transparent.gif",
                             "photo.jpg", "rgb24.bmp",    "rgb24.pcx",    "rgb24.tga",
                             "rgb24.tif", "rgb24.ppm",    "photo.webp",   "paletted.xpm"};
constexpr int runs_per_seed = 25;
// Started runs stop after this long, so that the test stays bounded on a
// slow machine however many mutations spin.
constexpr auto launch_budget = std::chrono::seconds(120);
// A run whose processes have used no CPU time for this long is hung: the
// tool gives up on a decoder that makes no progress for its CPU limit (in
// the test builds). Progress, not time, is what is judged, since a decoder
// that spins on a busy machine takes many times its CPU limit to reach it.
constexpr auto hung_after = std::chrono::seconds(TINTWALK_DECODE_CPU_SECONDS + 60);
constexpr int stat_utime_field = 14;  // then stime, cutime, cstime
constexpr int stat_cpu_fields = 4;
// Looking means reading all of /proc: once a second per run is enough.
constexpr auto look_every = std::chrono::seconds(1);

uint32_t next_random(uint32_t *state)
{
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return *state;
}

// One of: bytes flipped in the header, bytes flipped anywhere, a 16- or
// 32-bit field set to an extreme, or the file cut short.
std::string mutate(std::string bytes, uint32_t seed)
{
    uint32_t state = seed * 2654435761u + 1;
    size_t size = bytes.size();
    switch (next_random(&state) % 4) {
    case 0:
        for (int i = 0; i < 4; i++)
            bytes[next_random(&state) % std::min<size_t>(size, 64)] ^=
                static_cast<char>(1 << (next_random(&state) % 8));
        break;
    case 1:
        for (int i = 0; i < 16; i++)
            bytes[next_random(&state) % size] = static_cast<char>(next_random(&state));
        break;
    case 2: {
        const uint32_t extremes[] = {0,      1,          0x7FFF,     0x8000,
                                     0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
        uint32_t value = extremes[next_random(&state) % 8];
        size_t at = next_random(&state) % std::min<size_t>(size - 4, 128);
        int width = next_random(&state) % 2 == 0 ? 2 : 4;
        for (int i = 0; i < width; i++)
            bytes[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
        break;
    }
    default:
        bytes.resize(next_random(&state) % size);
        break;
    }
    return bytes;
}

struct mutation_run {
    std::string label;
    std::string name;  // the mutated picture's name in its folder
    std::unique_ptr<temp_dir> dir;
    running_tool tool;
    long long cpu_ticks = -1;  // of the tool and its children, when last seen to move
    std::chrono::steady_clock::time_point moved;
    std::chrono::steady_clock::time_point looked;
};

// The CPU time, in clock ticks, a process and its reaped children have
// used; 0 once it has gone.
long long cpu_ticks(pid_t pid)
{
    std::string stat = read_proc(pid, "stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return 0;
    long long total = 0;
    int field = 2;
    for (size_t i = at + 1; i < stat.size() && field < stat_utime_field + stat_cpu_fields; i++) {
        if (stat[i] != ' ')
            continue;
        if (++field >= stat_utime_field)
            total += std::atoll(stat.c_str() + i + 1);
    }
    return total;
}

// Whether the run has been seen to use no CPU time, in the tool or its
// decoder, for hung_after.
bool has_hung(mutation_run *run)
{
    auto now = std::chrono::steady_clock::now();
    if (now - run->looked < look_every)
        return false;
    run->looked = now;
    long long ticks = cpu_ticks(run->tool.pid);
    for (pid_t child : children_of(run->tool.pid))
        ticks += cpu_ticks(child);
    if (ticks != run->cpu_ticks) {
        run->cpu_ticks = ticks;
        run->moved = now;
    }
    return now - run->moved > hung_after;
}

std::string extension_of(const std::string &name)
{
    return name.substr(name.rfind('.'));
}

void check_finished(mutation_run *run, const tool_result &result)
{
    SCOPED_TRACE(run->label);
    EXPECT_EQ(result.signal, 0) << "ended by " << strsignal(result.signal) << ": " << result.out;
    EXPECT_TRUE(result.status == 0 || result.status == 1) << "status " << result.status;
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
    std::vector<std::string> files = list_dir(run->dir->path);
    if (result.status == 0) {
        std::string output = "fade_w10_m.bmp";
        EXPECT_EQ(files, (std::vector<std::string>{output, run->name}));
        bmp_picture picture;
        std::string error;
        EXPECT_TRUE(read_bmp8(read_file(run->dir->file(output)), &picture, &error)) << error;
    } else {
        EXPECT_EQ(files, std::vector<std::string>{run->name}) << result.out;
    }
}

TEST(Mutations, NeverCrashHangOrLeaveFiles)
{
    std::vector<std::pair<std::string, std::string>> pictures;  // label, bytes
    for (const char *seed : seeds) {
        std::string bytes = read_file(fixture_path(seed));
        for (int i = 0; i < runs_per_seed; i++)
            pictures.emplace_back(std::string(seed) + " mutation " + std::to_string(i),
                                  mutate(bytes, static_cast<uint32_t>(i + 1)));
    }
    // Interleave the formats, so that a budget cut leaves every one tried.
    std::vector<size_t> order;
    for (int i = 0; i < runs_per_seed; i++)
        for (size_t s = 0; s < std::size(seeds); s++)
            order.push_back(s * runs_per_seed + static_cast<size_t>(i));

    // A few at a time: a mutated header can declare a picture of a gigabyte.
    const size_t parallel = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 6);
    auto start = std::chrono::steady_clock::now();
    std::vector<mutation_run> running;
    size_t next = 0;
    while (next < order.size() || !running.empty()) {
        while (running.size() < parallel && next < order.size() &&
               std::chrono::steady_clock::now() - start < launch_budget) {
            const auto &[label, bytes] = pictures[order[next++]];
            mutation_run run;
            run.label = label;
            run.name = "m" + extension_of(label.substr(0, label.find(' ')));
            run.dir = std::make_unique<temp_dir>();
            write_file(run.dir->file(run.name), bytes);
            run.tool = start_tool({run.name, "-w", "10"}, in_dir(run.dir->path));
            run.moved = run.looked = std::chrono::steady_clock::now();
            running.push_back(std::move(run));
        }
        if (next < order.size() && std::chrono::steady_clock::now() - start >= launch_budget)
            next = order.size();
        for (auto it = running.begin(); it != running.end();) {
            bool late = has_hung(&*it);
            if (!tool_has_exited(&it->tool) && !late) {
                ++it;
                continue;
            }
            if (late) {
                kill(it->tool.pid, SIGKILL);
                ADD_FAILURE() << it->label << ": still running, and no CPU time used in "
                              << hung_after.count() << " s";
                finish_tool(&it->tool);
            } else {
                check_finished(&*it, finish_tool(&it->tool));
            }
            it = running.erase(it);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

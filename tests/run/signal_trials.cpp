// SPDX-License-Identifier: Zlib
// Signals at random moments of real runs, many times over: a stress check
// of the promise that an ending signal leaves nothing behind, run by hand
// (it takes minutes, so it is no CTest test; the cases it draws from are
// signal_test.cpp's).
//
//   build/test/tests/signal_trials [-n TRIALS] [-j JOBS] [-s SEED] [SIGNAL...]
//
// For each signal (by default every ending signal), TRIALS runs (200) are
// spread evenly over four steps of a run, the signal sent at a random
// moment within the step: the display start-up (X11 to Xvfb through a
// relay that stops answering once the window is mapped, so that the run
// waits there), the decode and conversion of a 6000x6000 picture or, every
// other time, of one that keeps the decoder spinning (so that a decoder
// the signal left behind is still running when it is looked for),
// the half-second display wait, and the save of its faded copy. Every run
// shows its window on an Xvfb of the trials' own, since a run without one
// does not wait. JOBS
// trials (4) run side by side. A trial passes when the run ended by that
// signal with its folder as before and the old output untouched, or, for a
// signal sent once the save had begun (it may have come after the new file
// took its name), when it exited 0 with the new file complete and byte for
// byte a normal run's; and when no process of the run is still running a
// second after it ended. SIGKILL may be named too; as nothing can hold it,
// one sent during the save may also end a run whose new file has already
// taken its name, complete. Prints a table; exits 1 on any failure, 2 when
// it cannot run. Against sdl12-compat, as the tests run it (COMPAT_DIR
// holds its libSDL-1.2.so.0):
//
//   tests/support/with_sdl12_compat.sh COMPAT_DIR /usr/lib/x86_64-linux-gnu/libSDL2-2.0.so.0
//       build/test/tests/signal_trials
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_x_servers.h"
#include "support/run_tool.h"
#include "support/shared_constants.h"
#include "support/striped_bmp.h"
#include "support/watch_processes.h"
#include "support/watch_save.h"

namespace {

using clock_type = std::chrono::steady_clock;
using milliseconds = std::chrono::milliseconds;

const run_step steps[] = {run_step::display_start, run_step::decode, run_step::display_wait,
                          run_step::save};
const char *const step_names[] = {"start", "decode", "wait", "save"};
constexpr int step_count = 4;

const std::vector<std::string> tool_args = {"big.bmp", "-b", "10"};
const char output_name[] = "fade_b10_big.bmp";
const std::vector<std::string> spinning_args = {"spin.gif", "-b", "10"};
const char spinning_output[] = "fade_b10_spin.bmp";
constexpr int display_wait_ms = 500;

struct settings {
    int trials = 200;
    int jobs = 4;
    unsigned seed = 0;
    std::vector<int> signals;
};

// How long the steps of a normal run take here, and what it writes.
struct calibration {
    int map_ms = 0;      // start to the window's mapping
    int sleep_ms = 0;    // start to the display wait
    int after_sleep_ms = 0;  // display wait start to exit
    std::string picture;     // the big picture's path, linked into each trial
    std::string reference;   // a normal run's output, byte for byte
};

struct trial {
    int sig;
    run_step step;
    int delay_ms;  // after the step's anchor
    bool spinning;  // the picture keeps the decoder busy until its CPU limit
};

int elapsed_ms(clock_type::time_point since)
{
    return static_cast<int>(
        std::chrono::duration_cast<milliseconds>(clock_type::now() - since).count());
}

// The Xvfb every trial's window is shown on, started once.
std::string window_display;

tool_options trial_options(const temp_dir &dir)
{
    tool_options options = in_dir(dir.path);
    options.limits = {no_core_file};
    options.env["SDL_VIDEODRIVER"] = "x11";
    options.env["DISPLAY"] = window_display;
    return options;
}

bool calibrate(const std::string &picture, calibration *result)
{
    result->picture = picture;
    {
        temp_dir dir;
        if (link(picture.c_str(), dir.file("big.bmp").c_str()) != 0)
            return false;
        auto start = clock_type::now();
        running_tool tool = start_tool(tool_args, trial_options(dir));
        if (!wait_until_sleeping(&tool, step_timeout_ms))
            return false;
        result->sleep_ms = elapsed_ms(start);
        tool_result run = finish_tool_within(&tool, 120);
        result->after_sleep_ms = elapsed_ms(start) - result->sleep_ms;
        if (run.status != 0) {
            fprintf(stderr, "a normal run failed: %s\n", run.out.c_str());
            return false;
        }
        result->reference = read_file(dir.file(output_name));
    }
    temp_dir dir;
    stalling_x_relay relay;
    if (!relay.ready())
        return false;
    tool_options options = trial_options(dir);
    options.env["SDL_VIDEODRIVER"] = "x11";
    options.env["DISPLAY"] = relay.front.display();
    auto start = clock_type::now();
    running_tool tool = start_tool(tool_args, options);
    bool mapped = relay_until_window_mapped(&relay, &tool, step_timeout_ms);
    result->map_ms = elapsed_ms(start);
    kill(tool.pid, SIGKILL);
    finish_tool_within(&tool, signalled_run_seconds);
    return mapped;
}

// Waits for the step's anchor and the delay after it, then signals. False
// when the run ended first, which a late moment of the save may do.
bool signal_in_step(const trial &t, running_tool *tool, stalling_x_relay *relay)
{
    auto anchor = clock_type::now();
    if (t.step == run_step::display_wait || t.step == run_step::save) {
        if (!wait_until_sleeping(tool, step_timeout_ms))
            return false;
        anchor = clock_type::now();
    }
    if (relay != nullptr)
        relay_until_window_mapped(relay, tool, t.delay_ms);
    std::this_thread::sleep_until(anchor + milliseconds(t.delay_ms));
    return kill(tool->pid, t.sig) == 0 && !tool_has_exited(tool);
}

std::string file_or_empty(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0 ? read_file(path) : std::string();
}

std::string describe_files(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : " ") + name;
    return "[" + text + "]";
}

// Runs one trial; returns what broke, "" when every promise held. *exited
// says whether the run ended with status 0 rather than by the signal.
std::string run_trial(const trial &t, const calibration &cal, bool *exited)
{
    temp_dir dir;
    if (t.spinning)
        copy_file(fixture_path("hostile/truncated-spins.gif"), dir.file("spin.gif"));
    else if (link(cal.picture.c_str(), dir.file("big.bmp").c_str()) != 0)
        return "cannot link the picture";
    const char *output = t.spinning ? spinning_output : output_name;
    write_file(dir.file(output), old_picture);
    std::vector<std::string> before = list_dir(dir.path);
    tool_options options = trial_options(dir);
    std::optional<stalling_x_relay> relay;
    if (t.step == run_step::display_start) {
        relay.emplace();
        if (!relay->ready())
            return "Xvfb did not start, or no free display number";
        options.env["SDL_VIDEODRIVER"] = "x11";
        options.env["DISPLAY"] = relay->front.display();
    }
    int watch = watch_folder(dir.path);
    if (watch < 0)
        return "cannot watch the folder";
    running_tool tool = start_tool(t.spinning ? spinning_args : tool_args, options);
    signal_in_step(t, &tool, relay ? &*relay : nullptr);
    // A signal sent before the save began must end the run: only one that
    // came during the save, once the new file is about to take its name,
    // may be held until a normal exit.
    bool save_began = save_event_queued(watch);
    close(watch);
    tool_result result = finish_tool_within(&tool, signalled_run_seconds);
    std::vector<pid_t> servers;
    if (relay)
        servers.push_back(relay->xvfb.pid);
    std::vector<std::string> strays = stray_children(stray_wait_ms, servers);
    relay.reset();

    std::ostringstream broke;
    *exited = result.signal == 0 && result.status == 0;
    if (result.timed_out)
        broke << "the run did not end; ";
    std::vector<std::string> after = list_dir(dir.path);
    if (result.signal == t.sig) {
        std::string now = file_or_empty(dir.file(output));
        // Nothing holds SIGKILL: once the rename is done it may end a run
        // that has already replaced the file, complete.
        bool may_have_replaced = t.sig == SIGKILL && save_began;
        if (now == cal.reference) {
            if (!may_have_replaced)
                broke << "ended by the signal after replacing the output; ";
        } else if (now != old_picture) {
            broke << "the old output changed; ";
        }
        if (after != before)
            broke << "left " << describe_files(after) << "; ";
    } else if (result.signal == 0 && result.status == 0) {
        if (!save_began)
            broke << "exit 0 after a signal sent before the save began; ";
        if (t.spinning || after != std::vector<std::string>{"big.bmp", output_name})
            broke << "exit 0 leaving " << describe_files(after) << "; ";
        else if (file_or_empty(dir.file(output)) != cal.reference)
            broke << "exit 0 with an output unlike a normal run's; ";
    } else {
        broke << "ended with status " << result.status << ", signal " << result.signal << " ("
              << describe_files(after) << "); ";
    }
    for (const std::string &stray : strays)
        broke << "left running: " << stray << "; ";
    return broke.str();
}

std::vector<trial> plan_trials(const settings &s, const calibration &cal)
{
    std::mt19937 random(s.seed);
    auto uniform = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high < low ? low : high)(random);
    };
    std::vector<trial> plan;
    for (int sig : s.signals) {
        for (int i = 0; i < s.trials; i++) {
            run_step step = steps[i % step_count];
            int delay = 0;
            switch (step) {
            case run_step::display_start:
            case run_step::window_setup:
                delay = uniform(0, cal.map_ms * 3 / 2);
                break;
            case run_step::decode:
                delay = uniform(0, cal.sleep_ms);
                break;
            case run_step::display_wait:
                delay = uniform(0, display_wait_ms);
                break;
            case run_step::save:
                delay = uniform(display_wait_ms, cal.after_sleep_ms + cal.after_sleep_ms / 10);
                break;
            }
            bool spinning = step == run_step::decode && i / step_count % 2 == 1;
            plan.push_back({sig, step, delay, spinning});
        }
    }
    return plan;
}

// One line per trial through the pipe: its index, 0 or 1 for a run that
// exited 0, then what broke.
void run_worker(const std::vector<trial> &plan, const calibration &cal, int first, int stride,
                int out)
{
    if (!become_subreaper()) {
        perror("PR_SET_CHILD_SUBREAPER");
        _exit(2);
    }
    for (size_t i = static_cast<size_t>(first); i < plan.size(); i += static_cast<size_t>(stride)) {
        bool exited = false;
        std::string broke = run_trial(plan[i], cal, &exited);
        std::string line = std::to_string(i) + " " + (exited ? "1 " : "0 ") + broke + "\n";
        if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            _exit(2);
    }
    _exit(0);
}

int step_index(run_step step)
{
    for (int i = 0; i < step_count; i++)
        if (steps[i] == step)
            return i;
    return 0;
}

struct outcome {
    bool exited = false;
    std::string broke;
};

struct tally {
    int trials[step_count] = {};
    int failed[step_count] = {};
    int exited = 0;
};

int report(const std::vector<trial> &plan, const std::map<size_t, outcome> &outcomes,
           const settings &s)
{
    std::map<int, tally> by_signal;
    std::vector<std::string> failures;
    for (const auto &[index, result] : outcomes) {
        const trial &t = plan[index];
        tally &row = by_signal[t.sig];
        int step = step_index(t.step);
        row.trials[step]++;
        row.exited += result.exited ? 1 : 0;
        if (!result.broke.empty()) {
            row.failed[step]++;
            failures.push_back(std::string("SIG") + sigabbrev_np(t.sig) + " " + step_names[step] +
                               " +" + std::to_string(t.delay_ms) + " ms: " + result.broke);
        }
    }
    printf("Per step: trials that kept every promise / trials run. exit 0: runs that ended\n"
           "normally, the new file complete; failed: trials that broke a promise.\n%-10s",
           "signal");
    for (const char *name : step_names)
        printf(" %12s", name);
    printf(" %8s %8s\n", "exit 0", "failed");
    for (int sig : s.signals) {
        const tally &row = by_signal[sig];
        int failed = 0;
        printf("SIG%-7s", sigabbrev_np(sig));
        for (int i = 0; i < step_count; i++) {
            printf("    %4d/%-4d", row.trials[i] - row.failed[i], row.trials[i]);
            failed += row.failed[i];
        }
        printf(" %8d %8d\n", row.exited, failed);
    }
    size_t missing = plan.size() - outcomes.size();
    if (missing > 0)
        printf("%zu trials gave no answer\n", missing);
    for (size_t i = 0; i < failures.size() && i < 30; i++)
        printf("  %s\n", failures[i].c_str());
    if (failures.size() > 30)
        printf("  ... and %zu more\n", failures.size() - 30);
    return failures.empty() && missing == 0 ? 0 : 1;
}

int signal_by_name(const char *name)
{
    if (strncmp(name, "SIG", 3) == 0)
        name += 3;
    for (int sig = 1; sig < NSIG; sig++) {
        const char *abbrev = sigabbrev_np(sig);
        if (abbrev != nullptr && strcmp(abbrev, name) == 0)
            return sig;
    }
    return atoi(name);
}

bool parse_settings(int argc, char **argv, settings *s)
{
    s->seed = static_cast<unsigned>(std::random_device{}());
    int option;
    while ((option = getopt(argc, argv, "n:j:s:")) != -1) {
        switch (option) {
        case 'n':
            s->trials = atoi(optarg);
            break;
        case 'j':
            s->jobs = atoi(optarg);
            break;
        case 's':
            s->seed = static_cast<unsigned>(strtoul(optarg, nullptr, 10));
            break;
        default:
            return false;
        }
    }
    for (int i = optind; i < argc; i++) {
        int sig = signal_by_name(argv[i]);
        if (sig <= 0 || sig >= NSIG)
            return false;
        s->signals.push_back(sig);
    }
    if (s->signals.empty())
        s->signals = ending_signals;
    return s->trials > 0 && s->jobs > 0;
}

}  // namespace

int main(int argc, char **argv)
{
    settings s;
    if (!parse_settings(argc, argv, &s)) {
        fprintf(stderr, "usage: %s [-n TRIALS] [-j JOBS] [-s SEED] [SIGNAL...]\n", argv[0]);
        return 2;
    }
    xvfb_server xvfb;
    start_xvfb(&xvfb);
    if (xvfb.display.empty()) {
        fprintf(stderr, "Xvfb did not start\n");
        return 2;
    }
    window_display = xvfb.display;
    temp_dir pictures;
    calibration cal;
    if (!write_striped_bmp(pictures.file("big.bmp"), large_side, large_side) ||
        !calibrate(pictures.file("big.bmp"), &cal)) {
        fprintf(stderr, "calibration failed: the tool does not reach its steps\n");
        return 2;
    }
    printf("seed %u; %d trials per signal, %d at a time; a run here maps its window at %d ms,\n"
           "or, straight to Xvfb, sleeps at %d ms and ends %d ms later\n",
           s.seed, s.trials, s.jobs, cal.map_ms, cal.sleep_ms, cal.after_sleep_ms);
    fflush(stdout);

    std::vector<trial> plan = plan_trials(s, cal);
    int lines[2];
    if (pipe(lines) != 0)
        return 2;
    std::vector<pid_t> workers;
    for (int w = 0; w < s.jobs; w++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(lines[0]);
            run_worker(plan, cal, w, s.jobs, lines[1]);
        }
        workers.push_back(pid);
    }
    close(lines[1]);
    std::map<size_t, outcome> outcomes;
    std::string pending;
    char buffer[4096];
    for (ssize_t n; (n = read(lines[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            size_t space = line.find(' ');
            outcome &result = outcomes[std::stoul(line.substr(0, space))];
            result.exited = line.compare(space + 1, 1, "1") == 0;
            result.broke = line.substr(space + 3);
            if (outcomes.size() % 100 == 0)
                fprintf(stderr, "%zu of %zu trials\r", outcomes.size(), plan.size());
        }
    }
    for (pid_t worker : workers)
        waitpid(worker, nullptr, 0);
    return report(plan, outcomes, s);
}

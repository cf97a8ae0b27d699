// SPDX-License-Identifier: Zlib
#include "support/strace_run.h"

#include <cstdlib>
#include <sstream>

// Runs the tool as a child of strace, so that a test can see its system calls or tamper with them.
// Both ways of running share one set of options and build the same command line: strace's own
// options, then the tool, its picture and -w 10. One hands back a run still going, with no log
// kept; the other waits for the end and returns the log split into lines.
bool strace_found()
{
    return TINTWALK_STRACE[0] != '\0';
}

namespace {

tool_options traced_options(const std::string &folder)
{
    tool_options options = in_dir(folder);
    options.binary = TINTWALK_STRACE;
    // LeakSanitizer cannot work under ptrace and ends a sanitized tool with
    // status 1; the other checks stay.
    const char *asan = getenv("ASAN_OPTIONS");
    // Appended last, since the sanitizer lets a later setting override an earlier one:
    // "detect_leaks=1" becomes "detect_leaks=1:detect_leaks=0".
    options.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    return options;
}

}  // namespace

running_tool start_traced(const std::string &folder, const std::string &picture,
                          const std::vector<std::string> &strace_options)
{
    std::vector<std::string> args = {"-o", "/dev/null"};
    // strace takes the first argument that is no option as the program to run, so its options must
    // all come before the tool's path.
    args.insert(args.end(), strace_options.begin(), strace_options.end());
    args.insert(args.end(), {tintwalk_binary(), picture, "-w", "10"});
    return start_tool(args, traced_options(folder));
}

traced_run run_traced(const temp_dir &dir, const std::string &picture,
                      const std::vector<std::string> &strace_options, int refusal,
                      int file_mode_mask,
                      const std::map<std::string, std::optional<std::string>> &env)
{
    return run_traced_in(dir.path, picture, strace_options, refusal, file_mode_mask, env);
}

traced_run run_traced_in(const std::string &folder, const std::string &picture,
                         const std::vector<std::string> &strace_options, int refusal,
                         int file_mode_mask,
                         const std::map<std::string, std::optional<std::string>> &env)
{
    // A folder of its own keeps the log out of the one the tool runs in.
    temp_dir log_dir;
    std::string log = log_dir.file("calls");
    std::vector<std::string> args = {"-o", log, "-y"};
    args.insert(args.end(), strace_options.begin(), strace_options.end());
    args.insert(args.end(), {tintwalk_binary(), picture, "-w", "10"});
    tool_options options = traced_options(folder);
    options.refuse_unnamed_files = refusal;
    options.file_mode_mask = file_mode_mask;
    // Applied last, so an ASAN_OPTIONS entry here replaces the one set above, detect_leaks=0
    // included.
    for (const auto &[name, value] : env)
        options.env[name] = value;
    traced_run run;
    run.result = run_tool(args, options);
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);)
        run.calls.push_back(line);
    return run;
}

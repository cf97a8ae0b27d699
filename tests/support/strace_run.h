// SPDX-License-Identifier: Zlib
// A run of the tool under strace, which watches its system calls and makes
// chosen ones fail. The build names strace in TINTWALK_STRACE, empty where
// it found none.
#pragma once

#include <string>
#include <vector>

#include "support/run_tool.h"

// Whether the build found strace; a test that needs it skips otherwise,
// with this reason.
bool strace_found();
inline const char strace_missing[] = "needs strace, which the build did not find";

// The system calls of a run, as strace reports them with the path of every
// descriptor, and the run's own result.
struct traced_run {
    tool_result result;
    std::vector<std::string> calls;
};

// The run of the tool in dir on picture with -w 10, under strace with
// strace_options, every O_TMPFILE open refused with refusal (0: none), under
// the umask file_mode_mask (-1: the tests' own), with env set or removed
// as tool_options.env says.
traced_run run_traced(const temp_dir &dir, const std::string &picture,
                      const std::vector<std::string> &strace_options, int refusal,
                      int file_mode_mask = -1,
                      const std::map<std::string, std::optional<std::string>> &env = {});
// The run of the tool in folder on picture with -w 10, started under strace
// with strace_options and its log thrown away, to be finished by the test.
running_tool start_traced(const std::string &folder, const std::string &picture,
                          const std::vector<std::string> &strace_options);
// The same in the folder named.
traced_run run_traced_in(const std::string &folder, const std::string &picture,
                         const std::vector<std::string> &strace_options, int refusal,
                         int file_mode_mask = -1,
                         const std::map<std::string, std::optional<std::string>> &env = {});

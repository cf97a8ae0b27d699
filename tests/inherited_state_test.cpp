// SPDX-License-Identifier: Zlib
// What a caller leaves set for the run changes none of its answers: an
// ignored SIGCHLD, a CPU or file-size limit of the shell's, a standard
// descriptor closed or a pipe whose reader has gone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tool.h"
#include "support/shared_constants.h"
#include "support/watch_processes.h"

namespace {

}  // namespace

// SPDX-License-Identifier: Zlib
// The decoder libraries' setting up before the sandbox.
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "decode/codec_warm_up.h"

namespace {

// The built-in pictures are sound: each library is set up by its own.
TEST(CodecWarmUp, DecodesEveryBuiltInPictureAndLeavesNoError)
{
    constexpr int built_in_pictures = 3;  // JPEG, PNG, WebP
    pid_t child = fork();
    if (child == 0) {
        SDL_SetError("before");
        int decoded = warm_up_codecs();
        const char *error = SDL_GetError();
        _exit(decoded == built_in_pictures && (error == nullptr || *error == '\0') ? 0 : 1 + decoded);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus)) << strsignal(WTERMSIG(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "decoded " << WEXITSTATUS(wstatus) - 1
                                       << " of " << built_in_pictures << ", or left an error";
}

}  // namespace

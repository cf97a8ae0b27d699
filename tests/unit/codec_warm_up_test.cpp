// SPDX-License-Identifier: Zlib
// The decoder libraries' setting up before the sandbox.
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "decode/child/codec_warm_up.h"
#include "support/run_tool.h"

namespace {

// The built-in pictures are sound: each library is set up by its own.
TEST(CodecWarmUp, DecodesEveryBuiltInPictureAndLeavesNoError)
{
    constexpr int built_in_pictures = 3;  // JPEG, PNG, WebP
    // Done in a child, so that the libraries' setting up and the error text do not carry over into
    // this process and its other tests.
    pid_t child = fork();
    if (child == 0) {
        // An error left from earlier, which has to be gone afterwards: the check fails if the
        // warm-up merely adds none of its own.
        SDL_SetError("before");
        int decoded = warm_up_codecs();
        const char *error = SDL_GetError();
        // The exit status is all the parent gets: 0 for success, else the count plus one, so 2
        // decoded pictures exit with 3 and the message takes the 1 off again. All three with an
        // error left exit with 4. _exit keeps the child from running the test program's own exit
        // handlers.
        _exit(decoded == built_in_pictures && (error == nullptr || *error == '\0') ? 0 : 1 + decoded);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    // Checked first, since the exit status means nothing for a child ended by a signal.
    ASSERT_TRUE(WIFEXITED(wstatus)) << strsignal(WTERMSIG(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "decoded " << WEXITSTATUS(wstatus) - 1
                                       << " of " << built_in_pictures << ", or left an error";
}

// The decoder child sets up only the library that will read its picture,
// found by the picture's signature, and leaves the picture at its start.
struct PictureKind {
    const char *fixture;
    // The answer expected from warm_up_codec_for; false for formats that none of the built-in
    // pictures has.
    bool warms_up;
};

class WarmUpFor : public testing::TestWithParam<PictureKind> {};

TEST_P(WarmUpFor, OnlyTheLibraryOfThePicture)
{
    const PictureKind &kind = GetParam();
    pid_t child = fork();
    if (child == 0) {
        SDL_RWops *picture = SDL_RWFromFile(fixture_path(kind.fixture).c_str(), "rb");
        if (picture == nullptr)
            _exit(10);
        SDL_SetError("before");
        bool warmed = warm_up_codec_for(picture);
        const char *error = SDL_GetError();
        bool clean = error == nullptr || *error == '\0';
        // Statuses from 10 up are failures and the first that applies wins: a moved picture is
        // reported as 11 even if an error was left too. Below that the status is the answer
        // itself, 1 for warmed up and 0 for not.
        _exit(SDL_RWtell(picture) != 0 ? 11 : !clean ? 12 : warmed ? 1 : 0);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus)) << strsignal(WTERMSIG(wstatus));
    // Stops here on a failure, which the comparison below would otherwise take for "not warmed
    // up".
    ASSERT_LT(WEXITSTATUS(wstatus), 10) << "10: not opened, 11: moved, 12: left an error";
    EXPECT_EQ(WEXITSTATUS(wstatus) == 1, kind.warms_up);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WarmUpFor,
                         testing::Values(PictureKind{"photo.jpg", true},
                                         PictureKind{"rgb24.png", true},
                                         PictureKind{"photo.webp", true},
                                         PictureKind{"rgb24.bmp", false},
                                         PictureKind{"transparent.gif", false},
                                         PictureKind{"rgb24.tif", false}),
                         [](const testing::TestParamInfo<PictureKind> &info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "photo.jpg" becomes "photo_jpg". They must also differ
                             // from each other, which the extensions see to.
                             std::string name = info.param.fixture;
                             for (char &c : name)
                                 if (c == '.')
                                     c = '_';
                             return name;
                         });

}  // namespace

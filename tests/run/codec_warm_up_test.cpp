// SPDX-License-Identifier: Zlib
// The decoder libraries' setting up before the sandbox: every one of them,
// whatever the picture, and without reading it.
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "decode/child/codec_warm_up.h"
#include "support/expect_faded.h"
#include "support/run_tool.h"
#include "support/shared_constants.h"

namespace {

// The built-in pictures are sound: each library is set up by its own.
TEST(CodecWarmUp, DecodesEveryBuiltInPictureAndLeavesNoError)
{
    constexpr int built_in_pictures = 4;  // JPEG, PNG, WebP, deflate TIFF
    pid_t child = fork();
    if (child == 0) {
        SDL_SetError("before");
        int decoded = warm_up_codecs();
        const char *error = SDL_GetError();
        _exit(decoded == built_in_pictures && (error == nullptr || *error == '\0') ? 0
                                                                                   : 1 + decoded);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus)) << strsignal(WTERMSIG(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "decoded " << WEXITSTATUS(wstatus) - 1
                                       << " of " << built_in_pictures << ", or left an error";
}

// libjpeg's first use reads /proc/cpuinfo, as on ARM, under a preloaded
// library: pictures that reach libjpeg by another way than a JPEG file of
// their own still decode, since every codec was set up before the filter.
class FirstUseOutsideTheSandbox : public testing::TestWithParam<const char *> {};

TEST_P(FirstUseOutsideTheSandbox, LetsThePictureDecode)
{
    std::string fixture = GetParam();
    std::string name = "pic" + fixture.substr(fixture.rfind('.'));
    temp_dir dir;
    copy_file(fixture_path(fixture), dir.file(name));
    tool_options options = in_dir(dir.path);
    options.env = {{"LD_PRELOAD", std::string(TINTWALK_CPUINFO_ON_FIRST_USE)}};
    tool_result result = run_tool({name, "-w", "10"}, options);
    ASSERT_EQ(result.signal, 0) << strsignal(result.signal);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, output_w10_pic);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(list_dir(dir.path), (std::vector<std::string>{"fade_w10_pic.bmp", name}));
    expect_faded_picture(dir.file(name), true, 10, dir.file("fade_w10_pic.bmp"));
}

INSTANTIATE_TEST_SUITE_P(Pictures, FirstUseOutsideTheSandbox,
                         testing::Values("rgb24-jpeg.tif", "photo.jpg", "rgb24.png", "rgb24.bmp"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return test_case_name(info.param);
                         });

}  // namespace

// SPDX-License-Identifier: Zlib
// Pictures that crash, hang or overrun the decoder libraries (drawn by
// fixtures/make_hostile.py): every one must end in a reported failure with
// status 1 and nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/bmp.h"
#include "support/run_tool.h"
#include "support/shared_constants.h"

namespace {

struct HostileCase {
    const char *fixture;
    const char *output;
    // Classic SDL 1.2 and sdl12-compat meet some of these at different
    // points; each message names what happened.
    std::vector<std::string> messages;
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.fixture;
}

class Hostile : public testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, EndsInAReportedFailure)
{
    const HostileCase &c = GetParam();
    temp_dir dir;
    copy_file(fixture_path(std::string("hostile/") + c.fixture), dir.file(c.fixture));

    tool_result result = run_tool({c.fixture, "-w", "10"}, in_dir(dir.path));
    ASSERT_EQ(result.signal, 0) << "killed by " << strsignal(result.signal);
    EXPECT_EQ(result.status, 1);
    std::string head = settings_w10 + "output " + c.output;
    ASSERT_EQ(result.out.substr(0, head.size()), head) << result.out;
    std::string message = result.out.substr(head.size());
    EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), message), c.messages.end())
        << "unexpected message: " << message;
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{c.fixture}) << "nothing written";
    EXPECT_LE(result.err.size(), 64u * 1024) << "the decoder's chatter is bounded";
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
}

const std::string crashed = "IMG_Load: decoding stopped: Segmentation fault\n";
const std::string spun = "IMG_Load: decoding stopped: CPU time limit exceeded\n";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Hostile,
    testing::Values(
        HostileCase{"size-overflow.pcx", "fade_w10_size-overflow.bmp",
                    {"IMG_Load: invalid picture size -65534x8\n",
                     "IMG_Load: Parameter 'width' is invalid\n"}},
        HostileCase{"null-write.gif", "fade_w10_null-write.bmp", {crashed}},
        HostileCase{"invalid-read.xpm", "fade_w10_invalid-read.bmp", {crashed}},
        HostileCase{"negative-height.bmp", "fade_w10_negative-height.bmp",
                    {"IMG_Load: invalid picture size 16x-2147483648\n",
                     "IMG_Load: Parameter 'height' is invalid\n"}},
        // libpng 1.6.48 (Debian 13) sees the truncation at once.
        HostileCase{"truncated-spins.png", "fade_w10_truncated-spins.bmp",
                    {spun, "IMG_Load: Error reading the PNG file.\n"}},
        HostileCase{"truncated-spins.gif", "fade_w10_truncated-spins.bmp", {spun}},
        // Refused before the decoder sees it, which would spin.
        HostileCase{"gimp-2.10.xcf", "fade_w10_gimp-2.bmp",
                    {"IMG_Load: XCF version 11 is not supported\n"}}),
    [](const testing::TestParamInfo<HostileCase> &info) {
        return test_case_name(info.param.fixture);
    });

// Only the XCF versions SDL_image misreads are refused: one that GIMP 2.8
// would write goes to the decoder. (Its pixels are not compared: SDL_image
// 1.2.12 composes XCF layers through an uninitialised rectangle, so what it
// makes of them varies from run to run.)
TEST(Xcf, OlderVersionIsLeftToTheDecoder)
{
    temp_dir dir;
    copy_file(fixture_path("rgb24.xcf"), dir.file("rgb24.xcf"));
    tool_result result = run_tool({"rgb24.xcf", "-b", "20"}, in_dir(dir.path));
    EXPECT_EQ(result.out, "back_color: 0\nfade: 20\noutput fade_b20_rgb24.bmp");
    ASSERT_EQ(result.status, 0);
    bmp_picture saved;
    std::string why;
    ASSERT_TRUE(read_bmp8(read_file(dir.file("fade_b20_rgb24.bmp")), &saved, &why)) << why;
    EXPECT_EQ(saved.width, 37);
    EXPECT_EQ(saved.height, 23);
}

}  // namespace

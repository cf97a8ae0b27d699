// SPDX-License-Identifier: Zlib
// Whole runs of the built tool on the kinds of pictures users bring, each in
// a fresh directory, checked against what the picture and the fade must give.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/expect_faded.h"
#include "support/run_tool.h"

namespace {

// Each RunCase row drives one run: the fixture is copied into a temporary folder, the tool is
// started there with option and rate as raw text, and its output, error stream, exit status,
// folder listing and written picture are compared with the row. rate_value and output are
// expectations written by hand rather than derived from rate, so the three must be kept in step.
// The other functions settle the picture's name and label the cases in gtest's reports.
struct RunCase {
    const char *fixture;
    const char *option;
    const char *rate;
    int64_t rate_value;
    const char *output;
    const char *name = nullptr;  // the picture's name in the folder; nullptr: the fixture's
};

// The copy, the command line, the expected listing and the test labels all take the name from
// here, so they cannot disagree.
const char *picture_name(const RunCase &c)
{
    return c.name != nullptr ? c.name : c.fixture;
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of RunCase.
void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << picture_name(c) << " " << c.option << " " << c.rate;
}

std::string case_name(const testing::TestParamInfo<RunCase> &info)
{
    return test_case_name(std::string(picture_name(info.param)) + "_" + info.param.option +
                          info.param.rate);
}

class Run : public testing::TestWithParam<RunCase> {};

TEST_P(Run, WritesTheFadedPicture)
{
    const RunCase &c = GetParam();
    temp_dir dir;
    copy_file(fixture_path(c.fixture), dir.file(picture_name(c)));

    tool_options options = in_dir(dir.path);
    tool_result result = run_tool({picture_name(c), c.option, c.rate}, options);

    // Only the second character decides, so -white counts as white just as -w does.
    bool white = c.option[1] == 'w';
    std::string expected_out = std::string("back_color: ") + (white ? "255" : "0") +
                               "\nfade: " + std::to_string(c.rate_value) + "\noutput " + c.output;
    EXPECT_EQ(result.out, expected_out);
    EXPECT_EQ(result.err, "");
    // Stops here on failure, since the checks below need the file a successful run writes.
    ASSERT_EQ(result.status, 0);
    std::vector<std::string> expected_files = {picture_name(c), c.output};
    // Either name can sort first: alpha.png comes before fade_w40_alpha.bmp, but rgb24.png after
    // its copy.
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(list_dir(dir.path), expected_files) << "nothing but the picture and its faded copy";

    // The expectation comes from the fixture itself, not the copy, so a run that altered its input
    // would not shift it.
    expect_faded_picture(fixture_path(c.fixture), white, c.rate_value, dir.file(c.output));
}

// The rate text goes into the output name as typed, while the fade line shows the number: 12abc
// gives fade_w12abc_rgb24.bmp and fade 12.
INSTANTIATE_TEST_SUITE_P(
    Pictures, Run,
    testing::Values(RunCase{"rgb24.png", "-w", "10", 10, "fade_w10_rgb24.bmp"},
                    RunCase{"rgb24.png", "-b", "64", 64, "fade_b64_rgb24.bmp"},
                    RunCase{"rgb24.png", "-w", "0", 0, "fade_w0_rgb24.bmp"},
                    RunCase{"rgb24.png", "-b", "-50", -50, "fade_b-50_rgb24.bmp"},
                    // Every entry white: every pixel takes index 0.
                    RunCase{"rgb24.png", "-w", "300", 300, "fade_w300_rgb24.bmp"},
                    RunCase{"rgb24.png", "-white", "12abc", 12, "fade_w12abc_rgb24.bmp"},
                    RunCase{"paletted.png", "-w", "100", 100, "fade_w100_paletted.bmp"},
                    RunCase{"grey.png", "-b", "30", 30, "fade_b30_grey.bmp"},
                    RunCase{"alpha.png", "-w", "40", 40, "fade_w40_alpha.bmp"},
                    RunCase{"transparent.gif", "-w", "90", 90, "fade_w90_transparent.bmp"},
                    RunCase{"photo.jpg", "-w", "77", 77, "fade_w77_photo.bmp"},
                    RunCase{"rgb24.bmp", "-b", "128", 128, "fade_b128_rgb24.bmp"},
                    RunCase{"large.png", "-w", "20", 20, "fade_w20_large.bmp"},
                    RunCase{"rgb24.pcx", "-w", "30", 30, "fade_w30_rgb24.bmp"},
                    // TGA has no signature: the extension picks the loader.
                    RunCase{"rgb24.tga", "-b", "30", 30, "fade_b30_rgb24.bmp"},
                    RunCase{"rgb24.tif", "-w", "50", 50, "fade_w50_rgb24.bmp"},
                    RunCase{"rgb24.ppm", "-b", "10", 10, "fade_b10_rgb24.bmp"},
                    RunCase{"photo.webp", "-w", "5", 5, "fade_w5_photo.bmp"},
                    RunCase{"paletted.xpm", "-b", "70", 70, "fade_b70_paletted.bmp"},
                    // Names are bytes: UTF-8 and spaces pass through to the
                    // output name unchanged.
                    RunCase{"rgb24.png", "-w", "10", 10, "fade_w10_my pïcture ★.bmp",
                            "my pïcture ★.png"}),
    case_name);

}  // namespace

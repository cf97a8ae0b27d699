// SPDX-License-Identifier: Zlib
// Whole runs of the built tool on the kinds of pictures users bring, each in
// a fresh directory, checked against what the picture and the fade must give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/bmp.h"
#include "support/expect_faded.h"
#include "support/oracle.h"
#include "support/run_tool.h"

namespace {

struct RunCase {
    const char *fixture;
    const char *option;
    const char *rate;
    int64_t rate_value;
    const char *output;
    const char *name = nullptr;  // the picture's name in the folder; nullptr: the fixture's
};

const char *picture_name(const RunCase &c)
{
    return c.name != nullptr ? c.name : c.fixture;
}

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

    bool white = c.option[1] == 'w';
    std::string expected_out = std::string("back_color: ") + (white ? "255" : "0") +
                               "\nfade: " + std::to_string(c.rate_value) + "\noutput " + c.output;
    EXPECT_EQ(result.out, expected_out);
    EXPECT_EQ(result.err, "");
    ASSERT_EQ(result.status, 0);
    std::vector<std::string> expected_files = {picture_name(c), c.output};
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(list_dir(dir.path), expected_files) << "nothing but the picture and its faded copy";

    expect_faded_picture(fixture_path(c.fixture), white, c.rate_value, dir.file(c.output));
}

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

// The 64 reference colours as one row of a BMP, in true colour or
// paletted, for the tool to map at rate 0.
bool write_reference_row(const std::string &path, bool paletted)
{
    palette_colors reference = reference_palette();
    SDL_Surface *row = paletted ? SDL_CreateRGBSurface(0, 64, 1, 8, 0, 0, 0, 0)
                                : SDL_CreateRGBSurface(0, 64, 1, 32, 0xFF0000, 0xFF00, 0xFF, 0);
    if (row == nullptr)
        return false;
    if (paletted)
        SDL_SetColors(row, reference.data(), 0, 256);
    for (int i = 0; i < 64; i++) {
        if (paletted) {
            static_cast<Uint8 *>(row->pixels)[i] = static_cast<Uint8>(i);
        } else {
            Uint32 pixel = SDL_MapRGB(row->format, reference[i].r, reference[i].g, reference[i].b);
            memcpy(static_cast<Uint8 *>(row->pixels) + 4 * i, &pixel, sizeof pixel);
        }
    }
    bool saved = SDL_SaveBMP(row, path.c_str()) == 0;
    SDL_FreeSurface(row);
    return saved;
}

// The reference entry a true-colour pixel gets: SDL maps through its 8-bit
// display format, so the pixel is first cut to 3 bits of red, 3 of green
// and 2 of blue, widened again as SDL widens them, and only that colour is
// matched to the palette.
int entry_of_true_colour(const palette_colors &reference, const SDL_Color &pixel)
{
    int r = pixel.r & 0xE0, g = pixel.g & 0xE0, b = pixel.b >> 6;
    r |= r >> 3 | r >> 6;
    g |= g >> 3 | g >> 6;
    b |= b << 2;
    b |= b << 4;
    return nearest_index(reference, r, g, b);
}

// At rate 0 a paletted picture in the reference colours comes back as it
// was, while a true-colour one loses the 14 entries that the cut to 3-3-2
// bits moves elsewhere, as the manual says.
TEST(ReferenceColours, AtRateZeroTrueColourIsCutToThreeThreeTwoBitsFirst)
{
    palette_colors reference = reference_palette();
    for (bool paletted : {false, true}) {
        SCOPED_TRACE(paletted ? "paletted" : "true colour");
        temp_dir dir;
        ASSERT_TRUE(write_reference_row(dir.file("row.bmp"), paletted));
        tool_result result = run_tool({"row.bmp", "-w", "0"}, in_dir(dir.path));
        ASSERT_EQ(result.status, 0) << result.out;
        bmp_picture saved;
        std::string why;
        ASSERT_TRUE(read_bmp8(read_file(dir.file("fade_w0_row.bmp")), &saved, &why)) << why;
        ASSERT_EQ(saved.indices.size(), 64u);
        int moved = 0;
        for (int i = 0; i < 64; i++) {
            int expected = paletted ? nearest_index(reference, reference[i].r, reference[i].g,
                                                    reference[i].b)
                                    : entry_of_true_colour(reference, reference[i]);
            const SDL_Color &got = saved.colors[saved.indices[static_cast<size_t>(i)]];
            const SDL_Color &want = reference[static_cast<size_t>(expected)];
            EXPECT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b)
                << "entry " << i << " shows entry " << int{saved.indices[static_cast<size_t>(i)]}
                << ", not " << expected;
            const SDL_Color &own = reference[static_cast<size_t>(i)];
            if (got.r != own.r || got.g != own.g || got.b != own.b)
                moved++;
        }
        EXPECT_EQ(moved, paletted ? 0 : 14);
    }
}

}  // namespace

// SPDX-License-Identifier: Zlib
#include "expect_faded.h"

#include <gtest/gtest.h>

#include "bmp.h"
#include "oracle.h"
#include "run_tool.h"

// sdl12-compat, SDL 1.2 rebuilt over SDL 2, reports itself as 1.2.50 or
// later; the classic library stops at 1.2.15.
bool running_on_sdl12_compat()
{
    const SDL_version *linked = SDL_Linked_Version();
    return linked->major == 1 && linked->minor == 2 && linked->patch >= 50;
}

namespace {

void check(const std::string &picture_path, bool toward_white, int64_t rate,
           const std::string &saved_path)
{
    bmp_picture saved;
    std::string why;
    ASSERT_TRUE(read_bmp8(read_file(saved_path), &saved, &why)) << saved_path << ": " << why;
    indexed_picture shown;
    ASSERT_TRUE(display_format_picture(picture_path, &shown)) << SDL_GetError();
    ASSERT_EQ(saved.width, shown.width);
    ASSERT_EQ(saved.height, shown.height);

    palette_colors faded = expected_fade_colors(toward_white, rate);
    // The spare byte of each colour table entry is the palette's own, 0;
    // sdl12-compat writes 255 there instead, the one difference allowed.
    const int spare = running_on_sdl12_compat() ? 255 : 0;
    ASSERT_EQ(saved.colors.size(), 256u);
    for (int i = 0; i < 256; i++) {
        const SDL_Color &got = saved.colors[static_cast<size_t>(i)];
        ASSERT_TRUE(got.r == faded[i].r && got.g == faded[i].g && got.b == faded[i].b)
            << "colour table entry " << i << " is " << int(got.r) << "," << int(got.g) << ","
            << int(got.b);
        ASSERT_EQ(got.unused, spare) << "spare byte of colour table entry " << i;
    }

    // Each pixel takes the faded colour nearest to its own colour in the
    // window's format (the lowest such index), or keeps its index where the
    // faded palette is the reference one.
    palette_colors reference = reference_palette();
    bool unchanged_palette = rate == 0;
    for (size_t p = 0; p < saved.indices.size(); p++) {
        const SDL_Color &own = reference[shown.indices[p]];
        int expected =
            unchanged_palette ? shown.indices[p] : nearest_index(faded, own.r, own.g, own.b);
        ASSERT_EQ(saved.indices[p], expected)
            << "pixel " << p % static_cast<size_t>(saved.width) << ","
            << p / static_cast<size_t>(saved.width);
    }
}

}  // namespace

void expect_faded_picture(const std::string &picture_path, bool toward_white, int64_t rate,
                          const std::string &saved_path)
{
    SCOPED_TRACE(saved_path);
    check(picture_path, toward_white, rate, saved_path);
}

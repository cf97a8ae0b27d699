// SPDX-License-Identifier: Zlib
#include "palette/palette.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

namespace {

using Rgb = std::tuple<int, int, int>;

// Checks the global base_palette before, after and across calls of init_base_palette. Because the
// tests share that one array, each test of filled contents calls the fill itself, and the check
// for zero runs in a separate process. Colours are compared as red, green and blue triples made by
// rgb_of, which leaves out the spare byte; the last test looks at that byte separately.
Rgb rgb_of(const SDL_Color &c)
{
    return {c.r, c.g, c.b};
}

// The palette is zero until it is filled. Other tests here fill it, and
// they may run first (--gtest_shuffle, or the whole program at once), so
// the check runs in a fresh copy of the program: gtest's "threadsafe"
// death-test style starts the binary again for the one statement.
int first_nonzero_byte_of_base_palette()
{
    // Reading raw bytes includes the spare byte of each entry, which rgb_of would miss.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(base_palette);
    for (size_t i = 0; i < sizeof base_palette; i++)
        if (bytes[i] != 0)
            return static_cast<int>(i);
    // Zero is a valid offset, so -1 stands for no find.
    return -1;
}

void exit_with_palette_state()
{
    int byte = first_nonzero_byte_of_base_palette();
    if (byte >= 0) {
        fprintf(stderr, "byte %d is not zero\n", byte);
        exit(1);
    }
    // The death test needs the process to exit; simply returning would count as a failure.
    exit(0);
}

TEST(BasePalette, AllZeroBeforeTheFill)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_with_palette_state(), testing::ExitedWithCode(0), "");
}

TEST(BasePalette, ChosenEntries)
{
    init_base_palette();
    const std::vector<std::pair<int, Rgb>> cases = {
        {0x00, {120, 120, 120}}, {0x01, {32, 0, 176}},    {0x0A, {56, 108, 0}},
        {0x0C, {48, 80, 128}},   {0x0D, {0, 0, 0}},       {0x10, {176, 176, 176}},
        {0x12, {64, 64, 255}},   {0x1C, {64, 144, 192}},  {0x20, {232, 232, 232}},
        {0x2D, {120, 120, 120}}, {0x30, {255, 255, 255}}, {0x3C, {160, 255, 240}},
        {0x3D, {160, 160, 160}}, {0x3F, {0, 0, 0}},       {0x40, {0, 0, 0}},
        {0xFF, {0, 0, 0}},
    };
    for (const auto &[index, expected] : cases)
        EXPECT_EQ(rgb_of(base_palette[index]), expected) << "entry " << index;
}

// Facts of the whole table that a mistyped or shifted entry breaks.
TEST(BasePalette, ShapeOfTheTable)
{
    init_base_palette();
    std::map<Rgb, std::vector<int>> where;
    for (int i = 0; i < palette_size; i++)
        where[rgb_of(base_palette[i])].push_back(i);
    // 202 black entries, 2 equal greys and 52 colours used once make 256 entries and 54 distinct
    // colours. This count comes before the lookups below, since operator[] would add a missing
    // colour.
    EXPECT_EQ(where.size(), 54u);
    EXPECT_EQ(where[Rgb(0, 0, 0)].size(), 202u);
    EXPECT_EQ(where[Rgb(120, 120, 120)], (std::vector<int>{0x00, 0x2D}));
    for (const auto &[color, indices] : where) {
        if (color != Rgb(0, 0, 0) && color != Rgb(120, 120, 120)) {
            EXPECT_EQ(indices.size(), 1u) << "a colour repeats at " << indices[0];
        }
    }

    const int greys[] = {120, 176, 232, 255};
    for (int row = 0; row < 4; row++) {
        EXPECT_EQ(rgb_of(base_palette[row * 16]), Rgb(greys[row], greys[row], greys[row]));
        for (int column = 14; column < 16; column++)
            EXPECT_EQ(rgb_of(base_palette[row * 16 + column]), Rgb(0, 0, 0));
    }
    // Column 0 is checked as greys above, and column 13 is left out because it holds black in row
    // 0. Column 12 rises from 48 + 80 + 128 = 256 to 64 + 144 + 192 = 400 in the next row.
    for (int column = 1; column <= 12; column++) {
        for (int row = 1; row < 4; row++) {
            const SDL_Color &above = base_palette[(row - 1) * 16 + column];
            const SDL_Color &here = base_palette[row * 16 + column];
            EXPECT_GT(here.r + here.g + here.b, above.r + above.g + above.b)
                << "column " << column << " row " << row;
        }
    }
    for (int i = 0; i < reference_color_count; i++) {
        for (int channel : {base_palette[i].r, base_palette[i].g, base_palette[i].b}) {
            // 108 is 13 * 8 + 4, the one value allowed off the steps of 8.
            if (i == 0x0A && channel == 108)
                continue;
            EXPECT_TRUE(channel % 8 == 0 || channel == 255) << "entry " << i << ": " << channel;
        }
    }
}

TEST(BasePalette, RefillRestoresChannelsAndKeepsSpareBytes)
{
    init_base_palette();
    SDL_Color first[palette_size];
    // The copy takes whole entries, so the comparison after the second fill covers spare bytes
    // too.
    memcpy(first, base_palette, sizeof first);
    init_base_palette();
    EXPECT_EQ(memcmp(first, base_palette, sizeof first), 0) << "a second fill changed something";

    // One entry with a colour and one black entry get different marks in the spare byte.
    base_palette[0x0A] = SDL_Color{1, 2, 3, 77};
    base_palette[0x80] = SDL_Color{9, 9, 9, 88};
    init_base_palette();
    EXPECT_EQ(rgb_of(base_palette[0x0A]), Rgb(56, 108, 0));
    EXPECT_EQ(rgb_of(base_palette[0x80]), Rgb(0, 0, 0));
    EXPECT_EQ(base_palette[0x0A].unused, 77) << "the fill must not write the spare byte";
    EXPECT_EQ(base_palette[0x80].unused, 88);
    // The array outlives this test, so the marks are cleared again.
    base_palette[0x0A].unused = 0;
    base_palette[0x80].unused = 0;
}

}  // namespace

// SPDX-License-Identifier: Zlib
#include "palette/fade.h"

#include <gtest/gtest.h>

#include <climits>
#include <tuple>
#include <vector>

#include "palette/palette.h"
#include "support/oracle.h"

namespace {

using Rgb = std::tuple<int, int, int>;

// Drops the fourth byte of SDL_Color, so comparisons see the three channels alone. The channels
// become int because gtest would print a Uint8 as a character.
Rgb rgb_of(const SDL_Color &c)
{
    return {c.r, c.g, c.b};
}

TEST(AdjustChannel, SaturatesAtBothEnds)
{
    struct Case {
        int channel;
        // Wider than the int32_t rates below, because -int64_t{INT32_MIN} is 2147483648, one more
        // than INT32_MAX.
        int64_t amount;
        int expected;
    };
    const std::vector<Case> cases = {
        {250, 10, 255},          {250, 5, 255},          {5, -10, 0},
        {5, -5, 0},              {10, -3, 7},            {10, 3, 13},
        {0, 0, 0},               {128, 0, 128},          {255, 0, 255},
        {0, 255, 255},           {255, -255, 0},         {1, INT32_MAX, 255},
        {255, INT32_MIN, 0},     {0, -int64_t{INT32_MIN}, 255},
        {254, INT32_MIN, 0},     {200, -int64_t{INT32_MIN}, 255},
    };
    for (const auto &c : cases) {
        Uint8 channel = static_cast<Uint8>(c.channel);
        adjust_channel(channel, c.amount);
        EXPECT_EQ(channel, c.expected) << c.channel << " moved by " << c.amount;
    }
}

// An 8-bit format whose palette is base_palette, as the display format is.
class FadeTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The global palette has to be filled before it is handed to the surface below, or the
        // format would hold other colours than the ones being faded.
        init_base_palette();
        surface = SDL_CreateRGBSurface(SDL_SWSURFACE, 1, 1, 8, 0, 0, 0, 0);
        // A failure here ends SetUp and gtest skips the test body, but TearDown still runs, with a
        // null surface that SDL_FreeSurface accepts.
        ASSERT_NE(surface, nullptr) << SDL_GetError();
        SDL_SetPalette(surface, SDL_LOGPAL, base_palette, 0, palette_size);
    }
    void TearDown() override { SDL_FreeSurface(surface); }

    // Runs one fade of the whole base palette and returns its colours in entry order, so that
    // tests can compare two fades with a single ==.
    std::vector<Rgb> fade(int back_color, int32_t rate)
    {
        SDL_Color faded[palette_size];
        // An entry that build_fade_colors left unwritten would keep 4 in its last byte and fail
        // the check for 0 below.
        for (auto &entry : faded)
            entry = SDL_Color{1, 2, 3, 4};
        build_fade_colors(base_palette, back_color, rate, surface->format, faded);
        std::vector<Rgb> colors;
        for (const auto &entry : faded) {
            EXPECT_EQ(entry.unused, 0);
            colors.push_back(rgb_of(entry));
        }
        return colors;
    }

    SDL_Surface *surface = nullptr;
};

TEST_F(FadeTest, RateZeroIsThePaletteItself)
{
    for (int back_color : {0, 255}) {
        std::vector<Rgb> colors = fade(back_color, 0);
        for (int i = 0; i < palette_size; i++)
            EXPECT_EQ(colors[i], rgb_of(base_palette[i])) << "entry " << i;
    }
}

// A move of 255 or more takes any channel to its limit, whatever it started at, so all entries
// become white or black. A negative rate swaps the two ends, and INT32_MIN is included because its
// negation does not fit in int32_t.
TEST_F(FadeTest, FullFadesGiveOneColour)
{
    const struct {
        int back_color;
        int32_t rate;
        Rgb all;
    } cases[] = {
        {255, 255, {255, 255, 255}},       {255, 256, {255, 255, 255}},
        {255, 300, {255, 255, 255}},       {255, INT32_MAX, {255, 255, 255}},
        {0, 255, {0, 0, 0}},               {0, 1000, {0, 0, 0}},
        {0, INT32_MAX, {0, 0, 0}},         {255, INT32_MIN, {0, 0, 0}},
        {0, INT32_MIN, {255, 255, 255}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fade(c.back_color, c.rate), std::vector<Rgb>(palette_size, c.all))
            << "back_color " << c.back_color << " rate " << c.rate;
}

TEST_F(FadeTest, NegativeRateFadesTheOtherWay)
{
    // Running to 300 passes 255, so the two directions are compared both in partial fades and
    // after every channel has reached its limit.
    for (int32_t k = 1; k <= 300; k++) {
        ASSERT_EQ(fade(255, -k), fade(0, k)) << "k " << k;
        ASSERT_EQ(fade(0, -k), fade(255, k)) << "k " << k;
    }
}

// Apart from the row for entry 18, each moved colour is expected back unchanged: 160 darkened by
// 40 gives 120, and 0 lightened by 176 gives 176.
TEST_F(FadeTest, ExactLandings)
{
    const struct {
        int back_color;
        int32_t rate;
        int index;
        Rgb expected;
    } cases[] = {
        {255, 10, 18, {74, 74, 255}},   {0, 23, 48, {232, 232, 232}},
        {0, 56, 16, {120, 120, 120}},   {0, 40, 61, {120, 120, 120}},
        {0, 120, 0, {0, 0, 0}},         {0, 120, 45, {0, 0, 0}},
        {255, 120, 13, {120, 120, 120}}, {255, 160, 200, {160, 160, 160}},
        {255, 176, 64, {176, 176, 176}}, {255, 232, 255, {232, 232, 232}},
    };
    const palette_colors reference = reference_palette();
    for (const auto &c : cases) {
        std::vector<Rgb> colors = fade(c.back_color, c.rate);
        // A copy, since the rows are const and the one for entry 18 is replaced below. The index
        // alone picks that row out, as no other row uses 18.
        Rgb expected = c.expected;
        // (74, 74, 255) is no palette colour itself; it snaps to the nearest.
        if (c.index == 18)
            expected = rgb_of(reference[nearest_index(reference, 74, 74, 255)]);
        EXPECT_EQ(colors[c.index], expected)
            << "entry " << c.index << " back_color " << c.back_color << " rate " << c.rate;
    }
}

// Against the fade worked out independently of SDL: each channel moved and
// limited, then the nearest reference colour by squared distance.
TEST_F(FadeTest, EveryEntryIsTheNearestPaletteColourOfTheMovedColour)
{
    for (int back_color : {0, 255}) {
        // The ends matter: -300 goes beyond the full range, while 254 stops one step short of it,
        // so a channel of 255 darkened by 254 is still 1.
        for (int32_t rate : {-300, -64, -7, 1, 5, 10, 23, 64, 99, 128, 200, 254}) {
            std::vector<Rgb> colors = fade(back_color, rate);
            palette_colors expected = expected_fade_colors(back_color != 0, rate);
            for (int i = 0; i < palette_size; i++)
                ASSERT_EQ(colors[i], rgb_of(expected[i]))
                    << "entry " << i << " back_color " << back_color << " rate " << rate;
        }
    }
}

// Compares entries within one fade, so it needs no expected colours: entries that start equal must
// end equal, wherever they stand in the palette.
TEST_F(FadeTest, EqualEntriesFadeAlike)
{
    for (int32_t rate : {3, 40, 77, 120, 161, 233}) {
        for (int back_color : {0, 255}) {
            std::vector<Rgb> colors = fade(back_color, rate);
            for (int i : {14, 15, 29, 30, 31, 46, 47, 62, 63, 64, 128, 255})
                EXPECT_EQ(colors[i], colors[13]) << "black entry " << i;
            EXPECT_EQ(colors[45], colors[0]);
        }
    }
}

}  // namespace

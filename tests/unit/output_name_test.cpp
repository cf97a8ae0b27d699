// SPDX-License-Identifier: Zlib
#include "app/arguments.h"
#include "app/output_name_parts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks how make_output_name builds the BMP name from the background colour, the rate text and
// the picture path, how print_output_name reports it, and how append_str treats text that does not
// fit. The two table tests on names go through build_guarded, which owns a buffer with guard bytes
// and hands back the name only when one was built. The limit they share is output_name_size, 256
// bytes with the terminator, so 255 characters is the longest name.
struct NameCase {
    const char *picture;
    // 255 puts the letter 'w' in the name and 0 puts 'b'; the rows use no other value.
    int back_color;
    const char *rate;
    const char *expected;  // nullptr: refused
};

// Builds into a buffer with guard bytes on both sides, so that a write past
// the 256 bytes fails the test rather than passing silently.
bool build_guarded(const std::string &picture, int back_color, const std::string &rate,
                   std::string *name)
{
    constexpr size_t guard = 64;
    // 64 + 256 + 64 = 384 bytes, all 0x5A, so a changed byte in either guard shows a stray write.
    std::vector<char> buffer(guard + output_name_size + guard, '\x5A');
    char *str = buffer.data() + guard;
    bool built = make_output_name(str, back_color, rate.c_str(), picture.c_str());
    for (size_t i = 0; i < guard; i++) {
        EXPECT_EQ(buffer[i], '\x5A') << "wrote before the buffer";
        EXPECT_EQ(buffer[guard + output_name_size + i], '\x5A') << "wrote past the buffer";
    }
    // On refusal the caller's string is left alone; the guards have been checked by then either
    // way.
    if (built) {
        EXPECT_NE(memchr(str, '\0', output_name_size), nullptr) << "unterminated name";
        *name = str;
    }
    return built;
}

TEST(OutputName, TableOfTypedArguments)
{
    // The name is cut at its first '.', wherever that comes from, and "bmp" follows it. Rate "1.5"
    // gives "fade_w1.5_pic.png", cut to "fade_w1.bmp"; "../up/pic.png" loses everything after
    // "fade_w10_". With no '.', nothing is added. The rate is copied as typed, so "+010" and "abc"
    // pass.
    const std::vector<NameCase> cases = {
        {"photo.png", 255, "10", "fade_w10_photo.bmp"},
        {"photo.jpeg", 0, "5", "fade_b5_photo.bmp"},
        {"pic.gz", 255, "7", "fade_w7_pic.bmp"},
        {"archive.tar.gz", 255, "3", "fade_w3_archive.bmp"},
        {"pic", 255, "10", "fade_w10_pic"},
        {"pic.", 255, "10", "fade_w10_pic.bmp"},
        {"pic.png", 255, "1.5", "fade_w1.bmp"},
        {"./pic.png", 255, "10", "fade_w10_.bmp"},
        {"pics/pic.png", 255, "10", "fade_w10_pics/pic.bmp"},
        {"../up/pic.png", 255, "10", "fade_w10_.bmp"},
        {"pic.png", 255, "+010", "fade_w+010_pic.bmp"},
        {"pic.png", 255, "abc", "fade_wabc_pic.bmp"},
        {"", 0, "0", "fade_b0_"},
        {"", 0, "", "fade_b_"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.picture) + " " + c.rate);
        std::string name;
        ASSERT_TRUE(build_guarded(c.picture, c.back_color, c.rate, &name));
        EXPECT_EQ(name, c.expected);
    }
}

// The name holds 7 characters of its own ("fade_", the letter, "_"), so the
// rate and picture texts together may hold 248.
TEST(OutputName, LengthLimitIsAllOrNothing)
{
    const std::string rate = "10";
    // 255 - 7 - 2 = 246 characters for the picture, so room - 4 letters put the '.' at place 9 +
    // 242 + 1 = 252.
    const size_t room = 255 - 7 - rate.size();

    struct LengthCase {
        std::string picture;
        const char *expected_tail;  // nullptr: refused
    };
    const std::vector<LengthCase> cases = {
        // 255 characters exactly, the '.' with three characters behind it.
        {std::string(room - 4, 'a') + ".png", ".bmp"},
        // One more character and the name no longer fits.
        {std::string(room - 3, 'a') + ".png", nullptr},
        // 255 characters with no '.' at all.
        {std::string(room, 'a'), "aaa"},
        {std::string(room + 1, 'a'), nullptr},
        // A '.' as the 252nd character still leaves room for "bmp".
        {std::string(room - 4, 'a') + ".x", ".bmp"},
        {std::string(room - 4, 'a') + ".", ".bmp"},
        // A '.' at the 253rd character or later: "bmp" would not fit.
        {std::string(room - 3, 'a') + ".x", nullptr},
        {std::string(room - 1, 'a') + ".", nullptr},
        {std::string(5000, 'a'), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("picture of " + std::to_string(c.picture.size()) + " characters");
        std::string name;
        bool built = build_guarded(c.picture, 255, rate, &name);
        if (c.expected_tail == nullptr) {
            EXPECT_FALSE(built);
            continue;
        }
        ASSERT_TRUE(built);
        EXPECT_LE(name.size(), 255u);
        EXPECT_EQ(name.substr(0, 9), "fade_w10_");
        EXPECT_EQ(name.substr(name.size() - strlen(c.expected_tail)), c.expected_tail);
    }
}

TEST(OutputName, TheNameIsSaidWithoutNewline)
{
    char str[output_name_size];
    testing::internal::CaptureStdout();
    EXPECT_TRUE(make_output_name(str, 255, "10", "pic.png"));
    print_output_name(str);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "output fade_w10_pic.bmp");

    // 300 characters exceed the 246 that fit beside rate "10", so the name is refused; nullptr
    // then makes print_output_name give the message, this time with a newline.
    std::string long_picture(300, 'p');
    testing::internal::CaptureStdout();
    EXPECT_FALSE(make_output_name(str, 255, "10", long_picture.c_str()));
    print_output_name(nullptr);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "output name too long\n");
}

TEST(AppendStr, AppendsOnlyWhatFitsWhole)
{
    struct AppendCase {
        size_t have, add;
        bool appended;
    };
    // Lengths around 255: 100 + 155 just fits, 100 + 156 does not, and an empty text still fits a
    // full name.
    const std::vector<AppendCase> cases = {
        {0, 0, true}, {0, 255, true}, {0, 256, false}, {100, 155, true},
        {100, 156, false}, {255, 0, true}, {255, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.have) + " + " + std::to_string(c.add));
        // append_str gets no size, so the 16 bytes past output_name_size show whether it keeps to
        // that limit itself.
        std::vector<char> dst(output_name_size + 16, '\x5A');
        memset(dst.data(), 'd', c.have);
        dst[c.have] = '\0';
        std::string src(c.add, 's');
        EXPECT_EQ(append_str(dst.data(), src.c_str()), c.appended);
        std::string expected = std::string(c.have, 'd') + (c.appended ? src : "");
        EXPECT_EQ(std::string(dst.data()), expected) << "a refused append leaves dst as it was";
        for (size_t i = output_name_size; i < dst.size(); i++)
            EXPECT_EQ(dst[i], '\x5A');
    }
}

}  // namespace

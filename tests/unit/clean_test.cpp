// SPDX-License-Identifier: Zlib
// What the decoder child writes reaches the terminal as text: valid UTF-8
// unchanged, every control and every broken sequence a '?'.
#include <gtest/gtest.h>

#include <string>

#include "decode/clean.h"

namespace {

// Checks the cleaner with one table of inputs and expected texts, used twice: whole, then cut in
// two at every position. Both go through clean_all, which makes a cleaner, feeds it the two parts
// and finishes it. The cleaner carries an unfinished sequence from one call to the next, so
// finish_text has to come last to settle what is still open.
struct CleanCase {
    const char *label;
    std::string in;
    std::string out;  // with newline and tab kept, as for standard error
};

const CleanCase cases[] = {
    {"plain text", "libpng warning: iCCP: known incorrect sRGB profile\n",
     "libpng warning: iCCP: known incorrect sRGB profile\n"},
    {"tab and newline", "a\tb\n", "a\tb\n"},
    {"carriage return and bell", "a\rb\a", "a?b?"},
    {"NUL", std::string("a\0b", 3), "a?b"},
    {"OSC title", "\x1b]0;owned\x07", "?]0;owned?"},
    {"CSI colour", "\x1b[31mred\x1b[0m", "?[31mred?[0m"},
    {"DEL", "a\x7f", "a?"},
    {"raw C1 CSI", "\x9b" "31m", "?31m"},
    {"raw C1 OSC", "\x9d" "0;x\x9c", "?0;x?"},
    {"UTF-8 encoded C1", "\xc2\x9b" "31m\xc2\x80", "?31m?"},
    {"first character past C1", "\xc2\xa0", "\xc2\xa0"},
    {"two-byte letter", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"three-byte symbol", "\xe2\x98\x85", "\xe2\x98\x85"},
    {"four-byte emoji", "\xf0\x9f\x96\xbc", "\xf0\x9f\x96\xbc"},
    {"largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"past the largest code point", "\xf4\x90\x80\x80", "????"},
    {"overlong slash", "\xc0\xaf", "??"},
    {"overlong three-byte", "\xe0\x80\xaf", "???"},
    {"surrogate", "\xed\xa0\x80", "???"},
    {"lone continuation", "a\x80z", "a?z"},
    {"cut short then text", "\xe2\x98" "A", "??A"},
    {"cut short at the end", "ok\xf0\x9f\x96", "ok???"},
    {"byte never in UTF-8", "\xff\xfe", "??"},
};

// split is how many bytes go in the first call, from 0 to the whole size; at either end one of the
// two calls gets no bytes.
std::string clean_all(const std::string &in, bool keep_line_breaks, size_t split)
{
    text_cleaner cleaner = make_text_cleaner(keep_line_breaks);
    std::string out;
    clean_text(&cleaner, in.data(), split, &out);
    clean_text(&cleaner, in.data() + split, in.size() - split, &out);
    finish_text(&cleaner, &out);
    return out;
}

TEST(CleanText, ControlsAndBrokenSequencesBecomeQuestionMarks)
{
    for (const CleanCase &c : cases)
        EXPECT_EQ(clean_all(c.in, true, 0), c.out) << c.label;
}

// The child's output arrives in chunks of any size; a sequence a chunk
// ends inside must come out as if it had arrived whole.
TEST(CleanText, GivesTheSameTextWhereverTheInputIsSplit)
{
    for (const CleanCase &c : cases)
        for (size_t split = 0; split <= c.in.size(); split++)
            EXPECT_EQ(clean_all(c.in, true, split), c.out) << c.label << ", split at " << split;
}

TEST(CleanText, FeedsByteByByte)
{
    // Ends inside a three-byte symbol. Of the last three '?', one is the encoded control c2 9b and
    // two are the bytes e2 98, which only finish_text can give up on.
    std::string in = "\xe2\x98\x85 \x1b[1m \xf0\x9f\x96\xbc \xc2\x9b\xe2\x98";
    text_cleaner cleaner = make_text_cleaner(true);
    std::string out;
    for (char byte : in)
        clean_text(&cleaner, &byte, 1, &out);
    finish_text(&cleaner, &out);
    EXPECT_EQ(out, "\xe2\x98\x85 ?[1m \xf0\x9f\x96\xbc ???");
}

// Here newline and tab become '?' too, so a message cannot start a line of its own, while valid
// UTF-8 stays.
TEST(CleanLine, KeepsNoLineBreak)
{
    EXPECT_EQ(clean_line("Corrupt PNG\nfake: line\ttab"), "Corrupt PNG?fake: line?tab");
    EXPECT_EQ(clean_line("Couldn't open caf\xc3\xa9.png"), "Couldn't open caf\xc3\xa9.png");
    EXPECT_EQ(clean_line(""), "");
}

}  // namespace

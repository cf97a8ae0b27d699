// SPDX-License-Identifier: Zlib
// The built tool's own words and exit status, run as a user runs it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/bmp.h"
#include "support/run_tool.h"
#include "support/shared_constants.h"

namespace {

// Written as escapes so that the comparison is byte for byte, whatever encoding the source is read
// in. There is no newline at the end.
const std::string init_failed_bytes =
    "\x8F\x89\x8A\xFA\x89\xBB\x82\xC9\x8E\xB8\x94\x73\x82\xB5\x82\xDC\x82\xB5\x82\xBD";

TEST(Cli, ArgumentErrorsPrintOneMessageAndExitTwo)
{
    // The expected text is a std::string because the lone "-" case ends in a NUL: 22 characters of
    // message plus the NUL that stands where the symbol would be make the 23 given there. A plain
    // literal would lose that last byte.
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, usage_text},
        {{"a", "b"}, usage_text},
        {{"pic.png", "-w", "5", "more"}, usage_text},
        {{"pic.png", "w", "5"}, "invalid option"},
        {{"pic.png", "", "5"}, "invalid option"},
        {{"pic.png", "-W", "5"}, "invalid color symbol: W"},
        {{"pic.png", "-x", "5"}, "invalid color symbol: x"},
        {{"pic.png", "-", "5"}, std::string("invalid color symbol: \0", 23)},
        // --help and --version are answered only alone and spelt exactly.
        {{"--help", "x"}, usage_text},
        {{"--version", "--help"}, usage_text},
        {{"-h"}, usage_text},
        {{"--HELP"}, usage_text},
        {{"--help="}, usage_text},
        {{"--versio"}, usage_text},
        {{"pic.png", "--help", "5"}, "invalid color symbol: -"},
    };
    // Each case gets a directory of its own, so a file left by one cannot hide in or disturb the
    // next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        temp_dir dir;
        tool_result result = run_tool(c.args, in_dir(dir.path));
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(list_dir(dir.path).empty()) << "nothing is written";
    }
}

TEST(Cli, HelpAndVersionAloneAnswerOnStandardOutputAndExitZero)
{
    const struct {
        const char *option;
        std::string head;
        // Empty means that head is the whole answer, not just its beginning.
        std::vector<std::string> lines;  // each must start a line of the answer
    } cases[] = {
        {"--help", usage_text + "\n", {"  imgfilename ", "  -w, -b ", "  fade rate ", "  --help ",
                                       "  --version "}},
        {"--version",
         std::string("tintwalk ") + TINTWALK_VERSION +
             "\nCopyright (C) 2026 the tintwalk developers\n"
             "License Zlib: zlib License <https://spdx.org/licenses/Zlib.html>.\n",
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        temp_dir dir;
        tool_result result = run_tool({c.option}, in_dir(dir.path));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means the output begins with head.
        EXPECT_EQ(result.out.rfind(c.head, 0), 0u) << result.out;
        ASSERT_FALSE(result.out.empty());
        EXPECT_EQ(result.out.back(), '\n') << "the answer ends its last line";
        // The newline put in front ties the match to the start of a line; the same words in the
        // middle of a line do not count.
        for (const auto &line : c.lines)
            EXPECT_NE(result.out.find("\n" + line), std::string::npos) << line;
        if (c.lines.empty()) {
            EXPECT_EQ(result.out, c.head);
        }
        EXPECT_TRUE(list_dir(dir.path).empty()) << "nothing is written";
    }
}

// The rate is held to the range of a 32-bit int, while the output name keeps the digits as they
// were typed. No pic.png exists here, so only the start of the output is compared and the exit
// status is left alone.
TEST(Cli, RateBeyondThirtyTwoBitsIsClampedInTheSettings)
{
    temp_dir dir;
    tool_result result = run_tool({"pic.png", "-w", "99999999999"}, in_dir(dir.path));
    EXPECT_EQ(
        result.out.rfind("back_color: 255\nfade: 2147483647\noutput fade_w99999999999_pic.bmp", 0),
        0u)
        << result.out;
    // The lower bound is one further from zero than the upper: -2147483648 against 2147483647.
    result = run_tool({"pic.png", "-b", "-99999999999"}, in_dir(dir.path));
    EXPECT_EQ(result.out.rfind("back_color: 0\nfade: -2147483648\n", 0), 0u) << result.out;
}

TEST(Cli, DisplayThatCannotStartPrintsTheInitFailureAndExitsOne)
{
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("rgb24.png"));
    tool_options options = in_dir(dir.path);
    // A driver name that SDL does not know makes the start fail on any machine, with or without a
    // display.
    options.env["SDL_VIDEODRIVER"] = "no-such-driver";
    tool_result result = run_tool({"rgb24.png", "-w", "10"}, options);
    // The failure message comes straight after the settings, where the output name would otherwise
    // stand: the display is opened before that name is printed.
    EXPECT_EQ(result.out, settings_w10 + init_failed_bytes);
    // SDL's reason: classic SDL 1.2 finds no device, SDL 2 names the driver.
    const std::vector<std::string> known = {
        "tintwalk: cannot open the display: No available video device\n",
        "tintwalk: cannot open the display: no-such-driver not available\n",
    };
    EXPECT_NE(std::find(known.begin(), known.end(), result.err), known.end()) << result.err;
    EXPECT_EQ(result.status, 1);
    // Only the copied input remains, so the failed run left no output behind.
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"rgb24.png"});
}

// SDL 2 puts the driver's name in its reason; classic SDL 1.2 does not.
TEST(Cli, DisplayFailureReasonStaysOnePlainLine)
{
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("rgb24.png"));
    tool_options options = in_dir(dir.path);
    options.env["SDL_VIDEODRIVER"] = "no\nsuch\x1b" "[2J\xc3\xa9" "driver";
    tool_result result = run_tool({"rgb24.png", "-w", "10"}, options);
    EXPECT_EQ(result.out, settings_w10 + init_failed_bytes);
    const std::vector<std::string> known = {
        "tintwalk: cannot open the display: No available video device\n",
        "tintwalk: cannot open the display: no?such?[2J??driver not available\n",
    };
    EXPECT_NE(std::find(known.begin(), known.end(), result.err), known.end()) << result.err;
    EXPECT_EQ(result.status, 1);
}

// The output name is printed without a newline before the picture is loaded, so the load message
// continues the same line.
TEST(Cli, PictureThatCannotBeReadIsReportedOnTheOutputLine)
{
    temp_dir dir;
    tool_result result = run_tool({"missing.png", "-b", "5"}, in_dir(dir.path));
    // SDL_RWFromFile's reason: classic SDL 1.2 and SDL 2.26 (Debian 12)
    // end it at the name, SDL 2.32 (Debian 13) adds the system's.
    const std::string head = "back_color: 0\nfade: 5\noutput fade_b5_missing.bmp";
    const std::vector<std::string> known = {
        head + "IMG_Load: Couldn't open missing.png\n",
        head + "IMG_Load: Couldn't open missing.png: No such file or directory\n",
    };
    EXPECT_NE(std::find(known.begin(), known.end(), result.out), known.end()) << result.out;
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(list_dir(dir.path).empty());
}

// With fade_w1_ in front and .bmp behind, 250 letters make 8 + 250 + 4 = 262 characters, more than
// the 255 bytes Linux file systems commonly allow in a name. The picture does not exist either, so
// getting this message and not a load message shows which check comes first.
TEST(Cli, OutputNameTooLongIsRefusedBeforeAnythingIsRead)
{
    temp_dir dir;
    std::string picture(250, 'p');
    tool_result result = run_tool({picture, "-w", "1"}, in_dir(dir.path));
    EXPECT_EQ(result.out, "back_color: 255\nfade: 1\noutput name too long\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(list_dir(dir.path).empty());
}

// The messages reach the user only when standard output is closed at exit;
// a close that fails is a failed run, whatever came before.
TEST(Cli, StandardOutputThatCannotBeWrittenIsAFailure)
{
    const struct {
        std::vector<std::string> args;
        // Whether the run gets as far as saving its picture before standard output is closed.
        bool writes_picture;
    } cases[] = {
        {{"a", "b"}, false},
        {{"--help"}, false},
        {{"--version"}, false},
        {{"rgb24.png", "-w", "10"}, true},
    };
    for (const auto &c : cases) {
        temp_dir dir;
        copy_file(fixture_path("rgb24.png"), dir.file("rgb24.png"));
        tool_options options = in_dir(dir.path);
        // Linux fails every write to this device with "no space left", which needs no disk that is
        // really full.
        options.stdout_path = "/dev/full";
        tool_result result = run_tool(c.args, options);
        // The same status for all cases, although with a working output the usage error would give
        // 2 and the others 0.
        EXPECT_EQ(result.status, 1) << c.args[0];
        EXPECT_EQ(result.err, "tintwalk: standard output: No space left on device\n");
        // The copied input is always there; the fade run adds its picture, which stays even though
        // the run is reported as failed.
        EXPECT_EQ(list_dir(dir.path).size(), c.writes_picture ? 2u : 1u);
    }
}

TEST(Cli, ExistingOutputIsReplaced)
{
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("rgb24.png"));
    // These bytes are no bitmap, so reading the file as one afterwards succeeds only if the run
    // replaced them.
    write_file(dir.file("fade_w10_rgb24.bmp"), "an older file");
    tool_result result = run_tool({"rgb24.png", "-w", "10"}, in_dir(dir.path));
    ASSERT_EQ(result.status, 0) << result.out;
    bmp_picture saved;
    std::string why;
    EXPECT_TRUE(read_bmp8(read_file(dir.file("fade_w10_rgb24.bmp")), &saved, &why)) << why;
    // Exactly these two names: the run may leave no temporary file beside its output.
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"fade_w10_rgb24.bmp", "rgb24.png"}));
}

}  // namespace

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

// Runs the tool as a separate process in a temporary directory, then compares its output, exit
// status and the directory's listing with what the case expects. The listing counts as much as the
// text, since it shows a stray temporary file or a picture that should not be there. Tables hold
// cases that share one procedure; the descriptor cases form a parameterised suite, so each is
// reported under its own name and waited for with a time limit.
const std::string init_failed_bytes =
    "\x8F\x89\x8A\xFA\x89\xBB\x82\xC9\x8E\xB8\x94\x73\x82\xB5\x82\xDC\x82\xB5\x82\xBD";

TEST(Cli, ArgumentErrorsPrintOneMessageAndExitTwo)
{
    // An option is refused first for lacking the dash, then for its second character. A lone dash
    // has only its terminator there, and that zero byte is printed: the expected text is 22
    // characters and the zero, hence the explicit length 23.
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        // pic.png is never put in the directory: the arguments must be refused whether or not the
        // picture exists.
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
    // head must open the answer. Where lines is empty, as for --version, head must also be the
    // whole of it; the help text is pinned only at its start and at the line beginnings listed.
    const struct {
        const char *option;
        std::string head;
        std::vector<std::string> lines;  // each must start a line of the answer
    } cases[] = {
        {"--help", usage_text + "\n", {"  imgfilename ", "  -w, -b ", "  fade rate ", "  --help ",
                                       "  --version "}},
        {"--version", std::string("tintwalk ") + TINTWALK_VERSION + "\n", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        temp_dir dir;
        tool_result result = run_tool({c.option}, in_dir(dir.path));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.out.rfind(c.head, 0), 0u) << result.out;
        ASSERT_FALSE(result.out.empty());
        EXPECT_EQ(result.out.back(), '\n') << "the answer ends its last line";
        for (const auto &line : c.lines)
            EXPECT_NE(result.out.find("\n" + line), std::string::npos) << line;
        if (c.lines.empty()) {
            EXPECT_EQ(result.out, c.head);
        }
        EXPECT_TRUE(list_dir(dir.path).empty()) << "nothing is written";
    }
}

TEST(Cli, RateBeyondThirtyTwoBitsIsClampedInTheSettings)
{
    temp_dir dir;
    tool_result result = run_tool({"pic.png", "-w", "99999999999"}, in_dir(dir.path));
    // 99999999999 is above 2^31 - 1, so the setting stops at 2147483647, yet the output name keeps
    // the digits as typed. There is no picture here, so only the start of the text is compared.
    EXPECT_EQ(result.out.rfind("back_color: 255\nfade: 2147483647\noutput fade_w99999999999_pic.bmp", 0), 0u)
        << result.out;
    result = run_tool({"pic.png", "-b", "-99999999999"}, in_dir(dir.path));
    EXPECT_EQ(result.out.rfind("back_color: 0\nfade: -2147483648\n", 0), 0u) << result.out;
}

TEST(Cli, DisplayThatCannotStartPrintsTheInitFailureAndExitsOne)
{
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("rgb24.png"));
    tool_options options = in_dir(dir.path);
    // An unknown driver name makes SDL's video start fail on a machine with or without a display.
    options.env["SDL_VIDEODRIVER"] = "no-such-driver";
    tool_result result = run_tool({"rgb24.png", "-w", "10"}, options);
    EXPECT_EQ(result.out, settings_w10 + init_failed_bytes);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"rgb24.png"});
}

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

TEST(Cli, OutputNameTooLongIsRefusedBeforeAnythingIsRead)
{
    temp_dir dir;
    // The output name would be fade_w1_ and 250 letters, 258 characters, and without a dot there
    // is no ending to cut. The picture does not exist, so a late check would show an IMG_Load
    // message instead.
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
        // Writes to /dev/full fail with ENOSPC, though opening it works. The failure takes over
        // the status: the usage error would otherwise give 2 and --help 0.
        options.stdout_path = "/dev/full";
        tool_result result = run_tool(c.args, options);
        EXPECT_EQ(result.status, 1) << c.args[0];
        EXPECT_EQ(result.err, "tintwalk: standard output: No space left on device\n");
        // The lost messages do not undo the picture: with it the directory holds the source and
        // the output, without it the source alone.
        EXPECT_EQ(list_dir(dir.path).size(), c.writes_picture ? 2u : 1u);
    }
}

// rgb24.png with a background chunk whose checksum is wrong: libpng warns
// on standard error, drops the chunk and decodes the picture as before.
std::string png_that_warns()
{
    std::string png = read_file(fixture_path("rgb24.png"));
    // The PNG signature (8), then the header chunk's length (4), type (4), data (13) and checksum
    // (4): the new chunk goes in at byte 33, ahead of the image data.
    const size_t after_header = 8 + 4 + 4 + 13 + 4;
    // Length 6, type, three 16-bit samples and a zero checksum make 18 bytes, counted out because
    // of the zeros inside. The literal is split before bKGD, or the b would be read as a further
    // hex digit of \x06.
    const std::string background("\0\0\0\x06" "bKGD" "\0\x01\0\x02\0\x03" "\0\0\0\0", 18);
    return png.substr(0, after_header) + background + png.substr(after_header);
}

// Standard descriptors as a caller may leave them: closed at exec (`>&-`,
// `2>&-`, `<&-`), or a pipe whose reader has gone (`| true`). The run never
// writes its picture through a descriptor that is not its own, and the
// status says whether the user got the messages.
enum class picture_kind { none, plain, warns };

std::string picture_bytes(picture_kind kind)
{
    return kind == picture_kind::warns ? png_that_warns() : read_file(fixture_path("rgb24.png"));
}

// out and err are borrowed, so they must point at text that outlives the case. The label becomes
// part of the test's name, where GoogleTest takes only letters, digits and underscores.
struct DescriptorCase {
    const char *label;
    std::vector<int> closed;
    std::vector<int> reader_gone;
    picture_kind picture;  // at pic.png
    int status;
    const char *out;  // nullptr: standard output is not the test's to read
    const char *err;  // nullptr: not the test's to read either
    bool writes;      // the faded picture, byte for byte as a normal run's
};

void PrintTo(const DescriptorCase &c, std::ostream *os)
{
    *os << c.label;
}

class StandardDescriptors : public testing::TestWithParam<DescriptorCase> {};


TEST_P(StandardDescriptors, GiveTheStatusAndNeverCarryThePicture)
{
    const DescriptorCase &c = GetParam();
    temp_dir dir;
    if (c.picture != picture_kind::none)
        write_file(dir.file("pic.png"), picture_bytes(c.picture));
    tool_options options = in_dir(dir.path);
    options.closed_fds = c.closed;
    options.reader_gone_fds = c.reader_gone;
    running_tool tool = start_tool({"pic.png", "-w", "10"}, options);
    tool_result result = finish_tool_within(&tool, whole_run_seconds);

    EXPECT_FALSE(result.timed_out);
    // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default; the tool
    // has to survive it and exit by itself.
    EXPECT_EQ(result.signal, 0) << strsignal(result.signal);
    EXPECT_EQ(result.status, c.status);
    if (c.out != nullptr) {
        EXPECT_EQ(result.out, c.out);
    }
    if (c.err != nullptr) {
        EXPECT_EQ(result.err, c.err);
    }
    if (!c.writes) {
        EXPECT_EQ(list_dir(dir.path), c.picture == picture_kind::none
                                          ? std::vector<std::string>{}
                                          : std::vector<std::string>{"pic.png"});
        return;
    }
    ASSERT_EQ(list_dir(dir.path), (std::vector<std::string>{"fade_w10_pic.bmp", "pic.png"}));
    temp_dir normal;
    write_file(normal.file("pic.png"), picture_bytes(c.picture));
    running_tool reference = start_tool({"pic.png", "-w", "10"}, in_dir(normal.path));
    ASSERT_EQ(finish_tool_within(&reference, whole_run_seconds).status, 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary pictures.
    EXPECT_TRUE(read_file(dir.file("fade_w10_pic.bmp")) == read_file(normal.file("fade_w10_pic.bmp")))
        << "the picture differs from a normal run's";
}

const char broken_pipe[] = "tintwalk: standard output: Broken pipe\n";

// Losing standard output makes the status 1 even with the picture written; losing standard error
// or input leaves it 0. A closed descriptor also leaves its number free for the next file opened,
// so the picture's own file could land on it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StandardDescriptors,
    testing::Values(
        DescriptorCase{"stdout_reader_gone", {}, {STDOUT_FILENO},
                       picture_kind::plain, 1, nullptr, broken_pipe, true},
        DescriptorCase{"stdout_reader_gone_picture_missing", {}, {STDOUT_FILENO}, picture_kind::none, 1,
                       nullptr, broken_pipe, false},
        DescriptorCase{"stderr_reader_gone_decoder_warns", {}, {STDERR_FILENO}, picture_kind::warns,
                       0, output_w10_pic.c_str(), nullptr, true},
        DescriptorCase{"stderr_closed", {STDERR_FILENO}, {}, picture_kind::plain,
                       0, output_w10_pic.c_str(), nullptr, true},
        DescriptorCase{"stdout_closed", {STDOUT_FILENO}, {}, picture_kind::plain,
                       1, nullptr, "tintwalk: standard output: Bad file descriptor\n", true},
        DescriptorCase{"stdin_closed", {STDIN_FILENO}, {}, picture_kind::plain, 0,
                       output_w10_pic.c_str(), "", true}),
    [](const testing::TestParamInfo<DescriptorCase> &info) { return std::string(info.param.label); });

TEST(Cli, ExistingOutputIsReplaced)
{
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("rgb24.png"));
    // Not a BMP, so reading the result as one proves the old bytes are gone.
    write_file(dir.file("fade_w10_rgb24.bmp"), "an older file");
    tool_result result = run_tool({"rgb24.png", "-w", "10"}, in_dir(dir.path));
    ASSERT_EQ(result.status, 0) << result.out;
    bmp_picture saved;
    std::string why;
    EXPECT_TRUE(read_bmp8(read_file(dir.file("fade_w10_rgb24.bmp")), &saved, &why)) << why;
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"fade_w10_rgb24.bmp", "rgb24.png"}));
}

}  // namespace

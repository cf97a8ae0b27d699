// SPDX-License-Identifier: Zlib
// Pictures SDL_image cannot read: each run ends with the load message and
// status 1, and writes no file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/expect_faded.h"
#include "support/run_tool.h"
#include "support/shared_constants.h"

namespace {

// Most significant byte first, the order PNG uses for its integers. Each cast keeps only the low
// eight bits of the shifted value, so 13 becomes the bytes 00 00 00 0D.
std::string be32(uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// The bitwise CRC-32 that PNG puts after each chunk, starting from all ones and inverted at the
// end. The loop variable is unsigned so that bytes of 0x80 and above are not sign-extended into
// the upper bits of the sum.
uint32_t crc32_of(const std::string &bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // The subtraction gives a mask of all ones when the low bit is set and zero when it is
        // clear, so the polynomial is applied only for a set bit, without a branch.
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

const std::string png_signature = "\x89PNG\r\n\x1a\n";

// A PNG that is a signature and a correct IHDR chunk, and nothing more.
std::string png_header_only(uint32_t width, uint32_t height)
{
    // The explicit length 5 matters: built from the bare literal, the string would stop at the
    // first zero byte and hold only 08 02.
    std::string chunk =
        "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
    // The length field counts the data alone, 4 + 4 + 5 = 13 bytes, while the checksum also covers
    // the four letters of the chunk type.
    return png_signature + be32(13) + chunk + be32(crc32_of(chunk));
}

// A linear congruential generator with a fixed seed, so each run tests the same bytes. The state
// wraps at 32 bits, and bits 16 to 23 are taken because the lowest bits of such a generator repeat
// after very short periods.
std::string noise(size_t size)
{
    std::string bytes;
    uint32_t state = 12345;
    for (size_t i = 0; i < size; i++) {
        state = state * 1103515245u + 12345u;
        bytes.push_back(static_cast<char>(state >> 16));
    }
    return bytes;
}

// Complements the bytes from the middle up to, but not including, the last one. The length stays
// the same, and each byte touched does change, for example 0x00 to 0xFF.
std::string broken_gif()
{
    std::string gif = read_file(fixture_path("transparent.gif"));
    // Keep the header and colour table; scramble the image data after them.
    for (size_t i = gif.size() / 2; i + 1 < gif.size(); i++)
        gif[i] = static_cast<char>(0xFF - gif[i]);
    return gif;
}

struct BadPicture {
    const char *name;    // the file name the tool is given
    const char *output;  // the output name it derives
    std::function<void(const temp_dir &)> make;
    // Lets a run with status 0 pass, provided the output is then a correct fade; without it only
    // status 1 will do.
    bool may_be_read;    // SDL_image might decode it after all
};

class BadPictures : public testing::TestWithParam<BadPicture> {};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadPicture. Failure messages then show the file name instead of the raw bytes of the struct.
void PrintTo(const BadPicture &picture, std::ostream *os)
{
    *os << picture.name;
}

TEST_P(BadPictures, EndCleanlyWithTheLoadMessage)
{
    const BadPicture &picture = GetParam();
    temp_dir dir;
    picture.make(dir);
    // Taken after make, so that the bad picture itself belongs to the expected listing.
    std::vector<std::string> before = list_dir(dir.path);

    tool_result result = run_tool({picture.name, "-w", "10"}, in_dir(dir.path));
    ASSERT_EQ(result.signal, 0) << "killed by signal " << result.signal;
    // libpng speaks on standard error itself; only a sanitizer report there
    // is a fault of ours.
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
    // No line break follows the output name: the load message comes straight after it. The check
    // below must be an ASSERT, since substr throws when the output is shorter than head.
    std::string head = settings_w10 + "output " + picture.output;
    ASSERT_EQ(result.out.substr(0, head.size()), head);
    std::string rest = result.out.substr(head.size());

    if (result.status == 0 && picture.may_be_read) {
        expect_faded_picture(dir.file(picture.name), true, 10, dir.file(picture.output));
        return;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(rest.substr(0, 10), "IMG_Load: ") << rest;
    // The prefix takes 10 characters and the line break one, so anything above 11 holds at least
    // one character of the reason.
    EXPECT_GT(rest.size(), 11u) << "SDL's reason is missing";
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
    EXPECT_EQ(rest.back(), '\n');
    EXPECT_EQ(list_dir(dir.path), before) << "no file written";
}

void write_named(const temp_dir &dir, const char *name, const std::string &bytes)
{
    write_file(dir.file(name), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Generated, BadPictures,
    testing::Values(
        BadPicture{"empty.png", "fade_w10_empty.bmp",
                   [](const temp_dir &d) { write_named(d, "empty.png", ""); }, false},
        BadPicture{"truncated.png", "fade_w10_truncated.bmp",
                   [](const temp_dir &d) {
                       std::string png = read_file(fixture_path("large.png"));
                       write_named(d, "truncated.png", png.substr(0, png.size() / 2));
                   },
                   false},
        BadPicture{
            "noise.png", "fade_w10_noise.bmp",
            [](const temp_dir &d) { write_named(d, "noise.png", png_signature + noise(4000)); },
            false},
        BadPicture{"enormous.png", "fade_w10_enormous.bmp",
                   [](const temp_dir &d) {
                       write_named(d, "enormous.png", png_header_only(0x7FFFFFFF, 0x7FFFFFFF));
                   },
                   false},
        BadPicture{"wide.png", "fade_w10_wide.bmp",
                   [](const temp_dir &d) {
                       // At three bytes a pixel this header promises 3,000,000,000,000 bytes of
                       // image, far beyond what 32 bits can count.
                       write_named(d, "wide.png", png_header_only(1000000, 1000000));
                   },
                   false},
        BadPicture{"broken.gif", "fade_w10_broken.bmp",
                   [](const temp_dir &d) { write_named(d, "broken.gif", broken_gif()); }, true},
        BadPicture{
            "folder.png", "fade_w10_folder.bmp",
            [](const temp_dir &d) { std::filesystem::create_directory(d.file("folder.png")); },
            false},
        BadPicture{"missing.png", "fade_w10_missing.bmp", [](const temp_dir &) {}, false}),
    [](const testing::TestParamInfo<BadPicture> &info) {
        // Test names may not contain the dot of a file name, so the index is used: empty.png is
        // case0 and missing.png is case7.
        return "case" + std::to_string(info.index);
    });

// A picture the decoder cannot open, or that is a folder: standard output
// says what SDL says, as ever, and standard error gives the system's
// reason, as the save does for the file it cannot write. As root, the
// unreadable picture is tried as nobody, from a copy of the tool nobody
// may run.
TEST(UnopenablePictures, AreNamedWithTheSystemsReasonOnStandardError)
{
    namespace fs = std::filesystem;
    const struct {
        const char *label;
        std::string picture;
        std::function<void(const temp_dir &)> prepare;
        // Any one of these may match, whereas err has to match exactly.
        std::vector<std::string> known_out;  // after the output line
        std::string err;
    } cases[] = {
        {"missing",
         "nosuch.png",
         [](const temp_dir &) {},
         // Classic SDL 1.2 and SDL 2.26 end SDL's reason at the name,
         // SDL 2.32 adds the system's.
         {"IMG_Load: Couldn't open nosuch.png\n",
          "IMG_Load: Couldn't open nosuch.png: No such file or directory\n"},
         "tintwalk: cannot open nosuch.png: No such file or directory\n"},
        {"missing in a folder",
         "pics/nosuch.png",
         [](const temp_dir &d) { fs::create_directory(d.file("pics")); },
         {"IMG_Load: Couldn't open pics/nosuch.png\n",
          "IMG_Load: Couldn't open pics/nosuch.png: No such file or directory\n"},
         "tintwalk: cannot open pics/nosuch.png: No such file or directory\n"},
        {"folder",
         "pics",
         [](const temp_dir &d) {
             fs::create_directory(d.file("pics"));
             copy_file(fixture_path("rgb24.png"), d.file("pics/pic.png"));
         },
         {"IMG_Load: Unsupported image format\n"},
         "tintwalk: cannot open pics: Is a directory\n"},
        {"unreadable",
         "secret.png",
         [](const temp_dir &d) {
             copy_file(fixture_path("rgb24.png"), d.file("secret.png"));
             // A failed ASSERT here leaves only the lambda, not the test that called it.
             ASSERT_EQ(chmod(d.file("secret.png").c_str(), 0), 0);
         },
         {"IMG_Load: Couldn't open secret.png\n",
          "IMG_Load: Couldn't open secret.png: Permission denied\n"},
         "tintwalk: cannot open secret.png: Permission denied\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        temp_dir dir;
        c.prepare(dir);
        tool_options options = in_dir(dir.path);
        // Permission bits do not stop root from reading, so secret.png would open and its case
        // could not fail as expected.
        if (geteuid() == 0) {
            copy_tool_into(dir.file("bin"), 0755, &options);
            // Write permission is included so that an output file could really be created;
            // otherwise the unchanged listing at the end would prove nothing.
            fs::permissions(dir.path, fs::perms(0777));
            options.user = nobody;
            ASSERT_EQ(other_sdl_of_run(options), "");
        }
        std::vector<std::string> before = list_dir(dir.path);
        // The name is cut at its first dot and the prefix goes before any folder: pics/nosuch.png
        // gives fade_w10_pics/nosuch.bmp. A name without a dot gets no .bmp, so pics gives
        // fade_w10_pics.
        std::string output = c.picture.find('.') == std::string::npos
                                 ? "fade_w10_" + c.picture
                                 : "fade_w10_" + c.picture.substr(0, c.picture.find('.')) + ".bmp";
        tool_result result = run_tool({c.picture, "-w", "10"}, options);
        std::string head = settings_w10 + "output " + output;
        std::vector<std::string> known;
        // Each candidate is the whole of standard output, so extra text before or after the
        // message fails too.
        for (const std::string &tail : c.known_out)
            known.push_back(head + tail);
        EXPECT_NE(std::find(known.begin(), known.end(), result.out), known.end()) << result.out;
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(list_dir(dir.path), before);
    }
}

}  // namespace

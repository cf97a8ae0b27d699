// SPDX-License-Identifier: Zlib
// Runs that go wrong: pictures SDL_image cannot read, and outputs that
// cannot be written. Each must end with its message and status 1, leave no
// stray or half-written file, and never harm a file that was there before.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/expect_faded.h"
#include "support/run_tool.h"
#include "support/shared_constants.h"

namespace {

std::string be32(uint32_t value)
{
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

uint32_t crc32_of(const std::string &bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

const std::string png_signature = "\x89PNG\r\n\x1a\n";

// A PNG that is a signature and a correct IHDR chunk, and nothing more.
std::string png_header_only(uint32_t width, uint32_t height)
{
    std::string chunk = "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
    return png_signature + be32(13) + chunk + be32(crc32_of(chunk));
}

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
    bool may_be_read;    // SDL_image might decode it after all
};

class BadPictures : public testing::TestWithParam<BadPicture> {};

void PrintTo(const BadPicture &picture, std::ostream *os)
{
    *os << picture.name;
}

TEST_P(BadPictures, EndCleanlyWithTheLoadMessage)
{
    const BadPicture &picture = GetParam();
    temp_dir dir;
    picture.make(dir);
    std::vector<std::string> before = list_dir(dir.path);

    tool_result result = run_tool({picture.name, "-w", "10"}, in_dir(dir.path));
    ASSERT_EQ(result.signal, 0) << "killed by signal " << result.signal;
    // libpng speaks on standard error itself; only a sanitizer report there
    // is a fault of ours.
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
    std::string head = settings_w10 + "output " + picture.output;
    ASSERT_EQ(result.out.substr(0, head.size()), head);
    std::string rest = result.out.substr(head.size());

    if (result.status == 0 && picture.may_be_read) {
        expect_faded_picture(dir.file(picture.name), true, 10, dir.file(picture.output));
        return;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(rest.substr(0, 10), "IMG_Load: ") << rest;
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
        BadPicture{"noise.png", "fade_w10_noise.bmp",
                   [](const temp_dir &d) { write_named(d, "noise.png", png_signature + noise(4000)); },
                   false},
        BadPicture{"enormous.png", "fade_w10_enormous.bmp",
                   [](const temp_dir &d) {
                       write_named(d, "enormous.png", png_header_only(0x7FFFFFFF, 0x7FFFFFFF));
                   },
                   false},
        BadPicture{"wide.png", "fade_w10_wide.bmp",
                   [](const temp_dir &d) {
                       write_named(d, "wide.png", png_header_only(1000000, 1000000));
                   },
                   false},
        BadPicture{"broken.gif", "fade_w10_broken.bmp",
                   [](const temp_dir &d) { write_named(d, "broken.gif", broken_gif()); }, true},
        BadPicture{"folder.png", "fade_w10_folder.bmp",
                   [](const temp_dir &d) { std::filesystem::create_directory(d.file("folder.png")); },
                   false},
        BadPicture{"missing.png", "fade_w10_missing.bmp", [](const temp_dir &) {}, false}),
    [](const testing::TestParamInfo<BadPicture> &info) {
        return "case" + std::to_string(info.index);
    });

// The output cannot be written. The picture itself is fine.
struct OutputFault {
    const char *label;
    const char *picture;  // as typed; the fixture is put there
    const char *output;
    std::function<void(const temp_dir &)> prepare;
    long file_size_limit;
    const char *message;
};

class OutputFaults : public testing::TestWithParam<OutputFault> {};

void PrintTo(const OutputFault &fault, std::ostream *os)
{
    *os << fault.label;
}

std::map<std::string, std::string> snapshot(const std::string &root)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string name = entry.path().lexically_relative(root).string();
        if (entry.is_symlink())
            files[name] = "<link to " + std::filesystem::read_symlink(entry.path()).string() + ">";
        else
            files[name] = entry.is_regular_file() ? read_file(entry.path().string()) : "<dir>";
    }
    return files;
}

TEST_P(OutputFaults, AreReportedAndHarmNothing)
{
    const OutputFault &fault = GetParam();
    temp_dir dir;
    std::filesystem::path picture = dir.file(fault.picture);
    std::filesystem::create_directories(picture.parent_path());
    copy_file(fixture_path("large.png"), picture.string());
    fault.prepare(dir);
    auto before = snapshot(dir.path);

    tool_options options = in_dir(dir.path);
    options.file_size_limit = fault.file_size_limit;
    tool_result result = run_tool({fault.picture, "-w", "10"}, options);
    EXPECT_EQ(result.out, settings_w10 + "output " + fault.output + "SDL_SaveBMP: " + fault.message + "\n");
    // The same reason on standard error, with the path the save tried.
    EXPECT_EQ(result.err,
              std::string("tintwalk: cannot write ") + fault.output + ": " + fault.message + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(snapshot(dir.path), before) << "files changed, or a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFaults,
    testing::Values(
        OutputFault{"missing directory", "pics/pic.png", "fade_w10_pics/pic.bmp",
                    [](const temp_dir &) {}, -1, "No such file or directory"},
        OutputFault{"component is a file", "pics/pic.png", "fade_w10_pics/pic.bmp",
                    [](const temp_dir &d) { write_file(d.file("fade_w10_pics"), "a file"); }, -1,
                    "Not a directory"},
        OutputFault{"output is a directory", "pic.png", "fade_w10_pic.bmp",
                    [](const temp_dir &d) {
                        std::filesystem::create_directory(d.file("fade_w10_pic.bmp"));
                        write_file(d.file("fade_w10_pic.bmp/kept"), "inside");
                    },
                    -1, "Is a directory"},
        OutputFault{"link into a missing directory", "pic.png", "fade_w10_pic.bmp",
                    [](const temp_dir &d) {
                        std::filesystem::create_symlink("gone/pic.bmp", d.file("fade_w10_pic.bmp"));
                    },
                    -1, "No such file or directory"},
        OutputFault{"link to itself", "pic.png", "fade_w10_pic.bmp",
                    [](const temp_dir &d) {
                        std::filesystem::create_symlink("fade_w10_pic.bmp", d.file("fade_w10_pic.bmp"));
                    },
                    -1, "Too many levels of symbolic links"},
        OutputFault{"link to a directory", "pic.png", "fade_w10_pic.bmp",
                    [](const temp_dir &d) {
                        std::filesystem::create_directory(d.file("folder"));
                        write_file(d.file("folder/kept"), "inside");
                        std::filesystem::create_symlink("folder", d.file("fade_w10_pic.bmp"));
                    },
                    -1, "Is a directory"},
        OutputFault{"write cut short", "pic.png", "fade_w10_pic.bmp", [](const temp_dir &) {}, 4096,
                    "File too large"},
        OutputFault{"write cut short over an old file", "pic.png", "fade_w10_pic.bmp",
                    [](const temp_dir &d) { write_file(d.file("fade_w10_pic.bmp"), old_picture); },
                    4096, "File too large"},
        OutputFault{"cut short after the header", "pic.png", "fade_w10_pic.bmp",
                    [](const temp_dir &d) { write_file(d.file("fade_w10_pic.bmp"), old_picture); },
                    100000, "File too large"}),
    [](const testing::TestParamInfo<OutputFault> &info) {
        return "case" + std::to_string(info.index);
    });

// The directory is not the user's to write in. As root, the tool runs as
// nobody from a copy of itself that nobody may execute.
TEST(Save, NoPermissionIsReported)
{
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    write_file(dir.file("fade_w10_pic.bmp"), old_picture);
    tool_options options = in_dir(dir.path);
    namespace fs = std::filesystem;
    if (geteuid() == 0) {
        copy_tool_into(dir.file("bin"), 0755, &options);
        options.user = nobody;
    }
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    if (geteuid() != 0)
        fs::permissions(dir.path, fs::perms::owner_write, fs::perm_options::remove);
    if (geteuid() == 0) {
        ASSERT_EQ(other_sdl_of_run(options), "");
    }
    auto before = snapshot(dir.path);

    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    EXPECT_EQ(result.out, settings_w10 + "output fade_w10_pic.bmpSDL_SaveBMP: Permission denied\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(snapshot(dir.path), before);
}

// A file system with no room for the picture: a small tmpfs, which only
// root may mount.
struct tmpfs_mount {
    explicit tmpfs_mount(const std::string &where)
        : path(where), mounted(mount("tmpfs", where.c_str(), "tmpfs", 0, "size=128k") == 0)
    {
    }
    ~tmpfs_mount()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
    tmpfs_mount(const tmpfs_mount &) = delete;
    tmpfs_mount &operator=(const tmpfs_mount &) = delete;
    std::string path;
    bool mounted;
};

TEST(Save, FullDiskIsReportedAndKeepsTheOldFile)
{
    temp_dir dir;
    std::filesystem::create_directory(dir.file("small"));
    tmpfs_mount small(dir.file("small"));
    if (!small.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    copy_file(fixture_path("large.png"), dir.file("small/pic.png"));
    write_file(dir.file("small/fade_w10_pic.bmp"), old_picture);
    auto before = snapshot(dir.file("small"));

    tool_result result = run_tool({"pic.png", "-w", "10"}, in_dir(dir.file("small")));
    EXPECT_EQ(result.out,
              settings_w10 + "output fade_w10_pic.bmpSDL_SaveBMP: No space left on device\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(snapshot(dir.file("small")), before);
}

TEST(Save, NewFileHasTheModeTheUmaskAllows)
{
    for (int mask : {0022, 0027, 0}) {
        temp_dir dir;
        copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
        tool_options options = in_dir(dir.path);
        options.file_mode_mask = mask;
        ASSERT_EQ(run_tool({"pic.png", "-b", "3"}, options).status, 0);
        struct stat info {};
        ASSERT_EQ(stat(dir.file("fade_b3_pic.bmp").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0666u & ~static_cast<unsigned>(mask)) << "umask " << mask;
    }
}

TEST(Save, SixteenRunsAtOnceInOneDirectory)
{
    temp_dir dir;
    const char *fixtures[] = {"rgb24.png", "paletted.png", "grey.png", "alpha.png",
                              "transparent.gif", "photo.jpg", "rgb24.bmp", "large.png"};
    struct job {
        std::string picture, output;
        bool white;
        int rate;
        running_tool tool;
    };
    std::vector<job> jobs;
    for (int i = 0; i < 16; i++) {
        std::string source = fixtures[i % 8];
        std::string picture = "p" + std::to_string(i) + source.substr(source.find('.'));
        copy_file(fixture_path(source), dir.file(picture));
        bool white = i % 2 == 0;
        int rate = 10 + 15 * i;
        jobs.push_back({picture,
                        std::string("fade_") + (white ? "w" : "b") + std::to_string(rate) + "_p" +
                            std::to_string(i) + ".bmp",
                        white, rate, {}});
    }
    for (auto &j : jobs)
        j.tool = start_tool({j.picture, j.white ? "-w" : "-b", std::to_string(j.rate)},
                            in_dir(dir.path));
    std::vector<std::string> expected_files;
    for (auto &j : jobs) {
        tool_result result = finish_tool(&j.tool);
        EXPECT_EQ(result.status, 0) << j.picture << ": " << result.out;
        expect_faded_picture(dir.file(j.picture), j.white, j.rate, dir.file(j.output));
        expected_files.push_back(j.picture);
        expected_files.push_back(j.output);
    }
    std::sort(expected_files.begin(), expected_files.end());
    EXPECT_EQ(list_dir(dir.path), expected_files) << "stray files left behind";
}

}  // namespace

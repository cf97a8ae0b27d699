// SPDX-License-Identifier: Zlib
// A failure inside the save comes back to its caller as the failing call
// made it: its name and error number, not words that lost them.
#include <gtest/gtest.h>

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "output/bmp_writer.h"
#include "output/identity.h"
#include "output/replace.h"
#include "support/output_folders.h"
#include "support/run_tool.h"

namespace {

// Makes saves fail on purpose and checks that the failure value still carries the failing call's
// name and errno number. One test has replace_file run a writer that reports EIO, once over an old
// file and once with none, and checks that the folder is as it was. The other gives write_bmp a
// descriptor that cannot be written.
const char old_contents[] = "the old picture";

// Reports EIO with no real I/O, so the number expected later is known beforehand.
failure failing_write(int, void *)
{
    return system_failure("write", EIO);
}

std::string contents_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether the name held an old file before the save.
class ReplaceFailure : public testing::TestWithParam<bool> {};

TEST_P(ReplaceFailure, WritersFailureComesBackUnchangedAndNothingIsLeft)
{
    temp_dir dir;
    const std::string name = "out.bmp";
    if (GetParam()) {
        std::ofstream(dir.file(name), std::ios::binary) << old_contents;
    }
    int dir_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0) << strerror(errno);
    // Stays default-constructed when there is no old file; otherwise read_identity fills it before
    // the save and replace_file receives it.
    file_identity old;
    if (GetParam()) {
        failure read = read_identity(dir_fd, name.c_str(), dir.file(name).c_str(), &old);
        ASSERT_FALSE(failed(read)) << failure_text(read);
    }
    left_file left;
    failure f = replace_file(dir_fd, name.c_str(), old, failing_write, nullptr, &left);
    close(dir_fd);
    ASSERT_TRUE(failed(f));
    EXPECT_STREQ(f.what, "write");
    EXPECT_EQ(f.number, EIO);
    // The text is the system's message alone, without the call's name.
    EXPECT_EQ(failure_text(f), strerror(EIO));
    EXPECT_TRUE(left.temp_name.empty());
    EXPECT_TRUE(left.kept_as.empty());
    EXPECT_TRUE(temporary_files(dir.path).empty());
    if (GetParam())
        EXPECT_EQ(contents_of(dir.file(name)), old_contents);
    else
        EXPECT_NE(access(dir.file(name).c_str(), F_OK), 0);
}

// Bool() runs the test with false, then true, named NewFile and OverOldFile.
INSTANTIATE_TEST_SUITE_P(OldFileOrNone, ReplaceFailure, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "OverOldFile" : "NewFile");
                         });

// The BMP's write is the call that failed, with the system's own number.
TEST(WriteBmpFailure, NamesTheWriteAndItsErrorNumber)
{
    SDL_Surface *surface = SDL_CreateRGBSurface(SDL_SWSURFACE, 4, 4, 8, 0, 0, 0, 0);
    ASSERT_NE(surface, nullptr) << SDL_GetError();
    temp_dir dir;
    std::ofstream(dir.file("read-only")) << "";
    // The file exists and opens, but a write through an O_RDONLY descriptor fails with EBADF
    // whatever the file's permissions, even for root.
    int fd = open(dir.file("read-only").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    failure f = write_bmp(surface, fd);
    close(fd);
    SDL_FreeSurface(surface);
    ASSERT_TRUE(failed(f));
    EXPECT_STREQ(f.what, "write");
    EXPECT_EQ(f.number, EBADF);
    EXPECT_EQ(failure_text(f), strerror(EBADF));
}

}  // namespace

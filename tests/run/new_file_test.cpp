// SPDX-License-Identifier: Zlib
// What the save does to an existing output: the file keeps its permissions,
// owner and group where the run may set them, a symbolic link at the name
// stays and the file it points to is replaced, and the rename is made
// durable by syncing the directory. All of it whether the kernel gives the
// save an unnamed file or it falls back to a named one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/case_names.h"
#include "support/expect_faded.h"
#include "support/output_folders.h"
#include "support/run_tool.h"
#include "support/shared_constants.h"
#include "support/strace_run.h"

namespace {

namespace fs = std::filesystem;

struct Identity {
    const char *label;
    std::function<void(const temp_dir &)> prepare;
    const char *written;  // where the new picture must be
    mode_t mode;          // its permission bits
    const char *kept;     // a file that must keep the old picture, or nullptr
    std::vector<std::string> tree;  // the whole folder afterwards
};

void PrintTo(const Identity &identity, std::ostream *os)
{
    *os << identity.label;
}

class KeptIdentity : public testing::TestWithParam<std::tuple<Identity, UnnamedFiles>> {};

TEST_P(KeptIdentity, OfTheOutputFile)
{
    const Identity &identity = std::get<0>(GetParam());
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    identity.prepare(dir);
    tool_options options = in_dir(dir.path);
    options.file_mode_mask = run_umask;
    options.refuse_unnamed_files = std::get<1>(GetParam()).refusal;

    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, output_w10_pic);
    expect_faded_picture(dir.file("pic.png"), true, 10, dir.file(identity.written));
    struct stat info = stat_of(dir.file(identity.written));
    EXPECT_EQ(info.st_mode & 07777, identity.mode);
    EXPECT_EQ(info.st_nlink, 1u) << "the new file has no other name";
    if (identity.kept != nullptr) {
        EXPECT_EQ(read_file(dir.file(identity.kept)), old_picture);
    }
    EXPECT_EQ(tree(dir.path), identity.tree);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptIdentity,
    testing::Combine(
        testing::Values(
            Identity{"owner_only",
                     [](const temp_dir &d) { old_file(d.file("fade_w10_pic.bmp"), 0600); },
                     "fade_w10_pic.bmp", 0600, nullptr, {"fade_w10_pic.bmp", "pic.png"}},
            Identity{"bits_the_umask_would_not_give",
                     [](const temp_dir &d) { old_file(d.file("fade_w10_pic.bmp"), 0751); },
                     "fade_w10_pic.bmp", 0751, nullptr, {"fade_w10_pic.bmp", "pic.png"}},
            Identity{"link_into_another_directory",
                     [](const temp_dir &d) {
                         fs::create_directory(d.file("other"));
                         old_file(d.file("other/old.bmp"), 0640);
                         link_at(d, "fade_w10_pic.bmp", "other/old.bmp");
                     },
                     "other/old.bmp", 0640, nullptr,
                     {"fade_w10_pic.bmp -> other/old.bmp", "other/", "other/old.bmp", "pic.png"}},
            Identity{"absolute_link",
                     [](const temp_dir &d) {
                         fs::create_directory(d.file("other"));
                         old_file(d.file("other/old.bmp"), 0600);
                         link_at(d, "fade_w10_pic.bmp", "@/other/old.bmp");
                     },
                     "other/old.bmp", 0600, nullptr,
                     {"fade_w10_pic.bmp -> @/other/old.bmp", "other/", "other/old.bmp", "pic.png"}},
            // The second link's text is relative to its own directory.
            Identity{"chain_of_links",
                     [](const temp_dir &d) {
                         fs::create_directory(d.file("a"));
                         fs::create_directory(d.file("b"));
                         old_file(d.file("b/old.bmp"), 0600);
                         link_at(d, "a/next", "../b/old.bmp");
                         link_at(d, "fade_w10_pic.bmp", "a/next");
                     },
                     "b/old.bmp", 0600, nullptr,
                     {"a/", "a/next -> ../b/old.bmp", "b/", "b/old.bmp",
                      "fade_w10_pic.bmp -> a/next", "pic.png"}},
            Identity{"dangling_link",
                     [](const temp_dir &d) {
                         fs::create_directory(d.file("other"));
                         link_at(d, "fade_w10_pic.bmp", "other/new.bmp");
                     },
                     "other/new.bmp", 0666 & ~run_umask, nullptr,
                     {"fade_w10_pic.bmp -> other/new.bmp", "other/", "other/new.bmp", "pic.png"}},
            // Not kept: the name gets a new file, the other name the old one.
            Identity{"hard_link",
                     [](const temp_dir &d) {
                         fs::create_directory(d.file("other"));
                         old_file(d.file("fade_w10_pic.bmp"), 0640);
                         fs::create_hard_link(d.file("fade_w10_pic.bmp"), d.file("other/same.bmp"));
                     },
                     "fade_w10_pic.bmp", 0640, "other/same.bmp",
                     {"fade_w10_pic.bmp", "other/", "other/same.bmp", "pic.png"}}),
        testing::ValuesIn(unnamed_files)),
    case_name<KeptIdentity::ParamType>);

// Giving a file to another user or group is for root; a user's run that
// may not keep the owner still keeps the permissions and succeeds.
struct Owner {
    const char *label;
    int file_owner;  // uid and gid of the old file
    int run_as;      // tool_options::user
    int new_owner;   // uid and gid of the new file
};

void PrintTo(const Owner &owner, std::ostream *os)
{
    *os << owner.label;
}

class KeptOwner : public testing::TestWithParam<std::tuple<Owner, UnnamedFiles>> {};

TEST_P(KeptOwner, WhereTheRunMaySetIt)
{
    const Owner &owner = std::get<0>(GetParam());
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make files of other users";
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    old_file(dir.file("fade_w10_pic.bmp"), 0640);
    ASSERT_EQ(chown(dir.file("fade_w10_pic.bmp").c_str(), owner.file_owner, owner.file_owner), 0);
    tool_options options = in_dir(dir.path);
    options.refuse_unnamed_files = std::get<1>(GetParam()).refusal;
    if (owner.run_as >= 0) {
        // A copy of the tool that the user may run, in a folder they may
        // write in.
        copy_tool_into(dir.file("bin"), 0755, &options);
        fs::permissions(dir.file("bin"), fs::perms(0755));
        fs::permissions(dir.path, fs::perms(0777));
        options.user = owner.run_as;
        // The user's run must load the SDL this program tests, not
        // whichever the loader finds for them.
        ASSERT_EQ(other_sdl_of_run(options), "");
    }

    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, output_w10_pic);
    expect_faded_picture(dir.file("pic.png"), true, 10, dir.file("fade_w10_pic.bmp"));
    struct stat info = stat_of(dir.file("fade_w10_pic.bmp"));
    EXPECT_EQ(info.st_uid, static_cast<uid_t>(owner.new_owner));
    EXPECT_EQ(info.st_gid, static_cast<gid_t>(owner.new_owner));
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptOwner,
    testing::Combine(testing::Values(Owner{"another_users_file_run_as_root", nobody, -1, nobody},
                                     Owner{"roots_file_run_as_a_user", 0, nobody, nobody}),
                     testing::ValuesIn(unnamed_files)),
    case_name<KeptOwner::ParamType>);

// In a sticky directory anyone may write to, as /tmp, a link is followed
// only if it is the directory owner's or the user's own (the tool's own
// rule, whatever fs.protected_symlinks says): otherwise anyone could point
// another user's output at a file of that user's choosing.
struct SharedDirectoryLink {
    const char *label;
    int link_owner;
    const char *message;  // the save's failure, or nullptr when it succeeds
    std::vector<std::string> tree;
};

void PrintTo(const SharedDirectoryLink &link, std::ostream *os)
{
    *os << link.label;
}

class LinkInASharedDirectory : public testing::TestWithParam<SharedDirectoryLink> {};

TEST_P(LinkInASharedDirectory, IsFollowedOnlyIfTrusted)
{
    const SharedDirectoryLink &link = GetParam();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make links of other users";
    temp_dir dir;
    fs::create_directory(dir.file("shared"));
    fs::create_directory(dir.file("mine"));
    fs::permissions(dir.file("shared"), fs::perms(01777));
    copy_file(fixture_path("rgb24.png"), dir.file("shared/pic.png"));
    old_file(dir.file("mine/precious"), 0644);
    link_at(dir, "shared/fade_w10_pic.bmp", "../mine/precious");
    ASSERT_EQ(lchown(dir.file("shared/fade_w10_pic.bmp").c_str(), link.link_owner, link.link_owner),
              0);

    tool_result result = run_tool({"pic.png", "-w", "10"}, in_dir(dir.file("shared")));
    if (link.message != nullptr) {
        EXPECT_EQ(result.out, output_w10_pic + "SDL_SaveBMP: " + link.message + "\n");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(read_file(dir.file("mine/precious")), old_picture);
    } else {
        EXPECT_EQ(result.out, output_w10_pic);
        EXPECT_EQ(result.status, 0);
        expect_faded_picture(dir.file("shared/pic.png"), true, 10, dir.file("mine/precious"));
    }
    EXPECT_EQ(tree(dir.path), link.tree);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkInASharedDirectory,
    testing::Values(SharedDirectoryLink{"another_users_link", nobody, "Permission denied",
                                        {"mine/", "mine/precious", "shared/",
                                         "shared/fade_w10_pic.bmp -> ../mine/precious",
                                         "shared/pic.png"}},
                    SharedDirectoryLink{"own_link", 0, nullptr,
                                        {"mine/", "mine/precious", "shared/",
                                         "shared/fade_w10_pic.bmp -> ../mine/precious",
                                         "shared/pic.png"}}),
    case_name<LinkInASharedDirectory::ParamType>);

// The output's directory is synced once the new file has its name.
struct SyncedDirectory {
    const char *label;
    const char *picture;  // as typed
    std::function<void(const temp_dir &)> prepare;
    const char *directory;  // the one to sync, in the run's folder
};

void PrintTo(const SyncedDirectory &synced, std::ostream *os)
{
    *os << synced.label;
}

class DirectorySync : public testing::TestWithParam<std::tuple<SyncedDirectory, UnnamedFiles>> {};

TEST_P(DirectorySync, FollowsTheRename)
{
    if (!strace_found())
        GTEST_SKIP() << strace_missing;
    const SyncedDirectory &synced = std::get<0>(GetParam());
    temp_dir dir;
    fs::path picture = dir.file(synced.picture);
    fs::create_directories(picture.parent_path());
    copy_file(fixture_path("rgb24.png"), picture.string());
    synced.prepare(dir);

    traced_run run = run_traced(dir, synced.picture, {"-e", "trace=rename,renameat,renameat2,fsync"},
                                std::get<1>(GetParam()).refusal);
    ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
    auto rename = std::find_if(run.calls.rbegin(), run.calls.rend(), [](const std::string &call) {
        return call.compare(0, 6, "rename") == 0;
    });
    ASSERT_NE(rename, run.calls.rend()) << "no rename";
    std::string expected = fs::canonical(dir.file(synced.directory)).string();
    std::regex sync(R"(fsync\(\d+<(.*)>\) += 0)");
    std::vector<std::string> synced_after;
    for (auto call = run.calls.rbegin(); call != rename; ++call) {
        std::smatch match;
        if (std::regex_match(*call, match, sync))
            synced_after.push_back(match[1]);
    }
    EXPECT_EQ(synced_after, std::vector<std::string>{expected}) << *rename;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectorySync,
    testing::Combine(
        testing::Values(SyncedDirectory{"beside", "pic.png", [](const temp_dir &) {}, "."},
                        SyncedDirectory{"in_a_subdirectory", "pics/pic.png",
                                        [](const temp_dir &d) {
                                            fs::create_directory(d.file("fade_w10_pics"));
                                        },
                                        "fade_w10_pics"},
                        SyncedDirectory{"through_a_link", "pic.png",
                                        [](const temp_dir &d) {
                                            fs::create_directory(d.file("other"));
                                            link_at(d, "fade_w10_pic.bmp", "other/old.bmp");
                                        },
                                        "other"}),
        testing::ValuesIn(unnamed_files)),
    case_name<DirectorySync::ParamType>);

// The file has been renamed by then, but the run cannot vouch for it.
TEST(DirectorySync, FailureIsReportedLikeAnyFailedSave)
{
    if (!strace_found())
        GTEST_SKIP() << strace_missing;
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    std::string where = fs::canonical(dir.path).string();

    traced_run run = run_traced(
        dir, "pic.png", {"-e", "trace=fsync", "-e", "inject=fsync:error=EIO", "-P", where}, 0);
    EXPECT_EQ(run.result.out, output_w10_pic + "SDL_SaveBMP: Input/output error\n");
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"fade_w10_pic.bmp", "pic.png"}));
    EXPECT_EQ(std::count_if(run.calls.begin(), run.calls.end(),
                            [](const std::string &call) {
                                return call.find("(INJECTED)") != std::string::npos;
                            }),
              1)
        << "the directory is synced once";
}

}  // namespace

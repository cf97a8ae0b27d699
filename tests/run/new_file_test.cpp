// SPDX-License-Identifier: Zlib
// What the new file keeps of the one it replaces, and what a new file gets:
// the old file's mode, owner, ACL and extended attributes, on this
// machine's file system, on tmpfs and on a FUSE mount that refuses chmod,
// where the run may set them; the file the links at the name lead to; the
// umask's mode and the folder's default ACL, as a shell redirect's file
// gets them, also where the file system keeps no modes; and never a mode
// wider than the old one when the file system or the run refuses a step.
// All of it whether the kernel gives the save an unnamed file or it falls
// back to a named one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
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

constexpr char acl_attribute[] = "system.posix_acl_access";
constexpr char user_attribute[] = "user.origin";
const std::string user_attribute_value = "scanned on the old machine";

// Runs a program to completion; its exit status, or -1.
int run_command(const std::vector<std::string> &args)
{
    pid_t pid = spawn_program(args, "", "");
    if (pid < 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::optional<std::string> attribute_of(const std::string &path, const char *name)
{
    char value[4096];
    ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
    if (size < 0)
        return std::nullopt;
    return std::string(value, static_cast<size_t>(size));
}

// What the old file carries, and how to see it on the new one.
struct Carried {
    const char *label;
    std::function<void(const std::string &)> give;     // to the old file
    std::function<void(const std::string &)> expect;   // of the new file
    const char *needs;  // the attribute the file system must hold, or nullptr
};

void PrintTo(const Carried &carried, std::ostream *os)
{
    *os << carried.label;
}

// Gives path the user attribute name with value. Skips the test where the
// file system keeps no user attributes at all (tmpfs before Linux 6.6, as
// an emulated machine's folders may be): there is nothing to keep.
void give_user_attribute(const std::string &path, const char *name, const std::string &value)
{
    if (setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0)
        return;
    if (errno == ENOTSUP)
        GTEST_SKIP() << "the file system here keeps no user attributes";
    FAIL() << "setxattr " << name << ": " << strerror(errno);
}

void give_acl(const std::string &path)
{
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(run_command({"setfacl", "-m", "u:nobody:rw", path}), 0)
        << "setfacl (scripts/lib/setup.sh installs it)";
}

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

const Carried carried_cases[] = {
    {"mode", [](const std::string &path) { ASSERT_EQ(chmod(path.c_str(), 0751), 0); },
     [](const std::string &) {}, nullptr},
    {"owner",
     [](const std::string &path) {
         ASSERT_EQ(chmod(path.c_str(), 0640), 0);
         ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
     },
     [](const std::string &path) {
         struct stat info = lstat_of(path);
         EXPECT_EQ(info.st_uid, static_cast<uid_t>(nobody));
         EXPECT_EQ(info.st_gid, static_cast<gid_t>(nobody));
     },
     nullptr},
    {"acl_with_a_named_entry", give_acl, [](const std::string &) {}, acl_attribute},
    {"user_attribute",
     [](const std::string &path) {
         ASSERT_EQ(chmod(path.c_str(), 0644), 0);
         give_user_attribute(path, user_attribute, user_attribute_value);
     },
     [](const std::string &path) {
         EXPECT_EQ(attribute_of(path, user_attribute), user_attribute_value);
     },
     user_attribute},
};

class KeptByTheNewFile : public testing::TestWithParam<std::tuple<Carried, FileSystem>> {};

TEST_P(KeptByTheNewFile, OnEachFileSystem)
{
    const Carried &carried = std::get<0>(GetParam());
    const FileSystem &system = std::get<1>(GetParam());
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, for files of other users and for the mounts";
    temp_dir dir;
    work_folder work;
    std::string unusable = make_work_folder(dir, system.kind, &work);
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    copy_file(fixture_path("rgb24.png"), work.setup() + "/pic.png");
    std::string target = work.path + "/" + output_name;
    write_file(work.setup() + "/" + output_name, old_picture);
    carried.give(work.setup() + "/" + output_name);
    if (HasFatalFailure() || IsSkipped())
        return;
    struct stat before = lstat_of(target);
    std::optional<std::string> attribute;
    if (carried.needs != nullptr) {
        attribute = attribute_of(target, carried.needs);
        if (!attribute)
            GTEST_SKIP() << system.label << " holds no " << carried.needs;
    }
    tool_options options = in_dir(work.path);
    options.file_mode_mask = run_umask;
    options.refuse_unnamed_files = system.unnamed_file_refusal;

    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    ASSERT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, output_w10_pic);
    expect_faded_picture(work.path + "/pic.png", true, 10, target);
    struct stat after = lstat_of(target);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    if (system.keeps_mode) {
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    } else {
        EXPECT_EQ(after.st_mode & 07777 & ~(before.st_mode & 07777), 0u)
            << std::oct << (after.st_mode & 07777) << " is wider than " << (before.st_mode & 07777);
    }
    if (carried.needs != nullptr) {
        EXPECT_EQ(attribute_of(target, carried.needs), attribute) << carried.needs;
    }
    carried.expect(target);
    EXPECT_EQ(temporary_files(dir.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptByTheNewFile,
                         testing::Combine(testing::ValuesIn(carried_cases),
                                          testing::ValuesIn(file_systems)),
                         case_name<KeptByTheNewFile::ParamType>);

// A user's run over the user's own read-only file: the attributes are
// written while the new file is still writable, before it takes the mode.
TEST(KeptByTheNewFile, AttributesOfAReadOnlyFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the tool as another user";
    temp_dir dir;
    fs::permissions(dir.path, fs::perms(0755));
    tool_options options;
    copy_tool_into(dir.file("bin"), 0755, &options);
    fs::permissions(dir.file("bin"), fs::perms(0755));
    std::string work = dir.file("work");
    fs::create_directory(work);
    copy_file(fixture_path("rgb24.png"), work + "/pic.png");
    std::string target = work + "/" + output_name;
    write_file(target, old_picture);
    give_user_attribute(target, user_attribute, user_attribute_value);
    if (HasFatalFailure() || IsSkipped())
        return;
    ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    for (const std::string &path : {work, work + "/pic.png", target})
        ASSERT_EQ(lchown(path.c_str(), nobody, nobody), 0);
    options.cwd = work;
    options.user = nobody;
    // The user's run must load the SDL this program tests, not whichever
    // the loader finds for them.
    ASSERT_EQ(other_sdl_of_run(options), "");

    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    ASSERT_EQ(result.status, 0) << result.out;
    expect_faded_picture(work + "/pic.png", true, 10, target);
    EXPECT_EQ(lstat_of(target).st_mode & 07777, 0444u);
    EXPECT_EQ(attribute_of(target, user_attribute), user_attribute_value);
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

// A new file in a folder with a default ACL gets that ACL, as a shell
// redirect's file does under the same umask, which the ACL then overrides.
class NewFileInAFolderWithADefaultAcl
    : public testing::TestWithParam<std::tuple<mode_t, FileSystem>> {};

std::optional<std::string> acl_text(const std::string &path)
{
    return command_output({"getfacl", "--omit-header", "--numeric", path});
}

TEST_P(NewFileInAFolderWithADefaultAcl, GetsWhatARedirectGets)
{
    mode_t mask = std::get<0>(GetParam());
    temp_dir dir;
    std::string folder = dir.file("shared");
    fs::create_directory(folder);
    if (!command_output(
            {"setfacl", "-d", "-m", "g:" + std::to_string(nobody) + ":rw,o::-", folder}))
        GTEST_SKIP() << "setfacl sets no default ACL here (scripts/lib/setup.sh installs acl; "
                        "the file system may hold none)";
    copy_file(fixture_path("rgb24.png"), in(folder, "pic.png"));
    std::string redirect = in(folder, "redirect.bmp");
    mode_t test_mask = umask(mask);
    int fd = open(redirect.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    umask(test_mask);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    tool_options options = in_dir(folder);
    options.file_mode_mask = static_cast<int>(mask);
    options.refuse_unnamed_files = std::get<1>(GetParam()).unnamed_file_refusal;

    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    expect_faded_picture(in(folder, "pic.png"), true, 10, in(folder, output_name));
    std::optional<std::string> expected = acl_text(redirect);
    ASSERT_TRUE(expected) << "getfacl failed";
    EXPECT_NE(expected->find("group:" + std::to_string(nobody) + ":rw-"), std::string::npos)
        << *expected;
    EXPECT_EQ(acl_text(in(folder, output_name)), expected);
    EXPECT_EQ(lstat_of(in(folder, output_name)).st_mode & 07777,
              lstat_of(redirect).st_mode & 07777);
    EXPECT_EQ(temporary_files(dir.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NewFileInAFolderWithADefaultAcl,
    testing::Combine(testing::Values(mode_t{022}, mode_t{077}), testing::ValuesIn(here_only)),
    [](const testing::TestParamInfo<std::tuple<mode_t, FileSystem>> &info) {
        std::ostringstream name;
        name << "umask_0" << std::oct << std::get<0>(info.param) << "_"
             << std::get<1>(info.param).label;
        return name.str();
    });

// Where the file system keeps no modes, as on the FAT of USB sticks and
// camera cards, a save works as a shell redirect does, new file or old: a
// new file has the mode a redirect's gets there, and one that replaces
// another is no wider than the old one as the file system shows it.
struct Modeless {
    const char *label;
    file_system kind;
    bool replaces;
};

void PrintTo(const Modeless &modeless, std::ostream *os)
{
    *os << modeless.label;
}

class OnAFileSystemWithoutModes : public testing::TestWithParam<Modeless> {};

TEST_P(OnAFileSystemWithoutModes, SavesAsARedirectDoes)
{
    const Modeless &modeless = GetParam();
    temp_dir dir;
    work_folder work;
    std::string unusable = make_work_folder(dir, modeless.kind, &work);
    if (!unusable.empty())
        GTEST_SKIP() << unusable;
    copy_file(fixture_path("rgb24.png"), in(work.setup(), "pic.png"));
    std::string target = in(work.path, output_name);
    if (modeless.replaces)
        write_file(in(work.setup(), output_name), old_picture);
    std::string redirect = in(work.path, "redirect.bmp");
    mode_t test_mask = umask(run_umask);
    int fd = open(redirect.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    umask(test_mask);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    mode_t before = lstat_of(modeless.replaces ? target : redirect).st_mode & 07777;
    tool_options options = in_dir(work.path);
    options.file_mode_mask = run_umask;

    tool_result result = run_tool({"pic.png", "-w", "10"}, options);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out, output_w10_pic);
    expect_faded_picture(in(work.path, "pic.png"), true, 10, target);
    mode_t after = lstat_of(target).st_mode & 07777;
    if (modeless.replaces) {
        EXPECT_EQ(after & ~before, 0u) << std::oct << after << " is wider than " << before;
    } else {
        EXPECT_EQ(after, before) << std::oct << "a redirect's file has " << before;
    }
    EXPECT_EQ(temporary_files(dir.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, OnAFileSystemWithoutModes,
                         testing::Values(Modeless{"fusefat_new_file", file_system::fusefat, false},
                                         Modeless{"fusefat_old_file", file_system::fusefat, true},
                                         Modeless{"bindfs_all_modes_open_new_file",
                                                  file_system::bindfs_all_modes_open, false},
                                         Modeless{"bindfs_all_modes_open_old_file",
                                                  file_system::bindfs_all_modes_open, true}),
                         case_name<OnAFileSystemWithoutModes::ParamType>);

// How the save takes a refusal on the new file, made by strace: a file
// system or a run that cannot keep the ACL or an attribute still saves,
// with no class of users gaining; one that cannot set the mode saves when
// the mode it leaves is no wider, and fails as before when it is wider; a
// change of owner that fails with an I/O error fails the save.
struct Refusal {
    const char *label;
    std::function<void(const std::string &)> give;  // to the old file
    const char *inject;                             // strace's -e inject=
    const char *message;  // the failure, or nullptr when the save succeeds
    mode_t widest;        // of the new file's permission bits
    std::function<void(const std::string &)> expect;
};

void PrintTo(const Refusal &refusal, std::ostream *os)
{
    *os << refusal.label;
}

const Refusal refusals[] = {
    // The mode's group bits are the ACL's mask: without the ACL they would
    // give the owning group what only the named user had.
    {"acl_not_supported", give_acl, "fsetxattr:error=EOPNOTSUPP", nullptr, 0640,
     [](const std::string &path) {
         EXPECT_EQ(attribute_of(path, acl_attribute), std::nullopt);
         EXPECT_EQ(lstat_of(path).st_mode & 07777, 0640u);
     }},
    {"acl_not_permitted", give_acl, "fsetxattr:error=EPERM", nullptr, 0640,
     [](const std::string &path) { EXPECT_EQ(lstat_of(path).st_mode & 07777, 0640u); }},
    {"attribute_not_supported",
     [](const std::string &path) {
         give_user_attribute(path, user_attribute, "x");
     },
     "fsetxattr:error=EOPNOTSUPP", nullptr, 0644,
     [](const std::string &path) {
         EXPECT_EQ(attribute_of(path, user_attribute), std::nullopt);
         EXPECT_EQ(lstat_of(path).st_mode & 07777, 0644u);
     }},
    {"chmod_not_permitted_narrower", [](const std::string &) {}, "fchmod:error=EPERM", nullptr,
     0644, [](const std::string &) {}},
    {"chmod_not_supported_narrower", [](const std::string &) {}, "fchmod:error=EOPNOTSUPP",
     nullptr, 0644, [](const std::string &) {}},
    // Root replacing another user's 0600 file: a new file left root's would
    // lock its owner out.
    {"chown_fails",
     [](const std::string &path) {
         if (geteuid() != 0)
             GTEST_SKIP() << "needs root, to give the old file to another user";
         ASSERT_EQ(chmod(path.c_str(), 0600), 0);
         ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
     },
     "/^fchown(32)?$:error=EIO", "Input/output error", 0600,
     [](const std::string &path) {
         EXPECT_EQ(lstat_of(path).st_uid, static_cast<uid_t>(nobody));
     }},
    // An attribute added, or a value grown, between the call that sizes
    // the list or the value and the one that reads it: read again.
    {"attribute_list_grew",
     [](const std::string &path) { give_user_attribute(path, user_attribute, "x"); },
     "flistxattr:error=ERANGE:when=2", nullptr, 0644,
     [](const std::string &path) { EXPECT_EQ(attribute_of(path, user_attribute), "x"); }},
    {"attribute_value_grew",
     [](const std::string &path) { give_user_attribute(path, user_attribute, "x"); },
     "fgetxattr:error=ERANGE:when=3", nullptr, 0644,
     [](const std::string &path) { EXPECT_EQ(attribute_of(path, user_attribute), "x"); }},
    // No room for the attribute on the new file: the old file stays.
    {"attribute_no_space",
     [](const std::string &path) { give_user_attribute(path, user_attribute, "x"); },
     "fsetxattr:error=ENOSPC", "No space left on device", 0644, [](const std::string &) {}},
    // The new file is made 0600: wider than the old file's 0400.
    {"chmod_not_permitted_wider",
     [](const std::string &path) { ASSERT_EQ(chmod(path.c_str(), 0400), 0); },
     "fchmod:error=EPERM", "Operation not permitted", 0400, [](const std::string &) {}},
};

class RefusedOnTheNewFile : public testing::TestWithParam<std::tuple<Refusal, FileSystem>> {};

TEST_P(RefusedOnTheNewFile, LeavesNoClassWider)
{
    const Refusal &refusal = std::get<0>(GetParam());
    temp_dir dir;
    copy_file(fixture_path("rgb24.png"), dir.file("pic.png"));
    std::string target = dir.file(output_name);
    old_file(target, 0644);
    refusal.give(target);
    if (HasFatalFailure() || IsSkipped())
        return;
    std::string call = refusal.inject;
    call = call.substr(0, call.find(':'));
    traced_run run = run_traced(
        dir, "pic.png", {"-e", "trace=" + call, "-e", std::string("inject=") + refusal.inject},
        std::get<1>(GetParam()).unnamed_file_refusal, run_umask);
    if (refusal.message != nullptr) {
        EXPECT_EQ(run.result.out, output_w10_pic + "SDL_SaveBMP: " + refusal.message + "\n");
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(read_file(target), old_picture);
        refusal.expect(target);
    } else {
        ASSERT_EQ(run.result.status, 0) << run.result.out << run.result.err;
        EXPECT_EQ(run.result.out, output_w10_pic);
        expect_faded_picture(dir.file("pic.png"), true, 10, target);
        refusal.expect(target);
    }
    EXPECT_EQ(lstat_of(target).st_mode & 07777 & ~refusal.widest, 0u);
    EXPECT_EQ(temporary_files(dir.path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedOnTheNewFile,
                         testing::Combine(testing::ValuesIn(refusals),
                                          testing::ValuesIn(here_only)),
                         case_name<RefusedOnTheNewFile::ParamType>);

}  // namespace

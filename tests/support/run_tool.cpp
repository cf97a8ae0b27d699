// SPDX-License-Identifier: Zlib
#include "run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Runs the tool in a child process and collects its output and how it ended. start_tool puts
// everything the child needs into an exec_plan, makes the pipes and forks; exec_child applies the
// options and execs. finish_tool_within then drains both pipes, enforces the deadline and reaps
// the child, which must happen once for each started tool. run_tool does both steps in a row; a
// test that acts on the live tool calls them apart. The SDL helpers build on this to compare the
// library a run loads with the one the tests load.
extern char **environ;

std::vector<std::string> tool_environment(const tool_options &options)
{
    std::map<std::string, std::optional<std::string>> env = options.env;
    // A name mapped to std::nullopt counts as present, so a test can remove the variable
    // altogether.
    if (env.find("SDL_VIDEODRIVER") == env.end())
        env["SDL_VIDEODRIVER"] = "dummy";
    std::vector<std::string> result;
    // Names in env are dropped here whether they are to be set or removed, so none appears twice.
    // Inherited A=0, B=2, C=3 with env {A: "1", B: nullopt} gives C=3, A=1 and
    // SDL_VIDEODRIVER=dummy.
    for (char **entry = environ; *entry != nullptr; entry++) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        if (env.find(name) == env.end())
            result.push_back(text);
    }
    for (const auto &[name, value] : env)
        if (value)
            result.push_back(name + "=" + *value);
    return result;
}

namespace {

// A seccomp program, exported by libseccomp before the fork, under which
// every open with O_TMPFILE fails with error; the rest of the process and
// its children are left as they are. Empty where libseccomp would not make
// it.
std::vector<sock_filter> unnamed_files_refusal(int error)
{
    std::vector<sock_filter> program;
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr)
        return program;
    // libseccomp exports only to a descriptor, so a file in memory takes the program.
    int exported = memfd_create("refusal", MFD_CLOEXEC);
    // The flags are argument 2 of openat and argument 1 of open. O_TMPFILE includes the
    // O_DIRECTORY bit, so all its bits must be set: a plain directory open has only some and
    // passes.
    bool made =
        exported >= 0 &&
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), SCMP_SYS(openat), 1,
                         SCMP_A2(SCMP_CMP_MASKED_EQ, O_TMPFILE, O_TMPFILE)) == 0 &&
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), SCMP_SYS(open), 1,
                         SCMP_A1(SCMP_CMP_MASKED_EQ, O_TMPFILE, O_TMPFILE)) == 0 &&
        seccomp_export_bpf(filter, exported) == 0;
    seccomp_release(filter);
    off_t size = made ? lseek(exported, 0, SEEK_END) : -1;
    // A failure above leaves size at -1 and the program empty. A size that is no whole number of
    // instructions is refused too.
    if (size > 0 && size % static_cast<off_t>(sizeof(sock_filter)) == 0) {
        program.resize(static_cast<size_t>(size) / sizeof(sock_filter));
        // pread takes its own offset, as lseek left the position at the end; a short read counts
        // as failure.
        if (pread(exported, program.data(), static_cast<size_t>(size), 0) != size)
            program.clear();
    }
    if (exported >= 0)
        close(exported);
    return program;
}

// Everything the child needs, made before the fork. A test may have
// threads (a reader, a swapper); one of them may hold the allocator's lock
// at the fork, and a child that then allocates waits on it for ever. So
// between fork and execve the child only makes async-signal-safe calls on
// what this holds.
struct exec_plan {
    std::string binary;
    std::vector<std::string> arg_text, env_text;
    // These point into binary, arg_text and env_text, so the plan must not be copied, nor its
    // strings changed, once it is filled.
    std::vector<char *> argv, envp;
    std::vector<sock_filter> unnamed_files_refusal;  // empty: none
};

void plan_exec(const std::vector<std::string> &args, const tool_options &options,
               exec_plan *plan)
{
    plan->binary = options.binary.empty() ? tintwalk_binary() : options.binary;
    plan->arg_text = args;
    // exact_env replaces everything, env and the SDL_VIDEODRIVER default included.
    plan->env_text = options.exact_env.empty() ? tool_environment(options) : options.exact_env;
    plan->argv.push_back(&plan->binary[0]);
    for (auto &arg : plan->arg_text)
        plan->argv.push_back(&arg[0]);
    plan->argv.push_back(nullptr);
    for (auto &entry : plan->env_text)
        plan->envp.push_back(&entry[0]);
    plan->envp.push_back(nullptr);
    if (options.refuse_unnamed_files != 0) {
        plan->unnamed_files_refusal = unnamed_files_refusal(options.refuse_unnamed_files);
        // Thrown in the parent, before the fork, where the test can still see the reason.
        if (plan->unnamed_files_refusal.empty())
            throw std::runtime_error("libseccomp could not make the O_TMPFILE refusal");
    }
}

bool load_filter(std::vector<sock_filter> &program)
{
    // The kernel keeps its own copy of the program, and the filter stays in force across execve.
    sock_fprog loaded{static_cast<unsigned short>(program.size()), program.data()};
    // Without no_new_privs an unprivileged process may not install a filter, and the child may
    // have given up root by now.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &loaded) == 0;
}

[[noreturn]] void exec_child(exec_plan &plan, const tool_options &options, int out_fd,
                             int err_fd)
{
    // From here on a failed step ends in status 126, and a failed execve in 127, which the test
    // sees as the tool's exit status.
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    // The tool gets its standard descriptors and nothing else of ours.
    for (int fd : {out_fd, err_fd})
        if (fd > STDERR_FILENO)
            close(fd);
    if (!options.stdout_path.empty()) {
        // No O_CREAT and no O_TRUNC: the file must exist and keeps its content. The path is taken
        // from the test's own directory, as chdir comes later, and opened with the test's own
        // rights.
        int file = open(options.stdout_path.c_str(), O_WRONLY);
        if (file < 0)
            _exit(126);
        dup2(file, STDOUT_FILENO);
        if (file > STDERR_FILENO)
            close(file);
    }
    // Standard input is at its end from the start, so the tool cannot wait for a terminal.
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0)
        dup2(devnull, STDIN_FILENO);
    if (devnull > STDERR_FILENO)
        close(devnull);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        _exit(126);
    if (options.file_size_limit >= 0) {
        // Without this the kernel kills the writer; with it, write fails
        // with EFBIG as it would on a full quota.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                     static_cast<rlim_t>(options.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.user >= 0) {
        gid_t group = static_cast<gid_t>(options.user);
        // Groups go first and the uid last, because setuid away from root takes away the right to
        // change the others. A user of 1000 gets gid 1000 and no supplementary groups.
        if (setgroups(0, nullptr) != 0 || setgid(group) != 0 ||
            setuid(static_cast<uid_t>(options.user)) != 0)
            _exit(126);
    }
    if (options.file_mode_mask >= 0)
        umask(static_cast<mode_t>(options.file_mode_mask));
    // Applied after the change of user, so a run that has dropped root can lower its hard limits
    // but not raise them.
    for (const resource_limit &limit : options.limits) {
        rlimit value{limit.soft, limit.hard};
        if (setrlimit(limit.resource, &value) != 0)
            _exit(126);
    }
    // Ignored signals stay ignored across execve, unlike handlers, which are reset.
    for (int sig : options.ignored_signals)
        signal(sig, SIG_IGN);
    if (options.own_process_group && setpgid(0, 0) != 0)
        _exit(126);
    // Each descriptor becomes the write end of a pipe with no reader, so a write raises SIGPIPE,
    // or fails with EPIPE where that is ignored.
    for (int fd : options.reader_gone_fds) {
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[1], fd) < 0)
            _exit(126);
        close(ends[0]);
        // When pipe happened to return fd itself, dup2 changed nothing and closing it would undo
        // the setup.
        if (ends[1] != fd)
            close(ends[1]);
    }
    // Done after the last step that opens descriptors: the lowest free number is handed out, so an
    // earlier close of 2 could have given 2 to a pipe end.
    for (int fd : options.closed_fds)
        close(fd);
    // Loaded last, so the filter does not touch the opens made during setup.
    if (!plan.unnamed_files_refusal.empty() && !load_filter(plan.unnamed_files_refusal))
        _exit(126);
    execve(plan.binary.c_str(), plan.argv.data(), plan.envp.data());
    _exit(127);
}

}  // namespace

tool_options in_dir(const std::string &cwd)
{
    tool_options options;
    options.cwd = cwd;
    return options;
}

running_tool start_tool(const std::vector<std::string> &args, const tool_options &options)
{
    exec_plan plan;
    // Must come before the fork: it allocates and may throw, neither of which the child may do.
    plan_exec(args, options, &plan);
    int out_pipe[2], err_pipe[2];
    bool error_made = options.error_to_socket
                          ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err_pipe) == 0
                          : pipe(err_pipe) == 0;
    if (pipe(out_pipe) != 0 || !error_made)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // The child must not hold the read ends, or a pipe would still have a reader after the
        // test closed its own.
        close(out_pipe[0]);
        close(err_pipe[0]);
        exec_child(plan, options, out_pipe[1], err_pipe[1]);
    }
    // While the parent held the write ends, its reads would never come to an end.
    close(out_pipe[1]);
    close(err_pipe[1]);
    // The pid and both read ends now belong to the caller, until finish_tool or finish_tool_within
    // takes them over.
    return running_tool{pid, out_pipe[0], err_pipe[0]};
}

bool tool_has_exited(running_tool *tool)
{
    // Peeking with waitid leaves the child to be reaped by finish_tool.
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when nothing has exited; si_pid then stays 0, so it is
    // what decides.
    return waitid(P_PID, static_cast<id_t>(tool->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == tool->pid;
}

tool_result run_tool(const std::vector<std::string> &args, const tool_options &options)
{
    running_tool tool = start_tool(args, options);
    return finish_tool(&tool);
}

namespace {

// Takes what the pipe holds now without waiting. False at its end.
bool drain_pipe(int fd, std::string *into)
{
    // The descriptor must be non-blocking, or the read after the last byte would wait.
    for (;;) {
        char buffer[65536];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into->append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means empty but still open. An end of file or any other error gives false, and
        // the caller closes the pipe.
        return n < 0 && errno == EAGAIN;
    }
}

void close_pipe(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

}  // namespace

tool_result finish_tool_within(running_tool *tool, int seconds)
{
    constexpr int poll_milliseconds = 20;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    tool_result result;
    auto kill_at_deadline = [&] {
        // A negative seconds puts the deadline in the past, so it has to be ruled out first.
        // timed_out also keeps the signal from being sent twice.
        if (seconds >= 0 && !result.timed_out && std::chrono::steady_clock::now() >= deadline) {
            kill(tool->pid, SIGKILL);
            result.timed_out = true;
        }
    };
    for (int fd : {tool->out_fd, tool->err_fd})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int *fds[2] = {&tool->out_fd, &tool->err_fd};
    std::string *into[2] = {&result.out, &result.err};
    // The tool's output is all in the pipes once it has exited; what comes
    // later is not its own.
    bool exited = false;
    while (!exited && (tool->out_fd >= 0 || tool->err_fd >= 0)) {
        // Asked before draining: if the tool had already exited, all it wrote is in the pipes, and
        // the drain below is the last one needed.
        exited = tool_has_exited(tool);
        if (!exited) {
            kill_at_deadline();
            // poll skips a negative descriptor, so a pipe already closed needs no special case.
            pollfd watched[2] = {{tool->out_fd, POLLIN, 0}, {tool->err_fd, POLLIN, 0}};
            // Bounded, because the exit does not wake poll while another process keeps the pipes
            // open.
            poll(watched, 2, poll_milliseconds);
        }
        for (int i = 0; i < 2; i++)
            if (*fds[i] >= 0 && !drain_pipe(*fds[i], into[i]))
                close_pipe(fds[i]);
    }
    for (int *fd : fds)
        close_pipe(fd);
    // Both pipes may have closed while the tool still runs.
    int wstatus = 0;
    // waitpid gives 0 while the tool runs, so the deadline is checked here as well.
    for (;;) {
        pid_t reaped = waitpid(tool->pid, &wstatus, WNOHANG);
        if (reaped == tool->pid || (reaped < 0 && errno != EINTR))
            break;
        kill_at_deadline();
        usleep(poll_milliseconds * 1000);
    }
    // An exit with 3 gives status 3 and signal 0; a kill at the deadline gives status -1 and
    // signal SIGKILL.
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    // Once reaped, the number may be given to another process, so it is not kept.
    tool->pid = -1;
    return result;
}

tool_result finish_tool(running_tool *tool)
{
    return finish_tool_within(tool, -1);
}

temp_dir::temp_dir()
{
    // A TMPDIR that is set but empty counts as unset.
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/tintwalk-test-XXXXXX";
    // mkdtemp replaces the six X in place, so pattern holds the real name afterwards. The folder
    // is created with mode 0700.
    if (mkdtemp(&pattern[0]) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

temp_dir::~temp_dir()
{
    std::error_code ignored;
    // A test may have taken its own rights on the folder away, and without them the entries cannot
    // be removed. Errors are dropped, since a destructor must not throw.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
}

std::string test_case_name(std::string text)
{
    for (char &c : text)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return text;
}

std::string tintwalk_binary()
{
    return TINTWALK_BINARY;
}

namespace {

const char sdl_soname[] = "libSDL-1.2.so.0";

std::string sdl_library_of_run(const tool_options &options)
{
    // A copy, so the caller's options stay as they were. The variable travels in env, so exact_env
    // has to be empty for it to reach the run.
    tool_options tracing = options;
    tracing.env["LD_TRACE_LOADED_OBJECTS"] = "1";
    // With this variable set, the dynamic loader prints the libraries it would load and the
    // program itself does not run.
    tool_result listing = run_tool({}, tracing);
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, arrow, path;
        // A line reads "name => path (address)"; the first three words are enough.
        if (words >> name >> arrow >> path && name == sdl_soname && arrow == "=>")
            return path;
    }
    return "";
}

std::string sdl_library_of_tests()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // The path is the last field and starts at the first slash; anonymous mappings have none.
        size_t slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        std::string path = line.substr(slash);
        std::string name = path.substr(path.rfind('/') + 1);
        // Only the start is compared: the kernel lists the file a link resolves to, whose name may
        // have a longer version suffix.
        if (name.compare(0, strlen("libSDL-1.2.so"), "libSDL-1.2.so") == 0)
            return path;
    }
    return "";
}

}  // namespace

void copy_tool_into(const std::string &folder, mode_t mode, tool_options *options)
{
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    copy_file(tintwalk_binary(), folder + "/tintwalk");
    // copy_file carries over the bytes alone, so the execute bits have to be set here.
    fs::permissions(folder + "/tintwalk", static_cast<fs::perms>(mode));
    options->binary = folder + "/tintwalk";
    const char *search = getenv("LD_LIBRARY_PATH");
    if (search == nullptr || *search == '\0')
        return;
    std::string library = sdl_library_of_tests();
    if (library.empty())
        throw std::runtime_error("this test program loads no libSDL-1.2.so.0");
    // Stored under the name the loader searches for, whatever the mapped file was called.
    copy_file(library, folder + "/libSDL-1.2.so.0");
    fs::permissions(folder + "/libSDL-1.2.so.0", fs::perms(0644));
    options->env["LD_LIBRARY_PATH"] = folder;
}

std::string other_sdl_of_run(const tool_options &options)
{
    std::string run = sdl_library_of_run(options), tests = sdl_library_of_tests();
    // Contents are compared, not paths, because copy_tool_into gives the run a copy in another
    // folder. The empty case goes first, as read_file throws on an empty path.
    if (run.empty() || read_file(run) != read_file(tests))
        return "the run loads " + (run.empty() ? "no " + std::string(sdl_soname) : run) +
               ", the tests " + tests;
    return "";
}

std::string fixture_path(const std::string &name)
{
    return std::string(TINTWALK_FIXTURES) + "/" + name;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream bytes;
    // An empty file sets the fail bit on bytes, but str() still gives "".
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Closed before the check, so an error that shows only when the buffer is flushed, such as a
    // full disk, throws too.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void copy_file(const std::string &from, const std::string &to)
{
    // Holds the whole file in memory. An existing target keeps its mode, since it is truncated and
    // not replaced.
    write_file(to, read_file(from));
}

std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

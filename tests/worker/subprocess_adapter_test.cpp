/*
 * Runs real programs through spawn_subprocess and checks both what the child sees and what the
 * caller gets back, from arguments, working directory and descriptors to signals and exit status.
 * A test fills a SubprocessSpec, often through sh, and either hands it to run, which spawns,
 * drains and reaps in one go, or spawns by itself when it needs the live child in between. A child
 * can be reaped only once; a second wait on the same pid fails with ECHILD. Expected system causes
 * are built with os_error_text, so they follow the platform's wording.
 */
#include "worker/subprocess_adapter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/signals.hpp"
#include "worker_test_support.hpp"

namespace tavrin::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::os_error_text;
using testing::TempDir;

// A fixed PATH keeps the lookups independent of the environment the tests are started from.
const std::map<std::string, std::string> kEnv = {{"PATH", "/usr/bin:/bin"}};

// After "sh -c script" the first extra argument becomes $0 and the rest $1 onwards, so {"zero", "a
// b"} gives $0 as zero and $1 as "a b".
SubprocessSpec sh(const std::string& script, std::vector<std::string> args = {}) {
    SubprocessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.cwd = "/";
    spec.env = kEnv;
    return spec;
}

// End of file comes only when every copy of the write end is closed, so a descendant that keeps
// the pipe open holds this up as well. An interrupted read is tried again; any other error returns
// what was collected so far.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return out;
        }
    }
}

// Reads one byte at a time so that nothing after the newline is taken from the pipe. End of file
// or an error also ends the line, so the result may be partial or empty.
std::string read_line(int fd) {
    std::string out;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
    return out;
}

struct Outcome {
    std::string out;
    std::string err;
    ExitStatus status;
};

// Spawns, drains both pipes (standard output first: the tests write little) and reaps.
Outcome run(const SubprocessSpec& spec) {
    auto child = spawn_subprocess(spec);
    if (!child) {
        // The fatal ASSERT macros need a function returning void, so the failure is recorded here
        // and an empty outcome is returned.
        ADD_FAILURE() << child.error().text();
        return {};
    }
    Outcome o;
    // This returns only once standard output is closed. A child that first filled the standard
    // error pipe would block on its write, and both sides would wait forever.
    o.out = read_all(child->stdout_fd.get());
    o.err = read_all(child->stderr_fd.get());
    auto status = wait_subprocess(child->pid);
    EXPECT_TRUE(status) << status.error().text();
    if (status) o.status = *status;
    return o;
}

// The stream is a temporary, closed at the end of its statement, so the script is complete and no
// longer open for writing when it is run; Linux refuses to execute a file still open for writing.
// Setting the mode explicitly makes it independent of the umask.
void write_script(const fs::path& p, const std::string& body, mode_t mode = 0755) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, static_cast<fs::perms>(mode));
}

TEST(SubprocessSpawn, ChildGetsExactlyTheGivenArgumentsAndEnvironment) {
    SubprocessSpec spec;
    // env prints its whole environment, so a single line of output shows that nothing was added.
    // The path is absolute because the child has no PATH.
    spec.program = "/usr/bin/env";
    spec.cwd = "/";
    spec.env = {{"A", "1"}};
    Outcome o = run(spec);
    EXPECT_EQ(o.out, "A=1\n");
    EXPECT_TRUE(o.status.success());

    // The brackets make the empty argument and the one with a space visible, showing that neither
    // is dropped nor split.
    o = run(sh("printf '[%s]' \"$0\" \"$@\"", {"zero", "a b", "", "c"}));
    EXPECT_EQ(o.out, "[zero][a b][][c]");
}

TEST(SubprocessSpawn, ShellFormPassesDashDashAsDollarZeroAndArgsAsPositionalParameters) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "--|0|"},
        {{"x", "y z"}, "--|2|x,y z,"},
    };
    for (const auto& c : cases) {
        SubprocessSpec spec;
        // In shell form the program is script text. For {"x", "y z"} it prints $0 as "--", the
        // count 2, then each argument followed by a comma: "--|2|x,y z,".
        spec.program = "printf '%s|%s|' \"$0\" \"$#\"; for a; do printf '%s,' \"$a\"; done";
        spec.args = c.args;
        spec.cwd = "/";
        spec.env = kEnv;
        spec.shell = true;
        EXPECT_EQ(run(spec).out, c.expected);
    }
}

class SubprocessCwd : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(SubprocessCwd, AnythingButADirectoryIsRefusedBeforeStarting) {
    const fs::path file = dir.path() / "file";
    std::ofstream(file) << "x";
    fs::create_symlink(file, dir.path() / "link_to_file");
    // The script would create this file if any child ever ran, so its absence shows that the check
    // comes before the start.
    const fs::path marker = dir.path() / "started";
    for (const fs::path& cwd : {file, dir.path() / "link_to_file", dir.path() / "missing", fs::path()}) {
        SubprocessSpec spec = sh("touch " + marker.string());
        spec.cwd = cwd.string();
        auto child = spawn_subprocess(spec);
        ASSERT_FALSE(child) << cwd;
        EXPECT_EQ(child.error().message, "working directory does not exist or is not a directory");
        EXPECT_TRUE(child.error().causes.empty());
    }
    EXPECT_FALSE(fs::exists(marker)) << "nothing was started";
}

TEST_F(SubprocessCwd, SymlinkToADirectoryIsFollowed) {
    fs::create_directory(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
    // pwd -P prints the physical path, so the output names the link's target and not the link.
    SubprocessSpec spec = sh("pwd -P");
    spec.cwd = (dir.path() / "link").string();
    EXPECT_EQ(run(spec).out, fs::canonical(dir.path() / "real").string() + "\n");
}

// Bare names are looked up along the child's own PATH, relative entries from its working directory.
TEST_F(SubprocessCwd, BareProgramNamesAreFoundAlongTheChildsPath) {
    fs::create_directory(dir.path() / "bin");
    write_script(dir.path() / "bin" / "tool", "echo tool $PWD");
    write_script(dir.path() / "here", "echo here");
    // Found on the path but not executable, which must give EACCES and not ENOENT.
    write_script(dir.path() / "bin" / "plain", "echo no", 0644);
    // The script prints $PWD, so the expected path is resolved first in case the temporary
    // directory is reached through a symlink.
    const std::string cwd = fs::canonical(dir.path()).string();

    struct Case {
        std::string program;
        std::map<std::string, std::string> env;
        int expected_errno;  // 0: starts and prints `expected_out`
        std::string expected_out;
    };
    // The relative entry "bin" works only if it is resolved from the child's working directory,
    // since the test process runs elsewhere. A leading "/nonexistent" shows that the search goes
    // on past a missing directory, and "tool" without a PATH fails because the default path does
    // not reach this bin.
    const std::vector<Case> cases = {
        {"env", {}, 0, ""},  // no PATH: execvp's default path; an empty environment stays empty
        {"tool", {{"PATH", "/nonexistent:bin"}}, 0, "tool " + cwd + "\n"},
        {"here", {{"PATH", "/nonexistent:"}}, 0, "here\n"},  // an empty entry is the working directory
        {"env", {{"PATH", "/nonexistent"}}, ENOENT, ""},
        {"tool", {}, ENOENT, ""},
        {"plain", {{"PATH", "bin"}}, EACCES, ""},
        {"", {}, ENOENT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        SubprocessSpec spec;
        spec.program = c.program;
        spec.cwd = cwd;
        spec.env = c.env;
        if (c.expected_errno == 0) {
            Outcome o = run(spec);
            EXPECT_EQ(o.out, c.expected_out) << o.err;
            EXPECT_TRUE(o.status.success());
        } else {
            auto child = spawn_subprocess(spec);
            ASSERT_FALSE(child);
            EXPECT_EQ(child.error().message, "failed to start " + c.program);
            // The system's reason is kept as a separate cause, while the message names the program
            // as it was given.
            EXPECT_EQ(child.error().causes, std::vector<std::string>{os_error_text(c.expected_errno)});
        }
    }
}

TEST_F(SubprocessCwd, ExecFailuresComeBackAsErrorsWithTheSystemCause) {
    write_script(dir.path() / "not_executable", "echo no", 0644);
    fs::create_directory(dir.path() / "a_directory");
    // No "#!" line: the kernel cannot run it, and it is not handed to a shell instead.
    std::ofstream(dir.path() / "no_interpreter") << "echo hi\n";
    fs::permissions(dir.path() / "no_interpreter", static_cast<fs::perms>(0755));

    // Each program contains a slash, so no PATH search takes place and the errno comes from
    // running that very file. Executing a directory gives EACCES, the same as a missing execute
    // permission.
    const std::vector<std::pair<fs::path, int>> cases = {
        {"/nonexistent/program", ENOENT},
        {dir.path() / "not_executable", EACCES},
        {dir.path() / "a_directory", EACCES},
        {dir.path() / "no_interpreter", ENOEXEC},
    };
    for (const auto& [program, err] : cases) {
        SubprocessSpec spec;
        spec.program = program.string();
        spec.cwd = "/";
        auto child = spawn_subprocess(spec);
        ASSERT_FALSE(child) << program;
        EXPECT_EQ(child.error().text(), "failed to start " + program.string() + ": " + os_error_text(err));
    }
}

TEST(SubprocessStdinModes, NullGivesEndOfFilePipedReachesTheChildInheritSharesOurs) {
    SubprocessSpec spec = sh("cat; echo end");
    // cat meets end of file at once, so only "end" is printed, and the caller gets no descriptor
    // to write to.
    spec.stdin_mode = SubprocessStdin::Null;
    {
        auto child = spawn_subprocess(spec);
        ASSERT_TRUE(child) << child.error().text();
        EXPECT_FALSE(child->stdin_fd);
        EXPECT_EQ(read_all(child->stdout_fd.get()), "end\n");
        ASSERT_TRUE(wait_subprocess(child->pid));
    }

    spec.stdin_mode = SubprocessStdin::Piped;
    {
        auto child = spawn_subprocess(spec);
        ASSERT_TRUE(child) << child.error().text();
        ASSERT_TRUE(child->stdin_fd);
        ASSERT_TRUE(platform::write_all(child->stdin_fd.get(), "hello\n"));
        // cat ends only when the write end is closed. Without this the read below would never see
        // end of file, because the child would keep its output open.
        child->stdin_fd.reset();
        EXPECT_EQ(read_all(child->stdout_fd.get()), "hello\nend\n");
        ASSERT_TRUE(wait_subprocess(child->pid));
    }

    // The same open file as our own standard input (compared by device and inode).
    struct stat ours {};
    // With descriptor 0 closed there is nothing to compare with; the two modes above have been
    // checked by then.
    if (::fstat(0, &ours) != 0) GTEST_SKIP() << "this test runs without a standard input";
    // The /proc entry is a link, and -L makes stat report the file behind it.
    spec = sh("stat -L -c '%d %i' /proc/self/fd/0");
    spec.stdin_mode = SubprocessStdin::Inherit;
    auto child = spawn_subprocess(spec);
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_FALSE(child->stdin_fd);
    EXPECT_EQ(read_all(child->stdout_fd.get()), std::to_string(ours.st_dev) + " " + std::to_string(ours.st_ino) + "\n");
    ASSERT_TRUE(wait_subprocess(child->pid));
}

TEST(SubprocessIsolation, ChildInheritsNoDescriptorsAndParentEndsAreCloseOnExec) {
    // Descriptors of the daemon that are not close-on-exec, low and high.
    const int leaked_low = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked_low, 0);
    // F_DUPFD returns the lowest free descriptor from 200 upwards, without the close-on-exec flag.
    // It would show in the child if only low numbers were closed.
    const int leaked_high = ::fcntl(leaked_low, F_DUPFD, 200);
    ASSERT_GE(leaked_high, 0);

    SubprocessSpec spec;
    spec.program = "ls";
    spec.args = {"/proc/self/fd"};
    spec.cwd = "/";
    spec.env = kEnv;
    spec.stdin_mode = SubprocessStdin::Piped;
    auto child = spawn_subprocess(spec);
    ::close(leaked_low);
    ::close(leaked_high);
    ASSERT_TRUE(child) << child.error().text();
    // Without the flag, a program started later could inherit these ends, and a stray copy of the
    // stdin end would keep this child from seeing end of file.
    for (int fd : {child->stdin_fd.get(), child->stdout_fd.get(), child->stderr_fd.get()}) {
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    }
    child->stdin_fd.reset();
    // 3 is the directory ls itself opens to list.
    EXPECT_EQ(read_all(child->stdout_fd.get()), "0\n1\n2\n3\n");
    ASSERT_TRUE(wait_subprocess(child->pid));
}

TEST(SubprocessIsolation, ChildStartsWithDefaultSignalDispositionsAndAnEmptyMask) {
    // Ignored signals and the blocked mask both survive exec, so each would reach the child unless
    // the spawn resets it. SIGINT tests the first and SIGUSR1 the second.
    struct sigaction ignore {};
    struct sigaction old_int {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old_int);
    sigset_t block;
    sigset_t old_mask;
    ::sigemptyset(&block);
    ::sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    // Has to run while both settings are in force; the old ones are put back before the check so
    // that later tests are not affected.
    Outcome o = run(sh("grep -E '^Sig(Ign|Blk)' /proc/self/status"));

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGINT, &old_int, nullptr);
    // grep ignores nothing and blocks nothing of its own.
    EXPECT_EQ(o.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(SubprocessIsolation, ConcurrentSpawnsKeepTheirOwnPipes) {
    std::vector<std::future<std::string>> runs;
    for (int t = 0; t < 8; ++t) {
        // launch::async gives each run its own thread, so the spawns overlap. The numbers are
        // distinct, with thread 3 printing 300 to 309, so output that reached the wrong pipe would
        // show.
        runs.push_back(std::async(std::launch::async, [t] {
            std::string all;
            for (int i = 0; i < 10; ++i) all += run(sh("echo $0", {std::to_string(t * 100 + i)})).out;
            return all;
        }));
    }
    for (int t = 0; t < 8; ++t) {
        std::string expected;
        for (int i = 0; i < 10; ++i) expected += std::to_string(t * 100 + i) + "\n";
        EXPECT_EQ(runs[t].get(), expected);
    }
}

// Gone or a zombie waiting for a reaper that is not us.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat file means the process has already been reaped.
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself contain spaces or a closing one, so
    // the search runs from the end. In "12 (a) b) Z 1" the last ")" is followed by a space and
    // then the state letter.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(SubprocessGroup, ChildLeadsANewSessionAndSignalGroupKillsItsDescendants) {
    // The shell prints the pid of its background sleep and then waits, so it is still alive as
    // group leader when the signal is sent.
    auto child = spawn_subprocess(sh("sleep 30 & echo $!; wait"));
    ASSERT_TRUE(child) << child.error().text();
    const pid_t pid = child->pid;
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ(::getsid(pid), pid);
    const pid_t grandchild = std::stoi(read_line(child->stdout_fd.get()));
    // A shell without job control leaves background processes in its own group, which is how one
    // signal reaches both.
    EXPECT_EQ(::getpgid(grandchild), pid);

    ASSERT_TRUE(signal_group(pid, SIGKILL));
    // Only the direct child can be waited for here. The grandchild passes to another parent, so
    // its end is watched through /proc below.
    auto status = wait_subprocess(pid);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, SIGKILL);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!ended(grandchild) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended(grandchild));
}

TEST(SubprocessGroup, SignallingAGoneOrRefusedGroupFails) {
    auto child = spawn_subprocess(sh("exit 0"));
    ASSERT_TRUE(child);
    ASSERT_TRUE(wait_subprocess(child->pid));
    // Signal 0 delivers nothing and only checks that the target exists. With its sole member
    // reaped, the group is gone.
    auto gone = signal_group(child->pid, 0);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text(), "failed to signal process group: " + os_error_text(ESRCH));

    // Signal 0 only: were the guard missing, these would address every process or our own group.
    for (std::int32_t pgid : {-1, 0, 1}) {
        auto refused = signal_group(pgid, 0);
        ASSERT_FALSE(refused) << pgid;
        EXPECT_EQ(refused.error().text(),
                  "failed to signal process group: refusing to signal process group " + std::to_string(pgid));
    }
}

TEST(SubprocessWait, ExitStatusesAreDecoded) {
    struct Case {
        std::string script;
        bool exited;
        int code;
        int signal;
    };
    // $$ is the shell itself, so the last two cases end the direct child by a signal. The field
    // that does not apply stays 0.
    const std::vector<Case> cases = {
        {"exit 0", true, 0, 0},
        {"exit 3", true, 3, 0},
        {"exit 255", true, 255, 0},
        {"kill -TERM $$", false, 0, SIGTERM},
        {"kill -KILL $$", false, 0, SIGKILL},
    };
    for (const auto& c : cases) {
        const ExitStatus s = run(sh(c.script)).status;
        EXPECT_EQ(s.exited, c.exited) << c.script;
        EXPECT_EQ(s.code, c.code) << c.script;
        EXPECT_EQ(s.signal, c.signal) << c.script;
        // A killed child also has code 0, so success must require a normal exit as well.
        EXPECT_EQ(s.success(), c.exited && c.code == 0) << c.script;
    }
}

TEST(SubprocessWait, TryWaitAndPidfdFollowTheChild) {
    // read blocks on the open pipe, so the child stays alive until the test closes its end.
    SubprocessSpec spec = sh("read x; exit 7");
    spec.stdin_mode = SubprocessStdin::Piped;
    auto child = spawn_subprocess(spec);
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ(child->pidfd.valid(), platform::pidfd_supported());

    auto running = try_wait_subprocess(child->pid);
    ASSERT_TRUE(running) << running.error().text();
    // An empty value means still running, which is distinct from an error.
    EXPECT_FALSE(running->has_value());

    child->stdin_fd.reset();  // read sees end of file
    // Polling the pidfd reports the end without reaping, so the status is still there to collect
    // below. Where pidfds are not supported, the loop alone waits for the child.
    if (child->pidfd) {
        pollfd p{child->pidfd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the pidfd becomes readable when the child ends";
    }
    std::optional<ExitStatus> ended_status;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!ended_status && std::chrono::steady_clock::now() < until) {
        auto r = try_wait_subprocess(child->pid);
        ASSERT_TRUE(r) << r.error().text();
        ended_status = *r;
        if (!ended_status) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(ended_status);
    EXPECT_TRUE(ended_status->exited);
    EXPECT_EQ(ended_status->code, 7);

    // The successful try_wait above has already taken the status, so there is no child left to
    // wait for.
    auto again = wait_subprocess(child->pid);
    ASSERT_FALSE(again) << "already reaped";
    EXPECT_EQ(again.error().text(), "failed to wait for process: " + os_error_text(ECHILD));
}

// To waitpid, -1 means any child, 0 any child in our own group and -5 any child in group 5.
// Letting these through could take the status of a child that someone else is waiting for.
TEST(SubprocessWait, PidsThatWouldWaitForOtherChildrenAreRefused) {
    for (pid_t pid : {-5, -1, 0, 1}) {
        auto w = wait_subprocess(pid);
        ASSERT_FALSE(w) << pid;
        EXPECT_EQ(w.error().text(), "failed to wait for process: refusing to wait for pid " + std::to_string(pid));
        EXPECT_FALSE(try_wait_subprocess(pid)) << pid;
    }
}

}  // namespace
}  // namespace tavrin::worker

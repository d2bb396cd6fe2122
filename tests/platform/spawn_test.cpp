/*
 * Tests starting programs from the bottom up: argument vectors, search paths and descriptors
 * first, then the steps a forked child takes, then whole spawns with and without a gate. A child
 * reports through a pipe: it writes an int before it exits, or a successful exec closes the pipe
 * and the reader gets no value. The parent therefore has to drop its own write end before it
 * reads, or it would wait for an end of file that cannot come. Children are collected in each
 * test, since later ones check that the process has none left.
 */
#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace tavrin::platform;

namespace {

// A bad descriptor makes fcntl return -1, which has every bit set, so callers check that theirs is
// open first.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Forks a child that takes the steps every spawn takes (default dispositions, an empty mask,
// nothing open but the report pipe) and then runs `body`, which must end it.
template <class Body>
pid_t fork_reset_child(const Pipe& report, Body body) {
    // Read before the fork, so that the child has only the closing left to do.
    const long limit = descriptor_limit();
    const pid_t pid = fork_with_signals_blocked();
    if (pid == 0) {
        child_default_signal_dispositions();
        child_unblock_all_signals();
        child_close_descriptors(report.write.get(), limit);
        body();
        ::_exit(126);
    }
    // Only the parent gets here, with the child's pid or a negative value if the fork failed;
    // callers assert which.
    return pid;
}

TEST(SpawnVectors, NullTerminatedAndStableAcrossMoves) {
    // Short strings usually keep their characters inside the string object and long ones on the
    // heap, so a move can change the address of the short ones. Both lengths are here to show that
    // the pointers from get() still lead to the text afterwards.
    CStringArray moved({"prog", "", "a long argument that does not fit in a short string buffer"});
    const CStringArray argv(std::move(moved));
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_STREQ(argv.get()[0], "prog");
    EXPECT_STREQ(argv.get()[1], "");
    EXPECT_STREQ(argv.get()[2], "a long argument that does not fit in a short string buffer");
    EXPECT_EQ(argv.get()[3], nullptr);
    EXPECT_EQ(argv[0], "prog");

    // The entries are given as PATH, EMPTY, A and come out sorted by name. A value may be empty or
    // hold an equals sign itself, as A=x=y does.
    const CStringArray envp = environment_block({{"PATH", "/bin"}, {"EMPTY", ""}, {"A", "x=y"}});
    ASSERT_EQ(envp.size(), 3u);
    EXPECT_STREQ(envp.get()[0], "A=x=y");
    EXPECT_STREQ(envp.get()[1], "EMPTY=");
    EXPECT_STREQ(envp.get()[2], "PATH=/bin");
    EXPECT_EQ(envp.get()[3], nullptr);

    // Even an empty array has its terminating null, so get() can be handed to execve as an empty
    // environment, as the exec tests below do.
    EXPECT_EQ(CStringArray().get()[0], nullptr);
}

TEST(SpawnVectors, SearchPathCandidatesAsExecvpTriesThem) {
    // An empty element means the current directory and gives the bare name. ":/bin:" splits into
    // an empty element, /bin and another empty one, hence three candidates with "ls" twice.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"/bin:/usr/bin", {"/bin/ls", "/usr/bin/ls"}},
        {"", {"ls"}},
        {":/bin:", {"ls", "/bin/ls", "ls"}},
        {"rel/dir", {"rel/dir/ls"}},
    };
    for (const auto& [search, expected] : cases) {
        SCOPED_TRACE(search);
        EXPECT_EQ(search_path_candidates("ls", search), expected);
    }
}

TEST(SpawnDescriptors, PipesAndLiftedDescriptorsStayAboveTheStandardStreams) {
    // With standard input closed, pipe2 hands out 0: the pipe must still end up above 2.
    UniqueFd saved_stdin(::fcntl(0, F_DUPFD_CLOEXEC, 3));
    // The copy is asked for at 3 or above so that it does not take the place of a standard stream.
    ASSERT_TRUE(saved_stdin);
    ::close(0);
    Pipe p;
    const bool made = make_pipe(p);
    // Standard input is put back before anything is asserted, so a failed pipe does not leave the
    // later tests without it.
    const int restored = ::dup2(saved_stdin.get(), 0);
    ASSERT_EQ(restored, 0);
    ASSERT_TRUE(made);
    EXPECT_GT(p.read.get(), 2);
    EXPECT_GT(p.write.get(), 2);
    EXPECT_TRUE(close_on_exec(p.read.get()));
    EXPECT_TRUE(close_on_exec(p.write.get()));

    // A descriptor already above 2 is left where it is; an empty one stays empty.
    UniqueFd high(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int before = high.get();
    ASSERT_TRUE(lift_descriptor(high));
    EXPECT_EQ(high.get(), before);
    UniqueFd none;
    EXPECT_TRUE(lift_descriptor(none));
    EXPECT_FALSE(none);

    const long limit = descriptor_limit();
    EXPECT_GT(limit, 2);
    EXPECT_LE(limit, 1L << 20);
}

TEST(SpawnFork, ParentMaskRestoredAndChildStartsFullyBlocked) {
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    Pipe report;
    ASSERT_TRUE(make_pipe(report));
    const pid_t pid = fork_with_signals_blocked();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        sigset_t mask;
        ::sigprocmask(SIG_SETMASK, nullptr, &mask);
        // Two signals stand for the full mask. The answer is 1 when both are blocked and travels
        // as the int that otherwise carries an errno.
        const int blocked = ::sigismember(&mask, SIGTERM) == 1 && ::sigismember(&mask, SIGINT) == 1 ? 1 : 0;
        child_report_and_exit(report.write.get(), blocked);
    }
    // With this copy closed, a child that dies without reporting gives an end of file instead of a
    // hang.
    report.write.reset();
    EXPECT_EQ(read_exec_failure(report.read.get()), std::optional<int>(1));
    reap_child(pid);
    // WNOHANG keeps this from blocking: -1 means there is no such child any more, while 0 would
    // mean it is still running.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "already collected";

    sigset_t after;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    for (int sig : {SIGINT, SIGTERM, SIGCHLD, SIGUSR1})
        EXPECT_EQ(::sigismember(&after, sig), ::sigismember(&before, sig));
}

// The child-side steps together: dispositions and mask back to the defaults, every descriptor
// but the report pipe gone. The child answers with a bit set per step that did not hold.
TEST(SpawnChildSteps, DefaultsRestoredAndOnlyTheReportPipeKept) {
    // An ignored signal stays ignored across fork and even across exec, so a child that skipped
    // the reset would pass SIG_IGN on to its program.
    struct sigaction ignore {};
    struct sigaction old_usr1 {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_usr1), 0);
    UniqueFd inherited(::open("/dev/null", O_RDONLY));  // deliberately without close-on-exec
    ASSERT_TRUE(inherited);
    Pipe report;
    ASSERT_TRUE(make_pipe(report));

    const pid_t pid = fork_reset_child(report, [&] {
        // Each failed step adds its own bit: 1 for the disposition, 2 for the mask, 4 for the
        // inherited descriptor, 8 for the pipe's read end. An answer of 5 would mean the
        // disposition and the inherited descriptor.
        int failed = 0;
        struct sigaction now {};
        ::sigaction(SIGUSR1, nullptr, &now);
        if (now.sa_handler != SIG_DFL) failed |= 1;
        sigset_t mask;
        ::sigprocmask(SIG_SETMASK, nullptr, &mask);
        if (::sigismember(&mask, SIGTERM) == 1) failed |= 2;
        // Only EBADF shows that the descriptor is closed; another error would not prove it.
        if (::fcntl(inherited.get(), F_GETFD) != -1 || errno != EBADF) failed |= 4;
        if (::fcntl(report.read.get(), F_GETFD) != -1) failed |= 8;
        child_report_and_exit(report.write.get(), failed);
    });
    ASSERT_GE(pid, 0);
    ::sigaction(SIGUSR1, &old_usr1, nullptr);
    report.write.reset();
    EXPECT_EQ(read_exec_failure(report.read.get()), std::optional<int>(0));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    // 127 is the status of child_report_and_exit; 126 would mean that the body returned without
    // ending the child.
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(SpawnChildSteps, ExecFailureTravelsBackAndSuccessClosesThePipe) {
    const struct {
        const char* path;
        std::optional<int> failure;
    } cases[] = {{"/nonexistent/tavrin-no-such-program", ENOENT}, {"/dev/null", EACCES}, {"/bin/true", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const CStringArray argv({c.path});
        const CStringArray envp;
        Pipe report;
        ASSERT_TRUE(make_pipe(report));
        const pid_t pid = fork_reset_child(report, [&] {
            ::execve(c.path, argv.get(), envp.get());
            // Reached only when execve failed, since a successful call does not return; errno is
            // passed on before another call can change it.
            child_report_and_exit(report.write.get(), errno);
        });
        ASSERT_GE(pid, 0);
        report.write.reset();
        EXPECT_EQ(read_exec_failure(report.read.get()), c.failure);
        reap_child(pid);
    }
}

}  // namespace

namespace {

// Reads until every write end is closed. An interrupted read is retried, and any other error ends
// the loop with what has arrived so far.
std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Collects the child and returns its exit status, or -1 if the wait failed or a signal ended it,
// so a crash cannot pass for status 0.
int wait_code(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

TEST(SpawnProgram, ChildGetsItsStreamsDirectorySessionAndNothingElse) {
    UniqueFd leaked(::open("/dev/null", O_RDONLY));  // deliberately without close-on-exec
    ASSERT_TRUE(leaked);
    Pipe out;
    ASSERT_TRUE(make_pipe(out));
    // The sixth field of stat is the session id, which equals the shell's own pid only if it leads
    // a session. Cutting at spaces works because the name (sh) has none. The listing of
    // descriptors would show a leaked one as an extra number.
    const CStringArray argv({"/bin/sh", "-c",
                             "pwd; ls /proc/self/fd; "
                             "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo leader"});
    const CStringArray envp({"PATH=/usr/bin:/bin"});
    SpawnPlan plan;
    plan.path = "/bin/sh";
    plan.argv = argv.get();
    plan.envp = envp.get();
    plan.cwd = "/tmp";
    plan.stdout_fd = out.write.get();
    plan.stderr_fd = out.write.get();
    plan.new_session = true;
    auto pid = spawn_program(plan);
    ASSERT_TRUE(pid) << std::strerror(pid.error());
    // The child holds its own copies as streams 1 and 2; ours has to go or read_to_end would not
    // return.
    out.write.reset();
    // 0 stays ours; 3 is the directory ls itself opens to list.
    EXPECT_EQ(read_to_end(out.read.get()), "/tmp\n0\n1\n2\n3\nleader\n");
    EXPECT_EQ(wait_code(*pid), 0);
}

TEST(SpawnProgram, FailuresComeBackAsTheErrnoWithTheChildCollected) {
    const struct {
        const char* path;
        const char* cwd;
        int err;
    } cases[] = {
        {"/nonexistent/tavrin-no-such-program", nullptr, ENOENT},
        {"/dev/null", nullptr, EACCES},
        {"/bin/true", "/nonexistent/dir", ENOENT},
        {"/bin/true", "/dev/null", ENOTDIR},
    };
    // In the last two cases the program is fine and the directory is not, so the errno must come
    // from the change of directory made before the exec.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const CStringArray argv({c.path});
        const CStringArray envp;
        SpawnPlan plan;
        plan.path = c.path;
        plan.argv = argv.get();
        plan.envp = envp.get();
        plan.cwd = c.cwd;
        auto pid = spawn_program(plan);
        ASSERT_FALSE(pid);
        EXPECT_EQ(pid.error(), c.err);
    }
    // -1 with ECHILD means no children at all; a forgotten one would give 0 while running or its
    // pid once it has exited.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child left behind";
    EXPECT_EQ(errno, ECHILD);
}

namespace {

// The plan holds pointers into both arrays and does not copy them, so argv and envp must outlive
// it.
SpawnPlan shell_plan(const CStringArray& argv, const CStringArray& envp, int out) {
    SpawnPlan plan;
    plan.path = argv[0].c_str();
    plan.argv = argv.get();
    plan.envp = envp.get();
    plan.cwd = "/tmp";
    plan.stdout_fd = out;
    plan.stderr_fd = out;
    plan.new_session = true;
    return plan;
}

}  // namespace

// A gated child is there (its pid, its session) before its program runs; let through it runs as
// a spawned one does, and abandoned it runs nothing.
TEST(SpawnGated, TheProgramRunsOnlyOnceLetThrough) {
    const CStringArray argv({"/bin/sh", "-c",
                             "pwd; ls /proc/self/fd; "
                             "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo leader"});
    const CStringArray envp({"PATH=/usr/bin:/bin"});
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released ? "released" : "abandoned");
        Pipe out;
        ASSERT_TRUE(make_pipe(out));
        auto child = spawn_gated_program(shell_plan(argv, envp, out.write.get()));
        ASSERT_TRUE(child) << std::strerror(child.error());
        out.write.reset();
        // Still this program, waiting at the gate.
        char exe[4096] = {};
        // readlink adds no terminating null; the zeroed buffer and the size less one supply it.
        ASSERT_GT(::readlink(("/proc/" + std::to_string(child->pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
        char self[4096] = {};
        ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
        // Exec would have changed the child's exe link to the shell, so equal links show that it
        // has not happened yet.
        EXPECT_STREQ(exe, self);
        if (released) {
            auto let = release_gated_child(*child);
            ASSERT_TRUE(let) << std::strerror(let.error());
            EXPECT_EQ(read_to_end(out.read.get()), "/tmp\n0\n1\n2\n3\nleader\n");
            EXPECT_EQ(wait_code(child->pid), 0);
        } else {
            abandon_gated_child(*child);
            // The end of file shows that no write end is left, and the empty text that the shell
            // never ran.
            EXPECT_EQ(read_to_end(out.read.get()), "");
        }
    }
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child left behind";
}

TEST(SpawnGated, FailuresComeBackWhenLetThroughWithTheChildCollected) {
    const struct {
        const char* path;
        const char* cwd;
        int err;
    } cases[] = {
        {"/nonexistent/tavrin-no-such-program", nullptr, ENOENT},
        {"/dev/null", nullptr, EACCES},
        {"/bin/true", "/nonexistent/dir", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const CStringArray argv({c.path});
        const CStringArray envp;
        SpawnPlan plan;
        plan.path = c.path;
        plan.argv = argv.get();
        plan.envp = envp.get();
        plan.cwd = c.cwd;
        auto child = spawn_gated_program(plan);
        // Even a missing program gets this far: the child has not tried the directory or the exec
        // yet, so the error appears only at the release.
        ASSERT_TRUE(child);
        auto let = release_gated_child(*child);
        ASSERT_FALSE(let);
        EXPECT_EQ(let.error(), c.err);
    }
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child left behind";
    EXPECT_EQ(errno, ECHILD);
}

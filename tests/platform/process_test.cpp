/*
 * Checks that facts looked up about a process agree with what the test program knows about itself
 * and about children it starts. Child runs a sleeping program in its own process group and ends it
 * with its scope, so a test can look at a live process, a zombie or a reaped one and leave nothing
 * running. A failed lookup is expected as an empty optional, so has_value is asserted before a
 * value is dereferenced. Host readings are held against the clock and against a descriptor the
 * test opens itself.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "support/scratch.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace tavrin::platform;

namespace {

// Taken while the test program loads, to compare with the start time read from /proc.
const std::int64_t program_loaded_at = static_cast<std::int64_t>(std::time(nullptr));

// A child running `program sleep-seconds` in its own process group, killed and reaped on scope exit.
struct Child {
    pid_t pid = -1;
    explicit Child(const fs::path& program, const char* seconds = "30") {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 asks for a new group led by the child, so its group id equals its pid;
        // ChildInItsOwnGroup relies on this.
        posix_spawnattr_setpgroup(&attr, 0);
        std::string prog = program.string();
        char* argv[] = {prog.data(), const_cast<char*>(seconds), nullptr};
        // posix_spawn returns the error instead of setting errno. A failure leaves -1, which the
        // tests catch with ASSERT_GT and reap() skips.
        if (posix_spawn(&pid, prog.c_str(), nullptr, &attr, argv, environ) != 0) pid = -1;
        posix_spawnattr_destroy(&attr);
    }
    ~Child() { reap(); }
    void reap() {
        // kill(0) and kill(-1) address a whole group or nearly every process, so the pid of a
        // failed start must not get there.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Forgetting the pid makes a second call, such as the destructor after an explicit reap(),
        // do nothing; the kernel may have given the number to another process by then.
        pid = -1;
    }
};

using tavrin::testkit::ScratchDir;

// The start time of a process we just started, as "now" in whole seconds allows.
void expect_started_recently(pid_t pid) {
    auto start = process_start_time_secs(pid);
    ASSERT_TRUE(start.has_value());
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_LE(*start, now);
    EXPECT_GE(*start, now - 5);
}

TEST(ProcessFactsTest, OwnProcess) {
    const pid_t self = ::getpid();
    EXPECT_TRUE(process_alive(self));

    auto facts = process_facts(self);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->pid, self);
    EXPECT_EQ(facts->pgid, ::getpgrp());
    ASSERT_TRUE(facts->start_time.has_value());
    EXPECT_NEAR(static_cast<double>(*facts->start_time), static_cast<double>(program_loaded_at), 2.0);
    EXPECT_EQ(facts->executable, fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(parent_pid_of(self), ::getppid());
}

TEST(ProcessFactsTest, ChildInItsOwnGroup) {
    Child child("/bin/sleep");
    ASSERT_GT(child.pid, 0);
    EXPECT_TRUE(process_alive(child.pid));
    EXPECT_TRUE(process_running(child.pid));
    EXPECT_EQ(parent_pid_of(child.pid), ::getpid());
    EXPECT_EQ(process_group_of(child.pid), child.pid);
    expect_started_recently(child.pid);
    // The kernel reports the resolved program file, so /bin -> /usr/bin links do not matter.
    EXPECT_EQ(process_executable(child.pid), fs::canonical("/bin/sleep").string());
}

TEST(ProcessFactsTest, ZombieCountsAliveAndReapedChildIsGone) {
    Child child("/bin/sleep");
    ASSERT_GT(child.pid, 0);
    const pid_t pid = child.pid;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the zombie uncollected, which is the state the next
    // two checks need.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(process_alive(pid));  // exited but not yet reaped
    EXPECT_FALSE(process_running(pid));

    child.reap();
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(process_facts(pid).has_value());
    EXPECT_FALSE(process_start_time_secs(pid).has_value());
    EXPECT_FALSE(process_executable(pid).has_value());
    EXPECT_FALSE(parent_pid_of(pid).has_value());
}

TEST(ProcessFactsTest, InvalidPidsAreNeverAlive) {
    // Pid 1 exists on a running system, yet these lookups are expected to refuse it along with
    // zero and the negatives.
    for (pid_t pid : {0, 1, -1, -1234, INT32_MIN}) {
        EXPECT_FALSE(process_alive(pid)) << pid;
        EXPECT_FALSE(process_facts(pid).has_value()) << pid;
    }
    for (pid_t pid : {0, -1}) {
        EXPECT_FALSE(process_group_of(pid).has_value()) << pid;
        EXPECT_FALSE(process_executable(pid).has_value()) << pid;
        EXPECT_FALSE(process_start_time_secs(pid).has_value()) << pid;
    }
}

TEST(ProcessFactsTest, DeletedProgramAndAwkwardCommandName) {
    ScratchDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    // The command name lands in /proc/<pid>/stat in parentheses; this one carries its own.
    const fs::path program = tmp.path() / "sl) ee (p";
    // In stat this reads as (sl) ee (p), so the name ends at the last closing parenthesis; cutting
    // at the first one, or at spaces, would shift the fields behind it.
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms(0755));

    Child child(program);
    ASSERT_GT(child.pid, 0);
    fs::remove(program);

    // After the removal the /proc exe link ends in " (deleted)", which must not show up in the
    // result.
    EXPECT_EQ(process_executable(child.pid), program.string());
    EXPECT_EQ(parent_pid_of(child.pid), ::getpid());
    expect_started_recently(child.pid);
}

TEST(HostFactsTest, BootTimeMemoryAndDescriptors) {
    auto boot = boot_time_secs();
    EXPECT_GT(boot, 0u);
    EXPECT_LT(boot, static_cast<std::uint64_t>(std::time(nullptr)));

    auto rss = process_rss_bytes(::getpid());
    ASSERT_TRUE(rss.has_value());
    EXPECT_GT(*rss, 0u);

    auto before = process_open_fd_count(::getpid());
    ASSERT_TRUE(before.has_value());
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(process_open_fd_count(::getpid()), *before + 1);
    ::close(fd);
    EXPECT_EQ(process_open_fd_count(::getpid()), *before);

    EXPECT_FALSE(process_rss_bytes(-1).has_value());
    EXPECT_FALSE(process_open_fd_count(0).has_value());
}

}  // namespace

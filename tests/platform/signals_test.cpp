#include "platform/signals.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

extern char** environ;

using namespace tavrin::platform;

namespace {

// A `sleep 30` child in its own process group, killed and reaped on scope exit unless waited for.
struct SleepChild {
    pid_t pid = -1;
    SleepChild() {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        char prog[] = "/bin/sleep";
        char arg[] = "30";
        char* argv[] = {prog, arg, nullptr};
        if (posix_spawn(&pid, prog, nullptr, &attr, argv, environ) != 0) pid = -1;
        posix_spawnattr_destroy(&attr);
    }
    ~SleepChild() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // The signal that ended the child, or -1 if it exited otherwise.
    int wait_for_signal() {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, 0);
        pid = -1;
        if (got <= 0 || !WIFSIGNALED(status)) return -1;
        return WTERMSIG(status);
    }
};

TEST(SignalGuardTest, RefusesPidsWithSpecialOrInvalidMeaning) {
    // Signal 0 keeps the test harmless should the guard ever let one through: kill(-1, 0) or
    // kill(0, 0) would then succeed and the expectations below would fail.
    const std::int64_t refused[] = {0, 1, -1, -2, std::int64_t{INT32_MAX} + 1, INT64_MIN, INT64_MAX};
    for (std::int64_t pid : refused) {
        EXPECT_FALSE(is_signalable_pid(pid)) << pid;
        auto r = send_signal(pid, 0);
        ASSERT_FALSE(r) << pid;
        EXPECT_EQ(r.error().message, "refusing to signal pid " + std::to_string(pid));
        auto g = send_signal_to_group(pid, 0);
        ASSERT_FALSE(g) << pid;
        EXPECT_EQ(g.error().message, "refusing to signal process group " + std::to_string(pid));
    }
    EXPECT_TRUE(is_signalable_pid(2));
    EXPECT_TRUE(is_signalable_pid(INT32_MAX));
    EXPECT_FALSE(pidfd_open(1));
}

TEST(SendSignalTest, TerminatesOwnChildThenReportsItGone) {
    SleepChild child;
    ASSERT_GT(child.pid, 0);
    const pid_t pid = child.pid;
    ASSERT_TRUE(send_signal(pid, SIGTERM));
    EXPECT_EQ(child.wait_for_signal(), SIGTERM);

    auto gone = send_signal(pid, 0);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "No such process (os error 3)");
}

TEST(SendSignalTest, SignalsWholeProcessGroup) {
    SleepChild child;
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(send_signal_to_group(child.pid, SIGINT));
    EXPECT_EQ(child.wait_for_signal(), SIGINT);
    EXPECT_FALSE(send_signal_to_group(child.pid, 0));
}

TEST(PidfdTest, SignalsThroughDescriptorAndSeesExit) {
    if (!pidfd_supported()) GTEST_SKIP() << "kernel without pidfd";
    SleepChild child;
    ASSERT_GT(child.pid, 0);
    auto fd = pidfd_open(child.pid);
    ASSERT_TRUE(fd) << fd.error().message;
    ASSERT_TRUE(pidfd_send_signal(fd->get(), SIGKILL));
    EXPECT_EQ(child.wait_for_signal(), SIGKILL);

    // The descriptor still names the reaped process, never a newcomer with its pid.
    auto stale = pidfd_send_signal(fd->get(), 0);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().message, "No such process (os error 3)");
    EXPECT_FALSE(pidfd_send_signal(-1, 0));
}

}  // namespace

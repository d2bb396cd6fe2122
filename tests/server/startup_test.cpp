/*
 * Exercises the steps a daemon takes before it serves: taking its locks, choosing the primary
 * lock's path, clearing the socket path and reading the pid file. The tests that touch the disk
 * each use their own scratch directory, so they do not meet one another's locks or sockets. A
 * successful acquisition owns its locks, so a test creates contention by keeping the first result
 * alive while it tries again. Refusals are checked by their message as well, which an operator
 * would see.
 */
#include "server/startup.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "scratch.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using startup::StartupError;
using testing::ScratchDir;

// A Unix socket bound at `path`, listening or not.
class BoundSocket {
public:
    // Failures are only recorded, so a test must check ok() before relying on the socket.
    BoundSocket(const fs::path& path, bool listening) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address starts zeroed and the last byte is never written, so the path stays
        // terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ok_ =
            ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && (!listening || ::listen(fd_, 4) == 0);
    }
    // Closing does not unlink the path: the socket file stays behind, which is how the tests get a
    // leftover socket.
    ~BoundSocket() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST(StartupLocks, SecondAcquisitionOfTheSameDataDirectoryIsContended) {
    ScratchDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path primary = dir.path() / "home" / ".tavrin" / "primary.lock";
    // The directories above the primary lock do not exist yet, so success here also shows that
    // they get created.
    auto first = startup::acquire_daemon_locks(data, false, primary);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->primary_lock.has_value());
    EXPECT_TRUE(fs::exists(primary));
    EXPECT_EQ(fs::status(primary).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Both attempts come from this one process, so the lock has to conflict between two holders
    // inside it; per-process fcntl record locks alone would not.
    auto second = startup::acquire_daemon_locks(data, false, primary);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, StartupError::Kind::Contended);
    // The first holder has both locks, yet the data directory's own lock is the one reported.
    EXPECT_EQ(second.error().message(), "startup lock contended at " + (data / "runtime.lock").string());
}

TEST(StartupLocks, ThePrimaryLockStopsAnotherDataDirectoryUnlessSecondariesAreAllowed) {
    ScratchDir dir;
    const fs::path primary = dir.path() / "primary.lock";
    auto first = startup::acquire_daemon_locks(dir.path() / "a", false, primary);
    ASSERT_TRUE(first);

    // The data directories differ, so only the primary lock can collide, and the kind is
    // AlreadyRunning, not Contended.
    auto refused = startup::acquire_daemon_locks(dir.path() / "b", false, primary);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, StartupError::Kind::AlreadyRunning);
    EXPECT_EQ(refused.error().message(), "primary Tavrin daemon already running (lock " + primary.string() + ")");

    // Success on the same directory also shows that the refused attempt left no lock held in it.
    auto secondary = startup::acquire_daemon_locks(dir.path() / "b", true, primary);
    ASSERT_TRUE(secondary);
    EXPECT_FALSE(secondary->primary_lock.has_value());
}

TEST(StartupLocks, APrimaryLockThatIsRuntimeLockItselfIsTakenOnce) {
    ScratchDir dir;
    const fs::path data = dir.path() / "data";
    // The extra "." makes the two spellings differ while naming one file. Comparing them as plain
    // text would miss this, and a second acquisition would contend with the first.
    auto locks = startup::acquire_daemon_locks(data, false, data / "." / "runtime.lock");
    ASSERT_TRUE(locks) << locks.error().message();
    EXPECT_FALSE(locks->primary_lock.has_value());
}

TEST(StartupLocks, ReleasedWhenDropped) {
    ScratchDir dir;
    const fs::path primary = dir.path() / "primary.lock";
    { auto held = startup::acquire_daemon_locks(dir.path() / "a", false, primary); }
    // The inner block has ended the first holder's life; were it still alive, this would be
    // contended.
    EXPECT_TRUE(startup::acquire_daemon_locks(dir.path() / "a", false, primary));
}

TEST(StartupLocks, SecondaryDaemonsAreAllowedByTheMarkerFile) {
    ScratchDir dir;
    ::unsetenv("TAVRIN_ALLOW_SECONDARY_DAEMON");
    // The variable is cleared first, so a value inherited from the environment cannot affect the
    // answer.
    EXPECT_FALSE(startup::secondary_daemons_allowed(dir.path()));
    // A lone newline is enough content for the marker to count.
    std::ofstream(dir.path() / "allow_secondary_daemon").put('\n');
    EXPECT_TRUE(startup::secondary_daemons_allowed(dir.path()));
}

TEST(PrimaryDaemonLockPath, EnvironmentThenHomeThenCurrentDirectory) {
    EXPECT_EQ(startup::primary_daemon_lock_path("/x/p.lock", "/home/u"), fs::path("/x/p.lock"));
    // An empty variable counts as unset, so the home directory decides.
    EXPECT_EQ(startup::primary_daemon_lock_path("", "/home/u"), fs::path("/home/u/.tavrin/primary.lock"));
    EXPECT_EQ(startup::primary_daemon_lock_path(std::nullopt, std::nullopt), fs::path("./.tavrin/primary.lock"));
}

TEST(PrepareSocketPath, LeavesAFreePathAndRemovesALeftoverSocket) {
    ScratchDir dir;
    const fs::path sock = dir.path() / "runtime.sock";
    EXPECT_TRUE(startup::prepare_socket_path(sock, dir.path() / "runtime.pid"));

    {
        BoundSocket stale(sock, false);
        ASSERT_TRUE(stale.ok());
    }
    // The entry itself is examined, without following links; it has outlived the closed
    // descriptor.
    ASSERT_TRUE(fs::exists(fs::symlink_status(sock)));
    EXPECT_FALSE(daemon_socket_is_live(sock));
    EXPECT_TRUE(startup::prepare_socket_path(sock, dir.path() / "runtime.pid"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
}

TEST(PrepareSocketPath, RefusesALiveDaemonAndAnythingThatIsNotASocket) {
    ScratchDir dir;
    const fs::path sock = dir.path() / "runtime.sock";
    const fs::path pid = dir.path() / "runtime.pid";
    {
        // Must stay open through the checks below, since closing it would turn it into a leftover
        // socket.
        BoundSocket live(sock, true);
        ASSERT_TRUE(live.ok());
        std::ofstream(pid) << "4242\n";
        EXPECT_TRUE(daemon_socket_is_live(sock));
        auto refused = startup::prepare_socket_path(sock, pid);
        ASSERT_FALSE(refused);
        // The pid in the message comes from the pid file, not from the process that holds the
        // socket: 4242 is just what was written above.
        EXPECT_EQ(refused.error().message, "live daemon (pid 4242) already serving " + sock.string());
        EXPECT_TRUE(fs::exists(fs::symlink_status(sock)));
    }
    // The socket's file remains after the close and would block the next case.
    fs::remove(sock);

    std::ofstream(sock) << "not a socket";
    auto file = startup::prepare_socket_path(sock, pid);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, "refusing to replace non-socket path " + sock.string());
    EXPECT_TRUE(fs::exists(sock));
    fs::remove(sock);

    // The link's target does not exist, so a check that followed links would take the path for a
    // free one.
    fs::create_symlink(dir.path() / "elsewhere", sock);
    auto link = startup::prepare_socket_path(sock, pid);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message, "refusing symbolic link at socket path " + sock.string());
}

TEST(ReadPidFile, ReadsADecimalPidWithSurroundingWhiteSpace) {
    ScratchDir dir;
    const fs::path pid = dir.path() / "runtime.pid";
    // A plus sign is accepted but a minus is not, and trailing letters reject the whole text
    // instead of yielding 12. The last value exceeds the 32-bit maximum of 4294967295, so it is
    // refused, not wrapped.
    const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
        {"123", 123u},
        {" 77\n", 77u},
        {"+9", 9u},
        {"", std::nullopt},
        {"12a", std::nullopt},
        {"-1", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        // The temporary stream closes at the end of the statement, so the text is on file before
        // it is read back.
        std::ofstream(pid, std::ios::trunc) << text;
        EXPECT_EQ(startup::read_pid_file(pid), want) << text;
    }
    EXPECT_EQ(startup::read_pid_file(dir.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::server

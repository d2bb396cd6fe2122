/*
 * Tests connecting to a Unix socket by path, with and without a deadline: which paths are refused,
 * how the descriptor is set up, how a full backlog is waited out and whose listener is accepted.
 * Listener accepts nothing by itself, so connections pile up in its queue and the test decides
 * when there is room. fill_backlog brings the queue to that full state, and the number of
 * connections it returns tells how many accepts empty it again. The waiting tests do this from one
 * thread while another connects.
 */
#include "platform/unix_socket.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "support/foreign_listener.hpp"
#include "support/scratch.hpp"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Kind = UnixConnectError::Kind;
using namespace std::chrono_literals;
using testkit::ScratchDir;

// A listening socket at `path` that accepts only when told to.
class Listener {
public:
    // Binds and listens at once. A failure is only recorded, so tests assert ok() before they
    // connect.
    Listener(const fs::path& path, int backlog) {
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address starts zeroed and the last byte is never written, so the path stays
        // terminated even if it is cut.
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        ok_ = fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_.get(), backlog) == 0;
    }
    bool ok() const { return ok_; }
    // Blocks while the queue is empty, so call it only for connections known to be there or on
    // their way.
    UniqueFd accept() { return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

private:
    UniqueFd fd_;
    bool ok_ = false;
};

// Connects without waiting until the listener's backlog refuses more; the connections are kept.
std::vector<UniqueFd> fill_backlog(const fs::path& path) {
    std::vector<UniqueFd> held;
    // A deadline of now gives each connect one try without waiting, so the first failure means the
    // queue is full. The bound of 64 ends the loop if that never happens.
    for (int i = 0; i < 64; ++i) {
        auto fd = connect_unix_socket(path, {.deadline = Clock::now()});
        if (!fd) break;
        held.push_back(std::move(*fd));
    }
    return held;
}

bool nonblocking(const UniqueFd& fd) { return (::fcntl(fd.get(), F_GETFL) & O_NONBLOCK) != 0; }

TEST(UnixSocketConnect, RefusesPathsThatCannotNameASocket) {
    ScratchDir dir;
    // sun_path holds 108 bytes with its terminating NUL.
    const std::string longest = dir.path().string() + "/" + std::string(107 - dir.path().string().size() - 1, 's');
    // With a directory path of 20 bytes, the slash and 107 - 20 - 1 = 86 letters make 107, the
    // most that leaves room for the NUL.
    ASSERT_EQ(longest.size(), 107u);
    struct Case {
        std::string path;
        Kind kind;
        std::string text;
    };
    for (const Case& c : {Case{"", Kind::PathEmpty, "socket path is empty"},
                          Case{longest + "s", Kind::PathTooLong, "socket path is too long"},
                          Case{std::string("/tmp/a\0b", 8), Kind::PathHasNul, "socket path contains a NUL byte"},
                          Case{longest, Kind::System, "No such file or directory (os error 2)"}}) {
        // The longest path passes the checks and fails only in the system call, because nothing is
        // bound there. The outcome must not depend on whether a deadline is set.
        for (const UnixConnectOptions& options : {UnixConnectOptions{}, UnixConnectOptions{.deadline = Clock::now()}}) {
            auto fd = connect_unix_socket(c.path, options);
            ASSERT_FALSE(fd) << c.path;
            EXPECT_EQ(fd.error().kind, c.kind) << c.path;
            EXPECT_EQ(fd.error().path_refused(), c.kind != Kind::System) << c.path;
            EXPECT_EQ(fd.error().text(), c.text);
        }
    }
}

TEST(UnixSocketConnect, ConnectsBlockingWithoutADeadlineAndNonBlockingWithOne) {
    ScratchDir dir;
    // A Unix connect succeeds as soon as it is queued, so both connections can be made before
    // either is accepted.
    Listener listener(dir / "s.sock", 8);
    ASSERT_TRUE(listener.ok());
    auto plain = connect_unix_socket(dir / "s.sock");
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_FALSE(nonblocking(*plain));
    auto timed = connect_unix_socket(dir / "s.sock", {.deadline = Clock::now() + 1s});
    ASSERT_TRUE(timed) << timed.error().text();
    EXPECT_TRUE(nonblocking(*timed));

    // Both are connected to this listener and close-on-exec.
    for (const UniqueFd* fd : {&*plain, &*timed}) {
        EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
        UniqueFd peer = listener.accept();
        ASSERT_TRUE(peer);
        ASSERT_EQ(::send(fd->get(), "x", 1, MSG_NOSIGNAL), 1);
        char got = 0;
        EXPECT_EQ(::recv(peer.get(), &got, 1, 0), 1);
    }
}

TEST(UnixSocketConnect, AFullBacklogIsTriedAgainUntilTheDeadline) {
    ScratchDir dir;
    const fs::path path = dir / "s.sock";
    // Linux still queues a connection with a backlog of 0, so the queue fills quickly but held is
    // not empty.
    Listener listener(path, 0);
    ASSERT_TRUE(listener.ok());
    const std::vector<UniqueFd> held = fill_backlog(path);
    ASSERT_FALSE(held.empty());

    const auto start = Clock::now();
    // Measured from the same start as the check below, so giving up even slightly early is
    // noticed.
    auto late = connect_unix_socket(path, {.deadline = start + 150ms});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, Kind::TimedOut);
    EXPECT_EQ(late.error().text(), "timed out");
    EXPECT_GE(Clock::now() - start, 150ms);

    // Room made while it waits lets it in.
    std::thread accepter([&] {
        std::this_thread::sleep_for(100ms);
        // Taking out as many connections as were held is enough to make room for the one that
        // waits.
        for (std::size_t i = 0; i < held.size(); ++i) (void)listener.accept();
    });
    auto in_time = connect_unix_socket(path, {.deadline = Clock::now() + 5s});
    // The thread uses listener and held, so it is joined before anything else can end the test.
    accepter.join();
    EXPECT_TRUE(in_time) << in_time.error().text();
}

TEST(UnixSocketConnect, ABlockingConnectInterruptedByASignalKeepsWaiting) {
    ScratchDir dir;
    const fs::path path = dir / "s.sock";
    Listener listener(path, 0);
    ASSERT_TRUE(listener.ok());
    const std::vector<UniqueFd> held = fill_backlog(path);
    ASSERT_FALSE(held.empty());

    // No SA_RESTART: the blocked connect returns EINTR.
    struct sigaction action {};
    struct sigaction previous {};
    // A handler that does nothing, not SIG_IGN: an ignored signal would not interrupt the connect
    // at all.
    action.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    std::atomic<bool> done{false};
    // Starts out as an error, so the final check passes only if the thread stored a connection.
    Expected<UniqueFd, UnixConnectError> result = unexpected(UnixConnectError{});
    std::thread client([&] {
        result = connect_unix_socket(path);
        done = true;
    });
    std::this_thread::sleep_for(100ms);
    // Not done after 100 ms shows that the connect is blocked on the full queue before the signal
    // is sent.
    EXPECT_FALSE(done);
    ::pthread_kill(client.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(50ms);
    // Had the interruption been returned as an error, the thread would have finished by now.
    EXPECT_FALSE(done);
    for (std::size_t i = 0; i < held.size(); ++i) (void)listener.accept();
    // The join comes before result is read and before the old handler is put back, so the client
    // no longer depends on either.
    client.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(result) << result.error().text();
}

TEST(UnixSocketConnect, RefusesAListenerOfAnotherUserUnlessAskedNotTo) {
    if (!testkit::ForeignListener::available()) GTEST_SKIP() << "needs root to listen as another user";
    ScratchDir dir;
    testkit::ForeignListener foreign(dir / "s.sock");
    ASSERT_TRUE(foreign.listening());
    // The owner check has to hold on the blocking path and on the timed one, and it is on by
    // default, as the empty options show.
    for (const UnixConnectOptions& options :
         {UnixConnectOptions{}, UnixConnectOptions{.deadline = Clock::now() + 1s}}) {
        auto fd = connect_unix_socket(dir / "s.sock", options);
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error().kind, Kind::OtherUser);
        EXPECT_EQ(fd.error().peer_uid, testkit::ForeignListener::kUid);
        EXPECT_EQ(fd.error().text(), "the socket is served by another user (uid 65534)");
    }
    // The same listener is accepted once the check is switched off, so the refusals above came
    // from its owner and not from the socket.
    EXPECT_TRUE(connect_unix_socket(dir / "s.sock", {.same_user = false}));
}

}  // namespace
}  // namespace tavrin::platform

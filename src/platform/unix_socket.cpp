/*
 * Opens a stream socket to a path, optionally within a deadline, and checks who serves it before
 * handing it out. The path is checked before any socket is made; each attempt then uses a new
 * socket, and a full backlog leads to another attempt while time remains. A connect still in
 * progress is waited for with poll, and the user check comes last, when the peer is known.
 */
#include "platform/unix_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace tavrin::platform {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = UnixConnectError::Kind;

// A listener with a full backlog makes room as it accepts; how long to wait before trying again.
constexpr auto kBacklogRetry = std::chrono::milliseconds(5);

Unexpected<UnixConnectError> failure(Kind kind, int err = 0) { return unexpected(UnixConnectError{kind, err, 0}); }

// The rest of a non-blocking connect that reported EINPROGRESS.
Expected<void, UnixConnectError> finish_connect(int fd, Clock::time_point deadline) {
    for (;;) {
        // Rounded up, so with 0.4 ms left poll waits 1 ms rather than the loop giving up early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return failure(Kind::TimedOut);
        pollfd p{fd, POLLOUT, 0};
        // The cap keeps the wait within an int. A poll that ends with nothing ready, or is
        // interrupted, goes round again with the time left worked out afresh.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return failure(Kind::System, errno);
    }
    // Being writable just means the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return failure(Kind::System, err);
    return {};
}

Expected<void, UnixConnectError> check_same_user(int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return failure(Kind::System, errno);
    if (len != sizeof peer) return failure(Kind::System, EPROTO);
    if (peer.uid != ::geteuid()) return unexpected(UnixConnectError{Kind::OtherUser, 0, peer.uid});
    return {};
}

}  // namespace

std::string UnixConnectError::text() const {
    switch (kind) {
        case Kind::PathEmpty:
            return "socket path is empty";
        case Kind::PathTooLong:
            return "socket path is too long";
        case Kind::PathHasNul:
            return "socket path contains a NUL byte";
        case Kind::System:
            return os_error_text(error);
        case Kind::TimedOut:
            return "timed out";
        case Kind::OtherUser:
            return "the socket is served by another user (uid " + std::to_string(peer_uid) + ")";
    }
    return "unknown failure";
}

Expected<UniqueFd, UnixConnectError> connect_unix_socket(const std::filesystem::path& path,
                                                         const UnixConnectOptions& options) {
    const std::string& native = path.native();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (native.empty()) return failure(Kind::PathEmpty);
    // An equal size is refused too, because the terminating zero needs a byte. That zero comes
    // from the zeroed `addr`, as the copy below does not write one.
    if (native.size() >= sizeof addr.sun_path) return failure(Kind::PathTooLong);
    if (native.find('\0') != std::string::npos) return failure(Kind::PathHasNul);
    std::memcpy(addr.sun_path, native.data(), native.size());
    const auto* address = reinterpret_cast<const sockaddr*>(&addr);
    const int type = SOCK_STREAM | SOCK_CLOEXEC | (options.deadline ? SOCK_NONBLOCK : 0);

    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, type, 0));
        if (!fd) return failure(Kind::System, errno);
        int err = 0;
        // EISCONN counts as success only after an interrupted call, which the kernel may have
        // completed in the meantime.
        bool interrupted = false;
        for (;;) {
            if (::connect(fd.get(), address, sizeof addr) == 0) {
                err = 0;
                break;
            }
            err = errno;
            if (err == EINTR) {
                interrupted = true;
                continue;
            }
            // The interrupted attempt got through after all.
            if (err == EISCONN && interrupted) err = 0;
            break;
        }
        // On Linux a non-blocking connect to a full backlog fails with EAGAIN and leaves nothing
        // pending to poll for, so the whole attempt is repeated after a short sleep.
        if (err == EAGAIN && options.deadline) {
            if (Clock::now() >= *options.deadline) return failure(Kind::TimedOut);
            // The sleep is cut to the time left, so a deadline 2 ms away is not overslept by the 5
            // ms pause.
            std::this_thread::sleep_for(std::min<Clock::duration>(kBacklogRetry, *options.deadline - Clock::now()));
            continue;
        }
        if (err == EINPROGRESS && options.deadline) {
            if (auto done = finish_connect(fd.get(), *options.deadline); !done) return unexpected(done.error());
        } else if (err != 0) {
            return failure(Kind::System, err);
        }
        // Done before the descriptor is returned, so the caller cannot send anything to another
        // user's listener.
        if (options.same_user) {
            if (auto same = check_same_user(fd.get()); !same) return unexpected(same.error());
        }
        return fd;
    }
}

}  // namespace tavrin::platform

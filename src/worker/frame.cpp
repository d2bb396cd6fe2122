/*
 * Moves line-feed-terminated frames across a file descriptor in both directions. The read side
 * alternates between searching the caller's buffer and doing one read that appends to it, so bytes
 * after a delivered frame stay there for the next call. The write side repeats until every byte is
 * accepted and waits in poll when a non-blocking descriptor is full.
 */
#include "worker/frame.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.hpp"

namespace tavrin::worker {

using platform::os_error_text;

WorkerResult<std::optional<std::string>> take_buffered_frame(std::string& pending, std::size_t scan_from) {
    const void* hit = nullptr;
    if (scan_from < pending.size()) hit = std::memchr(pending.data() + scan_from, '\n', pending.size() - scan_from);
    if (hit != nullptr) {
        const auto i = static_cast<std::size_t>(static_cast<const char*>(hit) - pending.data());
        // The index equals the frame's length without its line feed, so 1048576 bytes pass and
        // 1048577 fail. A refused frame stays in the buffer.
        if (i > kMaxFrameBytes) return fail("worker frame exceeds 1 MiB");
        std::string frame = pending.substr(0, i);
        pending.erase(0, i + 1);
        return std::optional<std::string>(std::move(frame));
    }
    // Bounds an unfinished frame too: this runs before every read in read_worker_frame, so the
    // buffer there grows to at most 1048576 + 8192 bytes before it is refused.
    if (pending.size() > kMaxFrameBytes) return fail("worker frame exceeds 1 MiB");
    return std::optional<std::string>();
}

WorkerResult<std::size_t> fill_pending(int fd, std::string& pending) {
    char buf[kFrameReadChunk];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n >= 0) {
            pending.append(buf, static_cast<std::size_t>(n));
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
    }
}

WorkerResult<FrameRead> read_worker_frame(int fd, std::string& pending,
                                          std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::size_t scan_from = 0;
    for (;;) {
        auto frame = take_buffered_frame(pending, scan_from);
        if (!frame) return fail(std::move(frame).error());
        if (*frame) return FrameRead{FrameRead::Kind::Frame, std::move(**frame)};
        // Everything up to here was searched in vain, so the next pass looks only at new bytes and
        // a long frame is not rescanned on each read.
        scan_from = pending.size();

        if (deadline) {
            for (;;) {
                // Rounded up, so 0.3 ms left still polls for 1 ms instead of counting as expired.
                // The 60 s cap keeps the cast to int in range, and the loop then computes the rest
                // anew.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return FrameRead{FrameRead::Kind::TimedOut, {}};
                pollfd p{fd, POLLIN, 0};
                int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
                if (r > 0) break;
                if (r < 0 && errno != EINTR) return fail(os_error_text(errno));
            }
        }
        auto n = fill_pending(fd, pending);
        if (!n) return fail(std::move(n).error());
        if (*n == 0) {
            if (pending.empty()) return FrameRead{FrameRead::Kind::EndOfStream, {}};
            return fail("truncated worker frame");
        }
    }
}

WorkerResult<void> write_frame(int fd, std::string_view json) {
    std::string line;
    line.reserve(json.size() + 1);
    line.append(json);
    line.push_back('\n');
    return write_frames(fd, line);
}

WorkerResult<void> write_frames(int fd, std::string_view line) {
    std::size_t done = 0;
    // send() comes first because only it takes MSG_NOSIGNAL. ENOTSOCK, as for a pipe, switches the
    // rest of this call to write().
    bool socket = true;
    while (done < line.size()) {
        ssize_t n = socket ? ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL)
                           : ::write(fd, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return fail("write zero");
        if (errno == EINTR) continue;
        if (errno == ENOTSOCK && socket) {
            socket = false;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd, POLLOUT, 0};
            // The poll result is not examined: after a hang-up or error the next send or write
            // reports the cause.
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            continue;
        }
        return fail(os_error_text(errno));
    }
    return {};
}

}  // namespace tavrin::worker

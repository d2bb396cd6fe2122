/*
 * Sends one command to a Unix-domain socket as a line of JSON and hands back the reply or a
 * CommandError. The exchange itself lives in api_request; the other public functions fill in a
 * command, call it and, when a typed result is wanted, pass the JSON through decode_result. A
 * single Budget is created per call and handed to the connect, send and receive helpers, so time
 * spent in one step is taken from the next. The helpers expect a non-blocking descriptor: they try
 * the system call first and poll only when it would block.
 */
#include "cli/legacy/api_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "client/discovery.hpp"
#include "platform/fs.hpp"
#include "platform/ids.hpp"
#include "platform/unix_socket.hpp"
#include "platform/utf8.hpp"
#include "protocol/client.hpp"

namespace tavrin::cli::legacy {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Size of one recv, not a limit on the reply; longer lines are gathered over several reads.
constexpr std::size_t kReadBuffer = 8192;

// Builds a failure that is a message alone. Connect and decode failures fill the second member
// too, with the underlying reason.
CommandError plain(std::string message) { return CommandError{std::move(message), {}}; }

/// One request's time budget, shared by connect, send and the wait for the reply.
class Budget {
public:
    // The deadline is fixed here, so the budget runs from construction and not from the first
    // wait. The steady clock keeps a change of wall-clock time from stretching or cutting it.
    Budget(const ApiClient& client)
        : path_(client.socket_path.string()), limit_(client.timeout), deadline_(Clock::now() + client.timeout) {}

    /// Milliseconds left for poll(), at least 1 while time remains; 0 once expired.
    int left() const {
        // Rounding up matters: with 0.3 ms left, rounding down would give 0, which wait_for takes
        // as expired, while this gives 1.
        const auto rest = std::chrono::ceil<milliseconds>(deadline_ - Clock::now()).count();
        if (rest <= 0) return 0;
        // The cap keeps a large timeout within int. It does not shorten the budget, because
        // wait_for polls again: 150000 ms is waited as 60000, 60000 and 30000.
        return rest > 60'000 ? 60'000 : static_cast<int>(rest);
    }
    bool expired() const { return Clock::now() >= deadline_; }
    Clock::time_point deadline() const { return deadline_; }
    CommandError timed_out() const {
        return plain("request to " + path_ + " timed out after " + std::to_string(limit_.count()) + " ms");
    }

private:
    std::string path_;
    milliseconds limit_;
    Clock::time_point deadline_;
};

/// Waits for `events` on `fd` within the budget: true when ready, false when time ran out.
Expected<bool, CommandError> wait_for(int fd, short events, const Budget& budget) {
    // A poll that returns 0 or is interrupted by a signal comes back here and the remaining time
    // is computed afresh, so signals cannot extend the wait.
    for (;;) {
        const int wait = budget.left();
        if (wait == 0) return false;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, wait);
        // An error or hang-up on the descriptor counts as ready too; the caller's next send or
        // recv then reports what happened.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return unexpected(plain(platform::os_error_text(errno)));
    }
}

ApiResult<platform::UniqueFd> connect_socket(const ApiClient& client, const Budget& budget) {
    const std::string context = "connect to " + client.socket_path.string();
    // 103 bytes at most, as on every platform we serve.
    constexpr std::size_t kLongestPath = 103;
    // The size is in bytes, not characters: 103 pass, 104 are refused before any connection
    // attempt.
    if (client.socket_path.native().size() > kLongestPath)
        return unexpected(CommandError{context, {"path must be shorter than SUN_LEN"}});
    // A full backlog is tried again while the budget lasts; the connection stays non-blocking.
    auto fd = platform::connect_unix_socket(client.socket_path, {.deadline = budget.deadline()});
    if (fd) return std::move(*fd);
    const platform::UnixConnectError& e = fd.error();
    // Gives a connect timeout the same wording as one during send or receive; the remaining kinds
    // keep the connect context with the reason attached.
    if (e.kind == platform::UnixConnectError::Kind::TimedOut) return unexpected(budget.timed_out());
    if (e.kind == platform::UnixConnectError::Kind::PathHasNul)
        return unexpected(CommandError{context, {"path must not contain a NUL byte"}});
    return unexpected(CommandError{context, {e.text()}});
}

ApiResult<void> send_all(int fd, std::string_view bytes, const Budget& budget) {
    std::size_t off = 0;
    // A send may take only part of the data: if 4 of 10 bytes are accepted, off becomes 4 and the
    // next call offers the other 6. Empty input succeeds without a system call.
    while (off < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer show up as EPIPE; otherwise SIGPIPE would by default
        // end the process before an error could be returned.
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto ready = wait_for(fd, POLLOUT, budget);
            if (!ready) return unexpected(std::move(ready).error());
            if (!*ready) return unexpected(budget.timed_out());
            continue;
        }
        // A return of 0 does not set errno, so EPIPE is used in its place to avoid reporting a
        // stale error.
        return unexpected(plain(platform::os_error_text(n < 0 ? errno : EPIPE)));
    }
    return {};
}

/// Up to and including the first line feed, or to the end of the stream; a line longer than
/// the protocol's line limit is refused as soon as it passes it, so a server that never ends
/// its line cannot make the client hold more than that.
ApiResult<std::string> read_reply_line(int fd, const Budget& budget, const std::string& shown) {
    const std::size_t limit = protocol::TransportLimits::defaults().max_jsonrpc_line_bytes.value;
    auto too_long = [&] {
        return unexpected(plain("reply from " + shown + " exceeds max_jsonrpc_line_bytes (" + std::to_string(limit) +
                                " bytes) without a line feed"));
    };
    std::string line;
    char buffer[kReadBuffer];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            const std::string_view got(buffer, static_cast<std::size_t>(n));
            const auto lf = got.find('\n');
            // When no line feed is found, lf is npos, the largest size, so min picks the whole
            // piece. The line feed itself is not counted: with a limit of 10 and 8 bytes held,
            // "ab" plus a line feed fits and "abc" plus a line feed is refused.
            if (line.size() + std::min(lf, got.size()) > limit) return too_long();
            if (lf != std::string_view::npos) {
                // Bytes that arrived after the line feed are dropped, since one connection carries
                // one reply.
                line.append(got.substr(0, lf + 1));
                return line;
            }
            line.append(got);
            continue;
        }
        // The peer closed without a line feed. What was gathered, possibly nothing, is returned as
        // the line and is left for the parser in api_request to judge.
        if (n == 0) return line;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            auto ready = wait_for(fd, POLLIN, budget);
            if (!ready) return unexpected(std::move(ready).error());
            if (!*ready) return unexpected(budget.timed_out());
            continue;
        }
        return unexpected(plain(platform::os_error_text(errno)));
    }
}

// A failure of the request passes through unchanged; only a reply that does not fit T gets the
// "decode API result" context. A response without a result arrives here as JSON null, so decoding
// T decides whether that is acceptable.
template <class T>
ApiResult<T> decode_result(ApiResult<nlohmann::json> result) {
    if (!result) return unexpected(std::move(result).error());
    auto decoded = json::decode<T>(*result);
    if (!decoded) return unexpected(CommandError{"decode API result", {std::move(decoded.error().message)}});
    return std::move(*decoded);
}

}  // namespace

ApiResult<nlohmann::json> api_request(const ApiClient& client, const protocol::ApiCommand& command) {
    const std::string shown = client.socket_path.string();
    // Comes before connecting, so a socket that fails the check receives no part of the command.
    if (auto trusted = client::validate_client_socket(client.socket_path); !trusted)
        return unexpected(plain("untrusted socket " + shown + ": " + trusted.error().message()));

    // The clock starts after the path check, just before the first step that can block.
    const Budget budget(client);
    auto fd = connect_socket(client, budget);
    if (!fd) return unexpected(std::move(fd).error());

    const protocol::ApiRequest request{std::string(protocol::kApiSchema), platform::uuid_v4(), command};
    if (auto sent = send_all(fd->get(), request.serialize(), budget); !sent) return unexpected(std::move(sent).error());
    // The line feed ends the request line and shares the budget of the send before it. The
    // half-close that follows tells the server no more input is coming, while the reading side
    // stays open for the reply.
    if (auto sent = send_all(fd->get(), "\n", budget); !sent) return unexpected(std::move(sent).error());
    (void)::shutdown(fd->get(), SHUT_WR);

    auto line = read_reply_line(fd->get(), budget, shown);
    if (!line) return unexpected(std::move(line).error());
    // Closes the connection before parsing; the whole reply is already in memory.
    fd->reset();
    // Checked ahead of the JSON parser so that malformed bytes give this message instead of a
    // parser error.
    if (!platform::is_valid_utf8(*line)) return unexpected(plain("stream did not contain valid UTF-8"));

    auto response = protocol::ApiResponse::deserialize(*line);
    if (!response) return unexpected(plain(std::move(response.error().message)));
    // An error in the response wins over a result, should both be present.
    if (response->error) return unexpected(plain(response->error->text()));
    return response->result ? std::move(*response->result) : nlohmann::json(nullptr);
}

ApiResult<protocol::LegacySession> api_request_session(const ApiClient& client, const protocol::ApiCommand& command) {
    return decode_result<protocol::LegacySession>(api_request(client, command));
}

ApiResult<std::vector<protocol::LegacySession>> api_request_sessions(const ApiClient& client,
                                                                     const protocol::ApiCommand& command) {
    return decode_result<std::vector<protocol::LegacySession>>(api_request(client, command));
}

// Asks for events after the given sequence number, so a caller can page by passing the sequence of
// the last event it saw.
ApiResult<std::vector<protocol::ExecutionEvent>> api_request_events(const ApiClient& client,
                                                                    const std::string& session_id,
                                                                    std::uint64_t after_sequence, std::uint64_t limit) {
    protocol::api::ReadEvents read;
    read.session_id = session_id;
    read.after_sequence = after_sequence;
    read.limit = limit;
    return decode_result<std::vector<protocol::ExecutionEvent>>(api_request(client, read));
}

ApiResult<std::vector<protocol::OutputChunk>> api_request_output(const ApiClient& client,
                                                                 const protocol::ApiCommand& command) {
    return decode_result<std::vector<protocol::OutputChunk>>(api_request(client, command));
}

// Leaves the JSON undecoded, for callers that print it as it is or only need to know whether the
// request succeeded.
ApiResult<nlohmann::json> api_request_value(const ApiClient& client, const protocol::ApiCommand& command) {
    return api_request(client, command);
}

// Takes the request by value so that its strings can be moved into the command.
ApiResult<protocol::LegacySession> api_create_session(const ApiClient& client, protocol::ExecutionRequest request) {
    return api_request_session(client, protocol::api::CreateSession{std::move(request)});
}

ApiResult<protocol::LegacySession> api_start_session(const ApiClient& client, const std::string& session_id) {
    protocol::api::StartSession start;
    start.session_id = session_id;
    return api_request_session(client, start);
}

ApiResult<protocol::LegacySession> api_get_session(const ApiClient& client, const std::string& session_id) {
    protocol::api::GetSession get;
    get.session_id = session_id;
    return api_request_session(client, get);
}

}  // namespace tavrin::cli::legacy

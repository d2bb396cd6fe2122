/*
 * Sends JSON-RPC requests as single lines over a Unix stream socket and turns the reply lines into
 * results or error chains. A call goes through call_raw_with_retry to call_raw, which uses the
 * bound connection if there is one and otherwise opens a connection for that one exchange. The
 * slot mutex is held from the write to the end of the read, because replies are paired with
 * requests by order alone. After a failed exchange the bound connection is gone, and calls run
 * one-shot until bind succeeds again.
 */
#include "client/transport.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "client/discovery.hpp"
#include "platform/ids.hpp"
#include "platform/text.hpp"
#include "platform/unix_socket.hpp"
#include "platform/utf8.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/writer.hpp"

namespace tavrin::client {
namespace {

// A function-local static is built on first use, so a hook can be installed from another file's
// static initializer.
std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
RetryWarningHook& hook() {
    static RetryWarningHook h;
    return h;
}

}  // namespace

// Waits for a running hook to return, since the retry loop calls it under the same mutex. A hook
// must therefore not call this function itself. An empty function turns the warnings off.
void set_retry_warning_hook(RetryWarningHook h) {
    std::lock_guard lock(hook_mutex());
    hook() = std::move(h);
}

bool is_transient_transport_error(std::string_view text) {
    const std::string lower = platform::ascii_lower(text);
    static constexpr std::string_view phrases[] = {
        "connection reset", "broken pipe", "connection refused", "not ready",           "temporarily unavailable",
        "timed out",        "timeout",     "would block",        "resource temporarily"};
    for (auto p : phrases)
        if (lower.find(p) != std::string::npos) return true;
    return false;
}

// Every call draws a new id, so a resent request does not carry the id of the first attempt.
std::string request_line(const std::string& method, const nlohmann::json& params) {
    nlohmann::json request = nlohmann::json::object();
    request["id"] = platform::uuid_v4();
    request["jsonrpc"] = "2.0";
    request["method"] = method;
    request["params"] = params;
    return json::to_compact(request) + "\n";
}

// The presence of "error" decides, before "result" is looked at. A reply that is valid JSON but no
// object also gives null.
Expected<nlohmann::json, ErrorChain> decode_reply(std::string_view line) {
    auto parsed = json::parse(line);
    // call_raw recognizes an undecodable reply by this context text, so the two must change
    // together. The empty line that read_line returns at the end of the stream also fails here,
    // and so counts as a lost link.
    if (!parsed) return unexpected(ErrorChain(parsed.error().message).context("decode json-rpc response"));
    const nlohmann::json& v = *parsed;
    if (v.is_object()) {
        if (auto it = v.find("error"); it != v.end()) return unexpected(ErrorChain(json::to_compact(*it)));
        if (auto it = v.find("result"); it != v.end()) return *it;
    }
    return nlohmann::json(nullptr);
}

Expected<void, ErrorChain> LineConnection::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a closed peer show up as an error instead of a SIGPIPE that would end
        // the process. send may take only part of the bytes, hence the loop.
        const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(ErrorChain(platform::os_error_text(errno)));
        }
        if (n == 0) return unexpected(ErrorChain("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Expected<std::string, ErrorChain> LineConnection::read_line(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        // One read can bring in several lines, so the buffer is served before the socket is
        // touched again.
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl + 1);
            buffer_.erase(0, nl + 1);
            if (!platform::is_valid_utf8(line)) return unexpected(ErrorChain("stream did not contain valid UTF-8"));
            return line;
        }
        if (deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return unexpected(ErrorChain("operation timed out"));
            pollfd pfd{fd_.get(), POLLIN, 0};
            // The remaining time was truncated to whole milliseconds, so one is added to keep poll
            // from waking just before the deadline. The cap keeps the value within int; a longer
            // wait simply goes round the loop again.
            const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return unexpected(ErrorChain(platform::os_error_text(errno)));
            if (ready == 0) continue;
        }
        char chunk[8192];
        const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(ErrorChain(platform::os_error_text(errno)));
        }
        // At the end of the stream the unfinished rest is handed out without a line feed, and
        // later calls return an empty string.
        if (n == 0) {
            std::string line = std::move(buffer_);
            buffer_.clear();
            if (!platform::is_valid_utf8(line)) return unexpected(ErrorChain("stream did not contain valid UTF-8"));
            return line;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

Expected<std::unique_ptr<LineConnection>, ErrorChain> open_connection(const std::filesystem::path& socket) {
    if (auto ok = validate_client_socket(socket); !ok)
        return unexpected(ErrorChain("untrusted socket " + socket.string() + ": " + ok.error().message()));
    auto fd = platform::connect_unix_socket(socket);
    if (!fd) {
        using Kind = platform::UnixConnectError::Kind;
        const platform::UnixConnectError& e = fd.error();
        std::string cause = e.kind == Kind::PathTooLong  ? "path must be shorter than SUN_LEN"
                            : e.kind == Kind::PathHasNul ? "paths must not contain interior null bytes"
                                                         : e.text();
        return unexpected(ErrorChain(std::move(cause)).context("connect " + socket.string()));
    }
    return std::make_unique<LineConnection>(std::move(*fd));
}

// Copies of a transport share the slot, and with it the bound connection and its mutex.
JsonRpcTransport::JsonRpcTransport(std::filesystem::path socket_path)
    : socket_path_(std::move(socket_path)), slot_(std::make_shared<Slot>()) {}

bool JsonRpcTransport::bound() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->session != nullptr;
}

// The mutex is held while connecting, so two callers cannot both install a session. An existing
// session is kept without testing whether its peer is still there.
Expected<void, ErrorChain> JsonRpcTransport::bind() {
    std::lock_guard lock(slot_->mutex);
    if (slot_->session) return {};
    auto conn = open_connection(socket_path_);
    if (!conn) return unexpected(conn.error());
    slot_->session = std::move(*conn);
    return {};
}

Expected<nlohmann::json, ErrorChain> JsonRpcTransport::call_raw(const std::string& method,
                                                                const nlohmann::json& params) {
    {
        std::unique_lock lock(slot_->mutex);
        if (slot_->session) {
            LineConnection& conn = *slot_->session;
            Expected<nlohmann::json, ErrorChain> outcome = unexpected(ErrorChain());
            bool answered = false;
            if (auto w = conn.write_all(request_line(method, params)); !w) {
                outcome = unexpected(w.error());
            } else if (auto line = conn.read_line(); !line) {
                outcome = unexpected(line.error());
            } else {
                outcome = decode_reply(*line);
                // A decoded error answer is the daemon speaking: the link is fine.
                answered = outcome || outcome.error().plain().rfind("decode json-rpc", 0) != 0;
            }
            if (answered) return outcome;
            // Dropped on every link failure, even one that is not resent: a late reply left in the
            // stream would otherwise be read as the answer to the next request.
            slot_->session.reset();
            const std::string& text = outcome.error().plain();
            // The request may already have reached the daemon when the link failed, so a method
            // can arrive twice. Invalid UTF-8 in the reply matches none of these texts and is
            // returned without a resend.
            const bool resend =
                is_transient_transport_error(text) || text.find("decode json-rpc") != std::string::npos ||
                text.find("connect ") != std::string::npos || text.find("Broken pipe") != std::string::npos;
            if (!resend) return outcome;
        }
    }
    // One-shot exchange, never kept.
    auto conn = open_connection(socket_path_);
    if (!conn) return unexpected(conn.error());
    if (auto w = (*conn)->write_all(request_line(method, params)); !w) return unexpected(w.error());
    auto line = (*conn)->read_line();
    conn->reset();
    if (!line) return unexpected(line.error());
    return decode_reply(*line);
}

// With the default policy call_raw runs at most four times, with waits of 50, 100 and 150 ms
// between. A failure that is not transient ends the loop at once, reported as "after 0 retries" if
// it was the first.
Expected<nlohmann::json, ErrorChain> JsonRpcTransport::call_raw_with_retry(const std::string& method,
                                                                           const nlohmann::json& params,
                                                                           RetryPolicy policy) {
    std::uint32_t retries = 0;
    for (;;) {
        auto result = call_raw(method, params);
        if (result) return result;
        const std::string text = result.error().plain();
        if (retries < policy.max_retries && is_transient_transport_error(text)) {
            ++retries;
            // The product can wrap, which dividing it back reveals: a base of 2^63 times 2 gives
            // 0, and 0 / 2 is not the base, so the delay becomes the maximum.
            std::uint64_t delay = policy.base_delay_ms * retries;
            if (retries != 0 && delay / retries != policy.base_delay_ms)
                delay = std::numeric_limits<std::uint64_t>::max();
            {
                std::lock_guard lock(hook_mutex());
                if (hook()) hook()(RetryWarning{method, retries, delay, text});
            }
            // The cap is the largest millisecond count whose nanoseconds still fit in 64 signed
            // bits.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint64_t>(
                delay, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000000))));
            continue;
        }
        return unexpected(
            result.error().context("json-rpc " + method + " failed after " + std::to_string(retries) + " retries"));
    }
}

}  // namespace tavrin::client

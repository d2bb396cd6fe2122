// The JSON-RPC link to the daemon: one bound connection, a single resend on a fresh one-shot
// connection after a lost link, and a bounded retry of transient failures. Blocking calls;
// a mutex keeps requests on the bound connection from interleaving.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "client/error.hpp"
#include "platform/expected.hpp"
#include "platform/fs.hpp"

namespace tavrin::client {

struct RetryPolicy {
    std::uint32_t max_retries = 3;
    std::uint64_t base_delay_ms = 50;
};

/// The warning emitted before each retry (target "tavrin.transport", message
/// "retrying_transient_transport_failure"). Prints nothing unless a hook is installed.
struct RetryWarning {
    std::string method;
    std::uint32_t attempt = 0;
    std::uint64_t delay_ms = 0;
    std::string error;
};
using RetryWarningHook = std::function<void(const RetryWarning&)>;
void set_retry_warning_hook(RetryWarningHook hook);

/// The text contains one of the phrases of a transient fault (ASCII case-insensitive).
bool is_transient_transport_error(std::string_view text);

/// One request line: {"id":"<uuid4>","jsonrpc":"2.0","method":...,"params":...} and "\n".
std::string request_line(const std::string& method, const nlohmann::json& params);

/// Decodes one reply line: the result (null when absent), or the failure.
Expected<nlohmann::json, ErrorChain> decode_reply(std::string_view line);

/// A connected stream socket with a buffered line reader.
class LineConnection {
public:
    explicit LineConnection(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    /// Writes all bytes; the operating system's text on failure.
    Expected<void, ErrorChain> write_all(std::string_view bytes);
    /// Reads up to and including the next line feed, or to the end of the stream (empty then).
    /// With a deadline, gives up with "operation timed out" once it passes.
    Expected<std::string, ErrorChain> read_line(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

private:
    platform::UniqueFd fd_;
    std::string buffer_;
};

/// Vets the path and connects: "untrusted socket {}: {}" or "connect {}" over the OS error.
Expected<std::unique_ptr<LineConnection>, ErrorChain> open_connection(const std::filesystem::path& socket);

class JsonRpcTransport {
public:
    explicit JsonRpcTransport(std::filesystem::path socket_path);

    const std::filesystem::path& socket_path() const { return socket_path_; }

    /// One exchange, with at most one resend on a one-shot connection after the bound one failed.
    Expected<nlohmann::json, ErrorChain> call_raw(const std::string& method, const nlohmann::json& params);
    /// call_raw, repeated after 1, 2, 3 × base delay on transient failures; failures end
    /// wrapped in "json-rpc {} failed after {} retries".
    Expected<nlohmann::json, ErrorChain> call_raw_with_retry(const std::string& method, const nlohmann::json& params,
                                                             RetryPolicy policy = {});
    Expected<nlohmann::json, ErrorChain> call_value(const std::string& method, const nlohmann::json& params) {
        return call_raw_with_retry(method, params);
    }

    /// Installs a fresh bound connection when none is bound. The failure texts are the
    /// registration's ("untrusted socket {}: {}", "connect {}").
    Expected<void, ErrorChain> bind();
    bool bound() const;

private:
    struct Slot {
        std::mutex mutex;
        std::unique_ptr<LineConnection> session;
    };
    std::filesystem::path socket_path_;
    std::shared_ptr<Slot> slot_;
};

}  // namespace tavrin::client

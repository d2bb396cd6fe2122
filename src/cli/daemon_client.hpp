// The command line as a client of the daemon: the readiness probe, starting a daemon when none
// answers, the persisted command-line identity and JSON-RPC calls over one Unix-socket
// connection. Plain blocking sockets with poll time limits; nothing here prints.
#pragma once
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/dispatch.hpp"
#include "platform/expected.hpp"
#include "platform/fs.hpp"

namespace tavrin::cli {

using Json = nlohmann::json;
template <class T>
using CliResult = Expected<T, CommandError>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;  // none: wait as long as needed

/// TAVRIN_RPC_TIMEOUT_MS as milliseconds; unset, not a decimal number, or 0: 5 s.
std::chrono::milliseconds rpc_timeout(const EnvLookup& env);

/// How long a command waits for a daemon it started, and how often it looks.
inline constexpr std::chrono::milliseconds kDaemonStartWait{10'000};
inline constexpr std::chrono::milliseconds kDaemonProbeInterval{50};

/// One stream connection to a Unix socket carrying newline-delimited text. Move-only; the
/// socket is close-on-exec and closed with the object.
class LineConnection {
public:
    /// "connect <path>" with the system's reason as the cause.
    static CliResult<LineConnection> connect(const std::filesystem::path& socket);

    /// Writes `line` and a line feed.
    CliResult<void> write_line(std::string_view line, Deadline deadline);
    /// The next line without its line feed. The peer closing first is an error.
    CliResult<std::string> read_line(Deadline deadline);
    /// Waits for the peer to close the connection; false when the deadline passes first.
    bool wait_closed(Deadline deadline);

    int fd() const { return fd_.get(); }
    /// Bytes already read past the last returned line.
    const std::string& buffered() const { return buffer_; }

private:
    explicit LineConnection(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
    std::string buffer_;
};

/// Whether something accepts connections on `socket` right now.
bool socket_accepts_connections(const std::filesystem::path& socket);

/// One request on a fresh connection (no client registered on it); the reply's `result`.
/// Fails with "connect <path>", "rpc timed out after <n> ms", "decode rpc response" or the
/// compact JSON text of the reply's `error`.
CliResult<Json> rpc_call_with_timeout(const std::filesystem::path& socket, std::string_view method, const Json& params,
                                      std::chrono::milliseconds limit);

/// When `serve --http` holds the data directory, so that no daemon can start there: the
/// refusal that names it and says what to do.
std::optional<CommandError> http_server_refusal(const std::filesystem::path& data_dir);

/// Returns once a daemon answers "runtime/ready" on `socket`. When none does, starts
/// `<this program> --data-dir <dir> serve --unix` (TAVRIN_DAEMON_PROCESS=1, standard input and
/// output on /dev/null, standard error appended to `<dir>/daemon.stderr.log`) in a session of its
/// own so that it outlives the command, and waits for it up to kDaemonStartWait. Fails at once,
/// starting nothing, with `http_server_refusal` when `serve --http` holds the directory.
CliResult<void> ensure_daemon(const std::filesystem::path& socket, const std::filesystem::path& data_dir,
                              const EnvLookup& env);

/// The command line's persisted client instance id, `<dir>/cli_instance_id` ("cli_inst_" and a
/// UUID v4, mode 0600), created on first use.
CliResult<std::string> cli_instance_id(const std::filesystem::path& data_dir);

/// The command line registered with the daemon: its connection and its client id.
struct CliClient {
    LineConnection connection;
    std::string client_id;
    std::string instance_id;
    std::chrono::milliseconds timeout;
};

/// Opens a connection and resumes the persisted identity there as client "tavrin-cli".
CliResult<CliClient> resume_cli_client(const std::filesystem::path& data_dir, const std::filesystem::path& socket,
                                       const EnvLookup& env, std::string_view version);

/// One request on the client's connection, waiting at most the command line's RPC time limit.
CliResult<Json> rpc_call(CliClient& client, std::string_view method, const Json& params);
/// As above with an explicit limit; none waits until the reply comes or the connection closes.
CliResult<Json> rpc_call(CliClient& client, std::string_view method, const Json& params,
                         std::optional<std::chrono::milliseconds> limit);

/// The two halves of `rpc_call`, for a caller that waits on other things meanwhile: the request
/// goes out now, and its reply is read once the connection has something to read.
CliResult<void> rpc_send(CliClient& client, std::string_view method, const Json& params);
CliResult<Json> rpc_receive(CliClient& client, Deadline deadline);

/// The prologue of every daemon-backed command: `ensure_daemon`, then `resume_cli_client`.
CliResult<CliClient> connect_daemon(const RunContext& context);

/// `<data dir>/runtime.sock`.
std::filesystem::path daemon_socket(const std::filesystem::path& data_dir);

}  // namespace tavrin::cli

// Finding and vetting the daemon's socket from the client side.
#pragma once
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/expected.hpp"

namespace tavrin::client {

/// Why a socket could not be found or trusted.
struct DiscoverError {
    enum class Kind { BinaryMissing, CommandFailed, ProtocolIncompatible, StaleEndpoint, UntrustedSocket, Io, Json };
    Kind kind = Kind::Io;
    /// The carried text: a path, a command's output, a refusal, or the wrapped error's message.
    std::string detail;
    // ProtocolIncompatible only.
    std::string wanted;
    std::vector<std::string> got;

    /// "untrusted socket path: refusing symlink socket P", "Tavrin binary not found: P", ...;
    /// Io and Json give the wrapped error's message unchanged.
    std::string message() const;
};

/// Where the daemon's socket is and where that answer came from.
struct DiscoveredEndpoint {
    std::filesystem::path unix_socket;
    std::optional<std::string> runtime_version;
    std::vector<std::string> protocol_versions;
    bool daemon_running = false;
    std::string source;  // "env:<NAME>", "doctor", "endpoint" or "integration.json"

    /// Pretty text in field order; fails when the path is not UTF-8.
    Expected<std::string, std::string> serialize() const;
    /// Generic value (members in key order); fails when the path is not UTF-8.
    Expected<nlohmann::json, std::string> to_value() const;
};

/// Vets a socket path before connecting, without following a final symbolic link. A path
/// where nothing exists passes (a daemon may still create it); a socket owned by the real
/// user passes; a symbolic link, another user's socket or any other file is refused.
Expected<void, DiscoverError> validate_client_socket(const std::filesystem::path& path);

/// The path passes vetting and a connection to it succeeds (nothing is sent).
bool socket_accepts_connections(const std::filesystem::path& path);

/// "~" and "~/rest" against HOME (or "." when unset); anything else unchanged.
std::filesystem::path expand_home(const std::string& text);

Expected<void, DiscoverError> check_protocol_versions(const std::vector<std::string>& versions);

/// Whether discovery may ask the main program's `doctor`, which starts a daemon when none runs.
enum class DiscoveryUse { MayStartDaemon, LookOnly };

/// Environment (only without a data directory), then `doctor --json`, then `endpoint --json`
/// of the main program, then the integration descriptors. `LookOnly` asks `endpoint` first and
/// `doctor` only when the socket it names answers, so that nothing is started. Runs child
/// processes and waits.
Expected<DiscoveredEndpoint, DiscoverError> discover_endpoint(const std::optional<std::filesystem::path>& tavrin_bin,
                                                              const std::optional<std::filesystem::path>& data_dir,
                                                              DiscoveryUse use = DiscoveryUse::MayStartDaemon);

/// The running executable's own path, when it can be determined.
std::optional<std::filesystem::path> current_executable();

/// Outcome of a finished child process.
struct ChildOutcome {
    bool exited = false;
    int code = 0;  // exit status when `exited`, else the signal number
    std::string out;
    std::string err;

    bool success() const { return exited && code == 0; }
    /// "exit status: 3" or "signal: 9 (SIGKILL)".
    std::string describe() const;
};

/// Runs `program` (searched on PATH when it holds no "/") with standard input on the null
/// device; standard output and error are captured when `capture`, else discarded. Fails with
/// the operating system's text when it cannot be started or waited for.
Expected<ChildOutcome, std::string> run_child(const std::filesystem::path& program,
                                              const std::vector<std::string>& args, bool capture);

}  // namespace tavrin::client

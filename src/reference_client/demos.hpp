// The reference client's demonstrations: a process outliving its client (`demo`), clients kept
// apart by grants (`multi-client-demo`) and the four transports agreeing
// (`transport-parity-demo`), with their summaries and the small process helpers they share.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "client/error.hpp"
#include "platform/expected.hpp"

namespace tavrin::reference_client {

using client::ErrorChain;

// ---- Process helpers ------------------------------------------------------------------------

/// Creates the parent directory of `path` with its missing ancestors; nothing for a bare name.
Expected<void, ErrorChain> ensure_parent(const std::filesystem::path& path);
bool process_alive(std::int64_t pid);
/// Alive and its command line holds "tick:" or "while true".
bool fixture_process_running(std::int64_t pid);
/// SIGKILL to the pid, then to its group when that is set, not 0 and not the pid; only within
/// 2..INT32_MAX and only while the process still has `start_time`, when one is recorded.
void force_kill_process(std::int64_t pid, std::optional<std::int64_t> group, std::optional<std::uint64_t> start_time);
/// The daemon pid in `<data_dir>/runtime.pid`, only when it lies in 2..INT32_MAX, equals the pid
/// of `durable/daemon_identity.json` and the process still has the recorded start time.
std::optional<pid_t> trusted_daemon_pid(const std::filesystem::path& data_dir);
/// Lower-cases ASCII letters ("ReRegistered" gives "reregistered").
std::string lower_name(std::string_view camel);

// ---- Disconnect and reconnect ---------------------------------------------------------------

struct DemoConfig {
    std::filesystem::path data_dir;
    std::filesystem::path identity_path;
    std::filesystem::path tavrin_bin;
    std::filesystem::path workspace;
    bool json = false;
    bool jsonl = false;
    bool kill_daemon = false;
};

struct DemoSummary {
    std::string status;
    std::string client_id;
    std::string session_id;
    std::string execution_id;
    bool reconnected = true;
    bool process_survived_disconnect = false;
    std::uint64_t events_replayed = 0;
    std::uint64_t disconnected_period_events = 0;
    bool verification_passed = false;
    bool interrupt_delivered = false;
    bool cleanup_completed = false;
    std::string registration;
    std::optional<std::string> recovery_status;
    std::optional<std::string> resume_mode;
    std::uint64_t cursor_before_disconnect = 0;
    std::uint64_t cursor_after_replay = 0;
    std::optional<std::string> daemon_id;
    std::optional<std::string> second_session_id;
    bool gap_detected = false;
    std::string mode;
    std::optional<std::string> error;
};

/// Runs the demonstration; `progress` receives the two progress lines of the JSON-lines form
/// as they happen.
Expected<DemoSummary, ErrorChain> run_demo(const DemoConfig& config,
                                           const std::function<void(std::string_view)>& progress);
/// The summary as pretty JSON, JSON lines (`jsonl` wins) or text lines.
void emit_summary(const DemoSummary& summary, bool json, bool jsonl, std::string& out);

// ---- Multi-client isolation -----------------------------------------------------------------

struct MultiClientSummary {
    std::string status = "failed";
    bool private_session_hidden = false;
    bool reader_replay_allowed = false;
    bool reader_control_denied = false;
    bool controller_write_allowed = false;
    bool controller_interrupt_allowed = false;
    bool revocation_effective = false;
    bool restart_preserved_permissions = false;
    bool cleanup_completed = false;
    std::optional<std::string> session_id;
    std::optional<std::string> error;
};

Expected<MultiClientSummary, ErrorChain> run_multi_client_demo(const std::filesystem::path& root,
                                                               const std::filesystem::path& reference_dir,
                                                               const std::filesystem::path& tavrin_bin, bool json);
void emit_multi_client_summary(const MultiClientSummary& summary, bool json, std::string& out, std::string& err);

/// Only an answer of the daemon whose error code is authorization_denied, grant_revoked or
/// grant_expired counts as a denial.
bool is_denial_error(const ErrorChain& error);

// ---- Transport parity -----------------------------------------------------------------------

/// Runs the parity scenario over unix, http, stdio and mcp, prints the summary and returns the
/// exit status; fails only when the root cannot be created.
Expected<int, ErrorChain> run_transport_parity_demo(bool json, const std::optional<std::filesystem::path>& data_dir,
                                                    const std::filesystem::path& reference_dir, std::string& out);

}  // namespace tavrin::reference_client

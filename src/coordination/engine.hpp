// CoordinationEngine: the daemon's agent coordination. Per workspace it drains the store's
// numbered events, records the commands sessions run, raises and expires warnings between
// sessions, keeps each agent session's cursor, and persists that state in six files under
// `<data dir>/durable/workspaces/<id>/coordination/`.
//
// One mutex guards the state of every workspace. It is held only while an operation reads,
// changes and saves that state, never while the store is asked anything, so the engine lock
// and the store's lock are never held together. Operations hand out copies.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coordination/records.hpp"
#include "coordination/store.hpp"
#include "platform/expected.hpp"

namespace tavrin::coordination {

/// The built-in settings; nothing outside the program changes them.
struct CoordConfig {
    std::string default_tokenizer = "o200k_base";
    std::int64_t collision_window_s = 60;
    std::int64_t history_window_s = 300;
    std::int64_t duplicate_test_lifetime_s = 120;
    std::int64_t actor_window_s = 15;
    std::uint64_t collision_sequence_window = 64;
    std::uint64_t history_sequence_window = 256;
    std::uint64_t duplicate_test_sequence_window = 128;
    std::uint64_t max_recent_writes = 4096;
    std::uint64_t max_handoffs = 64;
    std::uint64_t max_command_outcomes = 512;
    std::uint64_t max_capsules = 64;
    std::uint64_t default_max_bytes = 4096;
    std::uint64_t default_max_tokens = 1024;
};

/// The error of every engine operation; `message()` is what clients see.
struct CoordError {
    enum class Kind {
        Workspace,
        Io,
        Json,
        UnknownHandoff,
        UnknownWarning,
        UnknownCapsule,
        InvalidSync,
        CapsuleOwnership,
        UnsupportedTokenizer,
        BudgetTooSmall,
        Tokenizer,
        Isolation,
    };
    Kind kind = Kind::Io;
    std::string text;            // the carried text of every variant but Workspace and BudgetTooSmall
    protocol::StoreError store;  // Workspace
    // BudgetTooSmall
    std::uint64_t actual_bytes = 0;
    std::uint64_t actual_tokens = 0;
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::uint64_t> max_tokens;
    std::string tokenizer;

    std::string message() const;

    static CoordError of(protocol::StoreError e);
    static CoordError with(Kind kind, std::string text);
};

template <class T>
using CoordResult = Expected<T, CoordError>;

/// The fingerprint of a command: workspace, canonical working directory, normalized command.
struct CommandFingerprint {
    std::string command;
    std::string cwd;
    std::string workspace_id;
    /// "{workspace id}|{canonical cwd}|{normalized command}".
    std::string text() const { return workspace_id + "|" + cwd + "|" + command; }
};

/// Runs of Unicode white space become one space; the result is trimmed.
std::string collapse_whitespace(std::string_view text);
/// The program's final path name and the non-empty arguments, white space collapsed.
std::string normalize_command(std::string_view program, const std::vector<std::string>& args);
bool is_test_command(std::string_view program, const std::vector<std::string>& args);
/// "test", "build" or "command".
std::string command_kind(std::string_view program, const std::vector<std::string>& args);
CommandFingerprint fingerprint(const std::string& workspace_id, std::string_view cwd, std::string_view program,
                               const std::vector<std::string>& args);

/// What a session asks a context capsule to hold, and within which limits.
struct CapsuleRequest {
    std::optional<std::uint64_t> from_sequence;
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::uint64_t> max_tokens;
    std::string target_session_id;
    std::vector<std::string> paths;
    std::vector<std::string> warning_ids;
    std::vector<std::uint32_t> process_ids;
    std::optional<std::string> target_harness;
    std::optional<std::string> checkpoint_id;
    std::optional<std::string> tokenizer;
    std::optional<std::string> request_id;
};

/// Whether a session has changes after its cursor, and the capsule packed for them.
struct SyncPrepareResult {
    bool pending = false;
    std::uint64_t known_through_sequence = 0;
    std::uint64_t workspace_sequence = 0;
    std::optional<ContextCapsule> capsule;
};

struct AcknowledgedCapsule {
    ContextCapsule capsule;
    AgentKnownState known_state;
};

class CoordinationEngine {
public:
    struct Options {
        /// Writes nothing, ever: no save, no setting aside.
        bool read_only = false;
        /// The current UTC time; tests pass their own clock.
        std::function<platform::Timestamp()> clock;
    };

    /// Loads the coordination files of every workspace directory below
    /// `<data dir>/durable/workspaces`. Fails only when that directory exists but cannot be
    /// listed. A workspace whose files do not load starts empty and is remembered for
    /// `set_aside_unreadable`; until then no save overwrites its files.
    static CoordResult<std::shared_ptr<CoordinationEngine>> open(const std::filesystem::path& data_dir,
                                                                 std::string default_tokenizer, Options options);
    static CoordResult<std::shared_ptr<CoordinationEngine>> open(const std::filesystem::path& data_dir,
                                                                 std::string default_tokenizer) {
        return open(data_dir, std::move(default_tokenizer), Options{});
    }

    CoordinationEngine(const CoordinationEngine&) = delete;
    CoordinationEngine& operator=(const CoordinationEngine&) = delete;
    ~CoordinationEngine();

    const CoordConfig& config() const;

    /// Moves the `coordination/` directory of each workspace that did not load to
    /// `<data dir>/durable/quarantine/<millis>_<id>_coordination`, the reason beside it; one
    /// line per directory moved (or left in place) for the daemon's standard error.
    std::vector<std::string> set_aside_unreadable();

    /// Applies the store's events after the workspace's watermark, expires warnings, saves.
    CoordResult<void> drain_workspace(CoordStore& store, const std::string& workspace_id);
    /// Drains, drops active commands whose process or session is gone, expires, saves; the
    /// store's sequence and the active warnings.
    CoordResult<CoordinationStatus> status(CoordStore& store, const std::string& workspace_id,
                                           const protocol::WorkspaceLiveFacts& facts);
    CoordResult<CoordinationWarning> acknowledge(const std::string& workspace_id, const std::string& warning_id);

    CoordResult<AgentKnownState> agent_sync(CoordStore& store, const std::string& workspace_id,
                                            const std::string& session_id, const std::optional<std::string>& harness,
                                            std::uint64_t sequence,
                                            const std::optional<std::string>& source_checkpoint_id,
                                            const std::optional<std::string>& binding_version);
    AgentKnownState agent_state(const std::string& workspace_id, const std::string& session_id,
                                const std::optional<std::string>& harness);
    CoordResult<protocol::WorkspaceDiff> diff_pending(CoordStore& store, const std::string& workspace_id,
                                                      const std::string& session_id,
                                                      const protocol::WorkspaceLiveFacts& facts);

    /// A command a session started (or ran to its end, with `exit_code`); the warnings raised.
    CoordResult<std::vector<CoordinationWarning>> observe_command(
        CoordStore& store, const std::string& workspace_id, const std::string& session_id,
        const std::optional<std::string>& harness, const std::string& program, const std::vector<std::string>& args,
        const std::optional<std::string>& cwd, std::optional<std::uint32_t> pid, std::optional<std::int32_t> exit_code);
    /// A process of a session ended at `sequence` with `exit_code`: ends its command, or every
    /// active command of the session when its pid is unknown.
    CoordResult<void> observe_process_exit(const std::string& workspace_id, const std::string& session_id,
                                           std::optional<std::uint32_t> pid, std::optional<std::int32_t> exit_code,
                                           std::uint64_t sequence);
    /// observe_process_exit, then drain_workspace, with one save for both.
    CoordResult<void> observe_process_exit_and_drain(CoordStore& store, const std::string& workspace_id,
                                                     const std::string& session_id, std::optional<std::uint32_t> pid,
                                                     std::optional<std::int32_t> exit_code, std::uint64_t sequence);

    // ---- Context capsules and handoff packets ----

    /// Packs a capsule of what changed in the window for the request's session, or returns the
    /// stored capsule of an equal request that is not acknowledged yet.
    CoordResult<ContextCapsule> create_capsule(CoordStore& store, const std::string& workspace_id,
                                               const protocol::WorkspaceLiveFacts& facts, CapsuleRequest request);
    CoordResult<ContextCapsule> get_capsule(const std::string& workspace_id, const std::string& capsule_id);
    /// The session's latest capsule, or without a session the workspace's newest.
    std::optional<ContextCapsule> latest_capsule(const std::string& workspace_id,
                                                 const std::optional<std::string>& session_id);
    /// Marks the capsule acknowledged and moves the session's cursor up to it.
    CoordResult<AcknowledgedCapsule> acknowledge_capsule(CoordStore& store, const std::string& workspace_id,
                                                         const std::string& capsule_id, const std::string& session_id);
    CoordResult<SyncPrepareResult> sync_prepare(CoordStore& store, const std::string& workspace_id,
                                                const protocol::WorkspaceLiveFacts& facts, CapsuleRequest request);

    CoordResult<HandoffPacket> create_handoff(CoordStore& store, const std::string& workspace_id,
                                              const protocol::DiffSince& since,
                                              const protocol::WorkspaceLiveFacts& facts,
                                              const std::optional<std::string>& source_session,
                                              const std::optional<std::string>& destination_session);
    CoordResult<HandoffPacket> get_handoff(const std::string& workspace_id, const std::string& handoff_id);
    std::optional<HandoffPacket> latest_handoff(const std::string& workspace_id);

private:
    struct Inner;
    explicit CoordinationEngine(std::unique_ptr<Inner> inner);
    /// drain_workspace; without `save` the files wait for the caller's own save.
    CoordResult<void> drain(CoordStore& store, const std::string& workspace_id, bool save);
    std::unique_ptr<Inner> inner_;
};

}  // namespace tavrin::coordination

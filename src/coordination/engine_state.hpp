// The engine's state behind its one mutex: per workspace the persisted records, the
// in-memory write history, and the text each file last had on disk. Private to the
// coordination library.
#pragma once
#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>

#include "coordination/engine.hpp"

namespace tavrin::coordination {

inline constexpr std::size_t kFileCount = 6;

/// One attributed file write.
struct FileActor {
    std::string path;
    std::string session_id;
    std::string harness;
    std::uint64_t sequence = 0;
    Timestamp timestamp;
};

/// The most recent session and harness seen acting in the workspace.
struct LastActor {
    std::string session_id;
    std::string harness;
    Timestamp timestamp;
};

/// A command reported without an exit code and not ended yet.
struct ActiveCommand {
    CommandOutcome outcome;
    std::string command;
    std::string cwd;
    std::string workspace_id;
    std::string session_id;
    std::optional<std::string> harness;
    std::optional<std::uint32_t> pid;
    std::uint64_t started_sequence = 0;
    Timestamp started_at;
    bool is_test = false;
};

/// The workspace's command outcomes, oldest first. Every change goes through here, so that the
/// text of commands.json is brought up to date from the records that changed since it was last
/// put together, not from a comparison of every record.
class OutcomeLog {
public:
    using Records = std::deque<CommandOutcome>;

    const Records& records() const { return records_; }
    Records::const_iterator begin() const { return records_.begin(); }
    Records::const_iterator end() const { return records_.end(); }
    Records::const_reverse_iterator rbegin() const { return records_.rbegin(); }
    Records::const_reverse_iterator rend() const { return records_.rend(); }
    std::size_t size() const { return records_.size(); }

    void push_back(CommandOutcome o) { records_.push_back(std::move(o)); }
    void pop_front() {
        records_.pop_front();
        if (same_from_front_ > 0) --same_from_front_;
        ++dropped_;
    }
    /// The record at `index` (from the oldest), to change.
    CommandOutcome& change(std::size_t index) {
        same_from_front_ = std::min(same_from_front_, index);
        return records_[index];
    }

    /// The pretty list text, `cache` holding what it was last put together from.
    std::string text(PrettyListCache<CommandOutcome>& cache);

private:
    Records records_;
    // Since the text was last put together: records dropped at the front, and how many of the
    // records then at the front are unchanged (those after them may have been added or changed).
    std::size_t dropped_ = 0;
    std::size_t same_from_front_ = 0;
};

struct WsCoord {
    std::string workspace_id;
    std::deque<FileActor> recent_writes;
    OutcomeLog outcomes;
    std::vector<CoordinationWarning> warnings;
    std::optional<LastActor> last_actor;
    std::optional<std::string> latest_handoff;
    std::map<std::string, std::vector<FileActor>> path_writers;
    /// Each path a session wrote, once.
    std::map<std::string, std::vector<std::string>> session_paths;
    std::map<std::string, std::vector<ActiveCommand>> active_commands;
    std::map<std::string, AgentKnownState> known_states;
    std::map<std::string, std::string> latest_capsule;
    std::uint64_t last_event_seq = 0;
    std::map<std::string, HandoffPacket> handoffs;
    std::map<std::string, ContextCapsule> capsules;
    /// What this process last wrote to or read from each file, in save order; a save writes
    /// only the files whose text differs.
    std::array<std::optional<std::string>, kFileCount> written;
    /// The directories down to `coordination/` were made or checked by an earlier save.
    bool dirs_ready = false;
    /// The records each list file was last put together from, with their texts: a save
    /// formats only the records that changed.
    PrettyListCache<CoordinationWarning> warnings_text;
    PrettyListCache<HandoffPacket> handoffs_text;
    PrettyListCache<CommandOutcome> outcomes_text;
    PrettyListCache<AgentKnownState> known_text;
    PrettyListCache<ContextCapsule> capsules_text;
};

struct CoordinationEngine::Inner {
    struct Unreadable {
        std::filesystem::path dir;  // the workspace's coordination directory
        std::string reason;
    };

    std::filesystem::path data_dir;
    CoordConfig config;
    Options options;
    std::mutex mu;
    std::map<std::string, WsCoord> workspaces;
    std::map<std::string, Unreadable> unreadable;

    Timestamp now() const;
    /// The workspace's state, created empty when there is none. Engine lock held.
    WsCoord& ensure(const std::string& id);
    WsCoord* find(const std::string& id);
    /// Writes the files of `ws` whose text changed. Engine lock held.
    CoordResult<void> save(const std::string& id, WsCoord& ws);
};

bool is_workspace_id(std::string_view id);
std::int64_t nanos_between(Timestamp later, Timestamp earlier);
Timestamp plus_seconds(Timestamp t, std::int64_t seconds);

// The rules, each run with the engine lock held (rules.cpp).
void apply_event(WsCoord& ws, const CoordConfig& config, const protocol::WorkspaceEvent& event, Timestamp now);
CoordinationWarning raise_warning(WsCoord& ws, WarningType type, WarningSeverity severity,
                                  std::vector<std::string> sessions, std::vector<std::string> harnesses,
                                  std::vector<std::string> affected_paths, std::vector<std::uint32_t> process_ids,
                                  std::optional<std::string> command_fingerprint,
                                  std::vector<std::uint64_t> evidence_sequences, std::optional<Timestamp> expires_at,
                                  Timestamp now);
/// Whether the exit of a process of `session_id` ends `command`: the command of that process
/// when its pid is known, else every command of the session.
bool exit_ends(const ActiveCommand& command, const std::string& session_id, std::optional<std::uint32_t> pid);
void end_commands(WsCoord& ws, const std::string& fingerprint, const std::string& session_id,
                  std::optional<std::uint32_t> pid, std::uint64_t sequence, std::optional<std::int32_t> exit_code,
                  Timestamp now);
void expire_warnings(WsCoord& ws, Timestamp now);

}  // namespace tavrin::coordination

// DurableStore: the runtime's records, event journals and quarantine under <data dir>/durable.
//
// The store holds nothing but its root path and takes no locks: every save replaces its file
// atomically, so a reader sees the old or the new record whole, and callers serialise updates
// of one record (a session's journal is appended only while its session record is held).
// Whatever cannot be read is moved or copied into quarantine/ beside a reason file, never dropped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/checkpoint.hpp"
#include "protocol/client.hpp"
#include "protocol/durable_records.hpp"
#include "protocol/events.hpp"
#include "protocol/grants.hpp"
#include "runtime/durable/error.hpp"

namespace tavrin::runtime::durable {

/// The answer of `check_idempotency`.
struct IdempotencyCheck {
    enum class Kind {
        None,      // no usable record: act on the request
        Stored,    // the same request was answered before: return `result`
        Conflict,  // the key was used by a different request
    };
    Kind kind = Kind::None;
    nlohmann::json result;  // Stored only
};

/// The outcome of loading a checkpoint for a client.
struct CheckpointLoad {
    enum class Status {
        NotFound,               // no file for the id
        Loaded,                 // `checkpoint` holds it, verified
        ClientBindingMismatch,  // verified but owned by another client; the file stays in place
    };
    Status status = Status::NotFound;
    std::optional<protocol::TavrinCheckpoint> checkpoint;
};

class DurableStore {
public:
    /// Creates `<data dir>/durable` and its subdirectories owner-only (0700).
    /// The first directory that cannot be made ends it with Io.
    static DurableResult<DurableStore> open(const std::filesystem::path& data_dir);

    /// `<data dir>/durable`, exactly as joined (not made absolute).
    const std::filesystem::path& root() const { return root_; }

    std::filesystem::path session_path(std::string_view session_id) const;
    std::filesystem::path execution_path(std::string_view execution_id) const;
    std::filesystem::path grant_path(std::string_view grant_id) const;
    std::filesystem::path events_path(std::string_view session_id) const;
    std::filesystem::path checkpoint_path(std::string_view checkpoint_id) const;
    std::filesystem::path idempotency_path(std::string_view scope, std::string_view key) const;
    std::filesystem::path daemon_identity_path() const;
    std::filesystem::path quarantine_dir() const;
    /// Where the runtime keeps its client records.
    std::filesystem::path clients_dir() const;

    // Sessions and executions. Saves refuse a schema version above 1 before touching disk;
    // listings quarantine what they cannot use and fail only when the directory cannot be read
    // or a quarantine fails.
    DurableResult<void> save_session(const protocol::DurableSessionRecord& record) const;
    DurableResult<std::optional<protocol::DurableSessionRecord>> load_session(std::string_view session_id) const;
    DurableResult<std::vector<protocol::DurableSessionRecord>> list_sessions() const;
    DurableResult<void> save_execution(const protocol::DurableExecutionRecord& record) const;
    /// The same without a sync: for what only a crash of this process must not lose.
    DurableResult<void> save_execution_unsynced(const protocol::DurableExecutionRecord& record) const;
    DurableResult<std::vector<protocol::DurableExecutionRecord>> list_executions() const;

    // Grants. A missing grants directory lists as empty.
    DurableResult<void> save_grant(const protocol::SessionGrant& grant) const;
    DurableResult<std::optional<protocol::SessionGrant>> load_grant(std::string_view grant_id) const;
    DurableResult<std::vector<protocol::SessionGrant>> list_grants() const;

    // Event journals: one compact line per event, appended and flushed per event.
    DurableResult<void> append_event(std::string_view session_id, const protocol::TavrinEvent& event) const;
    /// Events with a sequence above `after`, sorted by sequence; of equal sequences the first in
    /// the file wins. Unparsable lines are copied to the quarantine and skipped; invalid UTF-8
    /// or a read failure fails the load.
    DurableResult<std::vector<protocol::TavrinEvent>> load_events(std::string_view session_id,
                                                                  std::uint64_t after = 0) const;
    /// Events with a sequence above `after` and below `before`, sorted as load_events sorts them,
    /// for replay. Lines that cannot be read are skipped and left where they are.
    DurableResult<std::vector<protocol::TavrinEvent>> read_journal(std::string_view session_id, std::uint64_t after,
                                                                   std::uint64_t before) const;
    /// The same events in the same order, handed to `visit` one by one until it answers false.
    DurableResult<void> visit_journal(std::string_view session_id, std::uint64_t after, std::uint64_t before,
                                      const std::function<bool(protocol::TavrinEvent&&)>& visit) const;

    /// The journal's events from its last line towards its first, for readers that need only
    /// the newest: handed to `visit` one by one until it answers false. Answers false itself,
    /// having set nothing aside, on finding the lines out of strictly increasing sequence order
    /// (load_events then tells what the journal holds); otherwise the lines it could not read
    /// among those it read are quarantined as load_events quarantines them.
    DurableResult<bool> visit_journal_backward(std::string_view session_id,
                                               const std::function<bool(protocol::TavrinEvent&&)>& visit) const;

    // Quarantine.
    /// Moves a damaged file to `quarantine/<millis>_<name>` and writes its reason file.
    /// A path that no longer exists is a success.
    DurableResult<void> quarantine_file(const std::filesystem::path& damaged, std::string_view reason) const;
    /// Copies one journal line (0-based `line_index`) to the quarantine with its reason.
    DurableResult<void> quarantine_event_line(std::string_view session_id, std::size_t line_index,
                                              std::string_view line, std::string_view reason) const;
    /// Every entry of the quarantine, data and reason files alike, unsorted.
    DurableResult<std::vector<std::filesystem::path>> list_quarantine() const;

    // Checkpoints in their integrity envelope.
    DurableResult<void> save_checkpoint(const protocol::TavrinCheckpoint& checkpoint) const;
    /// A file without the envelope's schema, or whose digest does not verify, is quarantined and
    /// reported Corrupt; unreadable, blank or undecodable files stay in place and are reported.
    /// A checkpoint of another client is left alone and reported as ClientBindingMismatch.
    DurableResult<CheckpointLoad> load_checkpoint_for_client(std::string_view checkpoint_id,
                                                             std::optional<std::string_view> client_id) const;

    // Idempotency records; scope, key and hash are opaque text.
    DurableResult<std::optional<nlohmann::json>> load_idempotency_record(std::string_view scope,
                                                                         std::string_view key) const;
    /// A record counts only when its stored scope and key are the request's own.
    DurableResult<IdempotencyCheck> check_idempotency(std::string_view key, std::string_view scope,
                                                      std::string_view request_hash) const;
    DurableResult<void> save_idempotency_with_hash(std::string_view scope, std::string_view key,
                                                   std::optional<std::string_view> request_hash,
                                                   const nlohmann::json& result) const;

    // The daemon identity record.
    DurableResult<void> save_daemon_identity(const protocol::DaemonIdentity& identity) const;
    DurableResult<std::optional<protocol::DaemonIdentity>> load_daemon_identity() const;

    /// Whether every directory from the store's root down to the one holding `path` is a real
    /// directory, never a symbolic link: Io "refusing symbolic link: <dir>" otherwise. Every
    /// read and write of a record or journal asks this first.
    DurableResult<void> check_directories(const std::filesystem::path& path) const;

private:
    explicit DurableStore(std::filesystem::path root) : root_(std::move(root)) {}

    std::filesystem::path root_;
};

}  // namespace tavrin::runtime::durable

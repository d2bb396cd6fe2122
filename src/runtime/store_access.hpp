// The durable store as one runtime may use it. A runtime that found a live daemon holding the
// data directory is read-only: it must not rewrite that daemon's files, so every write here
// succeeds without touching the disk, and every read that could move a damaged file to the
// quarantine answers as if there were nothing stored.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/durable/journal_writer.hpp"
#include "runtime/durable/store.hpp"

namespace tavrin::protocol {
struct DurableSessionRecord;
struct DurableExecutionRecord;
}  // namespace tavrin::protocol

namespace tavrin::runtime::durable {
class JournalIndex;
class JournalWriter;
struct JournalEntry;
}  // namespace tavrin::runtime::durable

namespace tavrin::runtime {

class RuntimeStore {
public:
    RuntimeStore(durable::DurableStore store, bool read_only);

    const durable::DurableStore& raw() const { return store_; }
    bool read_only() const { return read_only_; }

    // Writes.
    durable::DurableResult<void> save_session(const protocol::DurableSessionRecord& record) const;
    durable::DurableResult<void> save_execution(const protocol::DurableExecutionRecord& record) const;
    durable::DurableResult<void> save_execution_unsynced(const protocol::DurableExecutionRecord& record) const;
    durable::DurableResult<void> save_grant(const protocol::SessionGrant& grant) const;
    durable::DurableResult<void> append_event(std::string_view session_id, const protocol::TavrinEvent& event) const;
    /// The events' journal lines in one group-committed batch: returns once they are synced.
    durable::DurableResult<void> append_events(std::string_view session_id,
                                               std::span<const protocol::TavrinEvent> events) const;
    /// append_events in steps, for a caller that hands lines over under a lock and waits
    /// without it: submit_events hands the events' lines to the journal at once, in the order of
    /// the calls; wait_events returns once their sync has; index_events tells the index of
    /// lines that were synced, in journal order.
    struct JournalAppend {
        std::string lines;
        std::vector<std::size_t> line_ends;
        durable::JournalWriter::Pending pending;
        bool journaled = false;  // handed to a journal (not for a read-only store)
    };
    void submit_events(std::string_view session_id, std::span<const protocol::TavrinEvent> events,
                       JournalAppend& append) const;
    durable::DurableResult<void> wait_events(JournalAppend& append) const;
    /// The lines' buffer, once the session's log has taken their texts, for this thread's next batch.
    void recycle_lines(JournalAppend& append) const;
    void index_events(std::string_view session_id, const JournalAppend& append,
                      const durable::JournalWriter::Pending::Outcome& outcome,
                      std::span<const protocol::TavrinEvent> events) const;
    /// Lets go of the journal's open descriptor (the session is closed).
    void close_journal(std::string_view session_id) const;
    /// Lets go of the descriptors of journals nobody appended to for a while.
    void close_idle_journals() const;
    durable::DurableResult<void> save_checkpoint(const protocol::TavrinCheckpoint& checkpoint) const;
    durable::DurableResult<void> save_idempotency_with_hash(std::string_view scope, std::string_view key,
                                                            std::string_view request_hash,
                                                            const nlohmann::json& result) const;
    durable::DurableResult<void> save_daemon_identity(const protocol::DaemonIdentity& identity) const;

    // Reads that may quarantine.
    durable::DurableResult<std::vector<protocol::DurableSessionRecord>> list_sessions() const;
    durable::DurableResult<std::vector<protocol::DurableExecutionRecord>> list_executions() const;
    durable::DurableResult<std::vector<protocol::SessionGrant>> list_grants() const;
    durable::DurableResult<std::vector<protocol::TavrinEvent>> load_events(std::string_view session_id,
                                                                           std::uint64_t after = 0) const;
    /// As the store's; a read-only store reads nothing.
    durable::DurableResult<bool> visit_journal_backward(
        std::string_view session_id, const std::function<bool(protocol::TavrinEvent&&)>& visit) const;
    durable::DurableResult<durable::CheckpointLoad> load_checkpoint_for_client(
        std::string_view checkpoint_id, std::optional<std::string_view> client_id) const;
    durable::DurableResult<std::vector<std::filesystem::path>> list_quarantine() const;

    // Plain reads.
    durable::DurableResult<std::optional<protocol::SessionGrant>> load_grant(std::string_view grant_id) const {
        return store_.load_grant(grant_id);
    }
    durable::DurableResult<durable::IdempotencyCheck> check_idempotency(std::string_view key, std::string_view scope,
                                                                        std::string_view request_hash) const {
        return store_.check_idempotency(key, scope, request_hash);
    }
    /// As the store's read_journal and visit_journal, starting near the first line wanted.
    durable::DurableResult<std::vector<protocol::TavrinEvent>> read_journal(std::string_view session_id,
                                                                            std::uint64_t after,
                                                                            std::uint64_t before) const;
    durable::DurableResult<std::optional<protocol::DaemonIdentity>> load_daemon_identity() const {
        return store_.load_daemon_identity();
    }
    durable::DurableResult<void> visit_journal(std::string_view session_id, std::uint64_t after, std::uint64_t before,
                                               const std::function<bool(protocol::TavrinEvent&&)>& visit) const;
    /// As visit_journal, handing out a line in the writer's exact form as its text, undecoded.
    durable::DurableResult<void> visit_journal_entries(std::string_view session_id, std::uint64_t after,
                                                       std::uint64_t before,
                                                       const std::function<bool(durable::JournalEntry&)>& visit) const;
    /// The journal's index, for tests.
    const durable::JournalIndex& journal_index() const { return *index_; }

    /// Every stored grant, as list_grants reads them. Authorization asks on every check, so the
    /// list is kept between calls for as long as the grants directory is unchanged: a save from
    /// this runtime drops it, and a file written, renamed or removed by anyone changes the
    /// directory.
    durable::DurableResult<std::shared_ptr<const std::vector<protocol::SessionGrant>>> stored_grants() const;

private:
    durable::DurableStore store_;
    bool read_only_;
    std::shared_ptr<durable::JournalWriter> journal_;
    std::shared_ptr<durable::JournalIndex> index_;
    struct GrantCache;
    std::shared_ptr<GrantCache> grant_cache_;
};

}  // namespace tavrin::runtime

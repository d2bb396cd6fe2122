#include "runtime/store_access.hpp"

#include "protocol/durable_records.hpp"
#include "protocol/events.hpp"
#include "runtime/durable/journal_writer.hpp"

namespace tavrin::runtime {

using durable::DurableResult;

namespace {

// A larger batch buffer is let go after use rather than kept by its thread.
constexpr std::size_t kKeptBufferBytes = 4 << 20;

}  // namespace

RuntimeStore::RuntimeStore(durable::DurableStore store, bool read_only)
    : store_(std::move(store)), read_only_(read_only), journal_(std::make_shared<durable::JournalWriter>(store_)) {}

DurableResult<void> RuntimeStore::save_session(const protocol::DurableSessionRecord& record) const {
    if (read_only_) return {};
    return store_.save_session(record);
}

DurableResult<void> RuntimeStore::save_execution(const protocol::DurableExecutionRecord& record) const {
    if (read_only_) return {};
    return store_.save_execution(record);
}

DurableResult<void> RuntimeStore::save_grant(const protocol::SessionGrant& grant) const {
    if (read_only_) return {};
    return store_.save_grant(grant);
}

DurableResult<void> RuntimeStore::append_event(std::string_view session_id, const protocol::TavrinEvent& event) const {
    if (read_only_) return {};
    return append_events(session_id, std::span<const protocol::TavrinEvent>(&event, 1));
}

DurableResult<void> RuntimeStore::append_events(std::string_view session_id,
                                                std::span<const protocol::TavrinEvent> events) const {
    if (read_only_ || events.empty()) return {};
    // Built in a buffer the thread keeps: a fresh one for every batch would cost page faults
    // on hundreds of KiB each time.
    thread_local std::string lines;
    lines.clear();
    for (const auto& event : events) {
        protocol::append_event_text(lines, event);
        lines += '\n';
    }
    auto appended = journal_->append(session_id, lines);
    if (lines.capacity() > kKeptBufferBytes) std::string().swap(lines);
    return appended;
}

void RuntimeStore::close_journal(std::string_view session_id) const { journal_->close(session_id); }

void RuntimeStore::close_idle_journals() const { journal_->close_idle(); }

DurableResult<void> RuntimeStore::save_checkpoint(const protocol::TavrinCheckpoint& checkpoint) const {
    if (read_only_) return {};
    return store_.save_checkpoint(checkpoint);
}

DurableResult<void> RuntimeStore::save_idempotency_with_hash(std::string_view scope, std::string_view key,
                                                             std::string_view request_hash,
                                                             const nlohmann::json& result) const {
    if (read_only_) return {};
    return store_.save_idempotency_with_hash(scope, key, request_hash, result);
}

DurableResult<void> RuntimeStore::save_daemon_identity(const protocol::DaemonIdentity& identity) const {
    if (read_only_) return {};
    return store_.save_daemon_identity(identity);
}

DurableResult<std::vector<protocol::DurableSessionRecord>> RuntimeStore::list_sessions() const {
    if (read_only_) return std::vector<protocol::DurableSessionRecord>{};
    return store_.list_sessions();
}

DurableResult<std::vector<protocol::DurableExecutionRecord>> RuntimeStore::list_executions() const {
    if (read_only_) return std::vector<protocol::DurableExecutionRecord>{};
    return store_.list_executions();
}

DurableResult<std::vector<protocol::SessionGrant>> RuntimeStore::list_grants() const {
    if (read_only_) return std::vector<protocol::SessionGrant>{};
    return store_.list_grants();
}

DurableResult<std::vector<protocol::TavrinEvent>> RuntimeStore::load_events(std::string_view session_id,
                                                                           std::uint64_t after) const {
    if (read_only_) return std::vector<protocol::TavrinEvent>{};
    return store_.load_events(session_id, after);
}

DurableResult<durable::CheckpointLoad> RuntimeStore::load_checkpoint_for_client(
    std::string_view checkpoint_id, std::optional<std::string_view> client_id) const {
    if (read_only_) return durable::CheckpointLoad{};
    return store_.load_checkpoint_for_client(checkpoint_id, client_id);
}

DurableResult<std::vector<std::filesystem::path>> RuntimeStore::list_quarantine() const {
    if (read_only_) return std::vector<std::filesystem::path>{};
    return store_.list_quarantine();
}

}  // namespace tavrin::runtime

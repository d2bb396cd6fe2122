// The runtime's shared state, for the runtime's own translation units only.
//
// One mutex per map. The sessions map's mutex guards only the map itself (lookups and
// insertions, never held while another lock is taken); each session has its own mutex, and
// "holding the sessions lock" below means holding one session's mutex. Locks held together are
// taken in this order and never the other way round:
//     one session, lanes, recovery, session_runtimes, clients, grants, checkpoints, executions
// then any file lock. At most one session's mutex is held at a time.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/version.hpp"
#include "protocol/checkpoint.hpp"
#include "protocol/client.hpp"
#include "protocol/grants.hpp"
#include "runtime/denial_audits.hpp"
#include "runtime/hooks.hpp"
#include "runtime/idempotency_gate.hpp"
#include "runtime/observability.hpp"
#include "runtime/pipe_child.hpp"
#include "runtime/process_stop.hpp"
#include "runtime/records.hpp"
#include "runtime/store_access.hpp"

namespace tavrin::runtime {

/// A value behind its own mutex.
template <class T>
class Guarded {
public:
    class Access {
    public:
        Access(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
        Access(std::unique_lock<std::mutex> lock, T& value) : lock_(std::move(lock)), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Access lock() { return Access(mu_, value_); }
    /// None when another holder has it.
    std::optional<Access> try_lock() {
        std::unique_lock<std::mutex> lk(mu_, std::try_to_lock);
        if (!lk.owns_lock()) return std::nullopt;
        return Access(std::move(lk), value_);
    }

private:
    std::mutex mu_;
    T value_{};
};

/// Whether a session's events are all in its journal, from which whatever its memory let go is
/// read back: a persistent session's, unless the runtime is read-only and journals nothing.
inline bool journal_backed(const SessionRecord& session, const RuntimeStore& store) {
    return session.persistence == protocol::Persistence::Persistent && !store.read_only();
}

/// One session's record behind its own mutex.
struct SessionSlot {
    std::mutex mu;
    SessionRecord record;
    DenialAudits denial_audits;  // guarded by mu
};

struct RuntimeState;

/// Brings what the sessions' logs keep in memory back below the budget's low water: the oldest
/// events of sessions with no live run go first, a journaled session's before one kept only in
/// memory; a session kept only in memory keeps at least its newest events within its share of
/// the budget. Run with no session's lock held (event_memory_relief.cpp).
void relieve_event_memory(RuntimeState& state);

struct RuntimeState {
    RuntimeState(std::filesystem::path dir, durable::DurableStore durable_store, bool read_only)
        : data_dir(std::move(dir)), store(std::move(durable_store), read_only) {
        event_memory.set_relief([this] { relieve_event_memory(*this); });
    }

    const std::string runtime_version{platform::kProgramVersion};
    const std::filesystem::path data_dir;
    const RuntimeStore store;
    std::atomic<bool> ready{false};
    /// Set by shut_down: pipe runs are being ended and none may start.
    std::atomic<bool> ending{false};
    Guarded<std::optional<protocol::DaemonIdentity>> identity;

    /// What every session's log keeps in memory, within one budget. Before `sessions`, so that
    /// the logs are gone before it is.
    EventMemory event_memory{EventMemory::budget_from_environment()};

    Guarded<std::map<std::string, ClientRecord>> clients;
    Guarded<std::map<std::string, std::shared_ptr<SessionSlot>>> sessions;
    Guarded<std::map<std::string, ExecutionRecord>> executions;
    Guarded<std::map<std::string, SessionRuntime>> session_runtimes;
    Guarded<std::map<std::string, Lane>> lanes;
    Guarded<std::map<std::string, protocol::TavrinCheckpoint>> checkpoints;
    Guarded<std::map<std::string, protocol::SessionGrant>> grants;
    Guarded<std::map<std::string, protocol::SessionRecoveryInfo>> recovery;
    Guarded<std::optional<protocol::RecoverySummary>> recovery_summary;
    /// The worker generations of each session that the daemon follows or is bringing up: a
    /// session whose worker goes away is given up only when it was the last of them. A leaf
    /// lock.
    Guarded<std::map<std::string, std::set<std::string>>> followed_workers;

    const std::size_t output_byte_limit = 65536;
    const std::size_t output_chunk_bytes = 8192;
    std::shared_ptr<MetricsRegistry> metrics;
    std::unique_ptr<Guarded<std::optional<HostSampler>>> system =
        std::make_unique<Guarded<std::optional<HostSampler>>>();
    std::filesystem::path worker_bin;
    std::shared_ptr<WorkspaceHub> workspace;
    ObservabilityStore observability;
    /// Serializes reading an execution record and writing its durable file, so that an older
    /// picture never replaces a newer one.
    std::mutex execution_file_mu;
    /// Idempotency keys whose request is running now.
    IdempotencyGate idempotency_gate;

    // Last but one, so that it is destroyed early: the pipe followers are stopped and joined
    // while everything they might still touch exists.
    PipeFollowers followers;
    /// The programs asked to stop whose grace has not passed; destroyed first, while the
    /// followers still reap what ends meanwhile.
    ProcessStops stops;

    /// The slot of a session, or null.
    std::shared_ptr<SessionSlot> find_session(const std::string& session_id) {
        auto map = sessions.lock();
        auto it = map->find(session_id);
        return it == map->end() ? nullptr : it->second;
    }
    /// Every slot in ascending session-id order.
    std::vector<std::shared_ptr<SessionSlot>> all_sessions() {
        auto map = sessions.lock();
        std::vector<std::shared_ptr<SessionSlot>> out;
        out.reserve(map->size());
        for (auto& [id, slot] : *map) out.push_back(slot);
        return out;
    }
};

}  // namespace tavrin::runtime

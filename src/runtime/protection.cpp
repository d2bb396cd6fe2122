// The protection guard's operations: listing every session and force-closing one. The
// service layer admits them with the local protect token; no client or grant is involved.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "platform/signals.hpp"
#include "protocol/events.hpp"
#include "protocol/session.hpp"
#include "runtime/pipe_child.hpp"
#include "runtime/process_identity.hpp"
#include "runtime/process_stop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"
#include "worker/identity.hpp"

namespace tavrin::runtime {

std::vector<nlohmann::json> InProcessRuntime::list_all_sessions_for_protect() {
    RuntimeState& st = *state_;
    std::vector<nlohmann::json> rows;
    std::vector<std::string> backfilled;
    const platform::Timestamp now = platform::now_utc();
    for (const auto& slot : st.all_sessions()) {
        std::lock_guard lk(slot->mu);
        SessionRecord& s = slot->record;
        if (backfill_token_meter(s)) backfilled.push_back(s.session_id());
        const protocol::SessionV1 view = refreshed_view(s);
        auto value = json::try_to_value(view);
        if (!value) continue;
        nlohmann::json row = std::move(*value);

        bool has_pty = false;
        std::optional<std::string> active;
        {
            auto runtimes = st.session_runtimes.lock();
            if (auto it = runtimes->find(s.session_id()); it != runtimes->end()) {
                has_pty = it->second.has_terminal();
                active = it->second.active_execution_id;
            }
        }
        std::string client_name;
        {
            auto clients = st.clients.lock();
            if (auto it = clients->find(s.view.client_id); it != clients->end()) client_name = it->second.name;
        }
        row["client_name"] = client_name;
        row["has_pty"] = has_pty;
        row["live"] = active.has_value() || has_pty;
        row["active_execution_id"] = active ? nlohmann::json(*active) : nlohmann::json(nullptr);
        row["terminal_mode"] = std::string(json::enum_name(s.terminal.mode));
        row["token_total"] = protocol::activity_token_total(view.token_meter);
        row["token_source"] = std::string(json::enum_name(protocol::activity_token_source(view.token_meter)));
        row["connected"] = protocol::facts_are_connected(view.last_seen_at, now);
        rows.push_back(std::move(row));
    }
    for (const auto& id : backfilled) (void)persist_session_snapshot(id);
    return rows;
}

namespace {

// A killed program's follower or worker has journaled its end well within this, and a worker
// whose own grace it needs (a program the kill could not reach) just within it; the answer still
// comes before the command line's default wait for it (5 s) runs out.
constexpr std::chrono::milliseconds kEndsJournaledWithin = kDefaultStopGrace + std::chrono::milliseconds(1000);

bool any_followed(RuntimeState& st, const std::string& session_id, const std::vector<std::string>& generations) {
    auto followed = st.followed_workers.lock();
    auto it = followed->find(session_id);
    if (it == followed->end()) return false;
    return std::any_of(generations.begin(), generations.end(),
                       [&](const std::string& g) { return it->second.count(g) != 0; });
}

}  // namespace

RuntimeResult<void> InProcessRuntime::protect_force_close_session(const std::string& session_id) {
    RuntimeState& st = *state_;
    auto slot = st.find_session(session_id);

    // Every run of the session that has not ended ends failed, with its one terminal event
    // before the session's close. Its state is decided, and written down, before anything is
    // signalled: whoever follows the run (a pipe run's follower, a terminal run's worker link)
    // then journals its end with that state. A run no linked worker follows is ended here.
    std::vector<LinkedWorker> workers;
    {
        auto runtimes = st.session_runtimes.lock();
        if (auto it = runtimes->find(session_id); it != runtimes->end()) {
            SessionRuntime copy = it->second;
            workers = copy.take_linked_workers();
        }
    }
    const auto followed_by_worker = [&](const std::string& id) {
        return std::any_of(workers.begin(), workers.end(),
                           [&](const LinkedWorker& w) { return w.control && w.execution_id == id; });
    };
    std::vector<std::string> claimed;
    std::vector<std::string> unfollowed;
    std::vector<std::shared_ptr<PipeChild>> children;
    {
        auto executions = st.executions.lock();
        for (auto& [id, e] : *executions) {
            if (e.session_id() != session_id || e.end_decided()) continue;
            // A start still bringing its worker up is left to that start.
            if (!e.child && e.state() == protocol::ExecutionState::Starting) continue;
            e.handle.state = protocol::ExecutionState::Failed;
            if (e.child) {
                children.push_back(e.child);
                claimed.push_back(id);
            } else if (followed_by_worker(id)) {
                claimed.push_back(id);
            } else {
                unfollowed.push_back(id);
            }
        }
    }
    for (const auto& id : claimed) (void)persist_execution_outcome(id, std::nullopt, false);
    // Closed from here, so that nothing a worker reports meanwhile fails or reopens the session,
    // and a worker whose stream ends unreported has its run ended as a closed session's.
    if (slot) {
        std::lock_guard lk(slot->mu);
        slot->record.view.state = protocol::SessionState::Closed;
    }

    // Each linked worker, the older ones still running their own runs included, is asked to
    // cancel and sent SIGTERM; it reports its program's end and exits.
    for (const LinkedWorker& w : workers) {
        if (w.control) (void)w.control->try_send(ControlKind::cancel());
        if (worker::identity_matches_live_worker(w.identity))
            (void)platform::send_signal(w.identity.worker_pid, SIGTERM);
    }

    // Each process group is signalled once, however many records name it.
    std::set<std::uint32_t> killed_groups;
    {
        auto runtimes = st.session_runtimes.lock();
        if (auto it = runtimes->find(session_id); it != runtimes->end()) {
            SessionRuntime entry = std::move(it->second);
            runtimes->erase(it);
            if (!entry.worker_identity && entry.process_identity && entry.process_identity->process_group_id &&
                verify_process_identity(*entry.process_identity)) {
                (void)platform::send_signal_to_group(*entry.process_identity->process_group_id, SIGKILL);
                killed_groups.insert(*entry.process_identity->process_group_id);
            }
        }
    }

    std::vector<protocol::ProcessIdentity> identities;
    {
        auto executions = st.executions.lock();
        for (const auto& [id, e] : *executions)
            if (e.session_id() == session_id && e.process_identity) identities.push_back(*e.process_identity);
    }
    // A pipe child through its handle, which refuses once the child is reaped.
    for (const auto& child : children) {
        const auto group = static_cast<std::uint32_t>(child->pid());
        if (killed_groups.count(group)) continue;
        (void)child->signal_group(SIGKILL);
        killed_groups.insert(group);
    }
    for (const auto& identity : identities) {
        if (!identity.process_group_id || killed_groups.count(*identity.process_group_id)) continue;
        if (!verify_process_identity(identity)) continue;
        (void)platform::send_signal_to_group(*identity.process_group_id, SIGKILL);
        killed_groups.insert(*identity.process_group_id);
    }
    if (!unfollowed.empty()) end_unfollowed_runs(session_id, unfollowed, protocol::ExecutionState::Failed);

    // The ends come before the close: each follower has journaled and recorded its run's, each
    // linked worker's link has taken in its completion, or the bound has passed (a late end
    // still carries the failed state).
    const auto deadline = std::chrono::steady_clock::now() + kEndsJournaledWithin;
    for (const auto& child : children) (void)child->wait_finished_until(deadline);
    std::vector<std::string> generations;
    for (const LinkedWorker& w : workers) generations.push_back(w.generation);
    while (std::chrono::steady_clock::now() < deadline && any_followed(st, session_id, generations))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    if (!slot) return unexpected(RuntimeError::unknown_session(session_id));
    {
        std::lock_guard lk(slot->mu);
        slot->record.view.state = protocol::SessionState::Closed;
        push_event(slot->record, protocol::EventKind::SessionClosed, std::nullopt,
                   protocol::session_closed_payload(true));
        // A closed session's events leave memory: a journaled one's are read from its journal.
        slot->record.log.let_go_all(!journal_backed(slot->record, st.store));
    }
    return persist_session_snapshot(session_id);
}

}  // namespace tavrin::runtime

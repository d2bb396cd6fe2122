// The protection guard's operations: listing every session and force-closing one. The
// service layer admits them with the local protect token; no client or grant is involved.
#include <signal.h>

#include <set>

#include "platform/signals.hpp"
#include "protocol/events.hpp"
#include "protocol/session.hpp"
#include "runtime/process_identity.hpp"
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

RuntimeResult<void> InProcessRuntime::protect_force_close_session(const std::string& session_id) {
    RuntimeState& st = *state_;
    if (session_is_worker_backed(session_id)) {
        (void)send_worker_control(session_id, ControlKind::cancel());
        if (auto worker = session_worker_record(session_id); worker && worker::identity_matches_live_worker(*worker))
            (void)platform::send_signal(worker->worker_pid, SIGTERM);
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
    for (const auto& identity : identities) {
        if (!identity.process_group_id || killed_groups.count(*identity.process_group_id)) continue;
        if (!verify_process_identity(identity)) continue;
        (void)platform::send_signal_to_group(*identity.process_group_id, SIGKILL);
        killed_groups.insert(*identity.process_group_id);
    }

    {
        auto executions = st.executions.lock();
        for (auto& [id, e] : *executions)
            if (e.session_id() == session_id && !protocol::is_final(e.state()))
                e.handle.state = protocol::ExecutionState::Failed;
    }

    {
        auto slot = st.find_session(session_id);
        if (!slot) return unexpected(RuntimeError::unknown_session(session_id));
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

// What harnesses report about their sessions (token usage, facts) and the activity listing.
#include "platform/saturating.hpp"
#include "protocol/events.hpp"
#include "protocol/grants.hpp"
#include "protocol/reports.hpp"
#include "protocol/session.hpp"
#include "protocol/tokens.hpp"
#include "runtime/process_identity.hpp"
#include "runtime/recovery.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

// Applies one usage report to the session's meter under the slot lock, journals it, and returns a
// copy of the meter. The client must be known and must hold the WriteInput right on the session.
RuntimeResult<protocol::TokenMeter> InProcessRuntime::report_token_usage(
    const protocol::ReportTokenUsageRequest& request) {
    if (auto ok = require_client(request.client_id); !ok) return unexpected(std::move(ok).error());
    if (auto ok = assert_action(request.client_id, request.session_id, protocol::SessionAction::WriteInput); !ok)
        return unexpected(std::move(ok).error());

    const protocol::TokenCounts counts = request.counts();
    protocol::TokenMeter meter;
    {
        auto slot = state_->find_session(request.session_id);
        if (!slot) return unexpected(RuntimeError::unknown_session(request.session_id));
        std::lock_guard lk(slot->mu);
        SessionRecord& s = slot->record;
        // What start-up left to estimate from the journal comes first, as it did at start-up.
        (void)settle_journal_estimate(s, state_->store);
        // Copied after the estimate is settled, so the rollback below undoes this report alone and
        // keeps whatever settling put into the view.
        const protocol::SessionV1 before = s.view;
        // A report without a model id leaves the view's earlier one in place, while the meter is
        // handed the request's value even when it is absent.
        if (request.model_id) s.view.model_id = request.model_id;
        s.view.token_meter.apply_reported(counts, request.model_id, platform::now_utc());
        if (auto pushed = push_event_checked(s, protocol::EventKind::ResourceUpdate, std::nullopt,
                                             protocol::token_usage_event_payload(request));
            !pushed) {
            // Not journaled: the report did not happen, and the caller may send it again.
            s.view = before;
            return unexpected(std::move(pushed).error());
        }
        // Taken while the lock is held, so the answer shows the meter as this report left it even
        // when another report follows at once.
        meter = s.view.token_meter;
    }
    // The report stands even when the snapshot cannot be written.
    (void)persist_session_snapshot(request.session_id);
    return meter;
}

// The usage goes through report_token_usage first, which also does the client and permission
// checks, so a refused or unjournaled report stores no facts. The two steps lock the slot
// separately, and other callers can change the session in between.
RuntimeResult<protocol::SessionPresence> InProcessRuntime::report_session_facts(
    const protocol::ReportSessionFactsRequest& request) {
    RuntimeState& st = *state_;
    auto meter = report_token_usage(request.usage_report());
    if (!meter) return unexpected(std::move(meter).error());

    bool live = false;
    std::optional<protocol::ProcessIdentity> identity;
    {
        auto runtimes = st.session_runtimes.lock();
        if (auto it = runtimes->find(request.session_id); it != runtimes->end()) {
            live = it->second.is_live();
            // The identity is copied out so that the process check below runs after the
            // session_runtimes lock is released.
            if (!live) identity = it->second.process_identity;
        }
    }
    // An entry that is not live by itself still counts as live when its recorded process verifies.
    // With no entry or no identity, live stays false and an old verdict can be cleared.
    if (identity) live = verify_process_identity(*identity);

    const platform::Timestamp now = platform::now_utc();
    protocol::SessionPresence presence;
    presence.session_id = request.session_id;
    presence.token_meter = std::move(meter).value();
    bool verdict_cleared = false;
    {
        auto slot = st.find_session(request.session_id);
        if (!slot) return unexpected(RuntimeError::unknown_session(request.session_id));
        std::lock_guard lk(slot->mu);
        protocol::SessionV1& v = slot->record.view;
        if (protocol::replaces_fact(request.display_name)) v.display_name = request.display_name;
        if (protocol::replaces_fact(request.branch)) v.branch = request.branch;
        // An absent sample keeps the previous one, whereas last_seen_at moves with each report
        // that gets this far.
        if (request.observed_resource_usage) v.observed_resource_usage = request.observed_resource_usage;
        v.last_seen_at = now;
        using S = protocol::RecoveryStatus;
        // A session whose process is gone and that reports again is simply back: the verdict
        // of the last start-up no longer describes it.
        if (!live && v.recovery_status &&
            (*v.recovery_status == S::ProcessExited || *v.recovery_status == S::ProcessMissing ||
             *v.recovery_status == S::EventReplayOnly || *v.recovery_status == S::RestartRequired)) {
            v.recovery_status.reset();
            v.resume_mode.reset();
            // Only noted here; the recovery entry is erased once the slot lock is released, so
            // this method does not hold both locks together.
            verdict_cleared = true;
        }
        // Read back from the view after the merge, so facts that the request did not replace are
        // answered with their stored values.
        presence.display_name = v.display_name;
        presence.branch = v.branch;
        presence.last_seen_at = v.last_seen_at;
        presence.connected = protocol::facts_are_connected(v.last_seen_at, now);
        presence.recovery_status = v.recovery_status;
    }
    if (verdict_cleared) st.recovery.lock()->erase(request.session_id);
    (void)persist_session_snapshot(request.session_id);

    if (auto workspace = session_workspace(request.session_id)) {
        // The session's harness is preferred as the label, then the display name sent in the
        // request. With neither, ensure_watched still runs but no activity is observed. Failures
        // in this block do not fail the report.
        std::optional<std::string> label = session_harness(request.session_id);
        if (!label) label = request.display_name;
        if (auto id = st.workspace->ensure_watched(*workspace); id && label)
            (void)st.workspace->observe_session(*id, WorkspaceEventKind::HarnessActivity, request.session_id, label);
    }
    return presence;
}

// Builds one row for each session not in a final state. The slots are locked one after another, so
// the rows are not a snapshot of a single moment across sessions.
std::vector<protocol::AgentActivityRow> InProcessRuntime::list_agent_activity() {
    RuntimeState& st = *state_;
    std::vector<protocol::AgentActivityRow> rows;
    std::vector<std::string> backfilled;
    // One reading of the clock serves the whole listing, so connected is judged against the same
    // moment in each row.
    const platform::Timestamp now = platform::now_utc();
    for (const auto& slot : st.all_sessions()) {
        std::lock_guard lk(slot->mu);
        SessionRecord& s = slot->record;
        if (protocol::is_final(s.view.state)) continue;
        if (backfill_token_meter(s)) backfilled.push_back(s.session_id());

        protocol::AgentActivityRow row;
        row.session_id = s.session_id();
        row.client_id = s.view.client_id;
        row.workspace = s.view.workspace;
        row.display_name = s.view.display_name;
        row.branch = s.view.branch;
        row.last_seen_at = s.view.last_seen_at;
        row.observed_resource_usage = s.view.observed_resource_usage;
        row.state = s.view.state;
        row.recovery_status = s.view.recovery_status;
        {
            // This lock and the clients lock below are taken while the slot lock is held. Code
            // that holds either one must not wait for a slot, or the two threads could deadlock.
            auto runtimes = st.session_runtimes.lock();
            if (auto it = runtimes->find(s.session_id()); it != runtimes->end()) {
                // Here live means that a runtime entry exists; the is_live and process checks of
                // report_session_facts are not made.
                row.live = true;
                row.has_pty = it->second.has_terminal();
                row.active_execution_id = it->second.active_execution_id;
            }
        }
        {
            auto clients = st.clients.lock();
            if (auto it = clients->find(s.view.client_id); it != clients->end()) row.client_name = it->second.name;
        }
        // The session's own model id wins, and the meter's fills in when the session has none.
        row.model_id = s.view.model_id ? s.view.model_id : s.view.token_meter.model_id;
        row.token_meter = s.view.token_meter;
        row.token_total = protocol::activity_token_total(s.view.token_meter);
        row.token_source = protocol::activity_token_source(s.view.token_meter);
        row.connected = protocol::facts_are_connected(s.view.last_seen_at, now);
        rows.push_back(std::move(row));
    }
    // Written after the loop, when no slot lock is held. A failed write is ignored, and the row
    // still shows the backfilled meter.
    for (const auto& id : backfilled) (void)persist_session_snapshot(id);
    protocol::order_activity_rows(rows);
    return rows;
}

}  // namespace tavrin::runtime

// Time-outs and expired grants: enforcing an execution's time limit, and the two maintenance
// sweeps that act on elapsed time.
#include <signal.h>

#include <set>

#include "protocol/events.hpp"
#include "protocol/execution.hpp"
#include "protocol/grants.hpp"
#include "runtime/execution_state.hpp"
#include "runtime/process_identity.hpp"
#include "runtime/process_stop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

namespace {

using protocol::ExecutionState;
using Clock = std::chrono::steady_clock;

// Used for the detail text of a health report. A state without a case of its own reads as Unknown.
std::string_view state_title(ExecutionState s) {
    switch (s) {
        case ExecutionState::Completed:
            return "Completed";
        case ExecutionState::Interrupted:
            return "Interrupted";
        case ExecutionState::Terminated:
            return "Terminated";
        case ExecutionState::TimedOut:
            return "TimedOut";
        case ExecutionState::Failed:
            return "Failed";
        case ExecutionState::Canceled:
            return "Canceled";
        case ExecutionState::Orphaned:
            return "Orphaned";
        default:
            return "Unknown";
    }
}

// Expects a final state. Completed, Failed, Interrupted, Terminated and Canceled are all reported
// as ProcessExited, and so would a state that is not final.
ChannelHealth health_of_final(ExecutionState s) {
    if (s == ExecutionState::TimedOut) return ChannelHealth::TimedOut;
    if (s == ExecutionState::Orphaned) return ChannelHealth::Orphaned;
    return ChannelHealth::ProcessExited;
}

// A grantee is either a client id or, for the other kind, a client instance. A client without an
// instance id never matches an instance grant.
bool grantee_matches(const protocol::ClientPrincipal& grantee, const std::string& client_id,
                     const std::optional<std::string>& instance_id) {
    if (grantee.kind == protocol::ClientPrincipal::Kind::ClientId) return grantee.value == client_id;
    return instance_id && *instance_id == grantee.value;
}

}  // namespace

// The switch has no default, so a compiler can warn about an enumerator added without a name. The
// return after it serves values outside the enumeration.
std::string_view channel_health_name(ChannelHealth health) {
    switch (health) {
        case ChannelHealth::Healthy:
            return "Healthy";
        case ChannelHealth::ProcessExited:
            return "ProcessExited";
        case ChannelHealth::ProcessMissing:
            return "ProcessMissing";
        case ChannelHealth::IdentityMismatch:
            return "IdentityMismatch";
        case ChannelHealth::BrokenPipe:
            return "BrokenPipe";
        case ChannelHealth::TimedOut:
            return "TimedOut";
        case ChannelHealth::Orphaned:
            return "Orphaned";
    }
    return "Healthy";
}

// Copies what it needs under the executions lock and verifies the process after releasing it, so
// the answer may be out of date on return. A caller that acts on it has to check again under the
// lock, as enforce_execution_timeout does.
RuntimeResult<ChannelHealthReport> InProcessRuntime::inspect_channel_health(const std::string& execution_id) {
    ChannelHealthReport report;
    report.execution_id = execution_id;
    ExecutionState state;
    std::optional<protocol::ProcessIdentity> identity;
    {
        auto executions = state_->executions.lock();
        auto it = executions->find(execution_id);
        if (it == executions->end()) return unexpected(RuntimeError::unknown_execution(execution_id));
        report.session_id = it->second.session_id();
        report.pid = it->second.pid;
        state = it->second.state();
        identity = it->second.process_identity;
    }
    // A final state is decided from the record alone. The process is verified only for an
    // execution still taken as running, since a finished one's identity would no longer be
    // expected to match.
    if (is_terminal_state(state)) {
        report.health = health_of_final(state);
        report.detail = "terminal_state=" + std::string(state_title(state));
    } else if (!identity) {
        // Not one of the healths that count as ended, so a time-out is still enforced on an
        // execution without a recorded identity.
        report.health = ChannelHealth::ProcessMissing;
        report.detail = "no process identity recorded";
    } else if (verify_process_identity(*identity)) {
        report.health = ChannelHealth::Healthy;
        report.detail = "ok";
    } else {
        report.health = ChannelHealth::IdentityMismatch;
        report.detail = "process identity verification failed";
    }
    return report;
}

// Checks the limit, claims the TimedOut state, stops the program, then records the end in the
// session, the observations, the metrics and the durable file. The outcome's first flag is true
// once the limit has passed, even if the execution had already ended by itself; the second tells
// whether this call's stop terminated it.
RuntimeResult<TimeoutOutcome> InProcessRuntime::enforce_execution_timeout(const std::string& client_id,
                                                                          const std::string& execution_id,
                                                                          std::chrono::milliseconds timeout,
                                                                          Clock::time_point started) {
    RuntimeState& st = *state_;
    const auto now = Clock::now();
    // A start later than now counts as no time elapsed rather than as a negative duration.
    const auto elapsed = now > started ? now - started : Clock::duration::zero();
    // Reaching the limit is enough: with 5000 ms, an elapsed 4999 ms is within budget and 5000 ms
    // is not. A limit of zero has passed at once.
    if (elapsed < timeout) return TimeoutOutcome{execution_id, "within_budget", false, false};

    // An unknown execution is an error here, whereas one that disappears after this check is
    // answered with an outcome. IdentityMismatch and ProcessMissing do not end the call: the
    // execution is not final, so it is still timed out.
    auto health = inspect_channel_health(execution_id);
    if (!health) return unexpected(std::move(health).error());
    const auto already_final = [&](ChannelHealth h) {
        return TimeoutOutcome{execution_id, "already_terminal=" + std::string(channel_health_name(h)), true, false};
    };
    if (health->health == ChannelHealth::ProcessExited || health->health == ChannelHealth::TimedOut ||
        health->health == ChannelHealth::Orphaned)
        return already_final(health->health);

    // The state is claimed before anything is signalled: the follower of a pipe child that ends
    // in between then finds it final and leaves it.
    std::string session_id;
    std::string correlation_id;
    std::string owner_id;
    {
        auto executions = st.executions.lock();
        auto it = executions->find(execution_id);
        if (it == executions->end()) return TimeoutOutcome{execution_id, "timeout_enforced", true, false};
        ExecutionRecord& e = it->second;
        // Asked again because the execution may have ended since the inspection. The check and the
        // claim share one hold of the lock, so an end decided in between is reported and not
        // overwritten.
        if (e.end_decided()) return already_final(health_of_final(e.decided_state()));
        e.handle.state = ExecutionState::TimedOut;
        // Copied out because the lock must be released before the session's mutex is taken below:
        // a session comes before executions in the lock order.
        session_id = e.session_id();
        correlation_id = e.correlation_id;
        owner_id = e.client_id;
    }

    // Stopped as terminate stops a program: SIGTERM to its group, SIGKILL after the grace.
    auto stopped = stop_execution(execution_id, {SIGTERM, kDefaultStopGrace, true}, std::nullopt);
    // A stop that fails does not undo the time-out: the state stays TimedOut and the outcome only
    // says that nothing was terminated.
    const bool terminated = stopped && stopped->terminated;
    const auto timeout_ms = static_cast<std::uint64_t>(timeout.count());

    // Without a session the event and the session's state are skipped, but the observation, the
    // metric and the durable record below still follow.
    if (auto slot = st.find_session(session_id)) {
        std::lock_guard lk(slot->mu);
        push_event(slot->record, protocol::EventKind::ExecutionTimedOut, execution_id,
                   protocol::execution_timed_out_payload(timeout_ms));
        // Only a close closes, and a closed session stays closed.
        if (slot->record.view.state != protocol::SessionState::Closed)
            slot->record.view.state = protocol::SessionState::Failed;
        // Nested inside the session's mutex, as the lock order allows. The cursor is read after
        // the push and before that mutex is released, so it takes in the time-out event and no
        // later one.
        auto executions = st.executions.lock();
        if (auto it = executions->find(execution_id); it != executions->end())
            it->second.handle.event_cursor = slot->record.log.last_numbered();
    }

    // Acceptance and worker start share one time, as only the start is known here. The finish is
    // the moment the limit was found passed, taken before the stop, so the grace period does not
    // lengthen the recorded run.
    ExecutionTimer timer;
    timer.accepted_at = started;
    timer.worker_started_at = started;
    timer.finished_at = now;
    st.observability.record(ExecutionObservation::finished(
        correlation_id, execution_id, session_id, owner_id.empty() ? client_id : owner_id, phase::kTimedOut,
        FailureClass::Timeout, timer.timing(),
        "timeout after " + std::to_string(timeout_ms) + "ms; terminated=" + (terminated ? "true" : "false")));
    // Every time-out is counted here, once: foreground waits and the sweep alike.
    st.metrics->record_execution_finish(execution_id, "timed_out", std::nullopt);

    (void)persist_execution_outcome(execution_id);
    // The outcome is the same whether or not the durable write succeeded.
    return TimeoutOutcome{execution_id, "timeout_enforced", true, terminated};
}

// Enforces the limits of detached executions; the others are left to the foreground waits. Overdue
// ones are collected first and enforced after the executions lock is released, because enforcement
// takes that same non-recursive mutex.
std::size_t InProcessRuntime::sweep_execution_timeouts() {
    struct Overdue {
        std::string client_id;
        std::string execution_id;
        std::chrono::milliseconds timeout;
        Clock::time_point started;
    };
    // Start times are stored as wall-clock times while enforcement works on the steady clock, so
    // both clocks are read and the elapsed time carries over. Started 90 s ago with a limit of
    // 60000 ms, an execution gets a steady start of now minus 90 s and is found overdue.
    const std::int64_t now_ms = platform::to_unix_millis(platform::now_utc());
    const auto now = Clock::now();
    std::vector<Overdue> overdue;
    {
        auto executions = state_->executions.lock();
        for (const auto& [id, e] : *executions) {
            if (is_terminal_state(e.state()) || !e.timeout_ms || !e.detach) continue;
            // If the wall clock was set back, the difference is negative. Without the clamp it
            // would turn into a huge unsigned number below and time out an execution that had just
            // started.
            const std::int64_t elapsed_ms =
                std::max<std::int64_t>(0, now_ms - platform::to_unix_millis(e.handle.started_at));
            if (static_cast<std::uint64_t>(elapsed_ms) < *e.timeout_ms) continue;
            // The limit has passed, so it is no larger than the elapsed time and fits.
            overdue.push_back({e.client_id, id, std::chrono::milliseconds(*e.timeout_ms),
                               now - std::chrono::milliseconds(elapsed_ms)});
        }
    }
    std::size_t count = 0;
    for (const Overdue& item : overdue) {
        auto outcome = enforce_execution_timeout(item.client_id, item.execution_id, item.timeout, item.started);
        // An enforcement that fails is left out of the count and does not keep the rest from being
        // handled.
        if (outcome && outcome->timed_out) ++count;
    }
    return count;
}

// Works in stages, each under its own short lock: find the expired grants, revoke and save them,
// then terminate the live executions they covered. Returns the number of executions terminated,
// not of grants. Once revoked, a grant is not selected by later sweeps.
std::size_t InProcessRuntime::sweep_expired_grants() {
    RuntimeState& st = *state_;
    const platform::Timestamp now = platform::now_utc();

    // A grant expires at its very time, not just after it, and one without an expiry is never
    // selected.
    std::vector<std::string> expired;
    {
        auto grants = st.grants.lock();
        for (const auto& [id, g] : *grants)
            if (!g.revoked_at && g.expires_at && *g.expires_at <= now) expired.push_back(id);
    }
    if (expired.empty()) return 0;

    // Per session, the grantees whose grant ran out.
    std::map<std::string, std::vector<protocol::ClientPrincipal>> grantees;
    {
        auto grants = st.grants.lock();
        for (const std::string& id : expired) {
            auto it = grants->find(id);
            // The lock was released since the selection, so the grant may be gone. One revoked
            // meanwhile keeps its own revocation time, but its grantee is still collected.
            if (it == grants->end()) continue;
            protocol::SessionGrant& g = it->second;
            if (!g.revoked_at) {
                g.revoked_at = now;
                (void)st.store.save_grant(g);
            }
            grantees[g.session_id].push_back(g.granted_to);
        }
    }

    std::size_t count = 0;
    for (const auto& [session_id, principals] : grantees) {
        std::string owner;
        {
            auto slot = st.find_session(session_id);
            // With no session there is no owner to act for, so its executions are left alone.
            if (!slot) continue;
            std::lock_guard lk(slot->mu);
            owner = slot->record.owner_client_id;
        }
        std::vector<std::pair<std::string, std::string>> live;  // execution id, starting client
        {
            auto executions = st.executions.lock();
            // The owner's own executions are passed over, as they do not rest on a grant. Ids are
            // copied because terminate runs without this lock.
            for (const auto& [id, e] : *executions)
                if (e.session_id() == session_id && !is_terminal_state(e.state()) && e.client_id != owner)
                    live.emplace_back(id, e.client_id);
        }
        for (const auto& [execution_id, starter] : live) {
            // Only what the expired grant covered ends: executions its grantee started.
            const std::optional<std::string> instance = client_instance_id_of(starter);
            // One matching grantee is enough: if the grants of A and B ran out in the same
            // session, an execution started by B is covered although A does not match.
            bool covered = false;
            for (const auto& p : principals) covered = covered || grantee_matches(p, starter, instance);
            if (!covered) continue;

            protocol::TerminateExecutionRequest request;
            // The request is made in the owner's name, since the starter's grant has just run out.
            request.client_id = owner;
            request.execution_id = execution_id;
            request.grace_period_ms = static_cast<std::uint64_t>(kDefaultStopGrace.count());
            request.kill_process_group = true;
            // An execution that could not be terminated keeps its state and is not counted; the
            // loop goes on with the next.
            if (!terminate(request)) continue;
            {
                auto executions = st.executions.lock();
                // Looked up again because the lock was not held during terminate. An end decided
                // by then is kept; only an undecided one becomes Interrupted, before the outcome
                // is persisted.
                auto it = executions->find(execution_id);
                if (it != executions->end() && !it->second.end_decided())
                    it->second.handle.state = ExecutionState::Interrupted;
            }
            (void)persist_execution_outcome(execution_id);
            ++count;
        }
    }
    return count;
}

}  // namespace tavrin::runtime

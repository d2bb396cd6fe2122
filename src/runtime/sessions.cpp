// Session creation, queries, close and the durable snapshots.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <set>

#include "platform/ids.hpp"
#include "platform/saturating.hpp"
#include "platform/signals.hpp"
#include "protocol/durable_records.hpp"
#include "protocol/events.hpp"
#include "protocol/grants.hpp"
#include "protocol/idempotency.hpp"
#include "protocol/session.hpp"
#include "runtime/authorization.hpp"
#include "runtime/durable/journal_counts.hpp"
#include "runtime/durable/terminal_redaction.hpp"
#include "runtime/process_identity.hpp"
#include "runtime/recovery.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"
#include "runtime/workspace_errors.hpp"
#include "security/engine.hpp"
#include "worker/identity.hpp"

namespace tavrin::runtime {

namespace fs = std::filesystem;
using protocol::SessionV1;

namespace {

// What the newest kEventLogCapacity events of a session hold for its meter's estimate: those
// its memory keeps, and the ones before them that its journal has.
durable::IoBytes window_io_bytes(const SessionRecord& session, const RuntimeStore& store) {
    durable::IoBytes bytes;
    const KeptEvents& kept = session.log.kept();
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const durable::CountedLine line = durable::count_line(kept.text(i));
        // A line that cannot be counted adds no bytes, but it still takes a place in the window,
        // because the number missing is worked out from kept.size() and not from the lines
        // counted.
        if (line.outcome == durable::CountedLine::Outcome::Counted) bytes.add(line.counts);
    }
    // Relies on the log keeping at most kEventLogCapacity events, since the subtraction is
    // unsigned. Were the capacity 20, with 5 events kept from sequence 41 on, missing would be 15
    // and the journal would be asked for the newest 15 events below 41. When below is 1 or less,
    // nothing can come before what memory holds.
    const std::size_t missing = protocol::kEventLogCapacity - kept.size();
    const std::uint64_t below = session.log.kept_from();
    if (missing == 0 || below <= 1 || !journal_backed(session, store)) return bytes;
    auto opened = durable::open_journal(store.raw(), session.session_id());
    if (!opened || !*opened) return bytes;
    const int fd = (*opened)->get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return bytes;
    // The size taken by fstat bounds the read, so lines appended afterwards are not part of this
    // count. The bound below keeps events that memory already counted from being counted twice.
    auto newest = durable::count_newest_below(fd, static_cast<std::uint64_t>(st.st_size), below, missing);
    if (newest && newest->in_order) {
        // Saturating sums stay at the largest value instead of wrapping, so a huge journal cannot
        // turn into a small estimate.
        bytes.input_bytes = platform::sat_add(bytes.input_bytes, newest->bytes.input_bytes);
        bytes.output_bytes = platform::sat_add(bytes.output_bytes, newest->bytes.output_bytes);
        return bytes;
    }
    // Out of order: the events as every reader sorts them, the newest of them below the memory's.
    std::deque<durable::EventCounts> window;
    (void)store.visit_journal(session.session_id(), 0, below, [&](protocol::TavrinEvent&& e) {
        window.push_back({e.sequence, e.kind, protocol::payload_byte_count(e.payload)});
        // Slides the window so that only the last events visited remain: with missing at 3,
        // visiting events 4 to 9 leaves 7, 8 and 9. Memory use is bound by missing, however long
        // the journal is.
        if (window.size() > missing) window.pop_front();
        return true;
    });
    for (const auto& c : window) bytes.add(c);
    return bytes;
}

}  // namespace

// Fills the meter from stored events and tells the caller whether the session record should be
// written again. The caller holds the session's lock, as get_session and list_sessions do, since
// the log and the meter are read and changed here. The journal estimate left from start-up is
// settled first, because it may already fill the meter and make the window estimate needless.
bool InProcessRuntime::backfill_token_meter(SessionRecord& session) {
    const bool settled = settle_journal_estimate(session, state_->store);
    protocol::TokenMeter& meter = session.view.token_meter;
    if (!meter.is_empty()) return settled;
    // Estimated from the session's newest events, as they stand now, only while nothing else
    // has filled the meter.
    const durable::IoBytes bytes = window_io_bytes(session, state_->store);
    // With no bytes there is nothing to estimate. The meter stays empty, so a later read tries
    // again once events have arrived.
    if (bytes.input_bytes == 0 && bytes.output_bytes == 0) return settled;
    meter.apply_estimated_bytes(bytes.input_bytes, bytes.output_bytes, platform::now_utc());
    // The meter was empty on reaching this point, so being filled now means that it changed and is
    // worth persisting.
    return !meter.is_empty();
}

// Works on a copy: liveness, token total and token source are derived at each call and are not
// written back to the session. Callers hold the session's lock, so session_runtimes is locked
// inside it here. persist_session_snapshot nests the two in the same order, and code that takes
// both must keep to it to avoid a deadlock.
SessionV1 InProcessRuntime::refreshed_view(const SessionRecord& session) const {
    SessionV1 view = session.view;
    {
        auto runtimes = state_->session_runtimes.lock();
        auto it = runtimes->find(session.session_id());
        // A session without a runtime entry, such as one never started or already closed, shows as
        // not live.
        view.live = it != runtimes->end() && it->second.is_live();
    }
    view.token_total = protocol::session_token_total(view.token_meter);
    view.token_source = protocol::session_token_source(view.token_meter);
    return view;
}

// Settles a repeated request first, then checks policy, workspace and lane, and only then builds
// the session. The record is completed privately and, for a persistent session, saved before it is
// registered, so a refusal or failed save up to that point leaves no session that others can find.
RuntimeResult<SessionV1> InProcessRuntime::create_session(const protocol::CreateSessionRequestV1& request) {
    RuntimeState& st = *state_;
    if (auto ok = require_client(request.client_id); !ok) return unexpected(std::move(ok).error());

    const std::string scope = protocol::session_create_scope(request.client_id);
    // A request without a text form (a workspace that is not UTF-8) hashes the empty text.
    const std::string request_hash =
        protocol::session_create_idempotency_hash(request).value_or(protocol::request_hash(""));
    // Declared outside the block so that the hold lasts until the function returns. It thus spans
    // the lookup of a stored result, the creation and the saving of the new result. Ending it
    // sooner would let two requests with one key both find nothing stored and both create a
    // session.
    std::optional<IdempotencyGate::Hold> reserved;
    if (request.idempotency_key) {
        reserved = st.idempotency_gate.reserve(scope, *request.idempotency_key, request_hash);
        if (!reserved) return unexpected(RuntimeError::idempotency_conflict(scope, *request.idempotency_key));
        auto check = st.store.check_idempotency(*request.idempotency_key, scope, request_hash);
        if (!check) return unexpected(RuntimeError::from_durable(check.error()));
        if (check->kind == durable::IdempotencyCheck::Kind::Conflict)
            return unexpected(RuntimeError::idempotency_conflict(scope, *request.idempotency_key));
        // A retry gets the view saved at creation, not the session's present state: its live flag
        // and token figures are not refreshed here.
        if (check->kind == durable::IdempotencyCheck::Kind::Stored) {
            // A stored result that is no session view is ignored and overwritten below.
            if (auto stored = json::decode<SessionV1>(check->result)) return std::move(stored).value();
        }
    }

    if (auto allowed =
            security::evaluate_execute_policy(request.workspace, "true", {}, request.policy_context, st.data_dir);
        !allowed) {
        return unexpected(RuntimeError::policy(allowed.error().code + ": " + allowed.error().message));
    }
    // Checked before the lane is touched, so a refused workspace does not leave a new lane behind.
    if (auto root = check_workspace_root(request.workspace); !root) return unexpected(std::move(root).error());

    const std::string lane_id = request.lane_id ? *request.lane_id : platform::new_id("lane_");
    {
        auto lanes = st.lanes.lock();
        auto it = lanes->find(lane_id);
        if (it != lanes->end()) {
            // An existing lane with an owner admits only that client, while one without an owner
            // admits others too. Joining does not change the lane's own workspace, even when the
            // request names a different one.
            if (it->second.owner_client_id && *it->second.owner_client_id != request.client_id)
                return unexpected(RuntimeError::lane_access_denied());
        } else {
            Lane lane;
            lane.lane_id = lane_id;
            lane.workspace = request.workspace;
            lane.owner_client_id = request.client_id;
            lane.created_at = platform::now_utc();
            lanes->emplace(lane_id, std::move(lane));
        }
    }

    const std::optional<std::string> owner_instance = client_instance_id_of(request.client_id);
    const std::string session_id = platform::new_id("sess_");

    SessionV1 view;
    view.session_id = session_id;
    view.client_id = request.client_id;
    view.lane_id = lane_id;
    view.workspace = request.workspace;
    view.state = protocol::SessionState::Ready;
    view.created_at = platform::now_utc();
    view.event_cursor = 0;
    view.owner_instance_id = owner_instance;
    view.model_id = protocol::resolve_assumed_model(std::nullopt, request.metadata);
    // The meter is given a model only when one was resolved; otherwise it stays as it was
    // constructed.
    if (view.model_id) view.token_meter.set_model_id(view.model_id, platform::now_utc());
    view.visibility = protocol::SessionVisibility::Private;
    view.display_name = protocol::metadata_string(request.metadata, "display_name");
    view.branch = protocol::metadata_string(request.metadata, "branch");

    auto slot = std::make_shared<SessionSlot>();
    SessionRecord& record = slot->record;
    // Attached before the first event is pushed, so that the log already has the runtime's shared
    // event memory when SessionCreated goes in.
    record.log.use_memory(&st.event_memory);
    // The record gets its own copy. What the push below changes in the record does not reach the
    // local view, so the view returned and the one stored for retries both carry event cursor 0.
    record.view = view;
    record.correlation_id = request.correlation_id;
    record.terminal = request.terminal;
    record.owner_client_id = request.client_id;
    record.owner_instance_id = owner_instance;
    record.owner_lane_id = lane_id;
    record.visibility = protocol::SessionVisibility::Private;
    record.persistence = request.persistence;

    // Not yet visible to anyone else: no lock needed until it is registered.
    push_event(record, protocol::EventKind::SessionCreated, std::nullopt,
               protocol::session_created_payload(request.workspace.native(), lane_id));

    if (request.persistence == protocol::Persistence::Persistent) {
        protocol::DurableSessionRecord durable_record;
        durable_record.session_id = session_id;
        durable_record.client_id = request.client_id;
        durable_record.lane_id = lane_id;
        durable_record.workspace = request.workspace;
        durable_record.terminal_mode = request.terminal.mode;
        durable_record.terminal_size = {request.terminal.cols, request.terminal.rows};
        durable_record.persistence = protocol::Persistence::Persistent;
        durable_record.session_state = protocol::SessionState::Ready;
        // Read after SessionCreated was pushed, so the first record on disk already accounts for
        // that event.
        durable_record.last_event_cursor = record.log.last_numbered();
        durable_record.created_at = view.created_at;
        durable_record.updated_at = platform::now_utc();
        durable_record.visibility = protocol::SessionVisibility::Private;
        durable_record.owner_instance_id = owner_instance;
        durable_record.grant_revision = 0;
        // Kept from the start: a meter that holds nothing else is left out of the record, and
        // after a restart the session's model is what its meter adopts.
        durable_record.model_id = view.model_id;
        durable_record.display_name = view.display_name;
        durable_record.branch = view.branch;
        if (auto saved = st.store.save_session(durable_record); !saved)
            return unexpected(RuntimeError::from_durable(saved.error()));
    }

    {
        // The lane is looked up again because its lock was released after the check above. Should
        // it be gone by now, the session is still registered and only the link from the lane is
        // left out.
        auto lanes = st.lanes.lock();
        if (auto it = lanes->find(lane_id); it != lanes->end()) it->second.session_ids.push_back(session_id);
    }
    // From here on other threads can find the session, and its record may only be touched under
    // the slot's mutex.
    st.sessions.lock()->emplace(session_id, std::move(slot));

    if (request.idempotency_key) {
        auto value = json::try_to_value(view);
        if (!value) return unexpected(RuntimeError::json(value.error().message));
        // Unsaved, a retry with the same key creates another session; the session itself stands.
        (void)st.store.save_idempotency_with_hash(scope, *request.idempotency_key, request_hash, *value);
    }

    st.workspace->observe_session_start(request.workspace, session_id, view.display_name);
    return view;
}

RuntimeResult<SessionV1> InProcessRuntime::get_session(const std::string& client_id, const std::string& session_id) {
    auto decision = authorize_session(client_id, session_id, protocol::SessionAction::ReadMetadata);
    if (!decision) return unexpected(std::move(decision).error());
    if (!decision->allowed)
        return unexpected(authorization_denied_error(session_id, protocol::SessionAction::ReadMetadata, *decision));

    auto slot = state_->find_session(session_id);
    // The session can vanish between authorization and this lookup. The error does not tell a
    // missing session from a hidden one.
    if (!slot) return unexpected(RuntimeError::session_not_found_or_not_visible());
    bool backfilled = false;
    SessionV1 view;
    {
        std::lock_guard lk(slot->mu);
        backfilled = backfill_token_meter(slot->record);
        view = refreshed_view(slot->record);
    }
    // Done after the lock is released, because persist_session_snapshot takes the same session
    // lock itself. A failed write does not fail the read; the snapshot stays owed.
    if (backfilled) (void)persist_session_snapshot(session_id);
    return view;
}

std::vector<SessionV1> InProcessRuntime::list_sessions(const std::optional<std::string>& client_id) {
    std::vector<SessionV1> out;
    // Without a client there is no one to authorize against, so the list is empty instead of
    // complete.
    if (!client_id) return out;

    auto stored = state_->store.list_grants();
    const std::vector<protocol::SessionGrant> none;
    // The grants are read once for the whole list. If they cannot be read, an empty list stands in
    // their place, so a session then shows only when the client may discover it without a stored
    // grant.
    const std::vector<protocol::SessionGrant>* stored_grants = stored ? &stored.value() : &none;

    std::vector<std::string> backfilled;
    for (const auto& slot : state_->all_sessions()) {
        std::lock_guard lk(slot->mu);
        const auto decision =
            authorize_loaded_session(*client_id, slot->record, protocol::SessionAction::Discover, stored_grants);
        if (!decision.allowed) continue;
        // Only the id is noted here. The snapshots are written after the loop, when no session
        // lock is held, since writing one locks its session again.
        if (backfill_token_meter(slot->record)) backfilled.push_back(slot->record.session_id());
        out.push_back(refreshed_view(slot->record));
    }
    for (const auto& id : backfilled) (void)persist_session_snapshot(id);
    return out;
}

// Stops the runs first, then marks the session closed, writes its snapshot and closes its journal.
// That order puts the end of a run recorded here ahead of SessionClosed in the log. Locks on the
// runtimes and executions tables are released before workers are told or stop_execution is called,
// so other sessions are not held up by the stopping.
RuntimeResult<void> InProcessRuntime::close_session(const std::string& client_id, const std::string& session_id) {
    RuntimeState& st = *state_;
    if (auto ok = require_client(client_id); !ok) return ok;
    if (auto ok = assert_action(client_id, session_id, protocol::SessionAction::Close); !ok) return ok;

    // Every run of the session ends canceled: its current one, earlier detached ones and those
    // of older workers still linked beside the current one. A terminal run's state is claimed,
    // and written down, before its worker is told: the end the worker reports then carries that
    // outcome, and a restart finds it in the file.
    std::vector<LinkedWorker> workers;
    std::optional<std::string> running;
    {
        auto runtimes = st.session_runtimes.lock();
        if (auto it = runtimes->find(session_id); it != runtimes->end()) {
            running = it->second.active_execution_id;
            // The workers are taken from a copy, so the registered runtime keeps its links until
            // it is erased further down. Until then the session still has its entry in
            // session_runtimes.
            SessionRuntime copy = it->second;
            workers = copy.take_linked_workers();
        }
    }
    const auto followed_by_worker = [&](const std::string& id) {
        // A linked worker without a control connection does not count as following its run, so
        // that run falls to the direct stop below.
        return std::any_of(workers.begin(), workers.end(),
                           [&](const LinkedWorker& w) { return w.control && w.execution_id == id; });
    };
    std::vector<std::string> claimed;     // terminal runs their workers report the end of
    std::vector<std::string> unfollowed;  // terminal runs no linked worker reports
    std::vector<std::string> pipe_runs;
    {
        auto executions = st.executions.lock();
        for (auto& [id, e] : *executions) {
            // A run whose end is already decided keeps that outcome. The others are sorted three
            // ways: pipe children to be stopped, terminal runs whose worker will report the end,
            // and terminal runs that must be ended here.
            if (e.session_id() != session_id || e.end_decided()) continue;
            if (e.child) {
                pipe_runs.push_back(id);
            } else if (followed_by_worker(id)) {
                e.handle.state = protocol::ExecutionState::Canceled;
                claimed.push_back(id);
            } else if (e.state() != protocol::ExecutionState::Starting) {
                // A start still bringing its worker up is left to that start.
                unfollowed.push_back(id);
            }
        }
    }
    // Passing false only marks the session record as owed. With three claimed runs, three
    // execution files are written now, but the session record just once, near the end of this
    // function.
    for (const auto& id : claimed) (void)persist_execution_outcome(id, std::nullopt, false);
    // A worker hangs its program up and kills its group after the grace (src/worker/).
    for (const LinkedWorker& w : workers) {
        if (w.control) (void)w.control->try_send(ControlKind::cancel());
        // The cancel message and SIGTERM are both tried, so a worker that cannot be reached over
        // its control link is still told. The identity is compared first because a pid can be
        // reused, and the signal must not hit an unrelated process.
        if (worker::identity_matches_live_worker(w.identity))
            (void)platform::send_signal(w.identity.worker_pid, SIGTERM);
    }

    std::optional<SessionRuntime> removed;
    {
        auto runtimes = st.session_runtimes.lock();
        if (auto it = runtimes->find(session_id); it != runtimes->end()) {
            // Moved out before the entry is erased: the session stops counting as live at once,
            // while its process identity stays at hand for the last stop below.
            removed = std::move(it->second);
            runtimes->erase(it);
        }
    }
    // A pipe child is hung up as a closing terminal would: SIGHUP to its group, SIGKILL after the
    // grace; its follower records the end. So is the program of a terminal run that no linked
    // worker follows, whose end is recorded here.
    const StopOrder hang_up{SIGHUP, kDefaultStopGrace, true};
    // A failed stop is ignored here and in the next loop, so that one run does not keep the rest
    // from being stopped or the session from being closed.
    for (const auto& id : pipe_runs) (void)stop_execution(id, hang_up, protocol::ExecutionState::Canceled);
    for (const auto& id : unfollowed) (void)stop_execution(id, hang_up, protocol::ExecutionState::Canceled);
    if (!unfollowed.empty()) end_unfollowed_runs(session_id, unfollowed, protocol::ExecutionState::Canceled);
    // Covers a process the session owns directly, with no worker and a known group. If the running
    // execution is among pipe_runs, it was stopped above and is not stopped again; with no running
    // execution at all, the process is still stopped.
    if (removed && !removed->worker_identity && removed->process_identity &&
        removed->process_identity->process_group_id &&
        (!running || std::find(pipe_runs.begin(), pipe_runs.end(), *running) == pipe_runs.end())) {
        StopTarget target;
        target.process = removed->process_identity;
        target.groups = {*removed->process_identity->process_group_id};
        target.root_too = true;
        (void)st.stops.stop(target, hang_up.first_signal, hang_up.grace);
    }

    {
        auto slot = st.find_session(session_id);
        // If the session disappeared meanwhile, the caller gets an error although its runs have
        // already been told to stop.
        if (!slot) return unexpected(RuntimeError::unknown_session(session_id));
        std::lock_guard lk(slot->mu);
        slot->record.view.state = protocol::SessionState::Closed;
        push_event(slot->record, protocol::EventKind::SessionClosed, std::nullopt,
                   protocol::session_closed_payload(false));
        // A closed session's events leave memory: a journaled one's are read from its journal.
        slot->record.log.let_go_all(!journal_backed(slot->record, st.store));
    }

    // The journal is closed only after the final snapshot is written. On failure the function
    // returns here, with the session already closed in memory and its record owed, so a later
    // sweep can write it.
    if (auto ok = persist_session_snapshot(session_id); !ok) return ok;
    st.store.close_journal(session_id);

    // The workspace is told last, once the close is on disk. Failing to watch it or to record the
    // event does not undo the close.
    if (auto workspace = session_workspace(session_id)) {
        if (auto id = st.workspace->ensure_watched(*workspace)) {
            (void)st.workspace->observe_session(*id, WorkspaceEventKind::SessionCompleted, session_id,
                                                session_harness(session_id));
        }
    }
    return {};
}

// Gathers the session's present state from its record, runtime and executions and saves it as one
// record. It locks the session itself, so a caller must not hold that lock. An unknown or
// non-persistent session counts as success, since there is nothing to write.
RuntimeResult<void> InProcessRuntime::persist_session_snapshot(const std::string& session_id) {
    RuntimeState& st = *state_;
    auto slot = st.find_session(session_id);
    if (!slot) return {};
    std::lock_guard lk(slot->mu);
    SessionRecord& s = slot->record;
    if (s.persistence != protocol::Persistence::Persistent) return {};
    // The record carries the meter whole: what start-up left to estimate from the journal first.
    (void)settle_journal_estimate(s, st.store);

    protocol::DurableSessionRecord r;
    r.session_id = s.session_id();
    r.client_id = s.view.client_id;
    r.lane_id = s.view.lane_id;
    r.workspace = s.view.workspace;
    r.terminal_mode = s.terminal.mode;
    r.terminal_size = {s.terminal.cols, s.terminal.rows};
    r.persistence = s.persistence;
    r.session_state = s.view.state;
    {
        auto runtimes = st.session_runtimes.lock();
        // A running session's terminal mode and size replace those it was created with, so a
        // resized terminal is recorded at its current size. Without a runtime the values set above
        // stand, and there is no active execution.
        if (auto it = runtimes->find(session_id); it != runtimes->end()) {
            const SessionRuntime& rt = it->second;
            r.terminal_mode = rt.mode;
            r.terminal_size = {rt.cols, rt.rows};
            r.process_identity = rt.process_identity;
            r.active_execution_id = rt.active_execution_id;
            r.worker_generation = rt.worker_generation;
        }
        // With no process known to the runtime, the identity comes from the first execution of
        // this session met in the table. The executions table is locked while session_runtimes is
        // still held, so code that needs both must take them in this order.
        if (!r.process_identity) {
            auto executions = st.executions.lock();
            for (const auto& [id, e] : *executions) {
                if (e.session_id() != session_id) continue;
                r.process_identity = e.process_identity;
                break;
            }
        }
    }
    r.last_event_cursor = s.log.last_numbered();
    r.recovery_status = s.view.recovery_status;
    r.resume_mode = s.view.resume_mode;
    r.created_at = s.view.created_at;
    r.updated_at = platform::now_utc();
    r.visibility = s.visibility;
    r.owner_instance_id = s.owner_instance_id;
    r.grant_revision = s.grant_revision;
    r.model_id = s.view.model_id;
    r.token_meter = s.view.token_meter;
    r.display_name = s.view.display_name;
    r.branch = s.view.branch;
    r.last_seen_at = s.view.last_seen_at;

    // Written under the session's lock, so that a slower older snapshot never replaces a newer one.
    // One that fails stays owed: the maintenance pass tries again, so that a final state
    // reaches the disk once it has room.
    if (auto saved = st.store.save_session(r); !saved) {
        // The mark is what sweep_owed_snapshots looks for, and the error still goes back to the
        // caller.
        s.log.owe_record();
        return unexpected(RuntimeError::from_durable(saved.error()));
    }
    s.log.record_written();
    return {};
}

// Returns false both when the write is put off and when it fails; in either case the record is
// owed. An unknown or non-persistent session gives true, as nothing is waiting to be written.
bool InProcessRuntime::write_session_snapshot_if_due(const std::string& session_id) {
    // At most one record a second per session while output flows: with hundreds of sessions
    // printing, more would cost the daemon more than their output does.
    constexpr auto kSnapshotInterval = std::chrono::milliseconds(1000);
    if (auto slot = state_->find_session(session_id)) {
        std::lock_guard lk(slot->mu);
        if (slot->record.persistence != protocol::Persistence::Persistent) return true;
        // With the last record written at 0 ms, a call at 400 ms marks the record owed and returns
        // false, while one at 1000 ms goes on to write. The steady clock keeps a change of the
        // system time from stretching or skipping the interval.
        if (std::chrono::steady_clock::now() - slot->record.log.record_written_at() < kSnapshotInterval) {
            slot->record.log.owe_record();
            return false;
        }
    }
    return persist_session_snapshot(session_id).has_value();
}

// Writes an owed record without waiting for the interval. True means that nothing remains to be
// written, which includes a session that is unknown.
bool InProcessRuntime::flush_session_snapshot(const std::string& session_id) {
    if (auto slot = state_->find_session(session_id)) {
        std::lock_guard lk(slot->mu);
        if (!slot->record.log.record_owed()) return true;
    }
    return persist_session_snapshot(session_id).has_value();
}

// Collects the ids first and writes afterwards, because each write locks its session again.
// Records that fail stay owed for the next pass. Idle journals are closed last, after the writes
// that may have to read a journal to settle an estimate.
void InProcessRuntime::sweep_owed_snapshots() {
    std::vector<std::string> owed;
    for (const auto& slot : state_->all_sessions()) {
        std::lock_guard lk(slot->mu);
        if (slot->record.log.record_owed()) owed.push_back(slot->record.session_id());
    }
    for (const auto& id : owed) (void)persist_session_snapshot(id);
    state_->store.close_idle_journals();
}

void InProcessRuntime::sweep_event_memory() {
    state_->event_memory.relieve_if_over();
    state_->event_memory.release_spare_runs();
}

void InProcessRuntime::client_left(const std::string& client_id) {
    RuntimeState& st = *state_;
    // The live sessions are noted before any session is locked. Holding session_runtimes while
    // locking sessions would reverse the order used by persist_session_snapshot and could
    // deadlock.
    std::set<std::string> live;
    {
        auto runtimes = st.session_runtimes.lock();
        for (const auto& [id, entry] : *runtimes)
            if (entry.is_live()) live.insert(id);
    }
    for (const auto& slot : st.all_sessions()) {
        std::lock_guard lk(slot->mu);
        SessionRecord& s = slot->record;
        // Only sessions meant to last until this client disconnects are affected, and one that is
        // still live keeps its events.
        if (s.persistence != protocol::Persistence::UntilClientDisconnect || s.view.client_id != client_id ||
            live.count(s.session_id()) != 0)
            continue;
        s.log.let_go_all(true);
    }
}

// The host's shutdown calls this last, after its runs had time to end, so that their final states
// are among the records written.
void InProcessRuntime::write_owed_records() {
    sweep_owed_snapshots();
    state_->workspace->write_snapshots();
}

namespace {

// Writes the execution's durable file from its in-memory record as it stands now: state, exit
// status, starting client, process identity and cursor. The program and arguments are the
// caller's when given, else the record's. Reading the record and writing the file happen under
// one mutex, so an older picture never replaces a newer one. The session id when written;
// none for an unknown execution.
RuntimeResult<std::optional<std::string>> write_execution_file(RuntimeState& st, const std::string& execution_id,
                                                               const std::string* program,
                                                               const std::vector<std::string>* args,
                                                               std::optional<protocol::ExecutionState> as_state = {},
                                                               std::optional<std::uint64_t> as_cursor = {}) {
    // Taken before the executions table, and kept after that table is released, so the disk write
    // blocks other file writers but not readers of the table. A caller must therefore not hold the
    // executions lock; holding a session's lock is fine, as end_unfollowed_runs does.
    std::lock_guard file(st.execution_file_mu);
    protocol::DurableExecutionRecord r;
    {
        auto executions = st.executions.lock();
        auto it = executions->find(execution_id);
        if (it == executions->end()) return std::optional<std::string>();
        const ExecutionRecord& e = it->second;
        r.execution_id = e.execution_id();
        r.session_id = e.session_id();
        // A given state goes only into the file and leaves the record in memory unchanged. It lets
        // an end be on disk before it is visible to anyone.
        r.state = as_state ? *as_state : e.state();
        r.process_identity = e.process_identity ? e.process_identity : e.handle.process;
        // A record is read back and shown, never run: it keeps the command as it is shown.
        r.program = durable::redact_terminal_output(program ? *program : e.program);
        r.args = durable::redact_arguments(args ? *args : e.args);
        r.started_at = e.handle.started_at;
        // The finish time is the moment of this write, and it follows the state written, so an end
        // passed in as_state gets one too.
        if (protocol::is_final(r.state)) r.finished_at = platform::now_utc();
        r.exit_status = e.exit_status;
        r.last_event_cursor = as_cursor ? *as_cursor : e.handle.event_cursor;
        if (!e.client_id.empty()) r.client_id = e.client_id;
        r.worker_generation = e.worker_generation;
        // An interrupt is worth recording only while the run is unfinished; once the state is
        // final, the state itself tells the outcome.
        if (e.interrupt_cancel && !protocol::is_final(r.state)) r.interrupt_requested = true;
    }
    if (auto saved = st.store.save_execution(r); !saved) return unexpected(RuntimeError::from_durable(saved.error()));
    return std::optional<std::string>(r.session_id);
}

}  // namespace

// Writes the execution's file and then the session's record at once, in that order. An execution
// that is no longer known is not an error, and then neither is written.
RuntimeResult<void> InProcessRuntime::persist_execution_snapshot(const std::string& execution_id,
                                                                 const std::string& program,
                                                                 const std::vector<std::string>& args) {
    auto written = write_execution_file(*state_, execution_id, &program, &args);
    if (!written) return unexpected(std::move(written).error());
    if (!*written) return {};
    return persist_session_snapshot(**written);
}

// Like persist_execution_snapshot, but the session's record is only marked as owed, which spares
// the caller a second disk write.
RuntimeResult<void> InProcessRuntime::persist_execution_snapshot_owing_session(const std::string& execution_id,
                                                                               const std::string& program,
                                                                               const std::vector<std::string>& args) {
    auto written = write_execution_file(*state_, execution_id, &program, &args);
    if (!written) return unexpected(std::move(written).error());
    if (*written) owe_session_snapshot(**written);
    return {};
}

RuntimeResult<void> InProcessRuntime::persist_execution_outcome(const std::string& execution_id,
                                                                std::optional<protocol::ExecutionState> as_state,
                                                                bool write_session_record) {
    // The null program and arguments make the file take the command from the execution's record.
    // With as_state empty, the state in memory is written.
    auto written = write_execution_file(*state_, execution_id, nullptr, nullptr, as_state);
    if (!written) return unexpected(std::move(written).error());
    if (!*written) return {};
    if (!write_session_record) {
        owe_session_snapshot(**written);
        return {};
    }
    return persist_session_snapshot(**written);
}

bool InProcessRuntime::write_execution_record(const std::string& execution_id, protocol::ExecutionState state,
                                              std::uint64_t cursor) {
    auto written = write_execution_file(*state_, execution_id, nullptr, nullptr, state, cursor);
    // An unknown execution is success without a value to the writer, but false here: true means
    // that the file was really written.
    return written && written->has_value();
}

// Locks the session itself, so code already holding that lock has to mark the log directly.
// Sessions that are not persistent never get a record and are left unmarked.
void InProcessRuntime::owe_session_snapshot(const std::string& session_id) {
    if (auto slot = state_->find_session(session_id)) {
        std::lock_guard lk(slot->mu);
        if (slot->record.persistence == protocol::Persistence::Persistent) slot->record.log.owe_record();
    }
}

// Called with the session's lock held, after the run's last event has been numbered, because the
// execution takes over the log's latest number as its cursor.
void InProcessRuntime::note_run_ended(SessionRecord& session, const std::string& execution_id) {
    // Only a close closes; a run's end does not keep a closed session from being closed.
    if (session.view.state != protocol::SessionState::Closed) session.view.state = protocol::SessionState::Ready;
    auto executions = state_->executions.lock();
    if (auto it = executions->find(execution_id); it != executions->end())
        it->second.handle.event_cursor = session.log.last_numbered();
}

// Records the end of runs that no worker or follower will report: it settles their states, writes
// their files, and then publishes their completion events together. It locks the session itself,
// so the caller must not hold that lock.
void InProcessRuntime::end_unfollowed_runs(const std::string& session_id, const std::vector<std::string>& execution_ids,
                                           protocol::ExecutionState state,
                                           std::optional<protocol::WorkerFailureReason> reason) {
    RuntimeState& st = *state_;
    std::vector<std::pair<std::string, protocol::ExecutionState>> ended;
    {
        auto executions = st.executions.lock();
        for (const std::string& id : execution_ids) {
            auto it = executions->find(id);
            if (it == executions->end()) continue;
            // A final state reached earlier wins: a run already Terminated stays so even when
            // Canceled is passed, and its file and event then say Terminated. Ids missing from the
            // table are passed over.
            if (!protocol::is_final(it->second.state())) it->second.handle.state = state;
            ended.emplace_back(id, it->second.state());
        }
    }
    if (ended.empty()) return;
    auto slot = st.find_session(session_id);
    if (!slot) {
        // Without a session there is no log for events, but the outcomes still reach the execution
        // files.
        for (const auto& [id, final_state] : ended) (void)persist_execution_outcome(id, std::nullopt, false);
        return;
    }
    std::lock_guard lk(slot->mu);
    SessionRecord& s = slot->record;
    // The session's lock is held throughout, so no other event can take the number foretold for a
    // file. With the log at 41, the first run's file is written with cursor 42 and its event takes
    // 42; the second run then gets 43.
    for (const auto& [id, final_state] : ended) {
        // On disk with the cursor of its terminal event before that event can be seen.
        (void)write_execution_record(id, final_state, s.log.last_numbered() + 1);
        const std::string_view status = json::enum_name(final_state);
        // Events are held here and published after the loop, so readers see them only once the
        // write of each run's file has been tried. The two payload forms take the status in
        // different positions: first when a failure reason follows, second when there is none.
        hold_event(s, protocol::EventKind::ExecutionCompleted, id,
                   reason ? protocol::execution_completed_payload(status, *reason)
                          : protocol::execution_completed_payload(std::nullopt, status));
        note_run_ended(s, id);
    }
    (void)s.log.publish(s.log_owner(st.store), {});
    // The log is marked directly because owe_session_snapshot would lock this session a second
    // time.
    if (s.persistence == protocol::Persistence::Persistent) s.log.owe_record();
}

std::optional<fs::path> InProcessRuntime::session_workspace(const std::string& session_id) const {
    auto slot = state_->find_session(session_id);
    if (!slot) return std::nullopt;
    std::lock_guard lk(slot->mu);
    return slot->record.view.workspace;
}

// The value handed out is the session's display name. Empty means either that the session is
// unknown or that it has no name.
std::optional<std::string> InProcessRuntime::session_harness(const std::string& session_id) const {
    auto slot = state_->find_session(session_id);
    if (!slot) return std::nullopt;
    std::lock_guard lk(slot->mu);
    return slot->record.view.display_name;
}

}  // namespace tavrin::runtime

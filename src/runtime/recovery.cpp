// Start-up recovery: verdicts for stored sessions and the rebuild of the in-memory state.
#include "runtime/recovery.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "platform/ids.hpp"
#include "platform/parallel.hpp"
#include "platform/process.hpp"
#include "runtime/durable/journal_counts.hpp"
#include "runtime/durable/journal_lines.hpp"
#include "runtime/process_identity.hpp"
#include "runtime/process_stop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

using protocol::RecoveryStatus;
using protocol::ResumeMode;

protocol::SessionRecoveryInfo recovery_verdict(const protocol::DurableSessionRecord& r, std::uint64_t journal_last) {
    protocol::SessionRecoveryInfo info;
    info.session_id = r.session_id;
    info.process_identity = r.process_identity;
    info.last_event_cursor = std::max(r.last_event_cursor, journal_last);
    auto set = [&](RecoveryStatus status, ResumeMode mode, std::string message) {
        info.recovery_status = status;
        info.resume_mode = mode;
        info.message = std::move(message);
    };
    const bool has_events = info.last_event_cursor > 0;

    if (protocol::is_final(r.session_state)) {
        set(RecoveryStatus::EventReplayOnly, ResumeMode::EventReplayOnly,
            std::string(protocol::kRecoveryClosedMessage));
    } else if (!r.process_identity) {
        if (has_events)
            set(RecoveryStatus::EventReplayOnly, ResumeMode::EventReplayOnly,
                std::string(protocol::kRecoveryReplayOnlyMessage));
        else
            set(RecoveryStatus::RestartRequired, ResumeMode::RestartRequired,
                std::string(protocol::kRecoveryRestartMessage));
    } else {
        const ProcessIdentityClass c = classify_process_identity(*r.process_identity);
        switch (c.kind) {
            case ProcessIdentityClass::Kind::Alive:
                set(RecoveryStatus::ProcessAlivePtyUnavailable, ResumeMode::ProcessReattach,
                    std::string(protocol::kRecoveryPtyLostMessage));
                break;
            case ProcessIdentityClass::Kind::NotRunning:
                if (has_events)
                    set(RecoveryStatus::ProcessExited, ResumeMode::EventReplayOnly,
                        std::string(protocol::kRecoveryExitedMessage));
                else
                    set(RecoveryStatus::ProcessMissing, ResumeMode::NotResumable,
                        std::string(protocol::kRecoveryMissingMessage));
                break;
            case ProcessIdentityClass::Kind::PidReused:
                set(RecoveryStatus::ProcessIdentityReused, ResumeMode::NotResumable,
                    protocol::recovery_pid_reused_message(c.mismatch_text()));
                break;
            case ProcessIdentityClass::Kind::ExecutableMismatch:
                set(RecoveryStatus::ProcessIdentityReused, ResumeMode::NotResumable,
                    protocol::recovery_executable_mismatch_message(c.mismatch_text()));
                break;
        }
    }
    return info;
}

// Threads for the work of start-up on each session.
constexpr std::size_t kRecoveryThreads = 16;

namespace {

void catch_up_from_journal(protocol::DurableSessionRecord& r, const std::vector<protocol::TavrinEvent>& events,
                           const std::vector<protocol::DurableExecutionRecord>& executions) {
    // A session's record is not rewritten for every event: a pipe run only owes it, at its
    // start and at its end, and the journal may hold events it has not seen. What those events
    // changed in the state of a session that is not final is taken from them here, before any
    // verdict: the state, and the process of the last program started, whose identity its
    // execution's record holds (the record a start would have written names it).
    if (protocol::is_final(r.session_state)) return;
    for (const auto& e : events) {
        if (e.sequence <= r.last_event_cursor) continue;
        if (e.kind == protocol::EventKind::ProcessStarted) {
            r.session_state = protocol::SessionState::Running;
            // A worker-hosted session's record is written at its start; its process is the
            // worker's business.
            if (!e.execution_id || r.worker_generation) continue;
            for (const auto& x : executions) {
                if (x.execution_id != *e.execution_id || x.session_id != r.session_id || !x.process_identity) continue;
                r.process_identity = x.process_identity;
                break;
            }
        }
        if (e.kind == protocol::EventKind::ExecutionCompleted) r.session_state = protocol::SessionState::Ready;
    }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// What start-up takes from a session's journal.
struct JournalTail {
    std::uint64_t last = 0;
    std::vector<protocol::TavrinEvent> state_events;     // starts and completions after the record's cursor
    std::vector<protocol::TavrinEvent> trailing_starts;  // the journal's last events, while they begin starts
    std::map<std::string, protocol::TavrinEvent> ends;   // the runs' terminal events among the lines read
    std::uint64_t lagging = 0;
    std::uint64_t input_bytes = 0;
    std::uint64_t output_bytes = 0;
    std::uint64_t unread_before = 0;  // for a record without a meter: where the lines read begin
    std::uint64_t oldest_read = 0;
};

bool is_state_event(protocol::EventKind kind) {
    return kind == protocol::EventKind::ProcessStarted || kind == protocol::EventKind::ExecutionCompleted;
}

bool is_end_event(protocol::EventKind kind) {
    return kind == protocol::EventKind::ExecutionCompleted || kind == protocol::EventKind::ExecutionTimedOut;
}

// The newest, should a run have more than one.
void note_end(JournalTail& tail, const protocol::TavrinEvent& e) {
    if (!is_end_event(e.kind) || !e.execution_id) return;
    auto [it, added] = tail.ends.try_emplace(*e.execution_id, e);
    if (!added && e.sequence > it->second.sequence) it->second = e;
}

// Lines at or below the record's cursor that start-up reads besides those after it.
constexpr std::size_t kLinesBeforeCursor = 64;

// Taken newest first: whether `e` continues the journal's end made of the first events of
// starts (their acceptance and `process_starting`, each acceptance with the audit event of its
// session check just before it). Several starts may have been cut short at once.
bool begins_a_start(const protocol::TavrinEvent& e, bool later_is_acceptance) {
    using protocol::EventKind;
    if (e.execution_id) return e.kind == EventKind::ExecutionAccepted || e.kind == EventKind::ProcessStarting;
    return e.kind == EventKind::AuthorizationAllowed && later_is_acceptance;
}

bool may_begin_a_start(protocol::EventKind kind) {
    using protocol::EventKind;
    return kind == EventKind::ExecutionAccepted || kind == EventKind::ProcessStarting ||
           kind == EventKind::AuthorizationAllowed;
}

// The whole journal loaded and sorted, as for a journal whose lines are out of order.
durable::DurableResult<JournalTail> load_whole_journal(const RuntimeStore& store,
                                                       const protocol::DurableSessionRecord& r, bool count_all) {
    using protocol::EventKind;
    auto events = store.load_events(r.session_id, 0);
    if (!events) return unexpected(std::move(events).error());
    JournalTail tail;
    for (std::size_t i = 0; i < events->size(); ++i) {
        protocol::TavrinEvent& e = (*events)[i];
        tail.last = std::max(tail.last, e.sequence);
        note_end(tail, e);
        if (e.sequence > r.last_event_cursor) {
            if (is_state_event(e.kind)) tail.state_events.push_back(e);
            if (!count_all && e.kind == EventKind::TerminalOutput && e.payload.is_object() &&
                e.payload.contains("worker_sequence"))
                tail.lagging += protocol::payload_byte_count(e.payload);
        }
        if (count_all) {
            if (e.kind == EventKind::Stdout || e.kind == EventKind::Stderr || e.kind == EventKind::TerminalOutput)
                tail.output_bytes = saturating_add(tail.output_bytes, protocol::payload_byte_count(e.payload));
            else if (e.kind == EventKind::InputWritten)
                tail.input_bytes = saturating_add(tail.input_bytes, protocol::payload_byte_count(e.payload));
        }
    }
    bool later_is_acceptance = false;
    for (std::size_t i = events->size(); i-- > 0;) {
        protocol::TavrinEvent& e = (*events)[i];
        if (!begins_a_start(e, later_is_acceptance)) break;
        later_is_acceptance = e.kind == EventKind::ExecutionAccepted;
        tail.trailing_starts.push_back(std::move(e));
    }
    std::reverse(tail.trailing_starts.begin(), tail.trailing_starts.end());
    return tail;
}

// A session's journal read from its end, as far back as start-up needs and no further: every
// event after the record's cursor (the record may lag behind its journal) and a few before it.
// The events that bring the state up to date are decoded, the other lines only scanned; the
// rest of the journal stays where it is, for replay to read and, for a record without a token
// meter, to be counted when the meter is first asked for. A journal whose lines are out of
// order is loaded whole instead, as it is sorted for every reader. Damaged lines among those
// read are set aside as a load would set them aside.
durable::DurableResult<JournalTail> read_journal_tail(const RuntimeStore& store,
                                                      const protocol::DurableSessionRecord& r) {
    using protocol::EventKind;
    const bool count_all = r.token_meter.is_empty();
    JournalTail tail;
    if (store.read_only()) return tail;
    auto opened = durable::open_journal(store.raw(), r.session_id);
    if (!opened) return unexpected(std::move(opened).error());
    if (!*opened) return tail;
    const int fd = (*opened)->get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unexpected(durable::DurableError::io_errno(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);

    durable::BackwardLines lines(fd, size);
    struct Damaged {
        std::uint64_t from_end = 0;
        std::string text;
        std::string reason;
    };
    std::vector<Damaged> damaged;
    std::optional<std::uint64_t> oldest;  // the sequence of the oldest readable line taken
    std::uint64_t boundary = size;        // where the oldest line taken begins
    std::uint64_t lines_read = 0;
    std::size_t at_or_below_cursor = 0;
    bool at_end = true;  // still among the first events of starts that end the journal
    bool later_is_acceptance = false;
    std::string_view raw;
    std::uint64_t offset = 0;
    while (lines.next(raw, offset)) {
        const std::string_view line = durable::strip_line_end(raw);
        const durable::CountedLine counted = durable::count_line(line);
        if (counted.outcome == durable::CountedLine::Outcome::Counted) {
            const durable::EventCounts& c = counted.counts;
            if (oldest && c.sequence >= *oldest) return load_whole_journal(store, r, count_all);
            const bool newer_than_cursor = c.sequence > r.last_event_cursor;
            if (at_end && !may_begin_a_start(c.kind)) at_end = false;
            if (!newer_than_cursor && !at_end && at_or_below_cursor++ >= kLinesBeforeCursor) break;
            oldest = c.sequence;
            tail.last = std::max(tail.last, c.sequence);
            if (count_all) {
                durable::IoBytes io{tail.input_bytes, tail.output_bytes};
                io.add(c);
                tail.input_bytes = io.input_bytes;
                tail.output_bytes = io.output_bytes;
            }
            const bool wanted =
                at_end || is_end_event(c.kind) ||
                (newer_than_cursor && (is_state_event(c.kind) || (!count_all && c.kind == EventKind::TerminalOutput)));
            if (wanted) {
                auto parsed = protocol::read_event_text(line);
                if (parsed) {
                    protocol::TavrinEvent& e = *parsed;
                    note_end(tail, e);
                    if (newer_than_cursor && is_state_event(e.kind)) tail.state_events.push_back(e);
                    if (newer_than_cursor && !count_all && e.kind == EventKind::TerminalOutput &&
                        e.payload.is_object() && e.payload.contains("worker_sequence"))
                        tail.lagging += c.payload_bytes;
                    if (at_end && begins_a_start(e, later_is_acceptance)) {
                        later_is_acceptance = e.kind == EventKind::ExecutionAccepted;
                        tail.trailing_starts.push_back(std::move(e));
                    } else {
                        at_end = false;
                    }
                } else {
                    at_end = false;
                }
            } else {
                at_end = false;
            }
        } else if (counted.outcome == durable::CountedLine::Outcome::Damaged) {
            damaged.push_back({lines_read, std::string(line), counted.reason});
        }
        boundary = offset;
        ++lines_read;
    }
    if (lines.error()) return unexpected(*lines.error());
    std::reverse(tail.state_events.begin(), tail.state_events.end());
    std::reverse(tail.trailing_starts.begin(), tail.trailing_starts.end());
    tail.unread_before = count_all ? boundary : 0;
    tail.oldest_read = oldest.value_or(0);

    if (damaged.empty()) return tail;
    std::uint64_t before = 0;  // lines before the ones read
    if (boundary > 0) {
        auto counted = durable::count_line_feeds(fd, boundary);
        if (!counted) return unexpected(std::move(counted).error());
        before = *counted;
    }
    const std::uint64_t total = before + lines_read;
    for (auto it = damaged.rbegin(); it != damaged.rend(); ++it) {
        const std::uint64_t index = total - 1 - it->from_end;
        (void)store.raw().quarantine_event_line(r.session_id, static_cast<std::size_t>(index), it->text,
                                                "event line " + std::to_string(index + 1) + ": " + it->reason);
    }
    return tail;
}

}  // namespace

durable::DurableResult<RecoveryScan> run_recovery_scan(const RuntimeStore& store, const std::string& daemon_id) {
    RecoveryScan scan;
    scan.summary.daemon_id = daemon_id;

    auto quarantine = store.list_quarantine();
    if (!quarantine) return unexpected(std::move(quarantine).error());
    auto executions = store.list_executions();
    if (!executions) return unexpected(std::move(executions).error());
    auto sessions = store.list_sessions();
    if (!sessions) return unexpected(std::move(sessions).error());
    scan.summary.scanned = sessions->size();

    // Each session's journal is read and its record written back on a few threads: one after
    // another, hundreds of sessions would keep the daemon from serving for seconds, most of it
    // waiting for the disk.
    struct Scanned {
        JournalTail journal;
        protocol::SessionRecoveryInfo info;
        std::optional<durable::DurableError> error;
        bool record_owed = false;
    };
    std::vector<Scanned> scanned(sessions->size());
    platform::run_in_parallel(sessions->size(), kRecoveryThreads, [&](std::size_t i) {
        protocol::DurableSessionRecord& record = (*sessions)[i];
        auto journal = read_journal_tail(store, record);
        if (!journal) {
            scanned[i].error = std::move(journal).error();
            return;
        }
        catch_up_from_journal(record, journal->state_events, *executions);
        protocol::SessionRecoveryInfo info = recovery_verdict(record, journal->last);
        record.recovery_status = info.recovery_status;
        record.resume_mode = info.resume_mode;
        if (!protocol::is_final(record.session_state)) {
            record.updated_at = platform::now_utc();
            // A session with a worker is taken up by re-adoption right after, which settles its
            // state: its record is written once then (by its worker link, or the maintenance
            // pass), not here as well. Until it is, the record on disk is the one this scan read,
            // from which a later start reaches the same verdict.
            if (record.worker_generation)
                scanned[i].record_owed = true;
            else
                (void)store.save_session(record);
        }
        scanned[i].journal = std::move(journal).value();
        scanned[i].info = std::move(info);
    });
    for (std::size_t i = 0; i < sessions->size(); ++i) {
        if (scanned[i].error) return unexpected(std::move(*scanned[i].error));
        protocol::DurableSessionRecord& record = (*sessions)[i];
        const protocol::SessionRecoveryInfo& info = scanned[i].info;
        if (!protocol::is_final(record.session_state)) {
            if (protocol::is_limited_recovery(info.recovery_status))
                ++scan.summary.limited;
            else
                ++scan.summary.unrecoverable;
        }
        scan.summary.sessions.push_back(info);
        JournalTail& journal = scanned[i].journal;
        RecoveredSession recovered;
        recovered.record = std::move(record);
        recovered.trailing_starts = std::move(journal.trailing_starts);
        recovered.ends = std::move(journal.ends);
        recovered.last_sequence = journal.last;
        recovered.lagging_output_bytes = journal.lagging;
        recovered.journal_input_bytes = journal.input_bytes;
        recovered.journal_output_bytes = journal.output_bytes;
        recovered.unread_before = journal.unread_before;
        recovered.oldest_read = journal.oldest_read;
        recovered.record_owed = scanned[i].record_owed;
        scan.sessions.push_back(std::move(recovered));
    }

    auto after = store.list_quarantine();
    if (!after) return unexpected(std::move(after).error());
    scan.summary.quarantined = after->size();
    scan.executions = std::move(executions).value();
    return scan;
}

namespace {

SessionRecord rebuild_session(RecoveredSession& recovered, const protocol::SessionRecoveryInfo& verdict) {
    const protocol::DurableSessionRecord& r = recovered.record;
    const std::uint64_t last = recovered.last_sequence;

    protocol::TokenMeter meter = r.token_meter;
    std::optional<JournalEstimate> estimate;
    if (meter.is_empty() && recovered.unread_before > 0) {
        // Estimated from every output and input event the journal holds, once the meter is
        // asked for: counting the whole journal here would make start-up as slow as it is long.
        estimate = JournalEstimate{recovered.unread_before, last, recovered.oldest_read, recovered.journal_input_bytes,
                                   recovered.journal_output_bytes};
    } else if (meter.is_empty()) {
        meter.apply_estimated_bytes(recovered.journal_input_bytes, recovered.journal_output_bytes, platform::now_utc());
    } else if (recovered.lagging_output_bytes > 0) {
        // The record is written a few times a second while a worker's output flows, not per
        // event: the output it has not yet counted is counted here from the journal.
        meter.apply_estimated_bytes(0, recovered.lagging_output_bytes, platform::now_utc());
    }

    SessionRecord s;
    s.view.session_id = r.session_id;
    s.view.client_id = r.client_id;
    s.view.lane_id = r.lane_id;
    s.view.workspace = r.workspace;
    s.view.owner_instance_id = r.owner_instance_id;
    s.view.model_id = r.model_id;
    s.view.display_name = r.display_name;
    s.view.branch = r.branch;
    s.view.visibility = r.visibility;
    s.view.created_at = r.created_at;
    s.view.last_seen_at = r.last_seen_at;
    s.view.state = r.session_state;
    s.view.resume_mode = verdict.resume_mode;
    s.view.recovery_status = verdict.recovery_status;
    s.view.token_meter = std::move(meter);
    s.view.event_cursor = last;
    s.view.live = false;
    s.correlation_id = "recovered_" + platform::uuid_v4();
    s.terminal.mode = r.terminal_mode;
    s.terminal.cols = r.terminal_size.cols;
    s.terminal.rows = r.terminal_size.rows;
    s.terminal.term = "xterm-256color";
    s.terminal.encoding = "utf-8";
    s.terminal.shell.reset();
    s.owner_client_id = r.client_id;
    s.owner_instance_id = r.owner_instance_id;
    s.owner_lane_id = r.lane_id;
    s.visibility = r.visibility;
    s.grant_revision = r.grant_revision;
    // Numbering goes on above every number the journal holds and every number the record says
    // was handed out, so that no number a client may have seen names another event. The
    // cursor above comes from the journal, which the record may lag behind.
    // The events stay in the journal, where replay finds them.
    s.log.resume_from_journal(last);
    s.log.resume_numbering_at(std::max(last, r.last_event_cursor));
    s.worker_backed = r.worker_generation.has_value();
    s.persistence = r.persistence;
    s.journal_estimate = estimate;
    if (recovered.record_owed) s.log.owe_record();
    return s;
}

// The final state a run's terminal event names.
std::optional<protocol::ExecutionState> state_of_end(const protocol::TavrinEvent& end) {
    if (end.kind == protocol::EventKind::ExecutionTimedOut) return protocol::ExecutionState::TimedOut;
    if (!end.payload.is_object()) return std::nullopt;
    auto status = end.payload.find("status");
    if (status == end.payload.end() || !status->is_string()) return std::nullopt;
    auto state = json::enum_from_name<protocol::ExecutionState>(status->get_ref<const std::string&>());
    if (!state || !protocol::is_final(*state)) return std::nullopt;
    return state;
}

protocol::ExecutionState recovered_state(protocol::ExecutionState stored, bool& orphaned_now) {
    orphaned_now = false;
    if (protocol::is_final(stored)) return stored;
    orphaned_now = true;
    return protocol::ExecutionState::Orphaned;
}

}  // namespace

RuntimeResult<protocol::RecoverySummary> InProcessRuntime::run_startup_recovery() {
    RuntimeState& st = *state_;
    std::string daemon_id = "unknown";
    {
        auto identity = st.identity.lock();
        if (identity->has_value()) daemon_id = (*identity)->daemon_id;
    }

    auto scanned = run_recovery_scan(st.store, daemon_id);
    if (!scanned) return unexpected(RuntimeError::from_durable(scanned.error()));
    RecoveryScan& scan = *scanned;

    // Sessions whose runs are pipe children of the daemon that started them: nothing takes such a
    // run up again after a restart.
    std::set<std::string> pipe_sessions;
    std::map<std::string, std::vector<protocol::TavrinEvent>> trailing_starts;
    std::map<std::string, std::uint64_t> journal_last;  // of each journaled session
    std::map<std::string, std::map<std::string, protocol::TavrinEvent>> journal_ends;
    std::map<std::string, std::uint64_t> oldest_read;  // where the lines the scan read begin
    for (std::size_t i = 0; i < scan.sessions.size(); ++i) {
        RecoveredSession& recovered = scan.sessions[i];
        const protocol::DurableSessionRecord& r = recovered.record;
        const protocol::SessionRecoveryInfo& verdict = scan.summary.sessions[i];
        if (!r.worker_generation) pipe_sessions.insert(r.session_id);
        if (r.persistence == protocol::Persistence::Persistent && !st.store.read_only()) {
            journal_last[r.session_id] = recovered.last_sequence;
            oldest_read[r.session_id] = recovered.oldest_read;
        }
        journal_ends[r.session_id] = std::move(recovered.ends);

        {
            auto lanes = st.lanes.lock();
            if (lanes->find(r.lane_id) == lanes->end()) {
                Lane lane;
                lane.lane_id = r.lane_id;
                lane.workspace = r.workspace;
                lane.session_ids = {r.session_id};
                lane.owner_client_id = r.client_id;
                lane.created_at = r.created_at;
                lanes->emplace(r.lane_id, std::move(lane));
            }
        }
        {
            auto clients = st.clients.lock();
            if (clients->find(r.client_id) == clients->end())
                clients->emplace(r.client_id, ClientRecord{"recovered", std::nullopt, r.owner_instance_id});
        }
        st.recovery.lock()->insert_or_assign(r.session_id, verdict);

        auto slot = std::make_shared<SessionSlot>();
        const std::string session_id = r.session_id;
        trailing_starts[session_id] = std::move(recovered.trailing_starts);
        slot->record = rebuild_session(recovered, verdict);
        slot->record.log.use_memory(&st.event_memory);
        st.sessions.lock()->insert_or_assign(session_id, std::move(slot));
    }

    auto grants = st.store.list_grants();
    if (!grants) return unexpected(RuntimeError::from_durable(grants.error()));
    {
        auto map = st.grants.lock();
        for (auto& g : *grants) map->insert_or_assign(g.grant_id, std::move(g));
    }

    std::map<std::string, std::vector<std::string>> ended_pipe_runs;
    std::map<std::string, std::vector<std::string>> cut_short_pipe_runs;
    std::map<std::string, std::vector<std::string>> unjournaled_ends;
    std::vector<std::pair<std::string, std::uint64_t>> records_behind;  // and the cursor of their end
    // A pipe program of a run that has ended, or that no one follows any more, still there: ended.
    const auto stop_pipe_program = [&](const protocol::DurableExecutionRecord& stored) {
        if (!pipe_sessions.count(stored.session_id) || stored.worker_generation || !stored.process_identity) return;
        StopTarget target;
        target.process = stored.process_identity;
        target.groups = {stored.process_identity->process_group_id.value_or(stored.process_identity->pid)};
        target.root_too = true;
        (void)st.stops.stop(target, SIGTERM, kDefaultStopGrace);
    };
    for (auto& stored : scan.executions) {
        const protocol::TavrinEvent* journaled = nullptr;
        if (auto session = journal_ends.find(stored.session_id); session != journal_ends.end())
            if (auto end = session->second.find(stored.execution_id); end != session->second.end())
                journaled = &end->second;
        const std::optional<protocol::ExecutionState> journaled_state =
            journaled ? state_of_end(*journaled) : std::nullopt;
        // The run ended as its journal says, which is what every client resuming by cursor
        // reads: a record that says otherwise (its write came after the end was shown and was
        // cut off or refused, or an older picture replaced it) is written again to say so.
        if (journaled_state && (stored.state != *journaled_state || stored.last_event_cursor != journaled->sequence)) {
            if (!protocol::is_final(stored.state)) stop_pipe_program(stored);
            stored.state = *journaled_state;
            stored.last_event_cursor = journaled->sequence;
            if (auto code = journaled->payload.find("exit_code");
                code != journaled->payload.end() && code->is_number_integer()) {
                protocol::ExitStatusRecord exit;
                exit.code = code->get<std::int32_t>();
                stored.exit_status = exit;
            }
            records_behind.emplace_back(stored.execution_id, journaled->sequence);
        }
        std::string owner_id = "recovered";
        std::string lane_id = "lane_recovered";
        if (auto slot = st.find_session(stored.session_id)) {
            std::lock_guard lk(slot->mu);
            owner_id = slot->record.view.client_id;
            lane_id = slot->record.view.lane_id;
            // A final record is written just before its last events are journaled and names
            // the cursor they take: a crash in between leaves that number unused, never reused.
            slot->record.log.resume_numbering_at(stored.last_event_cursor);
        }
        bool orphaned_now = false;
        ExecutionRecord e;
        e.handle.execution_id = stored.execution_id;
        e.handle.session_id = stored.session_id;
        e.handle.lane_id = lane_id;
        e.handle.state = recovered_state(stored.state, orphaned_now);
        e.handle.process = stored.process_identity;
        e.handle.event_cursor = stored.last_event_cursor;
        e.handle.started_at = stored.started_at.value_or(platform::now_utc());
        e.process_identity = stored.process_identity;
        // The client that started it, so that a grant's expiry still tells a grantee's
        // execution from the owner's; records written before it was kept name the owner.
        e.client_id = stored.client_id.value_or(owner_id);
        e.exit_status = stored.exit_status;
        e.correlation_id = "recovered";
        e.program = stored.program;
        e.args = stored.args;
        e.detach = orphaned_now;
        e.worker_generation = stored.worker_generation;
        e.start_cut_short = stored.state == protocol::ExecutionState::Starting && stored.worker_generation;
        e.interrupt_cancel = stored.interrupt_requested.value_or(false);
        // A pipe run's output went to the daemon that started it, and nothing takes the run up
        // again: it ends here, and its program with it when that is still the one started (a
        // program whose record is still "starting" never got further than its start). A
        // terminal run's worker is looked for by re-adoption, whatever its session record says.
        if (orphaned_now && pipe_sessions.count(stored.session_id) && !stored.worker_generation) {
            e.detach = false;
            stop_pipe_program(stored);
            if (stored.state == protocol::ExecutionState::Starting) {
                // Ends failed below, not orphaned.
                e.handle.state = protocol::ExecutionState::Starting;
                cut_short_pipe_runs[stored.session_id].push_back(stored.execution_id);
            } else {
                ended_pipe_runs[stored.session_id].push_back(stored.execution_id);
            }
        }
        // A final record is written, with the cursor its end is to take, just before that end is
        // journaled (and a stop's outcome before its program has ended): a final record without
        // its end in the journal was cut off there, and its end is journaled now under a number
        // of its own. Its end is looked for among the lines the scan read: those after the
        // cursor the record names are all there when the cursor lies beyond the journal's end
        // or among them.
        // A terminal run's worker may still hand in what its run did, end included: only pipe
        // runs are ended so.
        if (!orphaned_now && !journaled && !stored.worker_generation) {
            auto last = journal_last.find(stored.session_id);
            auto oldest = oldest_read.find(stored.session_id);
            if (last != journal_last.end() && last->second > 0 && oldest != oldest_read.end() &&
                (stored.last_event_cursor > last->second || stored.last_event_cursor >= oldest->second)) {
                stop_pipe_program(stored);
                unjournaled_ends[stored.session_id].push_back(stored.execution_id);
            }
        }
        st.executions.lock()->insert_or_assign(stored.execution_id, std::move(e));
    }
    for (const auto& [id, cursor] : records_behind) {
        std::optional<protocol::ExecutionState> state;
        {
            auto executions = st.executions.lock();
            if (auto it = executions->find(id); it != executions->end()) state = it->second.state();
        }
        if (state) (void)write_execution_record(id, *state, cursor);
    }
    // Before anything is journaled here: what follows a start in its journal is what decides.
    end_starts_cut_short(trailing_starts);
    for (const auto& [session_id, execution_ids] : unjournaled_ends) journal_recorded_ends(session_id, execution_ids);
    for (const auto& [session_id, execution_ids] : cut_short_pipe_runs)
        end_unfollowed_runs(session_id, execution_ids, protocol::ExecutionState::Failed,
                            protocol::WorkerFailureReason::DaemonRestart);
    for (const auto& [session_id, execution_ids] : ended_pipe_runs)
        end_unfollowed_runs(session_id, execution_ids, protocol::ExecutionState::Orphaned);
    std::set<std::string> changed;
    for (const auto* ended : {&unjournaled_ends, &cut_short_pipe_runs, &ended_pipe_runs})
        for (const auto& [session_id, ids] : *ended) changed.insert(session_id);
    for (const std::string& session_id : changed) (void)persist_session_snapshot(session_id);

    *st.recovery_summary.lock() = scan.summary;
    // The journals were decoded on several threads, each in a heap of its own; what they freed
    // stays with the process unless it is given back.
    platform::return_free_heap();
    return scan.summary;
}

// A terminal run is on disk before its worker is spawned, and a pipe run before its program
// runs; one that the journal shows accepted without a record of its own was cut short before
// that, by the daemon's end, and nothing of it ever ran: it ends failed, as the restart found it. Only a start whose
// first events end the journal was cut short so. Anything the daemon journaled after them (a detach, another run's
// output) says it went on, and the start ended otherwise: answered with its error, its record written by an older
// version or lost. Such a start gains no end it never had.
void InProcessRuntime::end_starts_cut_short(
    const std::map<std::string, std::vector<protocol::TavrinEvent>>& trailing_starts) {
    RuntimeState& st = *state_;
    using protocol::EventKind;
    for (const auto& slot : st.all_sessions()) {
        std::vector<std::string> cut_short;
        std::string session_id;
        {
            std::lock_guard lk(slot->mu);
            session_id = slot->record.session_id();
            auto found = trailing_starts.find(session_id);
            if (found == trailing_starts.end()) continue;
            std::vector<const protocol::TavrinEvent*> accepted;
            for (const protocol::TavrinEvent& e : found->second) {
                if (!e.execution_id || e.kind != protocol::EventKind::ExecutionAccepted || !e.payload.is_object())
                    continue;
                auto mode = e.payload.find("terminal_mode");
                if (mode != e.payload.end() && mode->is_string() &&
                    (mode->get_ref<const std::string&>() == "pty" || mode->get_ref<const std::string&>() == "pipe"))
                    accepted.push_back(&e);
            }
            auto executions = st.executions.lock();
            for (const protocol::TavrinEvent* e : accepted) {
                if (executions->count(*e->execution_id) != 0) continue;
                ExecutionRecord record;
                record.handle.execution_id = *e->execution_id;
                record.handle.session_id = session_id;
                record.handle.lane_id = slot->record.view.lane_id;
                record.handle.state = protocol::ExecutionState::Starting;
                record.handle.started_at = e->timestamp;
                record.handle.event_cursor = e->sequence;
                record.client_id = e->client_id;
                record.correlation_id = "recovered";
                if (auto program = e->payload.find("program"); program != e->payload.end() && program->is_string())
                    record.program = program->get<std::string>();
                if (auto args = e->payload.find("args"); args != e->payload.end() && args->is_array())
                    for (const auto& a : *args)
                        if (a.is_string()) record.args.push_back(a.get<std::string>());
                executions->emplace(*e->execution_id, std::move(record));
                cut_short.push_back(*e->execution_id);
            }
        }
        if (cut_short.empty()) continue;
        end_unfollowed_runs(session_id, cut_short, protocol::ExecutionState::Failed,
                            protocol::WorkerFailureReason::DaemonRestart);
        (void)persist_session_snapshot(session_id);
    }
}

// The end a final record holds, journaled as the run would have journaled it (the exit, when the
// record has one, and the completion with its state), and the record written again with the
// completion's cursor.
void InProcessRuntime::journal_recorded_ends(const std::string& session_id,
                                             const std::vector<std::string>& execution_ids) {
    RuntimeState& st = *state_;
    auto slot = st.find_session(session_id);
    if (!slot) return;
    std::lock_guard lk(slot->mu);
    SessionRecord& s = slot->record;
    for (const std::string& id : execution_ids) {
        std::optional<protocol::ExecutionState> state;
        std::optional<protocol::ExitStatusRecord> exit;
        {
            auto executions = st.executions.lock();
            auto it = executions->find(id);
            if (it == executions->end()) continue;
            state = it->second.state();
            exit = it->second.exit_status;
        }
        const std::optional<std::int32_t> code = exit ? exit->code : std::nullopt;
        if (exit)
            hold_event(s, protocol::EventKind::ProcessExited, id, protocol::process_exited_payload(code, exit->signal));
        const bool by_exit =
            *state == protocol::ExecutionState::Completed || *state == protocol::ExecutionState::Failed;
        (void)write_execution_record(id, *state, s.log.last_numbered() + 1);
        hold_event(s, protocol::EventKind::ExecutionCompleted, id,
                   by_exit ? protocol::execution_completed_payload(code)
                           : protocol::execution_completed_payload(code, json::enum_name(*state)));
        note_run_ended(s, id);
    }
    (void)s.log.publish(s.log_owner(st.store), {});
    if (s.persistence == protocol::Persistence::Persistent) s.log.owe_record();
}

bool settle_journal_estimate(SessionRecord& session, const RuntimeStore& store) {
    if (!session.journal_estimate) return false;
    const JournalEstimate owed = *session.journal_estimate;
    session.journal_estimate.reset();
    durable::IoBytes bytes{owed.input_bytes, owed.output_bytes};
    auto count_before = [&]() -> bool {
        auto opened = durable::open_journal(store.raw(), session.session_id());
        if (!opened || !*opened) return true;
        auto counted = durable::count_journal_part((*opened)->get(), owed.before, {});
        if (!counted) return true;
        if (!counted->in_order || (counted->last_sequence && *counted->last_sequence >= owed.oldest_read)) return false;
        bytes.input_bytes = saturating_add(bytes.input_bytes, counted->input_bytes);
        bytes.output_bytes = saturating_add(bytes.output_bytes, counted->output_bytes);
        for (const durable::DamagedLine& d : counted->damaged)
            (void)store.raw().quarantine_event_line(session.session_id(), static_cast<std::size_t>(d.index), d.text,
                                                    "event line " + std::to_string(d.index + 1) + ": " + d.reason);
        return true;
    };
    if (!count_before()) {
        // Out of order: the events every reader takes, sorted, as the journal held them at start-up.
        bytes = {};
        (void)store.visit_journal(session.session_id(), 0, saturating_add(owed.through, 1),
                                  [&](protocol::TavrinEvent&& e) {
                                      bytes.add({e.sequence, e.kind, protocol::payload_byte_count(e.payload)});
                                      return true;
                                  });
    }
    if (bytes.input_bytes == 0 && bytes.output_bytes == 0) return false;
    session.view.token_meter.apply_estimated_bytes(bytes.input_bytes, bytes.output_bytes, platform::now_utc());
    return true;
}

std::optional<protocol::RecoverySummary> InProcessRuntime::recovery_summary() const {
    return *state_->recovery_summary.lock();
}

}  // namespace tavrin::runtime

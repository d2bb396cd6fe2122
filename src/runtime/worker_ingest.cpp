// What a session worker reports becomes the session's own: numbered events, state changes,
// the token meter, the process identity. Also giving up a worker-backed session and recording
// recovery verdicts.
#include <signal.h>

#include <limits>

#include "platform/signals.hpp"
#include "platform/utf8.hpp"
#include "protocol/checkpoint.hpp"
#include "protocol/events.hpp"
#include "protocol/worker_wire.hpp"
#include "runtime/durable/terminal_redaction.hpp"
#include "runtime/process_identity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"
#include "runtime/worker_link.hpp"
#include "runtime/worker_records.hpp"

namespace tavrin::runtime {

using protocol::ExecutionState;
using protocol::SessionState;

namespace {

std::optional<std::uint32_t> payload_pid(const nlohmann::json& payload, const char* key) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    const auto v = it->get<std::int64_t>();
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

std::optional<std::int32_t> payload_exit_code(const nlohmann::json& payload) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find("exit_code");
    if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    const auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(v);
}

// A terminal session after its run ended so: failed by a failure of its program (a non-zero
// exit, a death by a signal from outside, its time limit), else ready. Only a close closes.
SessionState session_state_after(ExecutionState ended) {
    return ended == ExecutionState::Failed || ended == ExecutionState::TimedOut ? SessionState::Failed
                                                                                : SessionState::Ready;
}

// The program's exit as the worker reports it. A death by a signal has no exit code, whatever a
// worker of an older version put there.
nlohmann::json exit_payload(nlohmann::json payload) {
    if (!payload.is_object()) return payload;
    if (auto signal = payload.find("signal"); signal != payload.end() && signal->is_string())
        payload["exit_code"] = nullptr;
    return payload;
}

protocol::ResumeMode resume_mode_for(protocol::RecoveryStatus status) {
    using S = protocol::RecoveryStatus;
    using M = protocol::ResumeMode;
    switch (status) {
        case S::NativeAttachAvailable:
            return M::NativeAttach;
        case S::ProcessAlivePtyUnavailable:
            return M::ProcessReattach;
        case S::ProcessExited:
        case S::EventReplayOnly:
            return M::EventReplayOnly;
        case S::RestartRequired:
            return M::RestartRequired;
        case S::ProcessIdentityReused:
        case S::ProcessMissing:
        case S::CorruptRecord:
        case S::UnsupportedRecordVersion:
            return M::NotResumable;
    }
    return M::NotResumable;
}

// The execution a worker event speaks for: the one the worker was started for. Several workers
// of one session may run at once, so a worker whose execution is not known speaks for none of
// them: its events still reach the session's log.
template <class F>
void for_target_execution(std::map<std::string, ExecutionRecord>& executions, const std::optional<std::string>& target,
                          F&& f) {
    if (!target) return;
    if (auto it = executions.find(*target); it != executions.end()) f(it->second);
}

}  // namespace

bool InProcessRuntime::ingest_worker_message(const std::string& session_id, WorkerFeed& feed,
                                             protocol::ServerMessage message) {
    std::vector<protocol::ServerMessage> one;
    one.push_back(std::move(message));
    return ingest_worker_messages(session_id, feed, one).stop;
}

namespace {

const protocol::ExecutionEvent* worker_event_of(const protocol::ServerMessage& message) {
    if (const auto* e = std::get_if<protocol::WorkerEventMessage>(&message)) return &e->event;
    if (const auto* o = std::get_if<protocol::WorkerOutput>(&message)) return &o->event;
    return nullptr;
}

}  // namespace

WorkerIngestOutcome InProcessRuntime::ingest_worker_messages(const std::string& session_id, WorkerFeed& feed,
                                                             std::vector<protocol::ServerMessage>& messages) {
    std::vector<protocol::WorkerMessage> decoded;
    decoded.reserve(messages.size());
    for (auto& message : messages) {
        protocol::WorkerMessage m;
        if (const auto* output = std::get_if<protocol::WorkerOutput>(&message))
            m.bytes = protocol::output_bytes(*output);
        m.message = std::move(message);
        decoded.push_back(std::move(m));
    }
    auto outcome = ingest_worker_messages(session_id, feed, decoded);
    // The caller keeps its messages when the journal could not take them.
    for (std::size_t i = 0; i < messages.size(); ++i) messages[i] = std::move(decoded[i].message);
    return outcome;
}

WorkerIngestOutcome InProcessRuntime::ingest_worker_messages(const std::string& session_id, WorkerFeed& feed,
                                                             std::vector<protocol::WorkerMessage>& messages) {
    RuntimeState& st = *state_;
    WorkerIngestOutcome outcome;

    // The execution the worker was started for. Without one on record, the session's current
    // execution when it belongs to this very worker; never just any execution of the session.
    std::optional<std::string> execution_id = feed.execution_id;
    if (!execution_id) {
        auto runtimes = st.session_runtimes.lock();
        if (auto it = runtimes->find(session_id);
            it != runtimes->end() && it->second.worker_generation == feed.generation)
            execution_id = it->second.active_execution_id;
    }

    auto slot = st.find_session(session_id);
    if (!slot) {
        outcome.stop = true;
        return outcome;
    }

    // What each taken message left behind for the steps outside the session's lock.
    struct Taken {
        const protocol::ExecutionEvent* event;
        std::uint64_t sequence;
    };
    std::vector<Taken> taken;
    bool only_output = true;
    bool any_output = false;
    // The batch's events are numbered and handed to the journal under the session's lock, synced
    // without it and shown under it again. What they change in the session's record is changed
    // when they are shown: nothing of the batch stands unless its events reach the journal.
    struct Change {
        std::string type;
        std::optional<ExecutionState> ended;  // the run's end, for a completion or a time-out
    };
    struct Effects {
        std::vector<Change> changes;
        std::uint64_t output_bytes = 0;
    };
    auto effects = std::make_shared<Effects>();
    std::shared_ptr<SessionLog::Publication> pending;
    platform::Utf8Carry saved_carry;
    std::uint64_t saved_through = 0;
    bool saved_run_over = false;
    std::optional<std::int32_t> saved_exit_code;
    bool saved_exited = false;
    // The execution whose end this batch reports: its state once the batch is shown.
    std::optional<std::string> reported;
    {
        std::lock_guard lk(slot->mu);
        SessionRecord& s = slot->record;
        const auto owner = s.log_owner(st.store);
        saved_carry = feed.utf8;
        saved_through = feed.ingested_through;
        saved_run_over = feed.run_over;
        saved_exit_code = feed.exit_code;
        saved_exited = feed.exited;
        std::vector<protocol::TavrinEvent> events;

        for (const auto& received : messages) {
            const protocol::ServerMessage& message = received.message;
            const protocol::ExecutionEvent* worker_event = worker_event_of(message);
            if (!worker_event) continue;
            const protocol::ExecutionEvent& e = *worker_event;
            // Only the feed's own worker's records: a link reads one worker, but a spool holds
            // every worker of the session.
            if (const auto& g = protocol::record_generation(message); g && *g != feed.generation) continue;
            const bool run_over = e.type == "process.error" || e.type == "session.completed";
            if (e.sequence <= feed.ingested_through) {
                if (run_over) {
                    outcome.stop = true;
                    break;
                }
                continue;
            }
            // Output whose data is not base64 is taken in as a plain event.
            const std::optional<std::string>& bytes = received.bytes;
            // A resource sample changes nothing of the session's record but its cursor.
            if (!bytes && e.type != "process.resource_sample") only_output = false;
            if (bytes) any_output = true;
            const auto append = [&](protocol::EventKind event_kind, nlohmann::json payload) {
                events.push_back(s.log.number(owner, event_kind, execution_id, std::move(payload)));
                events.back().timestamp = e.timestamp;
            };

            nlohmann::json payload;
            if (bytes) {
                const std::size_t size = bytes->size();
                effects->output_bytes += size;
                // A character the worker's read cut in two is decoded with the next output.
                // Terminal output is nearly always valid UTF-8: it is then redacted where it lies.
                std::string whole = feed.utf8.take(*bytes);
                const bool binary = !platform::is_valid_utf8(whole);
                std::string text =
                    durable::redact_terminal_output(binary ? platform::from_utf8_lossy(whole) : std::move(whole));
                payload = protocol::worker_output_payload(size, std::move(text), binary, e.sequence);
            } else {
                if ((e.type == "process.exit" || run_over) && !feed.utf8.empty()) {
                    // The terminal's output has ended inside a character: what is left is decoded as it is.
                    // Its bytes were counted with the output they came in.
                    const std::string rest = feed.utf8.finish();
                    nlohmann::json tail = protocol::terminal_output_payload(
                        "", durable::redact_terminal_output(platform::from_utf8_lossy(rest)), false);
                    tail["binary"] = true;
                    append(protocol::EventKind::TerminalOutput, std::move(tail));
                }
                nlohmann::json own = e.type == "process.exit" ? exit_payload(e.payload) : e.payload;
                if (e.type == "process.exit") {
                    feed.exited = true;
                    feed.exit_code = payload_exit_code(own);
                }
                // Every worker event carries its worker number, so a payload that is no object is wrapped.
                if (!own.is_object()) own = nlohmann::json{{"value", std::move(own)}};
                payload = protocol::worker_event_payload(std::move(own), e.sequence);
            }

            // A run's end is its execution's own: the state that terminate, interrupt, a close
            // or a time-out gave it first, else what the worker saw. A run has one terminal
            // event: a time-out's is execution_timed_out, and a worker's time-out or completion
            // after an end already decided adds none.
            std::optional<ExecutionState> ended;
            bool event_wanted = true;
            bool decided = false;  // its end came before this report
            if (e.type == "session.completed" || e.type == "process.timeout") {
                const bool timeout = e.type == "process.timeout";
                ended = timeout ? ExecutionState::TimedOut : completion_state(e.payload);
                // The program's exit code as the completion or the exit before it gave it; none
                // for a program a signal ended.
                nlohmann::json code = nullptr;
                if (e.payload.is_object() && e.payload.contains("exit_code"))
                    code = payload_exit_code(e.payload) ? nlohmann::json(*payload_exit_code(e.payload)) : nullptr;
                else if (feed.exited && feed.exit_code)
                    code = *feed.exit_code;
                auto executions = st.executions.lock();
                if (auto it = execution_id ? executions->find(*execution_id) : executions->end();
                    it != executions->end()) {
                    ExecutionRecord& rec = it->second;
                    // A cancel an interrupt asked for ended the run when the worker's signals
                    // ended its program; one that exited by itself ends by its exit.
                    if (!rec.end_decided() && *ended == ExecutionState::Canceled && rec.interrupt_cancel)
                        ended = code.is_null()         ? ExecutionState::Interrupted
                                : code.get<int>() == 0 ? ExecutionState::Completed
                                                       : ExecutionState::Failed;
                    if (!rec.end_decided()) {
                        rec.reported_end = *ended;
                        reported = rec.execution_id();
                    } else {
                        decided = true;
                        ended = rec.decided_state();
                    }
                }
                if (decided && (timeout || ended == ExecutionState::TimedOut)) event_wanted = false;
                if (!timeout) {
                    payload = protocol::worker_event_payload(
                        protocol::execution_completed_payload(std::nullopt, json::enum_name(*ended)), e.sequence);
                    payload["exit_code"] = std::move(code);
                }
            }
            if (event_wanted) {
                append(protocol::worker_event_kind(e.type, e.payload), std::move(payload));
                taken.push_back({&e, s.log.last_numbered()});
            }
            feed.ingested_through = e.sequence;

            // A worker's time-out that came after the run's end changes nothing.
            if (e.type == "process.started" || e.type == "process.error" ||
                (ended && (event_wanted || e.type == "session.completed")))
                effects->changes.push_back({e.type, ended});
            if (run_over) {
                feed.run_over = true;
                outcome.stop = true;
                break;
            }
        }

        // A closed session is still read until its worker reports the end of its run or goes
        // away: that end is what its execution's record and events are waiting for.
        if (events.empty() && !s.log.holds_events()) return outcome;
        pending = s.log.begin_publish(owner, std::move(events), [effects, reported, &st](protocol::SessionV1& view) {
            // The run's end is its state once its report can be seen, and not before: a caller
            // waiting for the end then finds its events.
            if (reported) {
                auto executions = st.executions.lock();
                if (auto it = executions->find(*reported); it != executions->end() && it->second.reported_end) {
                    if (!protocol::is_final(it->second.state())) it->second.handle.state = *it->second.reported_end;
                    it->second.reported_end.reset();
                }
            }
            if (effects->output_bytes > 0) {
                const auto now = platform::now_utc();
                if (!view.token_meter.model_id && view.model_id) view.token_meter.set_model_id(view.model_id, now);
                view.token_meter.apply_estimated_bytes(0, effects->output_bytes, now);
            }
            // Only a close closes, and what the worker reports afterwards does not reopen it.
            const bool closed = view.state == SessionState::Closed;
            for (const Change& c : effects->changes) {
                if (c.type == "process.started") {
                    if (!closed) view.state = SessionState::Running;
                    view.live = true;
                } else if (c.type == "process.error") {
                    if (!closed) view.state = SessionState::Failed;
                    view.live = false;
                } else if (c.type == "process.timeout") {
                    if (!closed) view.state = SessionState::Failed;
                } else {
                    if (!closed) view.state = session_state_after(*c.ended);
                    view.live = false;
                }
            }
        });
    }
    if (!slot->record.log.finish_publish(slot->mu, *pending)) {
        std::lock_guard lk(slot->mu);
        feed.utf8 = saved_carry;
        feed.ingested_through = saved_through;
        feed.run_over = saved_run_over;
        feed.exit_code = saved_exit_code;
        feed.exited = saved_exited;
        if (reported) {
            auto executions = st.executions.lock();
            if (auto it = executions->find(*reported); it != executions->end()) it->second.reported_end.reset();
        }
        outcome.stop = false;
        outcome.not_journaled = true;
        return outcome;
    }
    if (taken.empty()) return outcome;

    for (const Taken& t : taken) {
        const protocol::ExecutionEvent& e = *t.event;
        const auto pid = payload_pid(e.payload, "pid");
        if (pid) {
            bool wanted = false;
            {
                auto runtimes = st.session_runtimes.lock();
                auto it = runtimes->find(session_id);
                wanted = it != runtimes->end() && !it->second.process_identity &&
                         (!it->second.worker_generation || *it->second.worker_generation == feed.generation);
            }
            if (wanted) {
                auto group = payload_pid(e.payload, "process_group_id");
                auto identity = build_process_identity(*pid, group, "pty");
                auto runtimes = st.session_runtimes.lock();
                if (auto it = runtimes->find(session_id); it != runtimes->end() && !it->second.process_identity)
                    it->second.process_identity = std::move(identity);
            }
        }

        // The program's exit is not yet its outcome: the worker's completion that follows says
        // whether the run completed or failed, unless its end was decided before (above). The
        // completion is what says the program is gone, so the file is written then, or a
        // restart would find the run going and call it orphaned.
        std::vector<std::pair<std::string, std::pair<std::string, std::vector<std::string>>>> finished;
        if (e.type == "process.exit" || e.type == "session.completed" || e.type == "process.timeout") {
            const bool completion = e.type == "session.completed";
            auto executions = st.executions.lock();
            for_target_execution(*executions, execution_id, [&](ExecutionRecord& rec) {
                if (e.type == "process.exit" && protocol::is_final(rec.state())) return;
                rec.handle.event_cursor = t.sequence;
                if (completion || e.type == "process.timeout")
                    finished.push_back({rec.execution_id(), {rec.program, rec.args}});
            });
        }
        for (const auto& [id, command] : finished) (void)persist_execution_snapshot(id, command.first, command.second);

        if (e.type == "process.started" || e.type == "process.exit") {
            if (auto workspace = session_workspace(session_id)) {
                const bool exit = e.type == "process.exit";
                // The worker's exit names no pid: the execution's own is the one that ended.
                std::optional<std::uint32_t> process = pid;
                if (exit && !process && execution_id) {
                    auto executions = st.executions.lock();
                    if (auto it = executions->find(*execution_id); it != executions->end()) process = it->second.pid;
                }
                observe_workspace_process(*workspace,
                                          exit ? WorkspaceEventKind::ProcessExited : WorkspaceEventKind::ProcessStarted,
                                          session_id, process, session_harness(session_id),
                                          exit ? payload_exit_code(exit_payload(e.payload)) : std::nullopt);
            }
        }
    }

    // Output alone changes only the session's cursor and token meter, which start-up recovery
    // brings up to date from the journal: their record is written once a second while
    // output flows and once when it stops (the link asks for that), not per event. Resource
    // samples (two a second from every worker, idle or not) change only the cursor and make
    // no record due at all: with hundreds of sessions their writes alone would keep the
    // daemon busy.
    if (only_output) {
        if (any_output) {
            outcome.snapshot_owed = !write_session_snapshot_if_due(session_id);
        } else {
            std::lock_guard lk(slot->mu);
            outcome.snapshot_owed = slot->record.log.record_owed();  // output before still waits for its write
        }
    } else {
        (void)persist_session_snapshot(session_id);
    }
    return outcome;
}

void InProcessRuntime::fail_worker_session(const std::string& session_id, protocol::WorkerFailureReason reason) {
    RuntimeState& st = *state_;
    std::vector<std::pair<std::string, std::pair<std::string, std::vector<std::string>>>> failed;
    std::optional<protocol::WorkerIdentity> worker;
    // Its execution has failed and its worker is gone: nothing runs in the session any more.
    // Under the session's lock, so that nobody sees the session failed and still live or running.
    const auto end_what_ran = [&] {
        {
            auto runtimes = st.session_runtimes.lock();
            if (auto it = runtimes->find(session_id); it != runtimes->end()) {
                worker = it->second.worker_identity;
                it->second.active_execution_id.reset();
                it->second.control.reset();
            }
        }
        auto executions = st.executions.lock();
        for (auto& [id, e] : *executions) {
            if (e.session_id() != session_id || protocol::is_final(e.state())) continue;
            e.handle.state = ExecutionState::Failed;
            failed.push_back({id, {e.program, e.args}});
        }
    };
    if (auto slot = st.find_session(session_id)) {
        std::lock_guard lk(slot->mu);
        // A closed session's worker going away ends its run there (worker_stream_ended).
        if (slot->record.view.state == SessionState::Closed) return;
        slot->record.view.live = false;
        end_what_ran();
        // Each run that ends here ends with its own terminal event, in the session's batch.
        for (const auto& [id, command] : failed) {
            hold_event(slot->record, protocol::EventKind::ExecutionCompleted, id,
                       protocol::execution_completed_payload("failed", reason));
            note_run_ended(slot->record, id);
        }
        // A failed session with nothing left running has nothing more to lose: it is given up
        // once (a restart finds its worker gone again).
        const bool given_up = slot->record.view.state == SessionState::Failed && failed.empty();
        slot->record.view.state = SessionState::Failed;
        if (!given_up)
            push_event(slot->record, protocol::EventKind::SessionUnrecoverable, std::nullopt,
                       protocol::session_unrecoverable_payload(reason));
    } else {
        end_what_ran();
    }

    if (worker && worker_process_running(*worker)) (void)platform::send_signal(worker->worker_pid, SIGTERM);

    for (const auto& [id, command] : failed) (void)persist_execution_snapshot(id, command.first, command.second);
    (void)persist_session_snapshot(session_id);
}

void InProcessRuntime::worker_stream_ended(const std::string& session_id, WorkerFeed& feed) {
    // What it spooled and never sent comes first; should that hold its completion, its run
    // ended as reported and the worker's going is no failure.
    take_in_unsent_records(*this, state_->data_dir, session_id, feed);
    if (feed.run_over) return;
    // Another worker of the session may still run its own execution: only the last one to go
    // takes the session with it.
    const bool last = unfollow_worker(*state_, session_id, feed.generation);
    if (!session_is_closed(session_id)) {
        // A run whose end a stop decided waited for its worker to report its program's end;
        // gone without that report, the worker leaves the decided end to be shown here, before
        // anything its going does to the session.
        if (feed.execution_id) {
            bool claimed = false;
            {
                auto executions = state_->executions.lock();
                auto it = executions->find(*feed.execution_id);
                claimed = it != executions->end() && it->second.end_claimed && protocol::is_final(it->second.state());
            }
            if (claimed) end_unfollowed_runs(session_id, {*feed.execution_id}, ExecutionState::Failed);
        }
        if (!last && feed.execution_id && !feed.run_over) {
            end_worker_run(session_id, *feed.execution_id, protocol::WorkerFailureReason::WorkerDisappeared);
            return;
        }
        if (!last) return;
        fail_worker_session(session_id, protocol::WorkerFailureReason::WorkerDisappeared);
        return;
    }
    if (feed.run_over) return;
    // The session was closed and its worker went away without reporting how its run ended. A time-out has already given
    // its run a final state and terminal event.
    RuntimeState& st = *state_;
    std::vector<std::string> ended;
    std::vector<protocol::ProcessIdentity> programs;
    {
        auto executions = st.executions.lock();
        for_target_execution(*executions, feed.execution_id, [&](ExecutionRecord& e) {
            if (e.state() == ExecutionState::TimedOut) return;
            ended.push_back(e.execution_id());
            if (e.process_identity) programs.push_back(*e.process_identity);
        });
    }
    // Its program goes with it, if the worker's end left it behind.
    for (const auto& program : programs) {
        if (!verify_process_identity(program)) continue;
        if (program.process_group_id) (void)platform::send_signal_to_group(*program.process_group_id, SIGKILL);
        (void)platform::send_signal(program.pid, SIGKILL);
    }
    end_unfollowed_runs(session_id, ended, ExecutionState::Canceled);
    (void)flush_session_snapshot(session_id);
}

void InProcessRuntime::end_worker_run(const std::string& session_id, const std::string& execution_id,
                                      protocol::WorkerFailureReason reason) {
    std::optional<protocol::ProcessIdentity> program;
    {
        auto executions = state_->executions.lock();
        auto it = executions->find(execution_id);
        if (it == executions->end() || protocol::is_final(it->second.state())) return;
        program = it->second.process_identity;
    }
    // Its program goes with it, if the worker's end left it behind.
    if (program && verify_process_identity(*program)) {
        if (program->process_group_id) (void)platform::send_signal_to_group(*program->process_group_id, SIGKILL);
        (void)platform::send_signal(program->pid, SIGKILL);
    }
    end_unfollowed_runs(session_id, {execution_id}, ExecutionState::Failed, reason);
    (void)flush_session_snapshot(session_id);
}

void InProcessRuntime::release_worker_control(const std::string& session_id, const std::string& generation) {
    {
        auto runtimes = state_->session_runtimes.lock();
        if (auto it = runtimes->find(session_id); it != runtimes->end()) {
            SessionRuntime& entry = it->second;
            if (entry.worker_generation == generation) {
                // Another worker of the session still runs its run: its terminal is the session's again.
                if (!entry.take_over_from_others()) {
                    entry.control.reset();
                    // Its worker gone, a run that has ended no longer holds the session: nothing
                    // of it is live. One not ended (a link that broke) stays the session's.
                    if (entry.active_execution_id) {
                        auto executions = state_->executions.lock();
                        auto e = executions->find(*entry.active_execution_id);
                        if (e == executions->end() || e->second.end_decided()) entry.active_execution_id.reset();
                    }
                }
            } else {
                std::erase_if(entry.others, [&](const LinkedWorker& w) { return w.generation == generation; });
            }
        }
    }
    // The worker's output no longer flows in: the journal's descriptor is let go.
    state_->store.close_journal(session_id);
}

void InProcessRuntime::mark_recovery(const std::string& session_id, protocol::RecoveryStatus status,
                                     const std::string& message) {
    RuntimeState& st = *state_;
    std::optional<protocol::ProcessIdentity> identity;
    {
        auto runtimes = st.session_runtimes.lock();
        if (auto it = runtimes->find(session_id); it != runtimes->end()) identity = it->second.process_identity;
    }
    std::uint64_t cursor = 0;
    auto slot = st.find_session(session_id);
    if (slot) {
        std::lock_guard lk(slot->mu);
        cursor = slot->record.view.event_cursor;
    }

    protocol::SessionRecoveryInfo info;
    info.session_id = session_id;
    info.recovery_status = status;
    info.resume_mode = resume_mode_for(status);
    info.process_identity = std::move(identity);
    info.last_event_cursor = cursor;
    info.message = message;
    st.recovery.lock()->insert_or_assign(session_id, info);

    if (slot) {
        std::lock_guard lk(slot->mu);
        slot->record.view.recovery_status = status;
        slot->record.view.resume_mode = info.resume_mode;
    }
}

bool InProcessRuntime::session_is_closed(const std::string& session_id) const {
    auto slot = state_->find_session(session_id);
    if (!slot) return true;
    std::lock_guard lk(slot->mu);
    return slot->record.view.state == SessionState::Closed;
}

bool InProcessRuntime::execution_is_terminal(const std::string& execution_id) const {
    auto executions = state_->executions.lock();
    auto it = executions->find(execution_id);
    return it == executions->end() || protocol::is_final(it->second.state());
}

}  // namespace tavrin::runtime

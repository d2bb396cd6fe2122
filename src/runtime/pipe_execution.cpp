// The pipe-mode task: a child of the daemon on plain pipes. Every child, foreground or
// detached, gets one follower thread that turns its output into events, reaps it and brings
// the execution to its final state; a foreground start waits for that follower or for its
// time limit.
#include <signal.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/utf8.hpp"
#include "protocol/durable_records.hpp"
#include "protocol/events.hpp"
#include "protocol/execution.hpp"
#include "runtime/alongside.hpp"
#include "runtime/durable/terminal_redaction.hpp"
#include "runtime/execution_lifecycle.hpp"
#include "runtime/execution_state.hpp"
#include "runtime/process_identity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"
#include "worker/subprocess_adapter.hpp"

namespace tavrin::runtime {

namespace {

using protocol::EventKind;
using protocol::ExecutionState;

// How long a foreground run's process_started may wait for company in the journal.
constexpr std::chrono::milliseconds kStartShownWithin{50};

std::optional<std::int32_t> exit_code_of(const worker::ExitStatus& status) {
    if (!status.exited) return std::nullopt;
    return status.code;
}

// "SIGKILL", ... for a process a signal ended.
std::optional<std::string> signal_of(const worker::ExitStatus& status) {
    if (status.exited || status.signal <= 0) return std::nullopt;
    return platform::signal_name(status.signal);
}

protocol::ExitStatusRecord exit_record(const worker::ExitStatus& status) {
    protocol::ExitStatusRecord r;
    if (status.exited) r.code = status.code;
    r.signal = signal_of(status);
    return r;
}

}  // namespace

struct InProcessRuntime::PipeRun {
    std::string execution_id;
    std::string session_id;
    std::string lane_id;
    std::string client_id;
    std::string correlation_id;
    protocol::CheckpointPolicy checkpoint_policy = protocol::CheckpointPolicy::OnComplete;
    ExecutionTimer timer;
    /// False when the start's events could not be journaled: the run is only reaped.
    bool announced = true;
};

/// The pipe-mode task behind the lifecycle: the child itself, its follower thread, its wait.
class InProcessRuntime::PipeBackend final : public ExecutionBackend {
public:
    PipeBackend(InProcessRuntime& rt, const ExecutionLaunch& launch) : rt_(rt), st_(*rt.state_), launch_(launch) {}

    RuntimeResult<bool> start(protocol::ExecutionHandle& handle) override {
        const auto& request = launch_.request;
        const auto& session_id = launch_.session_id;
        worker::SubprocessSpec spec;
        spec.program = request.program;
        spec.args = request.args;
        spec.cwd = platform::from_utf8_lossy(launch_.cwd.native());
        spec.env = launch_.environment;
        spec.shell = false;
        // Nothing writes to a pipe child's input: a pipe is closed at once, so a reader sees end
        // of file instead of waiting forever; the daemon's own input is never handed on.
        spec.stdin_mode = request.stdin_mode == protocol::StdinMode::Pipe ? worker::SubprocessStdin::Piped
                                                                          : worker::SubprocessStdin::Null;
        // Anything still held goes out before the error, as it would after any other step.
        const auto refuse = [&](RuntimeError e) -> RuntimeResult<bool> {
            if (auto slot = st_.find_session(session_id)) {
                std::lock_guard lk(slot->mu);
                if (auto published = slot->record.log.publish(slot->record.log_owner(st_.store), {}); !published)
                    return unexpected(std::move(published).error());
            }
            return unexpected(std::move(e));
        };
        // Asking again would meet the same missing or unusable program.
        const auto unusable = [](const worker::WorkerError& error) {
            RuntimeError e = RuntimeError::process(error.text());
            e.not_retryable = true;
            return e;
        };
        // The program runs only once a restart can find it: its process is on disk first, in a
        // record saying the run is starting. A daemon that dies before takes the waiting child
        // with it, and nothing of the program has run.
        auto spawned = worker::spawn_gated_subprocess(spec);
        if (!spawned) return refuse(unusable(spawned.error()));
        if (auto recorded = record_start(static_cast<std::uint32_t>(spawned->child.pid)); !recorded) {
            worker::abandon_subprocess(*spawned);
            return refuse(std::move(recorded).error());
        }
        if (auto released = worker::release_subprocess(*spawned); !released) {
            forget_start();
            return refuse(unusable(released.error()));
        }

        child_ = std::make_shared<PipeChild>(std::move(spawned->child));
        pid_ = static_cast<std::uint32_t>(child_->pid());
        // release_subprocess returns only once the program runs: what /proc shows now is final.
        identity_ = build_process_identity(pid_, pid_, request.program, ExecKnown::Done);

        handle = launch_.handle(request.detach ? ExecutionState::Detached : ExecutionState::Running);
        handle.process = identity_;

        run_ = std::make_shared<PipeRun>();
        run_->execution_id = launch_.execution_id;
        run_->session_id = session_id;
        run_->lane_id = launch_.lane_id;
        run_->client_id = request.client_id;
        run_->correlation_id = request.correlation_id;
        run_->checkpoint_policy = request.checkpoint_policy;
        run_->timer = ExecutionTimer::start();

        // From here the child must always get its follower, whatever this start answers.
        auto slot = st_.find_session(session_id);
        if (!slot) {
            (void)child_->signal_group(SIGKILL);
            (void)launch_follower();
            return unexpected(RuntimeError::unknown_session(session_id));
        }
        RuntimeResult<void> announced;
        {
            std::lock_guard lk(slot->mu);
            if (request.detach) {
                // The answer names this event's number: journaled before it is given.
                announced = rt_.push_event_checked(slot->record, EventKind::ProcessStarted, launch_.execution_id,
                                                   protocol::process_started_payload(pid_, pid_));
            } else {
                // Journaled with the first output or the exit, or shortly after if neither comes
                // (see wait): a program that ends at once costs one sync for its whole run.
                rt_.hold_event(slot->record, EventKind::ProcessStarted, launch_.execution_id,
                               protocol::process_started_payload(pid_, pid_));
            }
            if (announced) {
                handle.event_cursor = slot->record.log.last_numbered();
                slot->record.view.state = protocol::SessionState::Running;
            }
        }
        if (!announced) {
            // Nobody may see this start: its program is stopped, and its follower only reaps it.
            run_->announced = false;
            (void)child_->signal_group(SIGKILL);
            (void)launch_follower();
            return unexpected(std::move(announced).error());
        }
        return true;
    }

    void describe(ExecutionRecord& record) const override {
        record.process_identity = identity_;
        record.child = child_;
        record.pid = pid_;
        record.process_group_id = pid_;
    }

    void recorded() override {
        SessionRuntime entry;
        entry.process_identity = identity_;
        entry.session_id = launch_.session_id;
        entry.lane_id = launch_.lane_id;
        entry.active_execution_id = launch_.execution_id;
        entry.cols = 120;
        entry.rows = 40;
        entry.mode = protocol::TerminalMode::Pipe;
        entry.pipe_mode = true;
        auto runtimes = st_.session_runtimes.lock();
        // A worker of the session still running its own run stays linked.
        if (auto it = runtimes->find(launch_.session_id); it != runtimes->end())
            entry.others = it->second.take_linked_workers();
        runtimes->insert_or_assign(launch_.session_id, std::move(entry));
    }

    bool notice_alongside() const override { return true; }

    void notice_start() override {
        const auto& request = launch_.request;
        rt_.observe_process_start(request.workspace, launch_.session_id, request.program, request.args,
                                  request.cwd ? *request.cwd : request.workspace, pid_);
    }

    // The durable file is written before the follower starts, so that it can never replace
    // the follower's final picture with this earlier one. The session's record is not written
    // on the way: everything a start changes in it a restart rebuilds from the journal and
    // this file (see catch_up_from_journal), and the maintenance pass writes it soon after.
    RuntimeResult<void> persist() override {
        return rt_.persist_execution_snapshot_owing_session(launch_.execution_id, launch_.request.program,
                                                            launch_.request.args);
    }

    // The run ends failed through its follower, as any killed program's does.
    void stop() override {
        (void)child_->signal_group(SIGKILL);
        (void)launch_follower();
    }

    RuntimeResult<ExecutionTimer> follow(protocol::ExecutionHandle&) override {
        const ExecutionTimer timer = run_->timer;
        ExecutionHost(rt_).observe_started(launch_, timer, "pipe pid=" + std::to_string(pid_));
        if (!launch_follower()) return unexpected(RuntimeError::process("no thread to follow the child"));
        return timer;
    }

    RuntimeResult<bool> wait(std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit) override {
        if (!child_->wait_finished_until(since + std::min(limit, kStartShownWithin))) {
            if (auto slot = st_.find_session(launch_.session_id)) {
                std::lock_guard lk(slot->mu);
                if (slot->record.log.holds_events()) {
                    if (auto published = slot->record.log.publish(slot->record.log_owner(st_.store), {}); !published) {
                        // Its start cannot be shown: the program is stopped, and the run ends
                        // failed through its follower as any killed program's does.
                        (void)child_->signal_group(SIGKILL);
                        return unexpected(std::move(published).error());
                    }
                }
            }
        }
        return child_->wait_finished_until(since + limit);
    }

    RuntimeResult<bool> enforce_time_limit(std::chrono::steady_clock::time_point since,
                                           std::chrono::milliseconds limit) override {
        auto outcome = rt_.enforce_execution_timeout(launch_.request.client_id, launch_.execution_id, limit, since);
        if (!outcome) return unexpected(std::move(outcome).error());
        return outcome->action == "timeout_enforced";
    }

    std::string timeout_detail() const override { return "pipe execution timeout"; }

private:
    // The record of a run whose program is about to run: its process, for a restart to end.
    RuntimeResult<void> record_start(std::uint32_t pid) {
        const auto& request = launch_.request;
        protocol::DurableExecutionRecord r;
        r.execution_id = launch_.execution_id;
        r.session_id = launch_.session_id;
        r.state = ExecutionState::Starting;
        protocol::ProcessIdentity identity;
        identity.pid = pid;
        identity.process_group_id = pid;
        if (auto t = platform::process_start_time_secs(static_cast<pid_t>(pid)); t && *t >= 0)
            identity.start_time = static_cast<std::uint64_t>(*t);
        identity.executable = request.program;
        r.process_identity = std::move(identity);
        r.program = durable::redact_terminal_output(request.program);
        r.args = durable::redact_arguments(request.args);
        r.started_at = launch_.started_at;
        if (auto slot = st_.find_session(launch_.session_id)) {
            std::lock_guard lk(slot->mu);
            r.last_event_cursor = slot->record.log.last_numbered();
        }
        r.client_id = request.client_id;
        // Not synced: it is there to find a program that outlived this process, and no program
        // outlives a power loss. The record written once the program runs is synced.
        std::lock_guard file(st_.execution_file_mu);
        if (auto saved = st_.store.save_execution_unsynced(r); !saved)
            return unexpected(RuntimeError::from_durable(saved.error()));
        return {};
    }

    // A start that failed after its record was written leaves no record, as one that failed
    // before.
    void forget_start() {
        std::lock_guard file(st_.execution_file_mu);
        std::error_code ec;
        std::filesystem::remove(st_.store.raw().execution_path(launch_.execution_id), ec);
    }

    // The child's follower thread; false when there was no thread to spare and the child was
    // ended and followed here instead, rather than left unowned.
    bool launch_follower() {
        auto follow = [weak = rt_.weak_from_this(), child = child_, run = run_](int stop_fd) {
            // A read may end inside a character; its first bytes wait for the next read of that stream.
            platform::Utf8Carry carry_out;
            platform::Utf8Carry carry_err;
            // What one pass read, journaled together; kept while the journal cannot take it.
            std::vector<StreamChunk> pending;
            const auto emit = [&](PipeStream stream, std::string_view bytes) {
                if (bytes.empty()) return;
                pending.push_back({stream == PipeStream::Stdout ? EventKind::Stdout : EventKind::Stderr,
                                   durable::redact_terminal_output(platform::from_utf8_lossy(bytes))});
            };
            const auto on_output = [&](PipeStream stream, std::string_view bytes) {
                emit(stream, (stream == PipeStream::Stdout ? carry_out : carry_err).take(bytes));
            };
            const auto flush = [&] {
                if (pending.empty()) return true;
                if (!run->announced) {
                    pending.clear();
                    return true;
                }
                auto rt = weak.lock();
                if (!rt) {
                    pending.clear();
                    return true;
                }
                if (!rt->emit_streams(run->session_id, run->execution_id, pending)) return false;
                pending.clear();
                return true;
            };
            auto status = child->follow(stop_fd, on_output, flush);
            emit(PipeStream::Stdout, carry_out.finish());
            emit(PipeStream::Stderr, carry_err.finish());
            if (status) {
                // The last characters wait for the journal as the rest did.
                for (int delay_ms = 10; !flush(); delay_ms = std::min(delay_ms * 2, 1000))
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            }
            if (status) {
                if (auto rt = weak.lock()) rt->finish_pipe_execution(*run, *status);
            }
            child->mark_finished();
        };
        if (st_.followers.start(follow)) return true;
        (void)child_->signal_group(SIGKILL);
        follow(-1);
        return false;
    }

    InProcessRuntime& rt_;
    RuntimeState& st_;
    const ExecutionLaunch& launch_;
    std::shared_ptr<PipeChild> child_;
    std::uint32_t pid_ = 0;
    protocol::ProcessIdentity identity_;
    std::shared_ptr<PipeRun> run_;
};

RuntimeResult<protocol::ExecutionHandle> InProcessRuntime::run_pipe_execution(const ExecutionLaunch& launch) {
    ExecutionHost host(*this);
    PipeBackend backend(*this, launch);
    return run_execution(host, launch, backend);
}

void InProcessRuntime::finish_pipe_execution(const PipeRun& run, const worker::ExitStatus& status) {
    if (!run.announced) return;
    RuntimeState& st = *state_;
    const std::optional<std::int32_t> exit_code = exit_code_of(status);

    bool live = false;
    std::optional<std::uint32_t> pid;
    bool known = false;
    // The run ends as its program ended: interrupted only when an interrupt's signal ended it.
    // The child is reaped by now, so no later interrupt can have reached it.
    bool interrupted = false;
    {
        auto executions = st.executions.lock();
        if (auto it = executions->find(run.execution_id); it != executions->end()) {
            it->second.exit_status = exit_record(status);
            live = !is_terminal_state(it->second.state());
            pid = it->second.pid;
            known = true;
            interrupted = !status.exited && it->second.ended_by_interrupt(status.signal);
        }
    }
    // The exit, the checkpoint and the completion are journaled in one batch, after the final
    // state is on disk; until then they are held, numbered in their order.
    // The exit is a fact even after a time-out or a terminate has decided the outcome.
    auto slot = st.find_session(run.session_id);
    if (slot) {
        std::lock_guard lk(slot->mu);
        hold_event(slot->record, EventKind::ProcessExited, run.execution_id,
                   protocol::process_exited_payload(exit_code, signal_of(status)));
    }
    // In the workspace before the completion can be seen; written while the final record syncs.
    std::optional<Alongside> notice;
    if (auto workspace = session_workspace(run.session_id)) {
        notice.emplace(
            [this, &run, pid, exit_code, workspace = std::move(*workspace), harness = session_harness(run.session_id)] {
                observe_workspace_process(workspace, WorkspaceEventKind::ProcessExited, run.session_id, pid, harness,
                                          exit_code);
            });
    }

    std::optional<protocol::TavrinCheckpoint> checkpoint;
    bool final_on_disk = false;
    bool completed_here = false;
    if (live) {
        if (slot && run.checkpoint_policy == protocol::CheckpointPolicy::OnComplete) {
            checkpoint = describe_checkpoint(*slot, run.client_id, run.correlation_id, run.execution_id, run.lane_id);
            std::lock_guard lk(slot->mu);
            hold_event(slot->record, EventKind::CheckpointCreated, checkpoint->execution_id,
                       protocol::checkpoint_created_payload(checkpoint->checkpoint_id));
        }

        const ExecutionState final_state = interrupted        ? ExecutionState::Interrupted
                                           : status.success() ? ExecutionState::Completed
                                                              : ExecutionState::Failed;
        // Whoever moves the record out of its live state decides the outcome; a time-out may
        // have done so since the look above.
        const auto claim = [&] {
            auto executions = st.executions.lock();
            auto it = executions->find(run.execution_id);
            if (it == executions->end() || is_terminal_state(it->second.state())) return false;
            it->second.handle.state = final_state;
            return true;
        };
        bool claimed = false;
        if (slot) {
            std::lock_guard lk(slot->mu);
            // On disk before anyone can see it: a client told "completed" must still read
            // "completed" after a crash. The record is written once, final, with the cursor of
            // the completion: nobody else numbers an event of this session while the lock is
            // held. Should a time-out win the claim below, the write at the end puts its state
            // on disk instead. The session's record is only owed: its state and cursor after
            // the run start-up recovery takes from the journal should it lag.
            final_on_disk = write_execution_record(run.execution_id, final_state, slot->record.log.last_numbered() + 1);
            if (notice) notice->wait();
            claimed = claim();
            if (claimed) {
                push_event(slot->record, EventKind::ExecutionCompleted, run.execution_id,
                           interrupted ? protocol::execution_completed_payload(exit_code, json::enum_name(final_state))
                                       : protocol::execution_completed_payload(exit_code));
                note_run_ended(slot->record, run.execution_id);
            }
            final_on_disk = final_on_disk && claimed;
            if (slot->record.persistence == protocol::Persistence::Persistent) slot->record.log.owe_record();
        } else {
            claimed = claim();
        }
        completed_here = claimed;
        if (claimed && !interrupted) {
            ExecutionTimer timer = run.timer;
            timer.finish();
            st.observability.record(ExecutionObservation::finished(run.correlation_id, run.execution_id, run.session_id,
                                                                   run.client_id, phase::kCompleted, FailureClass::None,
                                                                   timer.timing(), "pipe execution completed"));
        }
    }
    if (!completed_here && known && slot) {
        // Its outcome was decided before its program ended (terminate, interrupt, a time-out),
        // or while it was ending: the run still completes in its record and its events, and its
        // session no longer runs. A time-out has journaled its own terminal event.
        std::lock_guard lk(slot->mu);
        std::optional<ExecutionState> decided;
        {
            auto executions = st.executions.lock();
            if (auto it = executions->find(run.execution_id); it != executions->end()) decided = it->second.state();
        }
        if (decided && *decided != ExecutionState::TimedOut) {
            final_on_disk = write_execution_record(run.execution_id, *decided, slot->record.log.last_numbered() + 1);
            if (notice) notice->wait();
            push_event(slot->record, EventKind::ExecutionCompleted, run.execution_id,
                       protocol::execution_completed_payload(exit_code, json::enum_name(*decided)));
            note_run_ended(slot->record, run.execution_id);
        }
        if (slot->record.persistence == protocol::Persistence::Persistent) slot->record.log.owe_record();
    }
    if (notice) notice->wait();
    if (slot) {
        // What is still held (the execution was already decided) goes out on its own.
        std::lock_guard lk(slot->mu);
        if (slot->record.log.holds_events()) (void)slot->record.log.publish(slot->record.log_owner(st.store), {});
    }
    // Kept once the journal holds every event up to its cursor.
    if (checkpoint) (void)keep_checkpoint(*checkpoint, false);

    // The metrics learn how the process ended, unless a time-out took the execution: that
    // counts its own finish. The state is final by now and no longer changes.
    bool timed_out = false;
    {
        auto executions = st.executions.lock();
        if (auto it = executions->find(run.execution_id); it != executions->end())
            timed_out = it->second.state() == ExecutionState::TimedOut;
    }
    if (!timed_out)
        st.metrics->record_execution_finish(run.execution_id, status.success() ? "completed" : "failed", exit_code);

    {
        // The session no longer runs this execution.
        auto runtimes = st.session_runtimes.lock();
        auto it = runtimes->find(run.session_id);
        if (it != runtimes->end() && it->second.pipe_mode && it->second.active_execution_id == run.execution_id &&
            !it->second.take_over_from_others())
            runtimes->erase(it);
    }
    if (!final_on_disk) (void)persist_execution_outcome(run.execution_id, std::nullopt, false);
    // The journal's descriptor is kept while output flows, not for sessions that sit idle.
    st.store.close_journal(run.session_id);
}

}  // namespace tavrin::runtime

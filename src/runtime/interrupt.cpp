// execution/interrupt and execution/terminate, and the stop of an execution's program that
// terminate, a closing session, a caller gone and the sweeps share.
//
// Nothing here reaps: each child has exactly one waiter, the task that follows it, and a reap
// here would steal its exit status. They only signal, and only a process that still is the one
// recorded (process_stop.hpp). A final execution state is never changed.
#include <signal.h>

#include <nlohmann/json.hpp>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "protocol/events.hpp"
#include "protocol/execution.hpp"
#include "protocol/grants.hpp"
#include "runtime/detached_handles.hpp"
#include "runtime/execution_state.hpp"
#include "runtime/pipe_child.hpp"
#include "runtime/process_identity.hpp"
#include "runtime/process_stop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

namespace {

using protocol::ExecutionState;
using protocol::ProcessIdentity;
namespace targeted = protocol::targeted;

// What an operation found out about an execution, copied out under the executions lock.
struct Target {
    std::string session_id;
    std::optional<ProcessIdentity> process;
    std::optional<std::uint32_t> group;  // the group recorded for the execution
    std::shared_ptr<PipeChild> child;
    bool in_memory = false;
    ExecutionState state = ExecutionState::Running;  // as decided, when `decided`
    bool decided = false;
};

// The process to check before signalling: the recorded identity, else a bare pid checked by
// liveness only.
std::optional<ProcessIdentity> process_of(const ExecutionRecord& record) {
    if (record.process_identity) return record.process_identity;
    if (!record.pid) return std::nullopt;
    ProcessIdentity p;
    p.pid = *record.pid;
    p.process_group_id = record.process_group_id;
    p.executable = "unknown";
    return p;
}

Target target_of(const ExecutionRecord& record) {
    Target t;
    t.session_id = record.session_id();
    t.process = process_of(record);
    t.group = record.process_group_id;
    t.child = record.child;
    t.in_memory = true;
    t.state = record.decided_state();
    t.decided = record.end_decided();
    return t;
}

// The control channel of the linked worker started for this execution, if one runs it.
std::shared_ptr<ControlSender> worker_of(RuntimeState& st, const std::string& session_id,
                                         const std::string& execution_id) {
    auto runtimes = st.session_runtimes.lock();
    auto it = runtimes->find(session_id);
    return it == runtimes->end() ? nullptr : it->second.control_of(execution_id);
}

// Asks a worker to end its program; the failure's text when it cannot be asked.
RuntimeResult<void> ask_to_cancel(const std::shared_ptr<ControlSender>& worker) {
    if (!worker) return unexpected(RuntimeError::process("session has no live PTY worker"));
    if (auto sent = worker->try_send(ControlKind::cancel()); !sent)
        return unexpected(RuntimeError::process("worker control channel: " + sent.error().message));
    return {};
}

// Far beyond any real grace, and small enough that a deadline cannot overflow the clock.
constexpr std::uint64_t kLongestGraceMs = 100ull * 365 * 24 * 3600 * 1000;

int signal_number(protocol::InterruptSignal s) { return s == protocol::InterruptSignal::SigTerm ? SIGTERM : SIGINT; }

std::string already_final_text(ExecutionState state) {
    return "execution already " + std::string(json::enum_name(state)) + "; its state is unchanged";
}

// The program of an execution: its recorded process and group, and its pipe child.
StopTarget stop_target(const std::optional<ProcessIdentity>& process, std::vector<std::uint32_t> groups,
                       std::shared_ptr<PipeChild> child, bool root_too) {
    StopTarget target;
    target.process = process;
    target.groups = std::move(groups);
    target.child = std::move(child);
    target.root_too = root_too;
    return target;
}

}  // namespace

RuntimeResult<protocol::InterruptResult> InProcessRuntime::interrupt(
    const protocol::InterruptExecutionRequest& request) {
    RuntimeState& st = *state_;
    const std::string& id = request.execution_id;

    Target t;
    {
        auto executions = st.executions.lock();
        if (auto it = executions->find(id); it != executions->end()) {
            t = target_of(it->second);
        } else if (auto handle = find_detached_handle(st.data_dir, id)) {
            // Read inside the executions lock: that lock is always taken before the file's.
            t.session_id = handle->session_id;
            t.process = handle->process;
            if (t.process) t.group = t.process->process_group_id;
            t.state = handle->state;
        } else {
            return unexpected(RuntimeError::unknown_execution(id));
        }
    }

    if (t.session_id.empty())
        return unexpected(
            RuntimeError::authorization_denied("authorization_denied", "missing_session", "interrupt", ""));
    if (auto ok = assert_action(request.client_id, t.session_id, protocol::SessionAction::Interrupt); !ok)
        return unexpected(std::move(ok).error());

    protocol::InterruptResult reply;
    reply.execution_id = id;
    reply.signal = request.signal;
    // Only an in-memory record tells whether the execution is over; a handle from the detached
    // file is as it was at the start.
    const bool already_final = t.in_memory && t.decided;

    // An interrupt asks; it decides nothing. The run keeps its live state until its program has
    // ended, and then ends as it ended: interrupted only when the interrupt is what ended it.

    // The worker started for this execution hosts its program: it is asked to cancel and reports
    // what follows. An execution that is over gets no cancel, which would reach whatever the
    // worker runs now.
    const std::shared_ptr<ControlSender> worker = already_final ? nullptr : worker_of(st, t.session_id, id);
    if (worker) {
        reply.targeted = std::string(targeted::kProcessGroup);
        // Noted before the cancel goes out, and written down: the worker's report of the
        // program's end can be taken in before this call continues, and a restart right after
        // must still know that its cancelled completion is this interrupt's.
        bool noted = false;
        if (t.in_memory) {
            auto executions = st.executions.lock();
            if (auto it = executions->find(id);
                it != executions->end() && !it->second.end_decided() && !it->second.interrupt_cancel) {
                it->second.interrupt_cancel = true;
                noted = true;
            }
        }
        if (noted) (void)persist_execution_outcome(id, std::nullopt, false);
        auto queued = ask_to_cancel(worker);
        if (!queued) {
            if (noted) {
                {
                    auto executions = st.executions.lock();
                    if (auto it = executions->find(id); it != executions->end()) it->second.interrupt_cancel = false;
                }
                (void)persist_execution_outcome(id, std::nullopt, false);
            }
            reply.message = queued.error().message();
            return reply;
        }
        reply.delivered = true;
        st.metrics->count_interruption();
        return reply;
    }

    std::vector<std::uint32_t> groups;
    if (t.group) groups.push_back(*t.group);
    const StopTarget target = stop_target(t.process, std::move(groups), t.child, /*root_too=*/false);
    const int sig = signal_number(request.signal);
    Delivery d;
    // Whether the execution is still going: only then is anything recorded for this interrupt.
    bool going = !t.in_memory;
    if (t.in_memory && !already_final) {
        // Signalled and noted under the executions lock: the follower that reaps the program
        // decides its end under that lock, and must know of a signal that may have ended it.
        auto executions = st.executions.lock();
        d = deliver_signal(target, sig);
        if (auto it = executions->find(id); it != executions->end() && !it->second.end_decided()) {
            going = true;
            if (d.delivered) it->second.note_interrupt(sig);
        }
    } else {
        d = deliver_signal(target, sig);
    }
    reply.targeted = std::string(d.targeted);
    reply.delivered = d.delivered;

    if (d.targeted == targeted::kStalePidRejected) {
        reply.message = std::string(protocol::kStalePidMessage);
        return reply;
    }
    // Nothing more is recorded for an execution that is over; its answer says what was done.
    if (already_final) {
        if (!d.delivered) reply.message = already_final_text(t.state);
        return reply;
    }
    if (d.targeted != targeted::kNone && !d.delivered) {
        reply.message = "signal not delivered: " + d.failure;
        return reply;
    }

    if (!going) return reply;
    st.metrics->count_interruption();
    if (auto slot = st.find_session(t.session_id)) {
        std::lock_guard lk(slot->mu);
        const std::string text(d.targeted);
        push_event(slot->record, protocol::EventKind::ProcessInterrupted, id, {{"target", text}, {"targeted", text}});
    }
    return reply;
}

RuntimeResult<protocol::TerminateResult> InProcessRuntime::terminate(
    const protocol::TerminateExecutionRequest& request) {
    std::string session_id;
    {
        auto executions = state_->executions.lock();
        auto it = executions->find(request.execution_id);
        if (it == executions->end()) return unexpected(RuntimeError::unknown_execution(request.execution_id));
        session_id = it->second.session_id();
    }
    if (auto ok = assert_action(request.client_id, session_id, protocol::SessionAction::Terminate); !ok)
        return unexpected(std::move(ok).error());
    // The grace the client allows before the program is killed; the answer does not wait for it.
    const auto grace = std::chrono::milliseconds(std::min<std::uint64_t>(request.grace_period_ms, kLongestGraceMs));
    return stop_execution(request.execution_id, {SIGTERM, grace, request.kill_process_group},
                          ExecutionState::Terminated);
}

RuntimeResult<protocol::TerminateResult> InProcessRuntime::stop_execution(const std::string& id, const StopOrder& order,
                                                                          std::optional<ExecutionState> claim) {
    RuntimeState& st = *state_;
    protocol::TerminateResult reply;
    reply.execution_id = id;

    // The lock stays held while signalling, so the record cannot change under the decision.
    std::string session_id;
    bool claimed = false;
    bool worker_may_end = false;
    {
        auto executions = st.executions.lock();
        auto it = executions->find(id);
        if (it == executions->end()) return unexpected(RuntimeError::unknown_execution(id));
        ExecutionRecord& record = it->second;
        session_id = record.session_id();
        const bool already_final = record.end_decided();

        const std::optional<ProcessIdentity> process = process_of(record);
        std::vector<std::uint32_t> groups;
        if (order.kill_process_group && record.process_group_id) groups.push_back(*record.process_group_id);
        if (process && process->process_group_id && (groups.empty() || groups.front() != *process->process_group_id))
            groups.push_back(*process->process_group_id);

        const Delivery d = st.stops.stop(stop_target(process, std::move(groups), record.child, /*root_too=*/true),
                                         order.first_signal, order.grace);
        reply.targeted = std::string(d.targeted);
        reply.terminated = d.delivered;

        // A delivered stop answers as any delivery does; an execution that is over keeps its
        // state, and says so only when nothing was signalled.
        if (d.targeted == targeted::kNone) {
            reply.message = already_final ? already_final_text(record.decided_state())
                                          : std::string("no process is recorded for this execution");
        } else if (d.targeted == targeted::kStalePidRejected) {
            if (already_final) {
                reply.targeted = std::string(targeted::kNone);
                reply.message = already_final_text(record.decided_state());
            } else {
                reply.message = std::string(protocol::kStalePidMessage);
            }
        } else if (!d.delivered) {
            reply.message = "kill failed: " + d.failure;
        } else if (!already_final && claim) {
            record.handle.state = *claim;
            record.end_claimed = true;
            claimed = true;
        }
        worker_may_end = !d.delivered;
    }
    // A terminal run's worker knows its own child for certain: when the runtime's own signal
    // could not reach the program, the worker is asked to end it (hang-up, then SIGKILL to its
    // group). Only the worker still running this very execution is asked; it ignores the
    // request once its program has ended.
    if (worker_may_end && ask_to_cancel(worker_of(st, session_id, id)).has_value()) {
        reply.targeted = std::string(targeted::kProcessGroup);
        reply.terminated = true;
        reply.message.reset();
        auto executions = st.executions.lock();
        if (auto it = executions->find(id); it != executions->end() && claim && !it->second.end_decided()) {
            it->second.handle.state = *claim;
            it->second.end_claimed = true;
            claimed = true;
        }
    }
    // Written down at once: a worker's report of the program's end is shown as soon as it
    // arrives, and a restart must find the outcome in the file, not a running execution.
    if (claimed) (void)persist_execution_outcome(id, std::nullopt, false);
    return reply;
}

}  // namespace tavrin::runtime

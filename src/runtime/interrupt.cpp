// execution/interrupt and execution/terminate.
//
// Neither operation reaps: each child has exactly one waiter, the task that follows it, and a
// reap here would steal its exit status. They only signal, and only a process that still is the
// one recorded (pid guard, then the recorded identity). A pipe child is signalled through its
// handle, which refuses once the child is reaped; any other process is pinned by a pidfd across
// the check where the kernel allows. A final execution state is never changed.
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
    ExecutionState state = ExecutionState::Running;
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
    t.state = record.state();
    return t;
}

// Whether the session's worker link is there and was started for this execution.
bool worker_runs(RuntimeState& st, const std::string& session_id, const std::string& execution_id) {
    auto runtimes = st.session_runtimes.lock();
    auto it = runtimes->find(session_id);
    return it != runtimes->end() && it->second.has_terminal() && it->second.active_execution_id == execution_id;
}

int signal_number(protocol::InterruptSignal s) { return s == protocol::InterruptSignal::SigTerm ? SIGTERM : SIGINT; }

std::string already_final_text(ExecutionState state) {
    return "execution already " + std::string(json::enum_name(state)) + "; its state is unchanged";
}

struct Delivery {
    std::string_view targeted = targeted::kNone;
    bool delivered = false;
    std::string failure;  // why a signal that was aimed could not be sent
};

// Whether the (verified) process still belongs to `group`, so that signalling the group reaches
// the recorded execution and not a group whose number was handed out again.
bool still_in_group(const ProcessIdentity& process, std::uint32_t group) {
    auto current = platform::process_group_of(static_cast<pid_t>(process.pid));
    return current && static_cast<std::int64_t>(*current) == static_cast<std::int64_t>(group);
}

// Sends `sig` to the groups (each only while the verified process is still in it) and, when
// `root_too` is set or no group was reached, to the process itself.
Delivery deliver(const std::optional<ProcessIdentity>& process, const std::vector<std::uint32_t>& groups, int sig,
                 bool root_too, const std::shared_ptr<PipeChild>& pipe_child) {
    Delivery d;
    if (!process) {
        // Nothing recorded to check a group against; the pid guard still applies.
        for (std::uint32_t g : groups) {
            d.targeted = targeted::kProcessGroup;
            if (auto sent = platform::send_signal_to_group(g, sig))
                d.delivered = true;
            else
                d.failure = sent.error().message;
        }
        return d;
    }

    if (!platform::is_signalable_pid(process->pid)) return {targeted::kStalePidRejected, false, {}};
    // Our own pipe child cannot be mistaken while unreaped, and its handle refuses after that.
    PipeChild* child =
        pipe_child && static_cast<std::int64_t>(pipe_child->pid()) == static_cast<std::int64_t>(process->pid)
            ? pipe_child.get()
            : nullptr;
    platform::UniqueFd pin;
    if (child) {
        // Its pid and group name nobody else until its follower reaps it, whatever program it
        // runs by now; only one that has already ended is left to that follower.
        if (platform::process_ended(child->pid())) return {targeted::kStalePidRejected, false, {}};
    } else {
        // Pin any other process before checking it: a pid freed and reused after the check
        // cannot then be hit through the pidfd.
        if (platform::pidfd_supported())
            if (auto fd = platform::pidfd_open(static_cast<pid_t>(process->pid))) pin = std::move(*fd);
        if (!verify_process_identity(*process)) return {targeted::kStalePidRejected, false, {}};
    }

    bool group_hit = false;
    bool group_aimed = false;
    for (std::uint32_t g : groups) {
        if (!still_in_group(*process, g)) continue;
        group_aimed = true;
        const bool own_group = child && static_cast<std::int64_t>(child->pid()) == static_cast<std::int64_t>(g);
        if (auto sent = own_group ? child->signal_group(sig) : platform::send_signal_to_group(g, sig))
            group_hit = true;
        else
            d.failure = sent.error().message;
    }
    bool root_hit = false;
    if (root_too || !group_hit) {
        auto sent = child ? child->signal(sig)
                    : pin ? platform::pidfd_send_signal(pin.get(), sig)
                          : platform::send_signal(process->pid, sig);
        if (sent)
            root_hit = true;
        else if (d.failure.empty())
            d.failure = sent.error().message;
    }
    d.delivered = group_hit || root_hit;
    if (group_hit || (group_aimed && !root_hit))
        d.targeted = targeted::kProcessGroup;
    else
        d.targeted = targeted::kRootProcess;
    if (d.delivered) d.failure.clear();
    return d;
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
    const bool already_final = t.in_memory && is_terminal_state(t.state);

    // Sets the state under the executions lock, unless the execution ended meanwhile; false
    // when nothing may be recorded for this interrupt.
    auto mark_interrupted = [&]() {
        if (!t.in_memory) return true;
        auto executions = st.executions.lock();
        auto it = executions->find(id);
        if (it == executions->end() || is_terminal_state(it->second.state())) return false;
        it->second.handle.state = ExecutionState::Interrupted;
        return true;
    };

    // A worker hosts the session's process: it is asked to cancel and reports what follows. An
    // execution that is over gets no cancel, which would reach whatever the worker runs now.
    if (!already_final && session_is_worker_backed(t.session_id)) {
        reply.targeted = std::string(targeted::kProcessGroup);
        // Recorded before the cancel goes out: the worker's report of the program's end can be
        // taken in before this call continues, and would otherwise leave the execution canceled.
        std::optional<ExecutionState> before;
        if (t.in_memory) {
            auto executions = st.executions.lock();
            if (auto it = executions->find(id); it != executions->end() && !is_terminal_state(it->second.state())) {
                before = it->second.state();
                it->second.handle.state = ExecutionState::Interrupted;
            }
        }
        // And written down before the cancel goes out: the worker's completion is shown as soon
        // as it arrives, and a restart right after must not find the execution running in its
        // file and take the worker's "canceled" for its outcome.
        if (before) (void)persist_execution_outcome(id, std::nullopt, false);
        auto queued = send_worker_control(t.session_id, ControlKind::cancel());
        if (!queued) {
            if (before) {
                {
                    auto executions = st.executions.lock();
                    if (auto it = executions->find(id);
                        it != executions->end() && it->second.state() == ExecutionState::Interrupted)
                        it->second.handle.state = *before;
                }
                (void)persist_execution_outcome(id, std::nullopt, false);
            }
            reply.message = queued.error().message();
            return reply;
        }
        reply.delivered = true;
        if (!t.in_memory || before) st.metrics->count_interruption();
        return reply;
    }

    std::vector<std::uint32_t> groups;
    if (t.group) groups.push_back(*t.group);
    const Delivery d = deliver(t.process, groups, signal_number(request.signal), /*root_too=*/false, t.child);
    reply.targeted = std::string(d.targeted);
    reply.delivered = d.delivered;

    if (d.targeted == targeted::kStalePidRejected) {
        reply.message = std::string(protocol::kStalePidMessage);
        return reply;
    }
    if (already_final) {
        reply.message = already_final_text(t.state);
        return reply;
    }
    if (d.targeted != targeted::kNone && !d.delivered) {
        reply.message = "signal not delivered: " + d.failure;
        return reply;
    }

    if (!mark_interrupted()) return reply;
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
    RuntimeState& st = *state_;
    const std::string& id = request.execution_id;

    std::string session_id;
    {
        auto executions = st.executions.lock();
        auto it = executions->find(id);
        if (it == executions->end()) return unexpected(RuntimeError::unknown_execution(id));
        session_id = it->second.session_id();
    }
    if (auto ok = assert_action(request.client_id, session_id, protocol::SessionAction::Terminate); !ok)
        return unexpected(std::move(ok).error());

    protocol::TerminateResult reply;
    reply.execution_id = id;

    // The lock stays held while signalling, so the record cannot change under the decision.
    // Terminate never waits: grace_period_ms is not used.
    bool terminated_now = false;
    bool worker_may_kill = false;
    {
        auto executions = st.executions.lock();
        auto it = executions->find(id);
        if (it == executions->end()) return unexpected(RuntimeError::unknown_execution(id));
        ExecutionRecord& record = it->second;
        const bool already_final = is_terminal_state(record.state());

        const std::optional<ProcessIdentity> process = process_of(record);
        std::vector<std::uint32_t> groups;
        if (request.kill_process_group && record.process_group_id) groups.push_back(*record.process_group_id);
        if (process && process->process_group_id && (groups.empty() || groups.front() != *process->process_group_id))
            groups.push_back(*process->process_group_id);

        const Delivery d = deliver(process, groups, SIGKILL, /*root_too=*/true, record.child);
        reply.targeted = std::string(d.targeted);
        reply.terminated = d.delivered;

        if (d.targeted == targeted::kNone) {
            reply.message = already_final ? already_final_text(record.state())
                                          : std::string("no process is recorded for this execution");
        } else if (d.targeted == targeted::kStalePidRejected) {
            if (already_final) {
                reply.targeted = std::string(targeted::kNone);
                reply.message = already_final_text(record.state());
            } else {
                reply.message = std::string(protocol::kStalePidMessage);
            }
        } else if (!d.delivered) {
            reply.message = "kill failed: " + d.failure;
        } else if (already_final) {
            reply.message = already_final_text(record.state());
        } else {
            record.handle.state = ExecutionState::Terminated;
            terminated_now = true;
        }
        worker_may_kill = !d.delivered;
    }
    // A terminal run's worker knows its own child for certain: when the runtime's own kill could
    // not reach the program, the worker is asked to end it (hang-up, then SIGKILL to its group).
    // Only the worker still running this very execution is asked; it ignores the request once
    // its program has ended.
    if (worker_may_kill && worker_runs(st, session_id, id) &&
        send_worker_control(session_id, ControlKind::cancel()).has_value()) {
        reply.targeted = std::string(targeted::kProcessGroup);
        reply.terminated = true;
        reply.message.reset();
        auto executions = st.executions.lock();
        if (auto it = executions->find(id); it != executions->end()) {
            if (is_terminal_state(it->second.state()))
                reply.message = already_final_text(it->second.state());
            else {
                it->second.handle.state = ExecutionState::Terminated;
                terminated_now = true;
            }
        }
    }
    // Written down at once: a worker's report of the program's end is shown as soon as it
    // arrives, and a restart must find the outcome in the file, not a running execution.
    if (terminated_now) (void)persist_execution_outcome(id, std::nullopt, false);
    return reply;
}

}  // namespace tavrin::runtime

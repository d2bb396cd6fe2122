/*
 * Takes one started execution from its program's launch to the handle that answers the caller,
 * leaving whatever depends on how the program runs to an ExecutionBackend. run_execution starts
 * the program, puts its record in the shared executions map, persists it, stores the handle under
 * the idempotency key and passes the run to its follower, in that order. A detached run is
 * answered there; a foreground one goes on to wait_foreground and, once its limit has passed, to
 * enforce_time_limit. When persisting or remembering fails, the program is stopped before the
 * error is returned.
 */
#include "runtime/execution_lifecycle.hpp"

#include <signal.h>

#include <algorithm>
#include <optional>

#include "protocol/execution.hpp"
#include "protocol/idempotency.hpp"
#include "runtime/alongside.hpp"
#include "runtime/detached_handles.hpp"
#include "runtime/durable/terminal_redaction.hpp"
#include "runtime/process_stop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"

namespace tavrin::runtime {

namespace {

constexpr std::uint64_t kDefaultTimeoutMs = 30000;
// Far beyond any real limit, and small enough that a deadline cannot overflow the clock.
constexpr std::uint64_t kLongestWaitMs = 100ull * 365 * 24 * 3600 * 1000;

// How often a foreground wait looks whether its caller is still there.
constexpr std::chrono::milliseconds kCallerCheck{100};

// A request without a timeout gets 30000 ms. A timeout of 0 counts as given and stays 0, and
// anything above kLongestWaitMs is cut down to it.
std::chrono::milliseconds foreground_limit(const std::optional<std::uint64_t>& timeout_ms) {
    return std::chrono::milliseconds(std::min(timeout_ms.value_or(kDefaultTimeoutMs), kLongestWaitMs));
}

// The foreground wait. A run whose caller has gone has nobody left to stop it or read its end,
// so it is ended as a hang-up ends a program whose terminal has closed (SIGHUP to its group,
// SIGKILL after the grace), and waited for.
RuntimeResult<bool> wait_foreground(ExecutionHost& host, const ExecutionLaunch& launch, ExecutionBackend& backend,
                                    std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit) {
    if (!launch.caller_gone) return backend.wait(since, limit);
    for (;;) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
        // backend.wait counts its limit from `since`, not from now, so each slice ends at the
        // elapsed time plus 100 ms: 250 ms in, the next slice ends at 350, or at 300 if that is
        // the limit.
        const std::chrono::milliseconds until = std::min(limit, waited + kCallerCheck);
        auto ended = backend.wait(since, until);
        // Looked at before the caller's flag, so a run that has ended is reported as ended even if
        // its caller has left. False goes back only when the slice reached the full limit.
        if (!ended || *ended || until >= limit) return ended;
        if (!launch.caller_gone->load()) continue;
        (void)host.runtime().stop_execution(launch.execution_id, {SIGHUP, kDefaultStopGrace, true},
                                            protocol::ExecutionState::Terminated);
        // Still bound by the original limit: a stopped run that outlasts it yields false, and
        // run_execution then enforces the time limit.
        return backend.wait(since, limit);
    }
}

}  // namespace

ExecutionRecord ExecutionHost::execution_record(const protocol::ExecuteRequest& request,
                                                const protocol::ExecutionHandle& handle) {
    ExecutionRecord record;
    record.timeout_ms = request.timeout_ms;
    record.handle = handle;
    record.client_id = request.client_id;
    record.correlation_id = request.correlation_id;
    // What the runtime keeps of the command is what it shows: nothing starts it again from here.
    record.program = durable::redact_terminal_output(request.program);
    record.args = durable::redact_arguments(request.args);
    record.detach = request.detach;
    return record;
}

RuntimeResult<void> ExecutionHost::remember_start(const protocol::ExecuteRequest& request,
                                                  const protocol::ExecutionHandle& handle) const {
    if (!request.idempotency_key) return {};
    // Saved under the same scope, key and request hash that execute_with_terminal checks, so a
    // repeat of the request finds this handle instead of running again.
    auto value = handle.to_json_value();
    if (!value) return unexpected(RuntimeError::json(value.error().message));
    (void)runtime_.state().store.save_idempotency_with_hash(protocol::execution_start_scope(request.client_id),
                                                            *request.idempotency_key,
                                                            protocol::execution_idempotency_hash(request), *value);
    return {};
}

void ExecutionHost::observe_started(const ExecutionLaunch& launch, const ExecutionTimer& timer,
                                    std::string detail) const {
    runtime_.state().observability.record(
        ExecutionObservation::started(launch.request.correlation_id, launch.execution_id, launch.session_id,
                                      launch.request.client_id, timer.timing(), std::move(detail)));
}

RuntimeResult<protocol::ExecutionHandle> run_execution(ExecutionHost& host, const ExecutionLaunch& launch,
                                                       ExecutionBackend& backend) {
    const protocol::ExecuteRequest& request = launch.request;
    RuntimeState& st = host.runtime().state();

    protocol::ExecutionHandle handle;
    auto running = backend.start(handle);
    if (!running) return unexpected(std::move(running).error());
    // The run is already over, so nothing is recorded, persisted or kept under the idempotency
    // key.
    if (!*running) return handle;

    // In the workspace before the follower can report the exit, and before any answer.
    std::optional<Alongside> notice;
    if (backend.notice_alongside()) notice.emplace([&backend] { backend.notice_start(); });

    {
        // Filled in before the map is locked; the lock lasts only for the insert statement, so
        // recorded() runs without it.
        ExecutionRecord record = ExecutionHost::execution_record(request, handle);
        backend.describe(record);
        st.executions.lock()->insert_or_assign(launch.execution_id, std::move(record));
    }
    backend.recorded();

    auto persisted = backend.persist();
    // Waited for whether or not persist() succeeded, so the notice is not still being written when
    // stop() or the follower takes over.
    if (notice) notice->wait();
    if (!persisted) {
        backend.stop();
        return unexpected(std::move(persisted).error());
    }
    if (!notice) backend.notice_start();
    if (auto remembered = host.remember_start(request, handle); !remembered) {
        backend.stop();
        return unexpected(std::move(remembered).error());
    }

    auto timer = backend.follow(handle);
    if (!timer) return unexpected(std::move(timer).error());

    // No time limit is enforced here for a detached run; its timeout_ms is only kept in the
    // record.
    if (request.detach) {
        if (auto saved = persist_detached_handle(st.data_dir, handle); !saved)
            return unexpected(RuntimeError::process(saved.error().message));
        return handle;
    }

    const std::chrono::milliseconds limit = foreground_limit(request.timeout_ms);
    // Taken once, after the follower has the run, so time spent persisting does not count against
    // the limit. The wait and the enforcement measure from this same point.
    const auto since = std::chrono::steady_clock::now();
    auto ended = wait_foreground(host, launch, backend, since, limit);
    if (!ended) return unexpected(std::move(ended).error());
    if (!*ended) {
        auto enforced = backend.enforce_time_limit(since, limit);
        if (!enforced) return unexpected(std::move(enforced).error());
        // False means this call did not end the run, so no timeout is recorded for it.
        if (*enforced) {
            ExecutionTimer finished = *timer;
            finished.finish();
            st.observability.record(ExecutionObservation::finished(
                request.correlation_id, launch.execution_id, launch.session_id, request.client_id, phase::kTimedOut,
                FailureClass::Timeout, finished.timing(), backend.timeout_detail()));
        }
    }
    // The local handle dates from the start, so the runtime's current one is preferred and the
    // local one is only the fallback.
    return host.runtime().get_execution(launch.execution_id).value_or(handle);
}

}  // namespace tavrin::runtime

// The pseudo-terminal branch of execution start: brings up a session worker, links it and
// follows the execution until it ends, times out, or (detached) runs.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "protocol/execution.hpp"
#include "protocol/idempotency.hpp"
#include "protocol/worker_wire.hpp"
#include "runtime/detached_handles.hpp"
#include "runtime/observability.hpp"
#include "runtime/process_identity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"
#include "runtime/worker_link.hpp"
#include "runtime/worker_spawn.hpp"
#include "worker/identity.hpp"

namespace tavrin::runtime {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::ExecutionState;

namespace {

constexpr auto kReadyWait = 8s;
constexpr auto kReadyRetry = 50ms;
constexpr auto kSettle = 30ms;
constexpr auto kPoll = 40ms;
constexpr std::uint64_t kDefaultForegroundMs = 30000;
// Beyond this a foreground wait is as good as unlimited, and the clock's arithmetic stays safe.
constexpr std::uint64_t kLongestForegroundMs = 10ull * 365 * 24 * 3600 * 1000;

bool regular_file_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A short program's whole run can fit between two hello attempts; once the worker has ended
// there is nobody left to answer, and its spool already tells what happened.
bool worker_has_ended(const fs::path& data_dir, const std::string& session_id, const std::string& generation) {
    auto path = worker::identity_path(data_dir, session_id);
    if (!path) return false;
    auto identity = worker::load_identity(*path);
    return identity && identity->generation == generation && !worker_process_running(*identity);
}

}  // namespace

RuntimeResult<protocol::ExecutionHandle> InProcessRuntime::run_pty_execution(const ExecutionLaunch& handover) {
    const auto& request = handover.request;
    const auto& session_id = handover.session_id;
    const auto& lane_id = handover.lane_id;
    const auto& execution_id = handover.execution_id;
    const auto& cwd = handover.cwd;
    const auto& environment = handover.environment;
    RuntimeState& st = *state_;
    auto executable = locate_worker_executable(st.worker_bin);
    if (!executable || !regular_file_at(*executable))
        return unexpected(RuntimeError::process("session worker binary not found at " + st.worker_bin.string()));

    const std::string generation = new_worker_generation();
    std::uint64_t initial_sequence = 0;
    std::uint16_t cols = 120;
    std::uint16_t rows = 40;
    if (auto slot = st.find_session(session_id)) {
        std::lock_guard lk(slot->mu);
        initial_sequence = slot->record.log.last_numbered();
        if (slot->record.terminal.cols > 0) cols = slot->record.terminal.cols;
        if (slot->record.terminal.rows > 0) rows = slot->record.terminal.rows;
    }

    const auto config = worker::spawn_config(session_id, generation, st.data_dir, request.program, request.args,
                                             platform::from_utf8_lossy(cwd.native()), environment, rows, cols,
                                             worker_timeout_seconds(request.timeout_ms), initial_sequence, {});
    // Whatever this worker writes to the session's log comes after this point.
    const std::uint64_t log_mark = worker_log_end(st.data_dir, session_id);
    auto spawned = spawn_worker_process(st.worker_bin, config);
    if (!spawned) return unexpected(RuntimeError::process(spawned.error().text()));
    const std::uint32_t worker_pid = *spawned;
    // The program may already run: a start that fails from here on ends it first.
    auto abandon = [&, &sid = session_id](std::string text) {
        stop_started_worker(st.data_dir, sid, generation, worker_pid);
        RuntimeError e = RuntimeError::process(std::move(text));
        e.not_retryable = true;
        return unexpected(std::move(e));
    };

    auto feed = std::make_shared<WorkerFeed>();
    feed->generation = generation;
    feed->execution_id = execution_id;
    feed->ingested_through = initial_sequence;

    std::optional<WorkerHandshake> link;
    std::string last_error = "session worker did not become ready";
    bool worker_ended = false;
    const auto ready_deadline = Clock::now() + kReadyWait;
    // A worker is usually listening within a few milliseconds: the first tries come soon.
    auto retry = std::chrono::milliseconds(2);
    while (Clock::now() < ready_deadline) {
        auto hello = connect_worker_hello(st.data_dir, session_id, generation, initial_sequence);
        if (hello) {
            link = std::move(*hello);
            break;
        }
        last_error = hello.error().text();
        if (!platform::process_running(static_cast<pid_t>(worker_pid)) ||
            worker_has_ended(st.data_dir, session_id, generation)) {
            worker_ended = true;
            break;
        }
        std::this_thread::sleep_for(retry);
        retry = std::min<std::chrono::milliseconds>(retry * 2, kReadyRetry);
    }

    if (!link) {
        ReattachOutcome outcome = reattach_worker(st.data_dir, session_id, generation, initial_sequence);
        if (outcome.kind == ReattachOutcome::Kind::Attached) {
            link = std::move(outcome.handshake);
        } else if (outcome.kind == ReattachOutcome::Kind::Completed) {
            // The whole run happened before any hello got through; its spool tells what it did.
            // Running: the worker's completion decides.
            ExecutionRecord record = execution_record(request, handover.handle(ExecutionState::Running));
            st.executions.lock()->insert_or_assign(execution_id, record);
            ingest_finished_worker(*this, session_id, *feed, std::move(outcome.records));
            observe_coordination_command(request.workspace, session_id, request.program, request.args, cwd,
                                         std::nullopt);
            if (auto handle = get_execution(execution_id)) return *handle;
            record.handle.state = ExecutionState::Completed;
            return record.handle;
        } else {
            // A worker that ended before any hello got through says why in its log, as it would
            // on its way out of any failed start: a program it could not start is the answer.
            if (worker_ended || !platform::process_running(static_cast<pid_t>(worker_pid))) {
                if (auto report = worker_exit_report(st.data_dir, session_id, log_mark)) return abandon(*report);
            }
            return abandon(last_error);
        }
    }

    // ---- The live worker becomes the execution.
    WorkerHandshake handshake = std::move(*link);
    const protocol::WorkerIdentity identity = handshake.hello.identity;
    if (!identity.child_pid) return abandon("session worker has no child pid");
    const std::uint32_t child_pid = *identity.child_pid;
    std::uint32_t group = child_pid;
    if (identity.process_group_id && *identity.process_group_id > 0)
        group = static_cast<std::uint32_t>(*identity.process_group_id);
    protocol::ProcessIdentity process = build_process_identity(
        child_pid, group, identity.child_executable ? identity.child_executable->string() : request.program);
    if (identity.child_start_time) process.start_time = identity.child_start_time;

    protocol::ExecutionHandle handle =
        handover.handle(request.detach ? ExecutionState::Detached : ExecutionState::Running);
    handle.process = process;

    auto channel = make_control_channel();
    {
        SessionRuntime entry;
        entry.worker_identity = identity;
        entry.process_identity = process;
        entry.session_id = session_id;
        entry.lane_id = lane_id;
        entry.worker_generation = generation;
        entry.active_execution_id = execution_id;
        entry.output = std::make_shared<OutputBuffer>();
        entry.control = channel.sender;
        entry.cols = cols;
        entry.rows = rows;
        entry.mode = protocol::TerminalMode::Pty;
        st.session_runtimes.lock()->insert_or_assign(session_id, std::move(entry));
    }
    if (auto slot = st.find_session(session_id)) {
        std::lock_guard lk(slot->mu);
        slot->record.view.state = protocol::SessionState::Running;
        slot->record.worker_backed = true;
        handle.event_cursor = slot->record.log.last_numbered();
    }
    {
        ExecutionRecord record = execution_record(request, handle);
        record.process_identity = process;
        record.pid = child_pid;
        record.process_group_id = group;
        st.executions.lock()->insert_or_assign(execution_id, std::move(record));
    }
    // Also writes the session record, which from now on names the worker's generation.
    if (auto persisted = persist_execution_snapshot(execution_id, request.program, request.args); !persisted)
        return unexpected(std::move(persisted).error());

    observe_workspace_process(request.workspace, WorkspaceEventKind::ProcessStarted, session_id, child_pid,
                              session_harness(session_id));
    observe_coordination_command(request.workspace, session_id, request.program, request.args, cwd, child_pid);

    if (auto remembered = remember_execution_start(request, handle); !remembered)
        return unexpected(std::move(remembered).error());

    start_worker_link(shared_from_this(), session_id, feed, std::move(handshake), std::move(channel.receiver));
    std::this_thread::sleep_for(kSettle);

    if (auto slot = st.find_session(session_id)) {
        std::lock_guard lk(slot->mu);
        handle.event_cursor = slot->record.log.last_numbered();
    } else {
        handle.event_cursor = 0;
    }
    {
        auto executions = st.executions.lock();
        if (auto it = executions->find(execution_id); it != executions->end())
            it->second.handle.event_cursor = handle.event_cursor;
    }

    ExecutionTimer timer = ExecutionTimer::start();
    st.observability.record(ExecutionObservation::started(request.correlation_id, execution_id, session_id,
                                                          request.client_id, timer.timing(),
                                                          "pty worker child_pid=" + std::to_string(child_pid)));

    if (request.detach) {
        if (auto saved = persist_detached_handle(st.data_dir, handle); !saved)
            return unexpected(RuntimeError::process(saved.error().message));
        return handle;
    }

    const auto limit = std::chrono::milliseconds(std::min(request.timeout_ms.value_or(kDefaultForegroundMs),
                                                          kLongestForegroundMs));
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && !execution_is_terminal(execution_id)) std::this_thread::sleep_for(kPoll);
    bool timed_out = false;
    if (!execution_is_terminal(execution_id)) {
        (void)send_worker_control(session_id, ControlKind::cancel());
        auto outcome = enforce_execution_timeout(request.client_id, execution_id, limit, deadline - limit);
        timed_out = outcome && outcome->action == "timeout_enforced";
    }
    timer.finish();
    if (timed_out) {
        st.observability.record(ExecutionObservation::finished(request.correlation_id, execution_id, session_id,
                                                               request.client_id, phase::kTimedOut,
                                                               FailureClass::Timeout, timer.timing(),
                                                               "foreground pty timeout"));
    }
    return get_execution(execution_id).value_or(handle);
}

}  // namespace tavrin::runtime

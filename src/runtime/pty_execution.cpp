// The pseudo-terminal branch of execution start: brings up a session worker, links it and
// follows the execution until it ends, times out, or (detached) runs.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "protocol/execution.hpp"
#include "protocol/worker_wire.hpp"
#include "runtime/durable/terminal_redaction.hpp"
#include "runtime/execution_lifecycle.hpp"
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

bool regular_file_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A short program's whole run can fit between two hello attempts; once the worker has ended
// there is nobody left to answer, and its spool already tells what happened.
bool worker_has_ended(const fs::path& data_dir, const std::string& session_id, const std::string& generation) {
    const FoundIdentity found = find_worker_identity(data_dir, session_id, generation);
    return found.kind == FoundIdentity::Kind::Found && !worker_process_running(*found.identity);
}

// The execution's record as it stands before its worker answers, naming the worker: a daemon
// that ends before then finds the run, and the worker it was started for, from this record.
RuntimeResult<void> write_start_record(RuntimeState& st, const ExecutionLaunch& launch, const std::string& generation,
                                       ExecutionState state) {
    protocol::DurableExecutionRecord r;
    r.execution_id = launch.execution_id;
    r.session_id = launch.session_id;
    r.state = state;
    r.program = durable::redact_terminal_output(launch.request.program);
    r.args = durable::redact_arguments(launch.request.args);
    r.started_at = launch.started_at;
    if (protocol::is_final(state)) r.finished_at = platform::now_utc();
    if (auto slot = st.find_session(launch.session_id)) {
        std::lock_guard lk(slot->mu);
        r.last_event_cursor = slot->record.log.last_numbered();
    }
    r.client_id = launch.request.client_id;
    r.worker_generation = generation;
    std::lock_guard file(st.execution_file_mu);
    // A failed start only stands in for a record the run did not write itself.
    if (protocol::is_final(state) && st.executions.lock()->count(launch.execution_id) != 0) return {};
    if (auto saved = st.store.save_execution(r); !saved) return unexpected(RuntimeError::from_durable(saved.error()));
    return {};
}

// A session worker behind the lifecycle: brought up and linked; its link follows the run.
class WorkerBackend final : public ExecutionBackend {
public:
    WorkerBackend(InProcessRuntime& rt, const ExecutionLaunch& launch) : rt_(rt), st_(rt.state()), launch_(launch) {}

    RuntimeResult<bool> start(protocol::ExecutionHandle& handle) override {
        generation_ = new_worker_generation();
        if (auto written = write_start_record(st_, launch_, generation_, ExecutionState::Starting); !written)
            return unexpected(std::move(written).error());
        auto started = start_worker(handle);
        // A start that fails leaves its record failed, not starting: nothing is to be looked for.
        if (!started) {
            (void)write_start_record(st_, launch_, generation_, ExecutionState::Failed);
            (void)unfollow_worker(st_, launch_.session_id, generation_);
        }
        return started;
    }

    RuntimeResult<bool> start_worker(protocol::ExecutionHandle& handle) {
        const auto& request = launch_.request;
        const auto& session_id = launch_.session_id;
        auto executable = locate_worker_executable(st_.worker_bin);
        if (!executable || !regular_file_at(*executable)) {
            RuntimeError e = RuntimeError::process("session worker binary not found at " + st_.worker_bin.string());
            e.not_retryable = true;
            return unexpected(std::move(e));
        }

        std::uint64_t initial_sequence = 0;
        if (auto slot = st_.find_session(session_id)) {
            std::lock_guard lk(slot->mu);
            initial_sequence = slot->record.log.last_numbered();
            if (slot->record.terminal.cols > 0) cols_ = slot->record.terminal.cols;
            if (slot->record.terminal.rows > 0) rows_ = slot->record.terminal.rows;
        }

        const auto config =
            worker::spawn_config(session_id, generation_, st_.data_dir, request.program, request.args,
                                 platform::from_utf8_lossy(launch_.cwd.native()), launch_.environment, rows_, cols_,
                                 worker_timeout_seconds(request.timeout_ms), initial_sequence, {});
        // Whatever this worker writes to the session's log comes after this point.
        const std::uint64_t log_mark = worker_log_end(st_.data_dir, session_id);
        // Followed from before it is spawned: a worker of the session that goes away meanwhile
        // does not take the session, and this run, with it.
        follow_worker(st_, session_id, generation_);
        auto spawned = spawn_worker_process(st_.worker_bin, config);
        if (!spawned) return unexpected(RuntimeError::process(spawned.error().text()));
        worker_pid_ = *spawned;
        // The program may already run: a start that fails from here on ends it first.
        auto abandon = [&](std::string text) {
            stop_started_worker(st_.data_dir, session_id, generation_, worker_pid_);
            RuntimeError e = RuntimeError::process(std::move(text));
            e.not_retryable = true;
            return unexpected(std::move(e));
        };

        feed_ = std::make_shared<WorkerFeed>();
        feed_->generation = generation_;
        feed_->execution_id = launch_.execution_id;
        feed_->ingested_through = initial_sequence;

        std::optional<WorkerHandshake> link;
        std::string last_error = "session worker did not become ready";
        bool worker_ended = false;
        const auto ready_deadline = Clock::now() + kReadyWait;
        // A worker is usually listening within a few milliseconds: the first tries come soon.
        auto retry = std::chrono::milliseconds(2);
        while (Clock::now() < ready_deadline) {
            auto hello = connect_worker_hello(st_.data_dir, session_id, generation_, initial_sequence);
            if (hello) {
                link = std::move(*hello);
                break;
            }
            last_error = hello.error().text();
            if (!platform::process_running(static_cast<pid_t>(worker_pid_)) ||
                worker_has_ended(st_.data_dir, session_id, generation_)) {
                worker_ended = true;
                break;
            }
            std::this_thread::sleep_for(retry);
            retry = std::min<std::chrono::milliseconds>(retry * 2, kReadyRetry);
        }

        if (!link) {
            ReattachOutcome outcome = reattach_worker(st_.data_dir, session_id, generation_, initial_sequence);
            if (outcome.kind == ReattachOutcome::Kind::Attached) {
                link = std::move(outcome.handshake);
            } else if (outcome.kind == ReattachOutcome::Kind::Completed) {
                // The whole run happened before any hello got through; its spool tells what it
                // did. Running: the worker's completion decides.
                ExecutionRecord record =
                    ExecutionHost::execution_record(request, launch_.handle(ExecutionState::Running));
                record.worker_generation = generation_;
                st_.executions.lock()->insert_or_assign(launch_.execution_id, record);
                // The command first, so that the exit in the spool ends it with its status.
                rt_.observe_coordination_command(request.workspace, session_id, request.program, request.args,
                                                 launch_.cwd, std::nullopt);
                ingest_finished_worker(rt_, session_id, *feed_, std::move(outcome.records), outcome.completed);
                (void)unfollow_worker(st_, session_id, generation_);
                if (auto answer = rt_.get_execution(launch_.execution_id)) {
                    handle = *answer;
                } else {
                    record.handle.state = ExecutionState::Completed;
                    handle = record.handle;
                }
                return false;
            } else {
                // A worker that ended before any hello got through says why in its log, as it
                // would on its way out of any failed start: a program it could not start is the
                // answer.
                if (worker_ended || !platform::process_running(static_cast<pid_t>(worker_pid_))) {
                    if (auto report = worker_exit_report(st_.data_dir, session_id, generation_, log_mark))
                        return abandon(*report);
                }
                return abandon(last_error);
            }
        }

        // ---- The live worker becomes the execution.
        handshake_ = std::move(*link);
        const protocol::WorkerIdentity identity = handshake_.hello.identity;
        if (!identity.child_pid) return abandon("session worker has no child pid");
        child_pid_ = *identity.child_pid;
        group_ = child_pid_;
        if (identity.process_group_id && *identity.process_group_id > 0)
            group_ = static_cast<std::uint32_t>(*identity.process_group_id);
        process_ = build_process_identity(
            child_pid_, group_, identity.child_executable ? identity.child_executable->string() : request.program);
        if (identity.child_start_time) process_.start_time = identity.child_start_time;

        handle = launch_.handle(request.detach ? ExecutionState::Detached : ExecutionState::Running);
        handle.process = process_;

        channel_.emplace(make_control_channel());
        {
            SessionRuntime entry;
            entry.worker_identity = identity;
            entry.process_identity = process_;
            entry.session_id = session_id;
            entry.lane_id = launch_.lane_id;
            entry.worker_generation = generation_;
            entry.active_execution_id = launch_.execution_id;
            entry.control = channel_->sender;
            entry.cols = cols_;
            entry.rows = rows_;
            entry.mode = protocol::TerminalMode::Pty;
            auto runtimes = st_.session_runtimes.lock();
            // A worker of the session still running its own run stays linked.
            if (auto it = runtimes->find(session_id); it != runtimes->end())
                entry.others = it->second.take_linked_workers();
            runtimes->insert_or_assign(session_id, std::move(entry));
        }
        if (auto slot = st_.find_session(session_id)) {
            std::lock_guard lk(slot->mu);
            slot->record.view.state = protocol::SessionState::Running;
            slot->record.worker_backed = true;
            handle.event_cursor = slot->record.log.last_numbered();
        }
        return true;
    }

    void describe(ExecutionRecord& record) const override {
        record.worker_generation = generation_;
        record.process_identity = process_;
        record.pid = child_pid_;
        record.process_group_id = group_;
    }

    bool notice_alongside() const override { return false; }

    void notice_start() override {
        const auto& request = launch_.request;
        rt_.observe_workspace_process(request.workspace, WorkspaceEventKind::ProcessStarted, launch_.session_id,
                                      child_pid_, rt_.session_harness(launch_.session_id));
        rt_.observe_coordination_command(request.workspace, launch_.session_id, request.program, request.args,
                                         launch_.cwd, child_pid_);
    }

    // Also writes the session record, which from now on names the worker's generation.
    RuntimeResult<void> persist() override {
        return rt_.persist_execution_snapshot(launch_.execution_id, launch_.request.program, launch_.request.args);
    }

    // No link follows this worker: it and its program are ended here, and the records no
    // longer show them running.
    void stop() override {
        const auto& session_id = launch_.session_id;
        stop_started_worker(st_.data_dir, session_id, generation_, worker_pid_);
        (void)unfollow_worker(st_, session_id, generation_);
        if (auto slot = st_.find_session(session_id)) {
            std::lock_guard lk(slot->mu);
            if (slot->record.view.state == protocol::SessionState::Running)
                slot->record.view.state = protocol::SessionState::Ready;
        }
        {
            auto runtimes = st_.session_runtimes.lock();
            if (auto it = runtimes->find(session_id);
                it != runtimes->end() && it->second.worker_generation == generation_) {
                it->second.active_execution_id.reset();
                it->second.control.reset();
            }
        }
        auto executions = st_.executions.lock();
        if (auto it = executions->find(launch_.execution_id);
            it != executions->end() && !protocol::is_final(it->second.state()))
            it->second.handle.state = ExecutionState::Failed;
    }

    RuntimeResult<ExecutionTimer> follow(protocol::ExecutionHandle& handle) override {
        const auto& session_id = launch_.session_id;
        start_worker_link(rt_.shared_from_this(), session_id, feed_, std::move(handshake_),
                          std::move(channel_->receiver));
        std::this_thread::sleep_for(kSettle);

        if (auto slot = st_.find_session(session_id)) {
            std::lock_guard lk(slot->mu);
            handle.event_cursor = slot->record.log.last_numbered();
        } else {
            handle.event_cursor = 0;
        }
        {
            auto executions = st_.executions.lock();
            if (auto it = executions->find(launch_.execution_id); it != executions->end())
                it->second.handle.event_cursor = handle.event_cursor;
        }

        const ExecutionTimer timer = ExecutionTimer::start();
        ExecutionHost(rt_).observe_started(launch_, timer, "pty worker child_pid=" + std::to_string(child_pid_));
        return timer;
    }

    RuntimeResult<bool> wait(Clock::time_point since, std::chrono::milliseconds limit) override {
        const auto deadline = since + limit;
        while (Clock::now() < deadline && !rt_.execution_is_terminal(launch_.execution_id))
            std::this_thread::sleep_for(kPoll);
        return rt_.execution_is_terminal(launch_.execution_id);
    }

    // Timed out as a pipe run is: the program is stopped by the runtime (its worker is asked
    // only when the runtime's own signal cannot reach it), and the time-out is its one end.
    RuntimeResult<bool> enforce_time_limit(Clock::time_point since, std::chrono::milliseconds limit) override {
        auto outcome = rt_.enforce_execution_timeout(launch_.request.client_id, launch_.execution_id, limit, since);
        return outcome && outcome->action == "timeout_enforced";
    }

    std::string timeout_detail() const override { return "foreground pty timeout"; }

private:
    InProcessRuntime& rt_;
    RuntimeState& st_;
    const ExecutionLaunch& launch_;
    std::uint16_t cols_ = 120;
    std::uint16_t rows_ = 40;
    std::string generation_;
    std::uint32_t worker_pid_ = 0;
    std::shared_ptr<WorkerFeed> feed_;
    WorkerHandshake handshake_;
    std::uint32_t child_pid_ = 0;
    std::uint32_t group_ = 0;
    protocol::ProcessIdentity process_;
    std::optional<ControlChannel> channel_;
};

}  // namespace

RuntimeResult<protocol::ExecutionHandle> InProcessRuntime::run_pty_execution(const ExecutionLaunch& launch) {
    ExecutionHost host(*this);
    WorkerBackend backend(*this, launch);
    return run_execution(host, launch, backend);
}

}  // namespace tavrin::runtime

// The lifecycle every started execution goes through, whatever runs its program: recorded,
// made durable, noticed by its workspace, remembered under its idempotency key, handed to its
// follower, then answered at once (detached) or once it ends or its time limit runs out.
// What differs between a pipe child and a session worker is behind ExecutionBackend.
#pragma once
#include <chrono>
#include <string>

#include "runtime/error.hpp"
#include "runtime/observability.hpp"

namespace tavrin::protocol {
struct ExecuteRequest;
struct ExecutionHandle;
}  // namespace tavrin::protocol

namespace tavrin::runtime {

class InProcessRuntime;
struct ExecutionLaunch;
struct ExecutionRecord;

/// What the lifecycle, and the backends, may ask of the runtime that hosts the execution.
class ExecutionHost {
public:
    explicit ExecutionHost(InProcessRuntime& runtime) : runtime_(runtime) {}

    InProcessRuntime& runtime() const { return runtime_; }

    /// The in-memory record of the execution `request` started, as `handle` describes it; the
    /// process facts are the caller's to add.
    static ExecutionRecord execution_record(const protocol::ExecuteRequest& request,
                                            const protocol::ExecutionHandle& handle);
    /// Keeps the started execution's handle under the request's idempotency key, when it has
    /// one. Fails only when the handle cannot be written as JSON: an unsaved answer only means
    /// that a retry with the same key starts another execution, and this one stands.
    RuntimeResult<void> remember_start(const protocol::ExecuteRequest& request,
                                       const protocol::ExecutionHandle& handle) const;
    void observe_started(const ExecutionLaunch& launch, const ExecutionTimer& timer, std::string detail) const;

private:
    InProcessRuntime& runtime_;
};

/// How one kind of task runs an execution's program. run_execution calls these in the order
/// they are declared; a backend keeps between the calls whatever it needs of its program.
class ExecutionBackend {
public:
    virtual ~ExecutionBackend() = default;

    /// Starts the program and describes it in `handle` (its state, process and event cursor).
    /// False when the whole run is already over and `handle` is the answer.
    virtual RuntimeResult<bool> start(protocol::ExecutionHandle& handle) = 0;
    /// The process facts of the execution's in-memory record.
    virtual void describe(ExecutionRecord& record) const = 0;
    /// After the execution's record is in memory, before its durable file is written.
    virtual void recorded() {}
    /// Whether the workspace's notice of the start is written on a thread of its own while the
    /// durable file syncs (else after that file is written).
    virtual bool notice_alongside() const = 0;
    virtual void notice_start() = 0;
    virtual RuntimeResult<void> persist() = 0;
    /// Ends what start() began: called when the start fails after it, so that no program runs
    /// behind an error.
    virtual void stop() = 0;
    /// Hands the run to whoever follows it to its end, may move `handle`'s cursor, and records
    /// the start's observation when the run's clock starts; that clock.
    virtual RuntimeResult<ExecutionTimer> follow(protocol::ExecutionHandle& handle) = 0;
    /// A foreground run: waits from `since` until the run ends or `limit` has passed; whether it
    /// ended.
    virtual RuntimeResult<bool> wait(std::chrono::steady_clock::time_point since, std::chrono::milliseconds limit) = 0;
    /// The limit has passed: ends the run as timed out; whether this call did it.
    virtual RuntimeResult<bool> enforce_time_limit(std::chrono::steady_clock::time_point since,
                                                   std::chrono::milliseconds limit) = 0;
    /// The detail of the observation of a run that timed out.
    virtual std::string timeout_detail() const = 0;
};

/// The rest of execution start once its first two events are journaled.
RuntimeResult<protocol::ExecutionHandle> run_execution(ExecutionHost& host, const ExecutionLaunch& launch,
                                                       ExecutionBackend& backend);

}  // namespace tavrin::runtime

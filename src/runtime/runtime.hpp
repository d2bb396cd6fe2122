// InProcessRuntime: the daemon's live state and every operation the transports reach through
// the service layer: clients, sessions and their numbered event logs, authorization and grants,
// checkpoints, the daemon identity, start-up recovery and the outward reports.
//
// All operations are plain synchronous calls; some block on the disk (journal fsync, record
// writes) or on the process table, so the server layer runs them off the threads that serve
// sockets. The runtime is shared (std::shared_ptr) by the service, the servers and the
// background tasks and lives until the last of them lets go. Records are copied out, never
// referenced; see state.hpp for the locking rules.
//
// Operations are grouped by concern; each group's bodies live in the .cpp file named beside it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/time.hpp"
#include "runtime/error.hpp"
#include "runtime/event_page.hpp"

namespace tavrin::protocol {
struct AgentActivityRow;
struct AttachSessionRequest;
struct AuthorizationDecision;
struct CheckpointResumeResult;
struct CreateSessionRequestV1;
struct DaemonIdentity;
struct DetachSessionRequest;
struct ExecuteRequest;
struct ExecutionHandle;
struct InterruptExecutionRequest;
struct InterruptResult;
struct ResizeSessionRequest;
struct TerminateExecutionRequest;
struct TerminateResult;
struct WriteInputRequest;
struct GrantSessionAccessRequest;
struct RecoverySummary;
struct RegisterClientRequest;
struct RegisterClientResponse;
struct ReportSessionFactsRequest;
struct ReportTokenUsageRequest;
struct RevokeSessionAccessRequest;
struct RuntimeEndpointInfo;
struct RuntimeReadyResponse;
struct SessionGrant;
struct SessionPermissionsView;
struct SessionPresence;
struct SessionRecoveryInfo;
struct SessionV1;
struct TavrinCheckpoint;
struct TavrinEvent;
struct TokenMeter;
struct WorkerIdentity;
struct ServerMessage;
struct WorkerMessage;
enum class EventKind;
enum class ExecutionState;
enum class TerminalMode;
enum class SessionAction;
enum class RecoveryStatus;
enum class WorkerFailureReason;
}  // namespace tavrin::protocol

namespace tavrin::worker {
struct ExitStatus;
}

namespace tavrin::protocol {
enum class WorkspaceEventKind;
struct WorkspaceFacts;
struct WorkspaceDiff;
struct WorkspaceLiveFacts;
}  // namespace tavrin::protocol
namespace tavrin::coordination {
struct AgentKnownState;
struct CoordinationStatus;
struct CoordinationWarning;
struct CapsuleRequest;
struct ContextCapsule;
struct SyncPrepareResult;
struct AcknowledgedCapsule;
struct HandoffPacket;
}  // namespace tavrin::coordination
namespace tavrin::workspace {
class WorkspaceHub;
using protocol::WorkspaceDiff;
using protocol::WorkspaceEventKind;
using protocol::WorkspaceFacts;
using protocol::WorkspaceLiveFacts;
struct WorkspaceCheckpoint;
}  // namespace tavrin::workspace
namespace tavrin::metrics {
class MetricsRegistry;
struct ResourceSample;
}  // namespace tavrin::metrics

namespace tavrin::runtime {

using metrics::MetricsRegistry;
using MetricsSample = metrics::ResourceSample;
class RuntimeStore;
struct ChannelHealthReport;
struct TimeoutOutcome;
using workspace::WorkspaceHub;
struct ControlKind;
struct WorkerFeed;
struct RuntimeState;
struct SessionRecord;
struct SessionSlot;
struct ExecutionRecord;
using workspace::WorkspaceEventKind;

/// Set by the transport of a foreground start once its caller has gone (its connection closed
/// before the answer); none where the transport cannot tell.
using CallerGone = std::shared_ptr<const std::atomic<bool>>;

/// What execution start hands to the branch that runs the program (pipes or a session worker),
/// after the execution's first two events.
struct ExecutionLaunch {
    const protocol::ExecuteRequest& request;
    std::string session_id;
    std::string lane_id;
    std::string execution_id;
    std::filesystem::path cwd;
    std::map<std::string, std::string> environment;  // the child's complete, resolved environment
    platform::Timestamp started_at;
    CallerGone caller_gone;

    /// The execution's handle in `state`, before it has a process or an event cursor.
    protocol::ExecutionHandle handle(protocol::ExecutionState state) const;
};

/// What taking in a batch of worker messages came to.
struct WorkerIngestOutcome {
    bool stop = false;           // the link should stop reading: the run is over or the session gone
    bool not_journaled = false;  // nothing was taken in: the journal could not take the events
    bool snapshot_owed = false;  // the session record lags behind the output: flush it when output stops
};

class InProcessRuntime : public std::enable_shared_from_this<InProcessRuntime> {
public:
    // ---- Construction and readiness (runtime.cpp) -------------------------------------------

    /// The daemon hosts' constructor: creates `<data dir>`, `sessions` and `benchmarks`
    /// owner-only (failures ignored), opens the durable store and the workspace layer. Not ready,
    /// no identity, no recovery. Fails only when the store cannot be opened ("open durable
    /// store: <diagnostic>").
    static RuntimeResult<std::shared_ptr<InProcessRuntime>> create(const std::filesystem::path& data_dir);

    /// The hosts that serve without a daemon. Probes `runtime.lock` without waiting: when a live
    /// daemon holds it, the runtime is read-only (the stored identity is loaded as it is, no
    /// recovery runs, no durable file or descriptor is written); otherwise it establishes the
    /// identity, runs recovery and writes the descriptor, ignoring their failures. Ready on return.
    static RuntimeResult<std::shared_ptr<InProcessRuntime>> open(const std::filesystem::path& data_dir);

    ~InProcessRuntime();
    InProcessRuntime(const InProcessRuntime&) = delete;
    InProcessRuntime& operator=(const InProcessRuntime&) = delete;

    const std::filesystem::path& data_dir() const;
    const std::string& runtime_version() const;
    /// True when a live daemon held the data directory at `open`.
    bool read_only() const;
    const RuntimeStore& store() const;
    MetricsRegistry& metrics() const;
    WorkspaceHub& workspace() const;
    const std::filesystem::path& worker_bin() const;

    /// Set by the hosts once they serve; never cleared.
    void set_ready();
    bool is_ready() const;
    /// NotReady until the ready flag is set and an identity exists.
    RuntimeResult<protocol::RuntimeReadyResponse> ready_response() const;
    std::optional<protocol::DaemonIdentity> identity() const;

    /// The shared state, for the runtime's own translation units (see state.hpp).
    RuntimeState& state() const { return *state_; }

    // ---- Daemon identity (identity.cpp) ------------------------------------------------------

    /// Keeps the stored daemon id (or makes one), describes this process with a new generation,
    /// saves it and puts it in the identity slot. Socket: the given one, else <data dir>/runtime.sock.
    RuntimeResult<protocol::DaemonIdentity> bootstrap_identity(const std::optional<std::filesystem::path>& socket_path);

    // ---- Start-up recovery (recovery.cpp) ----------------------------------------------------

    /// Decides every stored session's verdict, saves the verdicts of open sessions and rebuilds
    /// sessions, lanes, placeholder clients, grants and executions from the store.
    RuntimeResult<protocol::RecoverySummary> run_startup_recovery();
    std::optional<protocol::RecoverySummary> recovery_summary() const;

    // ---- Clients (clients.cpp) ---------------------------------------------------------------

    protocol::RegisterClientResponse register_client(const protocol::RegisterClientRequest& request);
    /// The client id already held or stored for the request's instance id, else a new registration.
    protocol::RegisterClientResponse resume_client(const protocol::RegisterClientRequest& request);
    RuntimeResult<void> require_client(const std::string& client_id) const;
    protocol::RuntimeEndpointInfo endpoint_info(const std::optional<std::filesystem::path>& socket_path) const;
    std::optional<std::string> client_instance_id_of(const std::string& client_id) const;

    // ---- Event log (events.cpp) --------------------------------------------------------------

    /// Appends one event to a session whose lock the caller holds, through its log's `publish`:
    /// journaled first when the session is persistent. False when the journal could not take it:
    /// the event is not shown and its number is skipped. Worker-backed sessions drop the two
    /// authorization audit kinds.
    bool push_event(SessionRecord& session, protocol::EventKind kind, std::optional<std::string> execution_id,
                    nlohmann::json payload);
    /// push_event with the journal's failure.
    RuntimeResult<void> push_event_checked(SessionRecord& session, protocol::EventKind kind,
                                           std::optional<std::string> execution_id, nlohmann::json payload);
    /// Numbers an event and holds it back until the session's next publish, so that events one
    /// step produces in a row cost one journal sync. Whoever holds one publishes before it lets
    /// the step end. Worker-backed sessions drop the two authorization audit kinds.
    void hold_event(SessionRecord& session, protocol::EventKind kind, std::optional<std::string> execution_id,
                    nlohmann::json payload);
    /// One stdout/stderr event for a chunk of process output, cut at a character boundary at or
    /// below the chunk limit; nothing for an unknown session.
    void emit_stream(const std::string& session_id, const std::optional<std::string>& execution_id,
                     protocol::EventKind kind, std::string_view text);
    struct StreamChunk {
        protocol::EventKind kind;
        std::string text;
    };
    /// One event per chunk, journaled together and synced without the session's lock; false when
    /// the journal could not take them (nothing was shown: the caller keeps the output and tries
    /// again).
    bool emit_streams(const std::string& session_id, const std::optional<std::string>& execution_id,
                      std::span<const StreamChunk> chunks);
    RuntimeResult<protocol::SessionV1> get_session_unchecked(const std::string& session_id) const;
    /// The in-memory events after `after`, oldest first.
    RuntimeResult<std::vector<protocol::TavrinEvent>> replay_events(const std::string& session_id, std::uint64_t after);
    /// One page of the events after `after` (those older than the memory keeps are read from the
    /// journal), as `replay_events` would list them, cut to `bounds`. With `events`, the page's
    /// events themselves are added there too.
    RuntimeResult<EventPage> replay_page(const std::string& session_id, std::uint64_t after,
                                         const EventPageBounds& bounds,
                                         std::vector<protocol::TavrinEvent>* events = nullptr);
    /// For a stream's poll: whether the client may read the session's events (as
    /// `authorize_session` decides it) and, when it may, the page after `after`; decided and, for
    /// a page the memory holds, read under one hold of the session's lock.
    struct AuthorizedPage {
        std::shared_ptr<const protocol::AuthorizationDecision> decision;
        EventPage page;
    };
    RuntimeResult<AuthorizedPage> read_events_page(const std::string& client_id, const std::string& session_id,
                                                   std::uint64_t after, const EventPageBounds& bounds);
    /// The verdict, after refilling an empty in-memory log from the journal.
    RuntimeResult<protocol::SessionRecoveryInfo> recover_session(const std::string& session_id);
    RuntimeResult<protocol::SessionRecoveryInfo> session_recovery_info(const std::string& session_id) const;

    // ---- Sessions (sessions.cpp) -------------------------------------------------------------

    RuntimeResult<protocol::SessionV1> create_session(const protocol::CreateSessionRequestV1& request);
    RuntimeResult<protocol::SessionV1> get_session(const std::string& client_id, const std::string& session_id);
    /// The sessions the client may discover, in session-id order; empty without a client.
    std::vector<protocol::SessionV1> list_sessions(const std::optional<std::string>& client_id);
    RuntimeResult<void> close_session(const std::string& client_id, const std::string& session_id);
    /// Writes the durable record of a persistent session; nothing for others.
    RuntimeResult<void> persist_session_snapshot(const std::string& session_id);
    RuntimeResult<void> persist_execution_snapshot(const std::string& execution_id, const std::string& program,
                                                   const std::vector<std::string>& args);
    /// persist_execution_snapshot with the session's record only owed: what a start changes in
    /// it (state, process identity, cursor) start-up recovery takes from the journal and the
    /// execution records should it lag, and the maintenance pass writes it within a second.
    RuntimeResult<void> persist_execution_snapshot_owing_session(const std::string& execution_id,
                                                                 const std::string& program,
                                                                 const std::vector<std::string>& args);
    std::optional<std::filesystem::path> session_workspace(const std::string& session_id) const;
    std::optional<std::string> session_harness(const std::string& session_id) const;

    // ---- Attach and detach (attach.cpp) ------------------------------------------------------

    RuntimeResult<std::vector<protocol::TavrinEvent>> attach(const protocol::AttachSessionRequest& request);
    RuntimeResult<void> detach(const protocol::DetachSessionRequest& request);

    // ---- Authorization (authorization.cpp) ---------------------------------------------------

    /// The decision without side effects; an unknown session is a refusal, not an error.
    RuntimeResult<protocol::AuthorizationDecision> authorize_session(const std::string& client_id,
                                                                     const std::string& session_id,
                                                                     protocol::SessionAction action);
    /// The gate in front of every session operation; leaves the audit event. With `hold_audit`
    /// an allowed action's event is held for the caller's next publish (see hold_event).
    RuntimeResult<void> assert_action(const std::string& client_id, const std::string& session_id,
                                      protocol::SessionAction action, bool hold_audit = false);
    RuntimeResult<protocol::SessionPermissionsView> session_permissions(const std::string& client_id,
                                                                        const std::string& session_id);

    // ---- Access grants (grants.cpp) ----------------------------------------------------------

    RuntimeResult<protocol::SessionGrant> grant_session_access(const protocol::GrantSessionAccessRequest& request);
    RuntimeResult<protocol::SessionGrant> revoke_session_access(const protocol::RevokeSessionAccessRequest& request);
    RuntimeResult<std::vector<protocol::SessionGrant>> list_session_grants(const std::string& client_id,
                                                                           const std::string& session_id);

    // ---- Protection (protection.cpp) ---------------------------------------------------------

    /// Every session with the facts the protection guard chooses by (rows as JSON objects).
    std::vector<nlohmann::json> list_all_sessions_for_protect();
    /// Stops everything running in the session and closes it: each run not yet ended ends
    /// failed, its end journaled and recorded (waited for, within a bound) before the close.
    RuntimeResult<void> protect_force_close_session(const std::string& session_id);

    // ---- Checkpoints (checkpoints.cpp) -------------------------------------------------------

    /// Requires the create_checkpoint action on the session.
    RuntimeResult<protocol::TavrinCheckpoint> checkpoint(const std::string& client_id, const std::string& session_id);
    RuntimeResult<protocol::TavrinCheckpoint> checkpoint_internal(
        const std::string& client_id, const std::string& correlation_id, const std::string& session_id,
        const std::optional<std::string>& execution_id, const std::string& lane_id, bool write_session_record = true);
    /// The checkpoint of the session as it stands (its cursor the last number handed out);
    /// nothing is recorded or shown yet.
    protocol::TavrinCheckpoint describe_checkpoint(SessionSlot& slot, const std::string& client_id,
                                                   const std::string& correlation_id,
                                                   const std::optional<std::string>& execution_id,
                                                   const std::string& lane_id);
    /// Keeps a described checkpoint: in memory, on disk, counted; then the session's record
    /// (written, or owed without `write_session_record`).
    RuntimeResult<protocol::TavrinCheckpoint> keep_checkpoint(const protocol::TavrinCheckpoint& cp,
                                                              bool write_session_record);
    RuntimeResult<protocol::CheckpointResumeResult> resume_for_client(const std::string& checkpoint_id,
                                                                      const std::optional<std::string>& client_id);

    // ---- Session facts, token usage and activity (facts.cpp) ---------------------------------

    RuntimeResult<protocol::TokenMeter> report_token_usage(const protocol::ReportTokenUsageRequest& request);
    RuntimeResult<protocol::SessionPresence> report_session_facts(const protocol::ReportSessionFactsRequest& request);
    std::vector<protocol::AgentActivityRow> list_agent_activity();

    // ---- Descriptor, doctor report and metrics (descriptor.cpp) ------------------------------

    /// Writes `<data dir>/integration.json`; its path.
    RuntimeResult<std::filesystem::path> write_integration_descriptor() const;
    nlohmann::json doctor_report(bool daemon_running, std::optional<std::uint32_t> daemon_pid) const;
    void refresh_metrics_gauges();
    /// One sample; when a previous sample still runs, the latest (or a zero) sample at once.
    MetricsSample sample_metrics_once();

    // ---- Worker links and workspace notices (session_runtime.cpp) ----------------------------

    bool session_is_worker_backed(const std::string& session_id) const;
    std::optional<protocol::WorkerIdentity> session_worker_record(const std::string& session_id) const;
    /// Queues a control request without waiting.
    RuntimeResult<void> send_worker_control(const std::string& session_id, ControlKind message);
    std::optional<protocol::ExecutionHandle> get_execution(const std::string& execution_id) const;
    /// A process event for the workspace; an exit with the process's exit code when the runtime
    /// knows it, so that the coordination engine records how the command ended.
    void observe_workspace_process(const std::filesystem::path& workspace, WorkspaceEventKind kind,
                                   const std::string& session_id, std::optional<std::uint32_t> pid,
                                   const std::optional<std::string>& harness,
                                   std::optional<std::int32_t> exit_code = std::nullopt);
    void observe_coordination_command(const std::filesystem::path& workspace, const std::string& session_id,
                                      const std::string& program, const std::vector<std::string>& args,
                                      const std::filesystem::path& cwd, std::optional<std::uint32_t> pid);
    /// observe_workspace_process of a process.started (no harness), then
    /// observe_coordination_command, in one pass over the workspace.
    void observe_process_start(const std::filesystem::path& workspace, const std::string& session_id,
                               const std::string& program, const std::vector<std::string>& args,
                               const std::filesystem::path& cwd, std::uint32_t pid);

    // ---- Executions (execution_start.cpp, pipe_execution.cpp, interrupt.cpp, sweeps.cpp) ----

    /// execution/start. A foreground execution answers when it has ended or timed out; a
    /// detached one as soon as its child runs and its handle is recorded. A foreground run
    /// whose caller goes (`caller_gone` set) is terminated, and answers when it has ended.
    RuntimeResult<protocol::ExecutionHandle> execute_with_terminal(const protocol::ExecuteRequest& request,
                                                                   CallerGone caller_gone = {});
    /// execution/get: nothing for an unknown execution; a hidden one is SessionNotFoundOrNotVisible.
    RuntimeResult<std::optional<protocol::ExecutionHandle>> get_execution_for_client(const std::string& client_id,
                                                                                     const std::string& execution_id);
    /// Hands the metrics registry a started record of the execution: ids, workspace name,
    /// command line ("program args...", the program and a space when there are none), now.
    void record_execution_telemetry_start(const protocol::ExecuteRequest& request, const std::string& execution_id,
                                          const std::string& session_id, const std::optional<std::string>& detail);
    RuntimeResult<protocol::InterruptResult> interrupt(const protocol::InterruptExecutionRequest& request);
    /// SIGTERM to the program's group, SIGKILL after the request's grace if anything of it still
    /// runs (0: SIGKILL at once); answers once the first signal is sent.
    RuntimeResult<protocol::TerminateResult> terminate(const protocol::TerminateExecutionRequest& request);
    /// How a program is stopped (process_stop.hpp): the first signal, then SIGKILL once `grace`
    /// has passed if anything of its group still runs (0: SIGKILL at once).
    struct StopOrder {
        int first_signal = 15;  // SIGTERM
        std::chrono::milliseconds grace{2000};
        bool kill_process_group = true;
    };
    /// Stops the execution's program in `order` and, when a signal reached it and the
    /// execution is not final yet, gives it `claim` (its file written at once). Not authorized:
    /// the callers are terminate and the runtime's own stops. The answer terminate gives.
    RuntimeResult<protocol::TerminateResult> stop_execution(const std::string& execution_id, const StopOrder& order,
                                                            std::optional<protocol::ExecutionState> claim);

    /// Whether the execution's process is still the one that was started. UnknownExecution.
    RuntimeResult<ChannelHealthReport> inspect_channel_health(const std::string& execution_id);
    /// Ends an execution whose limit, counted from `started`, has run out: kills its process
    /// group (identity-checked), sets `timed_out`, pushes one `execution_timed_out` and records
    /// an observation. An execution already in a final state keeps it. `client_id` names the
    /// requester for the record only; the enforcement is the runtime's own and is not authorized.
    RuntimeResult<TimeoutOutcome> enforce_execution_timeout(const std::string& client_id,
                                                            const std::string& execution_id,
                                                            std::chrono::milliseconds timeout,
                                                            std::chrono::steady_clock::time_point started);
    /// The maintenance sweeps, run after each metrics sample. Detached executions past their
    /// time limit are timed out; the number timed out.
    std::size_t sweep_execution_timeouts();
    /// Marks grants past their expiry revoked and ends the live executions their grantees
    /// started in those sessions; the number of executions ended.
    std::size_t sweep_expired_grants();

    // ---- Pseudo-terminal executions and session workers (pty_execution.cpp, worker_*.cpp,
    //      terminal_ops.cpp) ------------------------------------------------------------------

    /// The pseudo-terminal branch of execution start, after its first two events: starts a
    /// session worker, links it and follows the execution like any other (foreground: until it
    /// ends or its time limit runs out; detached: answers once the child runs).
    RuntimeResult<protocol::ExecutionHandle> run_pty_execution(const ExecutionLaunch& launch);

    /// session/write: at most 1 MiB (PayloadTooLarge before anything else), queued to the
    /// session's worker without waiting. No event: the worker reports what it wrote.
    RuntimeResult<void> write_input(const protocol::WriteInputRequest& request);
    /// session/resize: each side 1..1000. Through the worker when the session has one, else
    /// recorded with a session_resized event. Writes the session record.
    RuntimeResult<void> resize_session(const protocol::ResizeSessionRequest& request);

    /// Takes one message of a worker of `feed`'s generation into the session: a numbered
    /// event (the session's own numbering; the worker's number rides in the payload as
    /// `worker_sequence`), state changes, token meter, process identity, records. A message the
    /// feed has already taken in, or for an unknown session, changes nothing. True when the
    /// link should stop reading (the run is over or the session is gone).
    bool ingest_worker_message(const std::string& session_id, WorkerFeed& feed, protocol::ServerMessage message);
    /// Takes in worker messages in order as ingest_worker_message does, their events journaled
    /// as one batch. When the journal cannot take them nothing of them is taken in
    /// (`not_journaled`): the caller holds them and offers them again later.
    WorkerIngestOutcome ingest_worker_messages(const std::string& session_id, WorkerFeed& feed,
                                               std::vector<protocol::ServerMessage>& messages);
    /// The same for messages whose output is already decoded (protocol::read_worker_message).
    WorkerIngestOutcome ingest_worker_messages(const std::string& session_id, WorkerFeed& feed,
                                               std::vector<protocol::WorkerMessage>& messages);
    /// Writes the session record unless one was written moments ago (then it is owed); true
    /// when nothing is owed afterwards.
    bool write_session_snapshot_if_due(const std::string& session_id);
    /// Writes the session record when one is owed; true when nothing is owed afterwards.
    bool flush_session_snapshot(const std::string& session_id);
    /// Writes every owed session record and lets go of journals idle for a while.
    void sweep_owed_snapshots();
    /// Lets events leave memory while the sessions' logs keep more than their budget.
    void sweep_event_memory();
    /// The client's last connection has closed: the sessions that live until it disconnects and
    /// have no live run let go of the events they keep.
    void client_left(const std::string& client_id);
    /// Before a shutdown: every owed session record, and what the coordination engine owes.
    void write_owed_records();
    /// The host is ending: each pipe run whose program may still run is stopped as terminate
    /// stops it (SIGTERM to its group, SIGKILL after the grace), and its end journaled and
    /// recorded, before this returns (it waits at most the grace and a few seconds more; no
    /// pipe run starts meanwhile); then what is owed is written. A pipe run's output has nowhere
    /// to go once its daemon is gone. Terminal runs stay with their workers.
    void shut_down();
    /// Gives up a worker-backed session: `failed` with a session_unrecoverable event, its open
    /// executions failed (each with its terminal event), a still-running worker sent SIGTERM.
    /// Nothing for a closed one, and no second event for a failed one with nothing running.
    void fail_worker_session(const std::string& session_id, protocol::WorkerFailureReason reason);
    /// The stream of a worker of `feed` has ended cleanly. What the worker spooled and never sent
    /// is taken in first; should that end its run, nothing more happens. In a session still open, its run
    /// fails (end_worker_run), and the session is given up (fail_worker_session) when no other
    /// worker of it is followed; in a closed one, a run the worker never reported the end of is
    /// ended here: its program killed if it is still there, the run canceled.
    void worker_stream_ended(const std::string& session_id, WorkerFeed& feed);
    /// Ends the run of a worker that failed it, and only that run: failed with `reason`, its
    /// program killed if it is still there.
    void end_worker_run(const std::string& session_id, const std::string& execution_id,
                        protocol::WorkerFailureReason reason);
    /// The link to the worker of `generation` has ended: the session's control channel to it
    /// (and the descriptor behind it) is let go.
    void release_worker_control(const std::string& session_id, const std::string& generation);
    /// Records a recovery verdict (and the resume mode it implies) for the session.
    void mark_recovery(const std::string& session_id, protocol::RecoveryStatus status, const std::string& message);
    /// Closed or unknown.
    bool session_is_closed(const std::string& session_id) const;
    /// In a final state, or unknown.
    bool execution_is_terminal(const std::string& execution_id) const;

    /// Daemon start-up, after recovery and before serving: links the live workers of the
    /// restored pseudo-terminal sessions again, takes in the spools of those that finished
    /// while no daemon ran, and fails the sessions whose workers are gone. Never fails. A session
    /// that could not be looked at because the daemon had run out of descriptors is left as it
    /// is (its worker may well be alive): their number is returned.
    std::size_t readopt_live_workers();

    // ---- Workspace layer (workspace_ops.cpp) -------------------------------------------------

    /// The current session, process and harness rows of one workspace, from the runtime's own
    /// records: sessions whose workspace is exactly the root. Empty for an unknown workspace.
    workspace::WorkspaceLiveFacts workspace_live_facts(const std::string& workspace_id);
    /// Daemon start-up, after re-adoption and before serving: ensures every known workspace and
    /// every session's workspace directory, then reconciles each with the disk. Never fails.
    void start_workspace_layer();
    /// The client is registered and opened the workspace or holds a session in its root.
    RuntimeResult<void> require_workspace_access(const std::string& client_id, const std::string& workspace_id);
    /// The id as given, else the workspace of the path (created and watched; nothing bound).
    RuntimeResult<std::string> resolve_workspace_id(const std::optional<std::string>& workspace_id,
                                                    const std::optional<std::filesystem::path>& workspace);
    /// Opens (or creates) the workspace of `root` and binds the client to it; its id.
    RuntimeResult<std::string> workspace_open(const std::string& client_id, const std::filesystem::path& root);
    RuntimeResult<workspace::WorkspaceFacts> workspace_state(const std::string& client_id,
                                                             const std::string& workspace_id);
    RuntimeResult<workspace::WorkspaceCheckpoint> workspace_checkpoint(const std::string& client_id,
                                                                       const std::string& workspace_id);
    /// From a sequence number or a checkpoint id.
    RuntimeResult<workspace::WorkspaceDiff> workspace_diff_since(const std::string& client_id,
                                                                 const std::string& workspace_id,
                                                                 const std::variant<std::uint64_t, std::string>& since);
    RuntimeResult<std::uint64_t> workspace_sequence(const std::string& workspace_id);
    RuntimeResult<std::filesystem::path> workspace_canonical_root(const std::string& workspace_id);

    // ---- Agent coordination (coordination_ops.cpp) -------------------------------------------
    // Each runs the workspace access rule first; the harness is always the session's own.

    RuntimeResult<coordination::AgentKnownState> agent_sync(const std::string& client_id,
                                                            const std::string& workspace_id,
                                                            const std::string& session_id, std::uint64_t sequence,
                                                            const std::optional<std::string>& checkpoint_id);
    RuntimeResult<coordination::AgentKnownState> agent_state(const std::string& client_id,
                                                             const std::string& workspace_id,
                                                             const std::string& session_id);
    RuntimeResult<workspace::WorkspaceDiff> agent_diff_pending(const std::string& client_id,
                                                               const std::string& workspace_id,
                                                               const std::string& session_id);
    RuntimeResult<coordination::CoordinationStatus> coordination_status(const std::string& client_id,
                                                                        const std::string& workspace_id);
    RuntimeResult<coordination::CoordinationWarning> coordination_acknowledge(const std::string& client_id,
                                                                              const std::string& workspace_id,
                                                                              const std::string& warning_id);
    RuntimeResult<coordination::ContextCapsule> context_create(const std::string& client_id,
                                                               const std::string& workspace_id,
                                                               coordination::CapsuleRequest request);
    RuntimeResult<coordination::SyncPrepareResult> agent_sync_prepare(const std::string& client_id,
                                                                      const std::string& workspace_id,
                                                                      coordination::CapsuleRequest request);
    RuntimeResult<coordination::ContextCapsule> context_get(const std::string& client_id,
                                                            const std::string& workspace_id,
                                                            const std::string& capsule_id);
    RuntimeResult<std::optional<coordination::ContextCapsule>> context_latest(
        const std::string& client_id, const std::string& workspace_id, const std::optional<std::string>& session_id);
    RuntimeResult<coordination::AcknowledgedCapsule> context_acknowledge(const std::string& client_id,
                                                                         const std::string& workspace_id,
                                                                         const std::string& capsule_id,
                                                                         const std::string& session_id);
    RuntimeResult<coordination::HandoffPacket> handoff_create(const std::string& client_id,
                                                              const std::string& workspace_id,
                                                              const std::variant<std::uint64_t, std::string>& since,
                                                              const std::optional<std::string>& source_session,
                                                              const std::optional<std::string>& destination_session);
    RuntimeResult<coordination::HandoffPacket> handoff_get(const std::string& client_id,
                                                           const std::string& workspace_id,
                                                           const std::string& handoff_id);
    RuntimeResult<std::optional<coordination::HandoffPacket>> handoff_latest(const std::string& client_id,
                                                                             const std::string& workspace_id);
    /// Daemon start-up, after start_workspace_layer and before serving: sets aside coordination
    /// files that did not load, then asks every workspace's status once. The lines to report.
    std::vector<std::string> start_coordination_layer();

private:
    explicit InProcessRuntime(std::unique_ptr<RuntimeState> state);

    // Execution start and the pipe-mode task (execution_start.cpp, pipe_execution.cpp).
    /// True: run on pipes; false: on a pseudo-terminal.
    bool resolve_terminal_mode(protocol::TerminalMode requested, const std::string& session_id, bool keep_alive);
    /// Both run the lifecycle of execution_lifecycle.hpp over their own backend.
    RuntimeResult<protocol::ExecutionHandle> run_pipe_execution(const ExecutionLaunch& launch);
    /// The pipe-mode task behind that lifecycle.
    class PipeBackend;
    /// What a pipe child's follower needs to know of its execution.
    struct PipeRun;
    /// The follower's last steps once the child is reaped: its exit, the checkpoint, the
    /// final state (unless one was already reached) and the records brought up to date.
    void finish_pipe_execution(const PipeRun& run, const worker::ExitStatus& status);
    /// The durable execution record as the in-memory record now stands, with its exit status;
    /// with `as_state`, written as if the record were already in that state, so that a final
    /// state is on disk before anyone can see it.
    /// Without `write_session_record`, the session's record is only marked owed: what changed
    /// in it (state, cursor) start-up recovery takes from the journal, and the maintenance pass
    /// or the session's next write catches up with it.
    RuntimeResult<void> persist_execution_outcome(const std::string& execution_id,
                                                  std::optional<protocol::ExecutionState> as_state = std::nullopt,
                                                  bool write_session_record = true);
    /// Writes only the execution's durable record, as if it were already in `state` with the
    /// event cursor `cursor`; touches no session lock. False when it could not be written.
    bool write_execution_record(const std::string& execution_id, protocol::ExecutionState state, std::uint64_t cursor);
    /// Marks the session's record owed (see persist_execution_outcome).
    void owe_session_snapshot(const std::string& session_id);
    /// With the session's lock held, right after a run's terminal event: the run's cursor is
    /// that event's, and the session, unless closed, runs nothing any more (ready).
    void note_run_ended(SessionRecord& session, const std::string& execution_id);
    /// Ends runs whose end nobody will report (their program is gone, or nothing follows it any
    /// more): each not yet final takes `state`; each gets its final record, then its terminal
    /// event (execution_completed with its state and no exit code, and `reason` when a worker's
    /// failure ended it), and its session stops running. The session's record is owed.
    /// Start-up recovery: runs the journal shows accepted that have no record (a start cut short
    /// before its worker was spawned or its program ran) end failed, with reason daemon_restart.
    void end_starts_cut_short(const std::map<std::string, std::vector<protocol::TavrinEvent>>& trailing_starts);
    /// Start-up recovery: the ends that final records hold and their journal lacks, journaled.
    void journal_recorded_ends(const std::string& session_id, const std::vector<std::string>& execution_ids);
    void end_unfollowed_runs(const std::string& session_id, const std::vector<std::string>& execution_ids,
                             protocol::ExecutionState state,
                             std::optional<protocol::WorkerFailureReason> reason = std::nullopt);

    static RuntimeResult<std::shared_ptr<InProcessRuntime>> build(const std::filesystem::path& data_dir,
                                                                  bool read_only);

    // Internal steps shared between the groups above.
    bool backfill_token_meter(SessionRecord& session);
    protocol::SessionV1 refreshed_view(const SessionRecord& session) const;
    /// With the session's lock held. `stored_grants`, when given, stands for the store's grant
    /// listing so that a walk over many sessions reads it once.
    protocol::AuthorizationDecision authorize_loaded_session(
        const std::string& client_id, const SessionRecord& session, protocol::SessionAction action,
        const std::vector<protocol::SessionGrant>* stored_grants = nullptr);
    void audit_authorization(const std::string& client_id, const std::string& session_id,
                             protocol::SessionAction action, const protocol::AuthorizationDecision& decision,
                             bool hold = false);

    std::unique_ptr<RuntimeState> state_;
};

}  // namespace tavrin::runtime

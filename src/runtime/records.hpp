// The records the runtime keeps in its maps: registered clients, lanes, sessions with their
// event logs, executions, and the live terminal side of a session. Records are owned by
// their maps and handed out as copies.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/time.hpp"
#include "protocol/enums.hpp"
#include "protocol/events.hpp"
#include "protocol/execution.hpp"
#include "protocol/process_identity.hpp"
#include "protocol/session.hpp"
#include "protocol/worker_identity.hpp"
#include "runtime/session_log.hpp"

namespace tavrin::runtime {

/// A registered client.
struct ClientRecord {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> instance_id;

    bool operator==(const ClientRecord&) const = default;
};

/// A lane: the sessions that joined it, in joining order, and the client that created it.
struct Lane {
    std::string lane_id;
    std::filesystem::path workspace;
    std::vector<std::string> session_ids;
    std::optional<std::string> owner_client_id;
    platform::Timestamp created_at;
    bool archived = false;  // nothing sets it yet

    bool operator==(const Lane&) const = default;
};

/// What start-up left of a token meter's estimate from a session's journal, made when the meter
/// is first asked for or written: the bytes of the newest lines start-up read, and the part of
/// the journal before them, still to be counted.
struct JournalEstimate {
    std::uint64_t before = 0;        // the journal's lines up to this offset are still to be counted
    std::uint64_t through = 0;       // the highest sequence the journal held at start-up
    std::uint64_t oldest_read = 0;   // the lowest sequence among the lines start-up read
    std::uint64_t input_bytes = 0;   // of the lines start-up read
    std::uint64_t output_bytes = 0;  // likewise
};

/// One live session. Guarded by its own lock in the sessions map; its events are numbered,
/// handed to the journal and shown only while that lock is held (session_log.hpp), so journal
/// lines follow sequence order.
struct SessionRecord {
    protocol::SessionV1 view;    // event_cursor follows the newest shown event
    std::string correlation_id;  // stamped on every event of the session
    protocol::TerminalConfig terminal;
    SessionLog log;
    std::string owner_client_id;
    std::optional<std::string> owner_instance_id;
    std::string owner_lane_id;
    protocol::SessionVisibility visibility = protocol::SessionVisibility::Private;
    std::uint64_t grant_revision = 0;
    bool worker_backed = false;  // mutes the two authorization audit kinds
    protocol::Persistence persistence = protocol::Persistence::Ephemeral;
    /// Set at start-up for a record without a token meter (settle_journal_estimate).
    std::optional<JournalEstimate> journal_estimate;

    /// The session as its log publishes for it, with the session's lock held.
    SessionLog::Owner log_owner(const RuntimeStore& store) {
        return {view, correlation_id, store, persistence == protocol::Persistence::Persistent};
    }
    const std::string& session_id() const { return view.session_id; }
};

/// The running child of a pipe-mode execution (runtime/pipe_child.hpp).
class PipeChild;

/// One execution.
struct ExecutionRecord {
    std::optional<std::uint64_t> timeout_ms;
    protocol::ExecutionHandle handle;
    std::optional<protocol::ProcessIdentity> process_identity;
    /// A pipe-mode child, foreground or detached. Its follower thread reaps it; others may only
    /// signal it through this handle, which refuses once the child is reaped.
    std::shared_ptr<PipeChild> child;
    std::string client_id;
    std::string correlation_id;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> process_group_id;
    bool detach = false;
    /// How the process ended, once its follower reaped it.
    std::optional<protocol::ExitStatusRecord> exit_status;
    /// The session worker started for a terminal execution: only its records are the
    /// execution's. On disk before the worker is spawned.
    std::optional<std::string> worker_generation;
    /// Recovered from a record written before its worker was spawned and never rewritten: the
    /// start was cut short, and its worker may never have come up.
    bool start_cut_short = false;
    /// The end its worker reported, numbered and on its way to the journal: the execution's
    /// state once that report is shown, and until then an end nobody else may decide.
    std::optional<protocol::ExecutionState> reported_end;
    /// The signals an interrupt delivered to its program, a bit per signal number. An interrupt
    /// decides nothing by itself: the run keeps its live state until its program ends, and ends
    /// interrupted only when one of these signals ended it.
    std::uint64_t interrupt_signals = 0;
    /// A terminal run whose worker an interrupt asked to end its program (kept on disk as well):
    /// the worker's cancelled completion is the interrupt's end, unless the program exited by
    /// itself.
    bool interrupt_cancel = false;
    /// Its end was decided by a stop (terminate, a caller gone, a shutdown) before its program
    /// was seen to end. A terminal run's worker shows that end when it reports the program's
    /// end; should the worker go without reporting, the end is shown without it.
    bool end_claimed = false;

    const std::string& execution_id() const { return handle.execution_id; }
    const std::string& session_id() const { return handle.session_id; }
    protocol::ExecutionState state() const { return handle.state; }
    /// Final, or about to be: how the run ended is no longer anyone's to decide.
    bool end_decided() const { return protocol::is_final(state()) || reported_end.has_value(); }
    /// The final state it has or is about to have.
    protocol::ExecutionState decided_state() const { return reported_end.value_or(state()); }
    void note_interrupt(int signal) {
        if (signal > 0 && signal < 64) interrupt_signals |= std::uint64_t{1} << signal;
    }
    /// Whether an interrupt's signal is what ended a program that `signal` ended (0: it exited).
    bool ended_by_interrupt(int signal) const {
        return signal > 0 && signal < 64 && (interrupt_signals & (std::uint64_t{1} << signal)) != 0;
    }
};

/// The verdict on the link to an execution's process.
enum class ChannelHealth { Healthy, ProcessExited, ProcessMissing, IdentityMismatch, BrokenPipe, TimedOut, Orphaned };

/// "Healthy", "ProcessExited", ... as written into outcome texts.
std::string_view channel_health_name(ChannelHealth health);

struct ChannelHealthReport {
    std::string execution_id;
    std::string session_id;
    std::string detail;
    std::optional<std::uint32_t> pid;
    ChannelHealth health = ChannelHealth::Healthy;
};

/// What enforcing an execution's time limit did. `action` is "within_budget",
/// "already_terminal=<health>" or "timeout_enforced".
struct TimeoutOutcome {
    std::string execution_id;
    std::string action;
    bool timed_out = false;
    bool terminated = false;  // a kill reached the process
};

/// A control request for a session worker.
struct ControlKind {
    enum class Kind { Input, CloseInput, Resize, Cancel };
    Kind kind = Kind::Cancel;
    std::string bytes;       // Input
    std::uint16_t rows = 0;  // Resize
    std::uint16_t cols = 0;  // Resize

    static ControlKind cancel() { return {}; }
    static ControlKind input(std::string b) { return {Kind::Input, std::move(b), 0, 0}; }
    static ControlKind close_input() { return {Kind::CloseInput, {}, 0, 0}; }
    static ControlKind resize(std::uint16_t rows, std::uint16_t cols) { return {Kind::Resize, {}, rows, cols}; }
};

/// The sending end of a session's bounded control channel to its worker. Sending never waits:
/// a full or closed channel fails at once with its reason.
class ControlSender {
public:
    virtual ~ControlSender() = default;
    virtual Result<void> try_send(ControlKind message) = 0;
};

/// A session worker the daemon is linked to, other than the session's current one: what reaches
/// it and what it runs.
struct LinkedWorker {
    protocol::WorkerIdentity identity;
    std::optional<protocol::ProcessIdentity> process_identity;
    std::string generation;
    std::optional<std::string> execution_id;
    std::shared_ptr<ControlSender> control;
};

/// The live terminal side of a session: its worker link or a pipe-mode child's identity, with
/// its current execution and terminal size.
struct SessionRuntime {
    std::optional<protocol::WorkerIdentity> worker_identity;
    std::optional<protocol::ProcessIdentity> process_identity;
    std::string session_id;
    std::string lane_id;
    std::optional<std::string> worker_generation;
    std::optional<std::string> active_execution_id;
    std::shared_ptr<ControlSender> control;
    std::uint16_t cols = 120;
    std::uint16_t rows = 40;
    protocol::TerminalMode mode = protocol::TerminalMode::Pty;
    bool pipe_mode = false;
    /// The session's other linked workers, oldest first, each still running its own run: a run
    /// started since took the session's terminal. When the current one's link ends, the newest
    /// of them is the session's terminal again.
    std::vector<LinkedWorker> others;

    /// Before a new run takes the entry: its linked workers, this one's included.
    std::vector<LinkedWorker> take_linked_workers() {
        std::vector<LinkedWorker> linked = std::move(others);
        others.clear();
        if (control && worker_identity && worker_generation)
            linked.push_back({*worker_identity, process_identity, *worker_generation, active_execution_id, control});
        return linked;
    }
    /// The newest other linked worker becomes the current one; false when there is none.
    bool take_over_from_others() {
        if (others.empty()) return false;
        LinkedWorker w = std::move(others.back());
        others.pop_back();
        worker_identity = std::move(w.identity);
        process_identity = std::move(w.process_identity);
        worker_generation = std::move(w.generation);
        active_execution_id = std::move(w.execution_id);
        control = std::move(w.control);
        mode = protocol::TerminalMode::Pty;
        pipe_mode = false;
        return true;
    }
    /// The control channel of the linked worker that runs `execution_id`, current or not.
    std::shared_ptr<ControlSender> control_of(const std::string& execution_id) const {
        if (control && active_execution_id == execution_id) return control;
        for (const LinkedWorker& w : others)
            if (w.control && w.execution_id == execution_id) return w.control;
        return nullptr;
    }

    /// A terminal a client could attach to: a worker link.
    bool has_terminal() const { return control != nullptr; }
    /// Something runs in the session: a current execution or a terminal.
    bool is_live() const { return active_execution_id.has_value() || has_terminal(); }
};

}  // namespace tavrin::runtime

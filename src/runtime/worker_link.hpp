// The daemon's end of a session worker's socket: the hello handshake, the bounded control
// channel through which the runtime queues requests for a worker without ever waiting, and the
// link thread that writes those requests to the worker and feeds every worker message into the
// session (InProcessRuntime::ingest_worker_message).
//
// One link thread per linked worker. It owns the socket; it ends when the worker's stream ends,
// when ingestion says the run is over, on a broken frame, or when its runtime is destroyed,
// which stops and joins it (stop_worker_links), so that no link runs on past its runtime into
// the process's exit.
#pragma once
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "protocol/events.hpp"
#include "protocol/worker_wire.hpp"
#include "runtime/records.hpp"
#include "worker/error.hpp"

namespace tavrin::runtime {

class InProcessRuntime;

/// Where worker messages come from: one worker generation, started for one execution. The
/// daemon numbers every event of a session itself; a worker's own sequence only tells which of
/// its messages the session already took in. `ingested_through` is the highest worker sequence
/// taken in from this generation: a message at or below it is a duplicate. Read and changed
/// only under the session's lock.
struct WorkerFeed {
    std::string generation;
    std::optional<std::string> execution_id;  // the execution the worker was started for
    std::uint64_t ingested_through = 0;
    platform::Utf8Carry utf8;  // the start of a character the last output chunk cut short
    bool run_over = false;     // the worker's completion (or its error) has been taken in
    bool exited = false;       // the program's exit has been taken in, with this code (none: a signal)
    std::optional<std::int32_t> exit_code;
};

/// A completed hello: the connected socket, the bytes already received behind the reply (the
/// start of the worker's spool replay) and the reply itself.
struct WorkerHandshake {
    platform::UniqueFd socket;
    std::string pending;
    protocol::WorkerHelloOk hello;
};

/// Where a worker's identity file was found: its own file, or the session's when that names
/// it (a worker of an older version keeps only that one).
struct FoundIdentity {
    enum class Kind { Found, Absent, OtherNamed, Unreadable };
    Kind kind = Kind::Absent;
    std::optional<protocol::WorkerIdentity> identity;  // Found
    worker::WorkerError problem;                       // Absent, Unreadable: what the read said
    int error = 0;                                     // Unreadable: the errno the read left
};
FoundIdentity find_worker_identity(const std::filesystem::path& data_dir, const std::string& session_id,
                                   const std::string& generation);

/// The hello at a worker socket itself, as connect_worker_hello makes it once it found the socket.
worker::WorkerResult<WorkerHandshake> hello_at(const std::filesystem::path& socket_path, const std::string& session_id,
                                               const std::string& generation, std::uint64_t after_sequence);

/// Finds the worker through its own identity file (worker::generation_identity_path; a worker
/// of an older version has only `<data dir>/workers/<session>.identity.json`, which serves when
/// it names the generation), checks that it is
/// the expected session and generation ("identity mismatch") and that its socket lies in the
/// worker socket directory, connects within 2 s ("connect worker socket timed out", "connect
/// <path>" over the system error), sends the hello and reads the reply within 2 s ("worker hello
/// response timed out", "worker closed during hello", "truncated worker frame", "worker frame
/// exceeds 1 MiB", "parse worker hello", "worker hello rejected: <reason>", "unexpected worker
/// hello response", "identity mismatch"). The worker then replays its spool after `after_sequence`.
worker::WorkerResult<WorkerHandshake> connect_worker_hello(const std::filesystem::path& data_dir,
                                                           const std::string& session_id, const std::string& generation,
                                                           std::uint64_t after_sequence);

inline constexpr std::size_t kControlChannelCapacity = 64;
/// Input bytes per frame: their base64 text and the frame around it stay under the 1 MiB frame limit.
inline constexpr std::size_t kInputBytesPerFrame = 512 * 1024;

/// The frames (without line feeds) that carry one control request. Input is split so that no
/// frame exceeds the frame limit; empty input is one empty input frame.
std::vector<std::string> control_frames(const ControlKind& message);

struct ControlQueue;

/// The receiving end of a control channel; owned by the link thread. Dropping it closes the
/// channel for senders ("channel closed").
class ControlReceiver {
public:
    explicit ControlReceiver(std::shared_ptr<ControlQueue> queue) : queue_(std::move(queue)) {}
    ControlReceiver(ControlReceiver&&) noexcept = default;
    ControlReceiver& operator=(ControlReceiver&&) noexcept = default;
    ~ControlReceiver();

    /// The oldest queued request, if any.
    std::optional<ControlKind> try_receive();
    /// True once every sending end is gone and nothing is queued.
    bool senders_gone() const;
    /// Readable while a request waits or after the last sender went away.
    int wake_fd() const;
    void close();

private:
    std::shared_ptr<ControlQueue> queue_;
};

struct ControlChannel {
    std::shared_ptr<ControlSender> sender;  // one sending end; copies share it
    ControlReceiver receiver;
};

/// A bounded channel: try_send fails at once with "no available capacity" when `capacity`
/// requests wait, and with "channel closed" once the receiver is gone.
ControlChannel make_control_channel(std::size_t capacity = kControlChannelCapacity);

/// Starts the link thread for one worker of `session_id`. The thread holds the runtime only
/// weakly.
void start_worker_link(const std::shared_ptr<InProcessRuntime>& runtime, std::string session_id,
                       std::shared_ptr<WorkerFeed> feed, WorkerHandshake handshake, ControlReceiver receiver);

/// Stops the link threads started for `runtime` and waits until they have ended; the worker
/// goes on and can be linked again. Called as the runtime is destroyed: a link that dropped the
/// runtime's last reference (the caller's own thread) is left to end by itself and joined at
/// the next call or at the process's exit.
void stop_worker_links(const InProcessRuntime* runtime);

/// What examining a session's worker found, when no handshake came about the usual way.
struct ReattachOutcome {
    enum class Kind { Attached, Completed, Failed, Skipped };
    Kind kind = Kind::Skipped;
    std::optional<WorkerHandshake> handshake;  // Attached
    /// Completed and Failed: the generation's own spool records after the cursor (for a failed
    /// worker, what it did before it ended).
    std::vector<protocol::ServerMessage> records;
    std::optional<protocol::ExecutionState> completed;  // Completed: what its completion reports
    protocol::WorkerFailureReason reason = protocol::WorkerFailureReason::WorkerDisappeared;  // Failed
    /// Failed: neither an identity file nor a spool record of the generation exists: its worker
    /// never came as far as either (or is only now coming up).
    bool never_seen = false;
    /// Failed: a worker process that still runs though it cannot be reached.
    std::optional<protocol::WorkerIdentity> live_worker;
    /// Failed for an identity file that cannot be read: the pid of the worker that still
    /// listens at the generation's socket.
    std::optional<std::uint32_t> unreadable_worker_pid;
    int error = 0;  // Failed: the errno the failing call left, 0 when it set none

    /// Failed because this process had no descriptor to spare: the worker may well be alive.
    bool lacked_descriptors() const { return kind == Kind::Failed && (error == EMFILE || error == ENFILE); }
};

/// Finds the worker of `session_id` that must have `generation` again: checks its identity
/// file, tries the hello; when that fails, a spool that holds the generation's completion is
/// Completed, whether the worker's process has ended or is still on its way out; otherwise a
/// live worker cannot be reached (identity mismatch or stale socket) and one that has ended
/// has disappeared (worker_disappeared). A worker without an identity file is known by its
/// records in the spool alone (a worker removes its own file when it ends); with none there
/// either, it is missing (never_seen; worker_identity_mismatch when the session's file names
/// another worker). Only the generation's own records are ever taken. Without a generation, a
/// session without identity file is Skipped. A leftover socket of an ended worker is removed
/// unless it is a symbolic link. The spool is only read: other workers of the session may be
/// appending to it.
ReattachOutcome reattach_worker(const std::filesystem::path& data_dir, const std::string& session_id,
                                const std::optional<std::string>& generation, std::uint64_t after_sequence);

/// Takes in the spool records of a worker that has ended, then gives the feed's execution the
/// final state the worker's completion reported, should the records have left it open (its
/// completion was taken in before).
void ingest_finished_worker(InProcessRuntime& runtime, const std::string& session_id, WorkerFeed& feed,
                            std::vector<protocol::ServerMessage> records,
                            std::optional<protocol::ExecutionState> final_state);

/// Takes in what a worker whose stream has ended spooled after the feed's last record and never
/// sent (a worker killed between its spool write and its send): its run's own, and to be in the
/// journal before the run's end. Its completion among them ends the run as reported.
void take_in_unsent_records(InProcessRuntime& runtime, const std::filesystem::path& data_dir,
                            const std::string& session_id, WorkerFeed& feed);

struct RuntimeState;

/// Notes a worker of the session that the daemon follows, or is bringing up to follow.
void follow_worker(RuntimeState& state, const std::string& session_id, const std::string& generation);
/// Forgets it; true when no other worker of the session is followed.
bool unfollow_worker(RuntimeState& state, const std::string& session_id, const std::string& generation);

/// True while the recorded worker process runs: the identity check of worker/identity.hpp,
/// and not a zombie nobody has reaped yet (an orphaned worker whose new parent does not reap),
/// nor reaped while it was being looked at.
bool worker_process_running(const protocol::WorkerIdentity& identity);

/// One plain connection attempt to a worker socket, without a time limit; true when accepted.
bool worker_socket_accepts(const std::filesystem::path& socket_path);

/// The session worker of this user that listens at `socket_path`, found through the socket's
/// peer credentials; none when nothing listens there or the listener is no session worker.
std::optional<std::uint32_t> worker_listening_at(const std::filesystem::path& socket_path);

}  // namespace tavrin::runtime

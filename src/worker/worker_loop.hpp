// The session worker's event loop. Internal to the worker: run_worker() is the way in.
//
// One thread runs the loop over poll(2); a second thread waits for the child and reports its
// end through an eventfd; the output pump reads the terminal (worker/output_pump.hpp), so the
// program goes on printing while the loop spools and sends.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "protocol/redaction.hpp"
#include "protocol/worker_wire.hpp"
#include "worker/error.hpp"
#include "worker/output_pump.hpp"
#include "worker/pty.hpp"
#include "worker/spawn_config.hpp"
#include "worker/spool.hpp"
#include "worker/spool_writer.hpp"
#include "worker/state.hpp"

namespace tavrin::worker {

using Clock = std::chrono::steady_clock;

/// The currently attached daemon connection.
struct Attachment {
    platform::UniqueFd fd;
    std::string pending;  // received, not yet delivered bytes
    // The highest sequence sent during this connection's replay. The spool holds this worker's
    // records in rising order and live messages follow it, so this one number stands for the
    // whole set.
    std::optional<std::uint64_t> replayed_through;
    std::uint64_t number = 0;  // the attachment count this one reached

    Attachment() = default;
    Attachment(Attachment&&) noexcept = default;
    Attachment& operator=(Attachment&&) noexcept = default;
    /// Shuts the write direction down so that the daemon reads end of stream.
    ~Attachment();
};

/// The outcome of the child-wait thread, shared between it and the loop.
struct ChildWait {
    std::mutex mu;
    std::optional<WorkerResult<std::uint32_t>> outcome;
    platform::UniqueFd event;  // eventfd, readable once `outcome` is set
};

class WorkerLoop {
public:
    explicit WorkerLoop(WorkerSpawnConfig config);
    ~WorkerLoop();
    WorkerLoop(const WorkerLoop&) = delete;
    WorkerLoop& operator=(const WorkerLoop&) = delete;

    WorkerResult<void> run();

private:
    // Start-up and the loop.
    WorkerResult<void> start();
    WorkerResult<void> bind_socket();
    WorkerResult<void> serve();

    // Sources of one turn, examined in this order.
    enum class Source { DaemonFrame, ChildExit, Terminate, Chunk, Connection, Sample, Quiet, Deadline, Escalation };
    struct Ready {
        Source source = Source::Sample;
        // DaemonFrame: the frame, or none when the attachment is to be dropped.
        std::optional<std::string> frame;
        platform::UniqueFd connection;
    };
    WorkerResult<Ready> wait_for_source(std::optional<Clock::time_point> quiet);

    WorkerResult<void> emit_sample();
    WorkerResult<void> handle_frame(const std::string& frame);
    WorkerResult<void> handle_control(WorkerControl control);
    /// The number of bytes written: all of them unless the terminal hung up first.
    WorkerResult<std::size_t> write_input(std::string_view bytes);
    /// Ends the loop after the child has exited: drains the terminal, reports the exit.
    WorkerResult<void> finish_after_exit();
    WorkerResult<void> finish_after_deadline();
    /// The exit code of a program that `wait` reported, or null when a signal ended it.
    nlohmann::json exit_code_of(std::uint32_t waited) const;
    /// "process.exit" with the code (null) and the signal that ended the program (null).
    WorkerResult<void> emit_exit(const nlohmann::json& code);
    WorkerResult<void> escalate_kill();
    WorkerResult<void> kill_child();
    bool wait_child_until(Clock::time_point until);
    WorkerResult<void> move_to(protocol::SessionStatus to);

    // Attachment.
    WorkerResult<void> attach_daemon(platform::UniqueFd connection, Clock::time_point accepted_at);
    WorkerResult<void> publish(const protocol::ServerMessage& message);
    /// Spools every message with one sync, then sends them; returns once both are done. A
    /// spool that cannot take them (a full disk) is tried again with a growing delay up to 1 s;
    /// meanwhile nothing else is read, so the terminal holds the program back.
    WorkerResult<void> publish_all(const std::vector<protocol::ServerMessage>& messages);

    // The spool pipeline. Records are encoded once into `gathering_`; the writer syncs one
    // batch while the loop reads and encodes the next; a batch is sent once it is on disk.
    struct SpoolBatch {
        std::string lines;  // one record per line, the text both the spool and the daemon get
        std::vector<std::pair<std::uint64_t, std::size_t>> ends;  // sequence, end of its line
        std::size_t outputs = 0;                                  // output records among them
        std::size_t output_bytes = 0;                             // the terminal bytes they carry
        void clear() {
            lines.clear();
            ends.clear();
            outputs = 0;
            output_bytes = 0;
        }
    };
    WorkerResult<void> encode(const protocol::ServerMessage& message);
    /// Waits for the batch on its way to disk, then starts `gathering_` on its way and sends
    /// the one before.
    void hand_over();
    /// Waits for the batch on its way to disk and sends it: afterwards nothing is in flight.
    void settle();
    void send_batch(const SpoolBatch& batch);
    WorkerResult<void> emit_event(std::string type, nlohmann::json payload);
    protocol::ServerMessage output_message(const std::string& chunk);
    /// Adds a chunk to the batch being gathered; `read_since` is when its bytes began to wait.
    WorkerResult<void> encode_output(const std::string& chunk, Clock::time_point read_since);
    /// Takes what the pump has read into the batch being gathered; hands the batch over once
    /// it is due.
    WorkerResult<void> take_output();
    /// While output streams, a batch goes to disk once it is large, so that one sync covers
    /// many chunks; output goes as soon as the terminal pauses, and never lingers long.
    bool handover_due(Clock::time_point now) const;
    /// When the gathered output becomes due if nothing more comes; none when nothing waits.
    std::optional<Clock::time_point> next_handover_at() const;
    /// Hands the gathered batch over if it is due and the spool is free.
    void hand_over_if_due(Clock::time_point now);

    // Ending.
    void release_child();
    /// Starts the thread that takes SIGTERM for the loop (see worker_loop.cpp).
    void watch_for_terminate(std::uint32_t child);

    WorkerSpawnConfig config_;
    protocol::RedactionPatterns patterns_;
    std::filesystem::path socket_path_;
    std::filesystem::path own_identity_path_;  // removed when the worker ends
    platform::UniqueFd listener_;
    WorkerState state_;
    std::shared_ptr<PtyProcess> pty_;
    // Declared before the writer, which may still read `in_flight_` until it is gone.
    SpoolBatch gathering_;
    SpoolBatch in_flight_;
    SpoolBatch sending_;
    std::optional<SpoolWriter> spool_;
    Clock::time_point gathering_since_{};  // when the batch being gathered took its first output
    Clock::time_point last_handover_{};
    // Declared after the spool pipeline: it stops reading before they go.
    std::optional<OutputPump> pump_;
    std::shared_ptr<ChildWait> child_wait_;
    std::thread wait_thread_;
    bool child_exited_ = false;

    Clock::time_point started_{};
    Clock::time_point next_sample_{};
    ParentTable parents_;
    std::optional<Clock::time_point> deadline_;
    std::optional<Clock::time_point> escalate_at_;
    bool cancel_requested_ = false;
    bool waiting_ = false;
    bool input_closed_ = false;
    std::optional<Attachment> attachment_;
    // Readable once the worker is asked to end (SIGTERM, which its entry blocks for this).
    std::shared_ptr<platform::UniqueFd> terminate_;
};

}  // namespace tavrin::worker

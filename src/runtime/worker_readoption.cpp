// Finding a session's worker again: when the first hello never came, and after a daemon
// restart for every restored pseudo-terminal session (link it again, take in the spool of a
// worker that finished meanwhile, or give the session up).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/parallel.hpp"
#include "protocol/checkpoint.hpp"
#include "protocol/durable_records.hpp"
#include "protocol/events.hpp"
#include "runtime/process_identity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"
#include "runtime/worker_link.hpp"
#include "worker/identity.hpp"
#include "worker/spool.hpp"

namespace tavrin::runtime {

namespace fs = std::filesystem;
using protocol::ExecutionState;
using protocol::WorkerFailureReason;

namespace {

// Threads that take up restored sessions at start-up. Most of each one's time is spent waiting
// for its worker to be scheduled and answer the hello, so many run at once.
constexpr std::size_t kReadoptionThreads = 64;

// `error` is the errno the failing call left. Callers clear errno before the call: it belongs to
// this thread, so what other threads open or close meanwhile cannot change it.
ReattachOutcome failed(WorkerFailureReason reason, int error = 0) {
    ReattachOutcome out;
    out.kind = ReattachOutcome::Kind::Failed;
    out.reason = reason;
    out.error = error;
    return out;
}

ReattachOutcome completed(std::vector<protocol::ServerMessage> records) {
    ReattachOutcome out;
    out.kind = ReattachOutcome::Kind::Completed;
    out.records = std::move(records);
    return out;
}

const protocol::ExecutionEvent* event_of(const protocol::ServerMessage& message) {
    if (const auto* e = std::get_if<protocol::WorkerEventMessage>(&message)) return &e->event;
    if (const auto* o = std::get_if<protocol::WorkerOutput>(&message)) return &o->event;
    return nullptr;
}

bool started_generation(const protocol::ExecutionEvent& e, const std::string& generation) {
    if (e.type != "process.started" || !e.payload.is_object()) return false;
    auto it = e.payload.find("generation");
    return it != e.payload.end() && it->is_string() && it->get<std::string>() == generation;
}

std::optional<std::uint64_t> worker_sequence_of(const protocol::TavrinEvent& e) {
    if (!e.payload.is_object()) return std::nullopt;
    auto it = e.payload.find("worker_sequence");
    if (it == e.payload.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// Where a restored session stands with one worker generation, from its events: the execution the worker was started for
// and the highest worker sequence taken in from it. None when the worker's start was never taken in.
struct GenerationProgress {
    std::optional<std::string> execution_id;
    std::uint64_t ingested_through = 0;
};

// Follows the events of a session, oldest first, for the progress of one generation.
class ProgressScan {
public:
    explicit ProgressScan(const std::string& generation) : generation_(generation) {}

    void feed(const protocol::TavrinEvent& e) {
        if (!out_) {
            if (e.kind != protocol::EventKind::ProcessStarted || !e.payload.is_object()) return;
            auto it = e.payload.find("generation");
            if (it == e.payload.end() || !it->is_string() || it->get<std::string>() != generation_) return;
            out_.emplace();
            out_->execution_id = e.execution_id;
        }
        // Events of other executions (another worker, the daemon's own) do not count.
        if (out_->execution_id && e.execution_id != out_->execution_id) return;
        if (auto ws = worker_sequence_of(e)) out_->ingested_through = std::max(out_->ingested_through, *ws);
    }
    const std::optional<GenerationProgress>& result() const { return out_; }

private:
    const std::string& generation_;
    std::optional<GenerationProgress> out_;
};

// The progress over the session's whole history: the in-memory log, and when the worker's start
// is not among the events it keeps, the older events of the journal before them.
std::optional<GenerationProgress> progress_in_session(RuntimeState& st, const std::string& session_id,
                                                      const std::string& generation) {
    auto slot = st.find_session(session_id);
    if (!slot) return std::nullopt;
    std::uint64_t first_kept = 0;
    {
        std::lock_guard lk(slot->mu);
        ProgressScan in_memory(generation);
        for (const auto& e : slot->record.log.shown()) in_memory.feed(e);
        if (in_memory.result() || slot->record.persistence != protocol::Persistence::Persistent ||
            slot->record.log.shown().empty() || slot->record.log.shown().front().sequence <= 1)
            return in_memory.result();
        first_kept = slot->record.log.shown().front().sequence;
    }
    ProgressScan whole(generation);
    auto read = st.store.visit_journal(session_id, 0, first_kept, [&](protocol::TavrinEvent&& e) {
        whole.feed(e);
        return true;
    });
    if (!read) return std::nullopt;
    std::lock_guard lk(slot->mu);
    for (const auto& e : slot->record.log.shown())
        if (e.sequence >= first_kept) whole.feed(e);
    return whole.result();
}

// Without any of its events in the session, the worker's records start at its own
// "process.started" in the spool; when even that is missing, nothing spooled is its.
std::uint64_t start_in_spool(const fs::path& data_dir, const std::string& session_id, const std::string& generation) {
    auto path = worker::spool_path(data_dir, session_id);
    if (!path) return 0;
    // Only read: the worker may be live and appending, and opening the spool for writing would
    // cut off the line it is writing.
    auto records = worker::Spool::reading(*path).read_after(0);
    if (!records) return 0;
    std::uint64_t highest = 0;
    for (const auto& record : *records) {
        const auto* e = event_of(record);
        if (e == nullptr) continue;
        if (started_generation(*e, generation)) return e->sequence == 0 ? 0 : e->sequence - 1;
        highest = std::max(highest, e->sequence);
    }
    return highest;
}

std::optional<ExecutionState> completion_state(const std::vector<protocol::ServerMessage>& records) {
    for (const auto& record : records) {
        const auto* e = event_of(record);
        if (e == nullptr || e->type != "session.completed") continue;
        std::string status;
        if (e->payload.is_object()) {
            auto it = e->payload.find("status");
            if (it != e->payload.end() && it->is_string()) status = it->get<std::string>();
        }
        if (status == "failed") return ExecutionState::Failed;
        if (status == "canceled" || status == "cancelled") return ExecutionState::Canceled;
        if (status == "timed_out") return ExecutionState::TimedOut;
        return ExecutionState::Completed;
    }
    return std::nullopt;
}

// Start-up recovery turns every execution it found unfinished into an orphan and marks it so;
// only those may run again.
bool orphaned_by_recovery(const ExecutionRecord& e) { return e.state() == ExecutionState::Orphaned && e.detach; }

}  // namespace

std::vector<protocol::ServerMessage> generation_records(std::vector<protocol::ServerMessage> all,
                                                        const std::string& generation, std::uint64_t after_sequence) {
    std::size_t first = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto* e = event_of(all[i]);
        if (e != nullptr && started_generation(*e, generation)) {
            first = i;
            break;
        }
    }
    std::vector<protocol::ServerMessage> out;
    if (first < all.size()) {
        const std::uint64_t start = event_of(all[first])->sequence;
        for (std::size_t i = first; i < all.size(); ++i) {
            const auto* e = event_of(all[i]);
            if (e != nullptr && e->sequence >= start) out.push_back(std::move(all[i]));
        }
        return out;
    }
    for (auto& record : all) {
        const auto* e = event_of(record);
        if (e != nullptr && e->sequence > after_sequence) out.push_back(std::move(record));
    }
    return out;
}

ReattachOutcome reattach_worker(const fs::path& data_dir, const std::string& session_id,
                                const std::optional<std::string>& generation, std::uint64_t after_sequence) {
    if (!worker::valid_session_id(session_id)) return failed(WorkerFailureReason::WorkerCorruptMetadata);
    auto id_path = worker::identity_path(data_dir, session_id);
    if (!id_path) return failed(WorkerFailureReason::WorkerMissing);
    struct stat st {};
    if (::stat(id_path->c_str(), &st) != 0) {
        if (!generation) return ReattachOutcome{};
        return failed(WorkerFailureReason::WorkerMissing);
    }
    errno = 0;
    auto identity = worker::load_identity(*id_path);
    if (!identity) return failed(WorkerFailureReason::WorkerCorruptMetadata, errno);
    if (!worker::path_under_socket_dir(data_dir, identity->socket_path))
        return failed(WorkerFailureReason::WorkerCorruptMetadata);
    if (identity->session_id != session_id || !generation || identity->generation != *generation)
        return failed(WorkerFailureReason::WorkerIdentityMismatch);

    errno = 0;
    if (auto linked = connect_worker_hello(data_dir, session_id, *generation, after_sequence)) {
        ReattachOutcome out;
        out.kind = ReattachOutcome::Kind::Attached;
        out.handshake = std::move(*linked);
        return out;
    }
    // Without a descriptor for the connection nothing was learnt about the worker.
    if (errno == EMFILE || errno == ENFILE) return failed(WorkerFailureReason::WorkerStaleSocket, errno);

    if (worker_process_running(*identity)) {
        // A worker that has spooled its completion has told all it will, though its process
        // may take a while yet to end: it answers no hello on its way out, and its run is
        // taken from its spool. Only read: a live worker may still be appending to it.
        if (auto spool_file = worker::spool_path(data_dir, session_id)) {
            if (auto all = worker::Spool::reading(*spool_file).read_after(0)) {
                auto records = generation_records(std::move(*all), *generation, after_sequence);
                if (worker::spool_is_terminal(records)) return completed(std::move(records));
            }
        }
        errno = 0;
        if (worker_socket_accepts(identity->socket_path)) return failed(WorkerFailureReason::WorkerIdentityMismatch);
        return failed(WorkerFailureReason::WorkerStaleSocket, errno);
    }

    // The worker has ended. Its socket file is of no use to anyone now.
    struct stat followed {};
    struct stat own {};
    const char* socket = identity->socket_path.c_str();
    if (::stat(socket, &followed) == 0 && ::lstat(socket, &own) == 0 && !S_ISLNK(own.st_mode)) (void)::unlink(socket);

    auto spool_file = worker::spool_path(data_dir, session_id);
    if (!spool_file) return failed(WorkerFailureReason::WorkerDisappeared);
    errno = 0;
    auto spool = worker::Spool::open(*spool_file);
    if (!spool) return failed(WorkerFailureReason::WorkerDisappeared, errno);
    errno = 0;
    auto all = spool->read_after(0);
    if (!all) return failed(WorkerFailureReason::WorkerDisappeared, errno);
    auto records = generation_records(std::move(*all), *generation, after_sequence);
    if (!worker::spool_is_terminal(records)) return failed(WorkerFailureReason::WorkerDisappeared);
    return completed(std::move(records));
}

void ingest_finished_worker(InProcessRuntime& runtime, const std::string& session_id, WorkerFeed& feed,
                            std::vector<protocol::ServerMessage> records) {
    const auto final_state = completion_state(records);
    // One journal batch for the whole spool; a journal that cannot take it is given a few
    // chances, then the records stay in the spool for the next start.
    for (int delay_ms = 10; delay_ms <= 1000; delay_ms *= 2) {
        if (!runtime.ingest_worker_messages(session_id, feed, records).not_journaled) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
    (void)runtime.flush_session_snapshot(session_id);
    // Nothing more comes from this worker: the journal's descriptor is let go now rather than
    // when the idle sweep comes round.
    runtime.state().store.close_journal(session_id);
    if (!feed.execution_id || !final_state) return;

    std::optional<std::pair<std::string, std::vector<std::string>>> command;
    {
        auto executions = runtime.state().executions.lock();
        auto it = executions->find(*feed.execution_id);
        if (it == executions->end() || protocol::is_final(it->second.state())) return;
        it->second.handle.state = *final_state;
        command.emplace(it->second.program, it->second.args);
    }
    (void)runtime.persist_execution_snapshot(*feed.execution_id, command->first, command->second);
}

std::size_t InProcessRuntime::readopt_live_workers() {
    RuntimeState& st = *state_;
    struct Candidate {
        std::string session_id;
        protocol::TerminalMode mode;
    };
    std::vector<Candidate> candidates;
    for (const auto& slot : st.all_sessions()) {
        std::lock_guard lk(slot->mu);
        if (protocol::is_final(slot->record.view.state)) continue;
        candidates.push_back({slot->record.session_id(), slot->record.terminal.mode});
    }

    // Sessions are taken up on a few threads: each waits on its worker's hello and on the
    // disk, and one after another hundreds of them would keep the daemon from serving for
    // seconds.
    std::atomic<std::size_t> left_for_lack_of_descriptors{0};
    platform::run_in_parallel(candidates.size(), kReadoptionThreads, [&](std::size_t index) {
        const Candidate& c = candidates[index];
        if (c.mode == protocol::TerminalMode::Pipe) return;
        const std::string& sid = c.session_id;

        std::optional<std::string> generation;
        std::optional<std::string> recorded_execution;
        if (auto stored = st.store.raw().load_session(sid); stored && *stored && (*stored)->worker_generation) {
            generation = (*stored)->worker_generation;
            recorded_execution = (*stored)->active_execution_id;
        } else if (worker::valid_session_id(sid)) {
            if (auto path = worker::identity_path(st.data_dir, sid))
                if (auto identity = worker::load_identity(*path)) generation = identity->generation;
        }

        // What the session already holds from this worker decides what the worker resends.
        auto feed = std::make_shared<WorkerFeed>();
        if (generation) {
            feed->generation = *generation;
            const std::optional<GenerationProgress> progress = progress_in_session(st, sid, *generation);
            if (progress) {
                feed->execution_id = progress->execution_id;
                feed->ingested_through = progress->ingested_through;
            } else {
                feed->execution_id = recorded_execution;
                feed->ingested_through = start_in_spool(st.data_dir, sid, *generation);
            }
        }

        ReattachOutcome outcome = reattach_worker(st.data_dir, sid, generation, feed->ingested_through);
        switch (outcome.kind) {
            case ReattachOutcome::Kind::Skipped:
                break;
            case ReattachOutcome::Kind::Failed:
                // Out of descriptors, a live worker looks like one that cannot be reached or
                // read: failing its session would give up a program that still runs.
                if (outcome.lacked_descriptors()) {
                    ++left_for_lack_of_descriptors;
                    break;
                }
                fail_worker_session(sid, outcome.reason);
                mark_recovery(sid, protocol::RecoveryStatus::RestartRequired,
                              std::string(protocol::worker_failure_message(outcome.reason)));
                {
                    // What recovery made of its runs is final now: orphaned, on disk as well.
                    std::vector<std::string> orphans;
                    {
                        auto executions = st.executions.lock();
                        for (auto& [id, e] : *executions) {
                            if (e.session_id() != sid || !orphaned_by_recovery(e)) continue;
                            e.detach = false;
                            orphans.push_back(id);
                        }
                    }
                    end_unfollowed_runs(sid, orphans, ExecutionState::Orphaned);
                    (void)persist_session_snapshot(sid);
                }
                break;
            case ReattachOutcome::Kind::Completed: {
                if (feed->execution_id) {
                    auto executions = st.executions.lock();
                    if (auto it = executions->find(*feed->execution_id);
                        it != executions->end() && orphaned_by_recovery(it->second))
                        it->second.handle.state = ExecutionState::Running;
                }
                ingest_finished_worker(*this, sid, *feed, std::move(outcome.records));
                mark_recovery(sid, protocol::RecoveryStatus::EventReplayOnly,
                              "PTY worker completed while runtime was down; spool ingested");
                break;
            }
            case ReattachOutcome::Kind::Attached: {
                WorkerHandshake handshake = std::move(*outcome.handshake);
                const protocol::WorkerIdentity& id = handshake.hello.identity;
                auto channel = make_control_channel();

                std::optional<protocol::ProcessIdentity> process;
                if (id.child_pid) {
                    std::optional<std::uint32_t> group;
                    if (id.process_group_id && *id.process_group_id > 0)
                        group = static_cast<std::uint32_t>(*id.process_group_id);
                    process = build_process_identity(
                        *id.child_pid, group, id.child_executable ? id.child_executable->string() : std::string("pty"));
                }

                SessionRuntime entry;
                entry.session_id = sid;
                entry.lane_id = "lane_recovered";
                entry.cols = 80;
                entry.rows = 24;
                if (auto slot = st.find_session(sid)) {
                    std::lock_guard lk(slot->mu);
                    entry.lane_id = slot->record.view.lane_id;
                    entry.cols = slot->record.terminal.cols;
                    entry.rows = slot->record.terminal.rows;
                }
                entry.worker_identity = id;
                entry.process_identity = process;
                entry.worker_generation = *generation;
                entry.active_execution_id = feed->execution_id;
                entry.control = channel.sender;
                entry.mode = protocol::TerminalMode::Pty;
                st.session_runtimes.lock()->insert_or_assign(sid, std::move(entry));
                st.metrics->count_recovery();

                if (auto slot = st.find_session(sid)) {
                    std::lock_guard lk(slot->mu);
                    SessionRecord& s = slot->record;
                    s.view.state = protocol::SessionState::Running;
                    s.view.live = true;
                    s.view.resume_mode = protocol::ResumeMode::NativeAttach;
                    s.view.recovery_status = protocol::RecoveryStatus::NativeAttachAvailable;
                    s.worker_backed = true;
                }

                if (feed->execution_id) {
                    auto executions = st.executions.lock();
                    if (auto it = executions->find(*feed->execution_id);
                        it != executions->end() && orphaned_by_recovery(it->second)) {
                        ExecutionRecord& e = it->second;
                        e.handle.state = ExecutionState::Running;
                        e.handle.process = process;
                        e.process_identity = process;
                        e.pid = id.child_pid;
                        e.process_group_id.reset();
                        if (id.process_group_id && *id.process_group_id > 0)
                            e.process_group_id = static_cast<std::uint32_t>(*id.process_group_id);
                    }
                }

                mark_recovery(sid, protocol::RecoveryStatus::NativeAttachAvailable,
                              "reattached persistent PTY session worker");
                // The record is owed, not written here: the link writes it as soon as it takes
                // in the worker's reattachment event (or its first quiet moment, or the
                // maintenance pass does), so that hundreds of record writes do not stand between
                // a restart and the first request served. A restart before that write finds the
                // record of the previous run and takes the worker up the same way.
                if (auto slot = st.find_session(sid)) {
                    std::lock_guard lk(slot->mu);
                    slot->record.log.owe_record();
                }
                start_worker_link(shared_from_this(), sid, feed, std::move(handshake), std::move(channel.receiver));
                break;
            }
        }
    });
    return left_for_lack_of_descriptors.load();
}

}  // namespace tavrin::runtime

// Finding a session's workers again: when the first hello never came, and after a daemon
// restart for every unfinished terminal execution of a restored session (link its worker again,
// take in the spool records of a worker that finished meanwhile, or end the run), then for the
// session as its workers leave it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include "platform/parallel.hpp"
#include "platform/signals.hpp"
#include "protocol/checkpoint.hpp"
#include "protocol/durable_records.hpp"
#include "protocol/events.hpp"
#include "runtime/durable/journal_counts.hpp"
#include "runtime/process_identity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/state.hpp"
#include "runtime/worker_link.hpp"
#include "runtime/worker_records.hpp"
#include "worker/identity.hpp"
#include "worker/spool.hpp"

namespace tavrin::runtime {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::ExecutionState;
using protocol::WorkerFailureReason;

namespace {

// Threads that take up restored sessions at start-up. Most of each one's time is spent waiting
// for its worker to be scheduled and answer the hello, so many run at once.
constexpr std::size_t kReadoptionThreads = 64;
// How long a start that a daemon's end cut short is given for its worker to show itself: it
// may have been spawned moments before, and be coming up only now.
constexpr auto kCutShortWait = 2s;
constexpr auto kCutShortRetry = 50ms;

// `error` is the errno the failing call left. Callers clear errno before the call: it belongs to
// this thread, so what other threads open or close meanwhile cannot change it.
ReattachOutcome failed(WorkerFailureReason reason, int error = 0) {
    ReattachOutcome out;
    out.kind = ReattachOutcome::Kind::Failed;
    out.reason = reason;
    out.error = error;
    return out;
}

ReattachOutcome failed_with(WorkerFailureReason reason, GenerationRecords mine) {
    ReattachOutcome out = failed(reason);
    out.records = std::move(mine.records);
    return out;
}

ReattachOutcome completed(GenerationRecords mine) {
    ReattachOutcome out;
    out.kind = ReattachOutcome::Kind::Completed;
    out.records = std::move(mine.records);
    out.completed = mine.completed;
    return out;
}

ReattachOutcome attached(WorkerHandshake handshake) {
    ReattachOutcome out;
    out.kind = ReattachOutcome::Kind::Attached;
    out.handshake = std::move(handshake);
    return out;
}

// What the session's spool holds of the generation. Only read: other workers of the session
// may be appending to it, and opening it for writing would cut off the line one is writing.
bool read_generation(const fs::path& data_dir, const std::string& session_id, const std::string& generation,
                     std::uint64_t after_sequence, GenerationRecords& out) {
    auto path = worker::spool_path(data_dir, session_id);
    if (!path) return false;
    errno = 0;
    auto all = worker::Spool::reading(*path).read_after(0, generation);
    if (!all) return false;
    out = select_generation_records(*all, generation, after_sequence);
    return true;
}

std::optional<std::uint64_t> worker_sequence_of(const protocol::TavrinEvent& e) {
    if (!e.payload.is_object()) return std::nullopt;
    auto it = e.payload.find("worker_sequence");
    if (it == e.payload.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

// Whether a journal line may be an event of the execution: every line the writer makes of one
// names it as written.
bool may_name(std::string_view line, const std::string& execution_id) {
    return line.find(execution_id) != std::string_view::npos;
}

// The highest worker sequence an execution's events hold: its worker's records up to there
// were taken in. Ingestion takes a worker's records in their order and never one at or below
// what it took, so the newest of the execution's events that carries one carries the highest:
// the events are read from the newest back, the memory's first and then the journal's, to that
// event or the execution's acceptance.
std::uint64_t ingested_through(RuntimeState& st, const std::string& session_id, const std::string& execution_id) {
    auto slot = st.find_session(session_id);
    if (!slot) return 0;
    std::uint64_t kept_from = 0;
    {
        std::lock_guard lk(slot->mu);
        const SessionLog& log = slot->record.log;
        const KeptEvents& kept = log.kept();
        for (std::size_t i = kept.size(); i-- > 0;) {
            if (!may_name(kept.text(i), execution_id)) continue;
            auto e = log.event_at(i);
            if (!e || e->execution_id != execution_id) continue;
            if (auto ws = worker_sequence_of(*e)) return *ws;
            if (e->kind == protocol::EventKind::ExecutionAccepted) return 0;
        }
        if (!journal_backed(slot->record, st.store) || log.kept_from() <= 1) return 0;
        kept_from = log.kept_from();
    }
    auto opened = durable::open_journal(st.store.raw(), session_id);
    if (!opened || !*opened) return 0;
    const int fd = (*opened)->get();
    struct stat info {};
    if (::fstat(fd, &info) != 0) return 0;
    std::optional<std::uint64_t> found;
    auto read = durable::visit_lines_backward(fd, static_cast<std::uint64_t>(info.st_size),
                                              [&](std::uint64_t sequence, std::string_view line) {
                                                  if (sequence >= kept_from || !may_name(line, execution_id))
                                                      return true;
                                                  auto e = protocol::read_event_text(line);
                                                  if (!e || e->execution_id != execution_id) return true;
                                                  if (auto ws = worker_sequence_of(*e)) {
                                                      found = *ws;
                                                      return false;
                                                  }
                                                  if (e->kind == protocol::EventKind::ExecutionAccepted) found = 0;
                                                  return !found;
                                              });
    if (read && *read) return found.value_or(0);
    // Out of order: every event before the memory's, as every reader sorts them.
    std::uint64_t highest = 0;
    (void)st.store.visit_journal(session_id, 0, kept_from, [&](protocol::TavrinEvent&& e) {
        if (e.execution_id == execution_id)
            if (auto ws = worker_sequence_of(e)) highest = std::max(highest, *ws);
        return true;
    });
    return highest;
}

// For a session recorded by an older version, which named its worker's generation but kept no
// execution with it: the execution and progress from the generation's "process.started" among
// the session's events. None when the worker's start was never taken in.
struct GenerationProgress {
    std::optional<std::string> execution_id;
    std::uint64_t ingested_through = 0;
};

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
        if (out_->execution_id && e.execution_id != out_->execution_id) return;
        if (auto ws = worker_sequence_of(e)) out_->ingested_through = std::max(out_->ingested_through, *ws);
    }
    const std::optional<GenerationProgress>& result() const { return out_; }

private:
    const std::string& generation_;
    std::optional<GenerationProgress> out_;
};

std::optional<GenerationProgress> progress_in_session(RuntimeState& st, const std::string& session_id,
                                                      const std::string& generation) {
    auto slot = st.find_session(session_id);
    if (!slot) return std::nullopt;
    std::uint64_t kept_from = 0;
    {
        std::lock_guard lk(slot->mu);
        const SessionLog& log = slot->record.log;
        ProgressScan in_memory(generation);
        for (std::size_t i = 0; i < log.kept().size(); ++i)
            if (auto e = log.event_at(i)) in_memory.feed(*e);
        if (in_memory.result() || !journal_backed(slot->record, st.store) || log.kept_from() <= 1)
            return in_memory.result();
        kept_from = log.kept_from();
    }
    ProgressScan whole(generation);
    auto read = st.store.visit_journal(session_id, 0, kept_from, [&](protocol::TavrinEvent&& e) {
        whole.feed(e);
        return true;
    });
    if (!read) return std::nullopt;
    std::lock_guard lk(slot->mu);
    const SessionLog& log = slot->record.log;
    for (std::size_t i = log.kept().after(kept_from - 1); i < log.kept().size(); ++i)
        if (auto e = log.event_at(i)) whole.feed(*e);
    return whole.result();
}

// Without any of its events in the session, an older worker's records start at its own
// "process.started" in the spool; when even that is missing, nothing spooled is its.
std::uint64_t start_in_spool(const fs::path& data_dir, const std::string& session_id, const std::string& generation) {
    GenerationRecords mine;
    if (!read_generation(data_dir, session_id, generation, 0, mine)) return 0;
    if (!mine.records.empty()) {
        const std::uint64_t first = *worker::record_sequence(mine.records.front());
        return first == 0 ? 0 : first - 1;
    }
    auto path = worker::spool_path(data_dir, session_id);
    if (!path) return 0;
    auto records = worker::Spool::reading(*path).read_after(0);
    if (!records) return 0;
    std::uint64_t highest = 0;
    for (const auto& record : *records) highest = std::max(highest, worker::record_sequence(record).value_or(0));
    return highest;
}

// Start-up recovery turns every execution it found unfinished into an orphan and marks it so;
// only those may run again.
bool orphaned_by_recovery(const ExecutionRecord& e) { return e.state() == ExecutionState::Orphaned && e.detach; }

// A worker removes its identity file as it ends; one that was killed leaves it behind, naming
// a worker nobody will find again. Files that cannot be read are left for a look.
void remove_identities_of_gone_workers(const fs::path& data_dir) {
    auto dir = worker::workers_dir(data_dir);
    if (!dir) return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".identity.json") || !entry.is_regular_file(ec)) continue;
        auto identity = worker::load_identity(entry.path());
        if (!identity || worker_process_running(*identity)) continue;
        fs::remove(entry.path(), ec);
    }
}

}  // namespace

ReattachOutcome reattach_worker(const fs::path& data_dir, const std::string& session_id,
                                const std::optional<std::string>& generation, std::uint64_t after_sequence) {
    if (!worker::valid_session_id(session_id)) return failed(WorkerFailureReason::WorkerCorruptMetadata);
    if (!generation) {
        // Nothing names the session's worker but the session's identity file, if anything.
        auto id_path = worker::identity_path(data_dir, session_id);
        if (!id_path) return failed(WorkerFailureReason::WorkerMissing);
        struct stat st {};
        if (::stat(id_path->c_str(), &st) != 0) return ReattachOutcome{};
        errno = 0;
        auto identity = worker::load_identity(*id_path);
        if (!identity) return failed(WorkerFailureReason::WorkerCorruptMetadata, errno);
        if (!worker::path_under_socket_dir(data_dir, identity->socket_path))
            return failed(WorkerFailureReason::WorkerCorruptMetadata);
        return failed(WorkerFailureReason::WorkerIdentityMismatch);
    }
    const std::string& g = *generation;

    FoundIdentity found = find_worker_identity(data_dir, session_id, g);
    if (found.kind == FoundIdentity::Kind::Unreadable) {
        ReattachOutcome out = failed(WorkerFailureReason::WorkerCorruptMetadata, found.error);
        // Given up, the worker would run on unfollowed with its program: it is found by the
        // socket its generation names, to be ended.
        if (auto socket = worker::socket_path(data_dir, g)) out.unreadable_worker_pid = worker_listening_at(*socket);
        return out;
    }

    GenerationRecords mine;
    if (found.kind == FoundIdentity::Kind::Found) {
        const protocol::WorkerIdentity& identity = *found.identity;
        if (!worker::path_under_socket_dir(data_dir, identity.socket_path))
            return failed(WorkerFailureReason::WorkerCorruptMetadata);
        if (identity.session_id != session_id || identity.generation != g)
            return failed(WorkerFailureReason::WorkerIdentityMismatch);

        errno = 0;
        if (auto linked = hello_at(identity.socket_path, session_id, g, after_sequence))
            return attached(std::move(*linked));
        // Without a descriptor for the connection nothing was learnt about the worker.
        if (errno == EMFILE || errno == ENFILE) return failed(WorkerFailureReason::WorkerStaleSocket, errno);

        if (worker_process_running(identity)) {
            // A worker that has spooled its completion has told all it will, though its process
            // may take a while yet to end: it answers no hello on its way out, and its run is
            // taken from its spool.
            const bool read = read_generation(data_dir, session_id, g, after_sequence, mine);
            if (read && mine.completed) return completed(std::move(mine));
            errno = 0;
            ReattachOutcome out = worker_socket_accepts(identity.socket_path)
                                      ? failed(WorkerFailureReason::WorkerIdentityMismatch)
                                      : failed(WorkerFailureReason::WorkerStaleSocket, errno);
            out.records = std::move(mine.records);
            out.live_worker = identity;
            return out;
        }

        // The worker has ended. Its socket file is of no use to anyone now.
        struct stat followed {};
        struct stat own {};
        const char* socket = identity.socket_path.c_str();
        if (::stat(socket, &followed) == 0 && ::lstat(socket, &own) == 0 && !S_ISLNK(own.st_mode))
            (void)::unlink(socket);
        if (!read_generation(data_dir, session_id, g, after_sequence, mine))
            return failed(WorkerFailureReason::WorkerDisappeared, errno);
        if (mine.completed) return completed(std::move(mine));
        return failed_with(WorkerFailureReason::WorkerDisappeared, std::move(mine));
    }

    // No identity file of its own: a worker removes it when it ends, and its records tell what
    // it did.
    if (!read_generation(data_dir, session_id, g, after_sequence, mine))
        return failed(WorkerFailureReason::WorkerDisappeared, errno);
    if (mine.completed) return completed(std::move(mine));
    // A worker of an older version whose session file a later worker replaced still answers at
    // the socket its generation names.
    if (auto socket = worker::socket_path(data_dir, g)) {
        struct stat st {};
        if (::lstat(socket->c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            errno = 0;
            if (auto linked = hello_at(*socket, session_id, g, after_sequence)) return attached(std::move(*linked));
            if (errno == EMFILE || errno == ENFILE) return failed(WorkerFailureReason::WorkerStaleSocket, errno);
        }
    }
    if (mine.any()) return failed_with(WorkerFailureReason::WorkerDisappeared, std::move(mine));
    ReattachOutcome out =
        failed(found.kind == FoundIdentity::Kind::OtherNamed ? WorkerFailureReason::WorkerIdentityMismatch
                                                             : WorkerFailureReason::WorkerMissing);
    out.never_seen = true;
    return out;
}

void take_in_unsent_records(InProcessRuntime& runtime, const fs::path& data_dir, const std::string& session_id,
                            WorkerFeed& feed) {
    if (feed.generation.empty() || feed.run_over) return;
    // Only the spool's newest records: the worker sent all before them.
    auto path = worker::spool_path(data_dir, session_id);
    if (!path) return;
    auto newest = worker::Spool::reading(*path).read_newest_after(feed.ingested_through, feed.generation);
    if (!newest || newest->empty()) return;
    GenerationRecords mine = select_generation_records(*newest, feed.generation, feed.ingested_through);
    if (mine.records.empty()) return;
    for (int delay_ms = 10; delay_ms <= 1000; delay_ms *= 2) {
        if (!runtime.ingest_worker_messages(session_id, feed, mine.records).not_journaled) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
}

void ingest_finished_worker(InProcessRuntime& runtime, const std::string& session_id, WorkerFeed& feed,
                            std::vector<protocol::ServerMessage> records,
                            std::optional<protocol::ExecutionState> final_state) {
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
        // A cancel an interrupt asked for is that interrupt's end.
        it->second.handle.state = *final_state == ExecutionState::Canceled && it->second.interrupt_cancel
                                      ? ExecutionState::Interrupted
                                      : *final_state;
        command.emplace(it->second.program, it->second.args);
    }
    (void)runtime.persist_execution_snapshot(*feed.execution_id, command->first, command->second);
}

std::size_t InProcessRuntime::readopt_live_workers() {
    RuntimeState& st = *state_;

    // One worker of a session: a generation, the execution it was started for, and whether it
    // is the session's worker as the session's record names it.
    struct Candidate {
        std::string generation;
        std::optional<std::string> execution_id;
        platform::Timestamp started_at{};
        bool cut_short = false;
        bool current = false;
        bool by_start = false;  // recorded by an older version: found by its start
    };
    struct SessionCandidates {
        std::string session_id;
        std::vector<Candidate> workers;
    };
    std::vector<SessionCandidates> sessions;
    for (const auto& slot : st.all_sessions()) {
        std::lock_guard lk(slot->mu);
        // A failed session is not over: a run may still go on in it.
        if (slot->record.view.state == protocol::SessionState::Closed ||
            slot->record.terminal.mode == protocol::TerminalMode::Pipe)
            continue;
        sessions.push_back({slot->record.session_id(), {}});
    }
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < sessions.size(); ++i) index.emplace(sessions[i].session_id, i);
    // Every unfinished terminal run has its worker's generation on record.
    std::map<std::string, std::map<std::string, std::string>> generation_of;  // session -> generation -> execution
    {
        auto executions = st.executions.lock();
        for (const auto& [id, e] : *executions) {
            auto at = index.find(e.session_id());
            if (at == index.end() || !e.worker_generation) continue;
            generation_of[e.session_id()].emplace(*e.worker_generation, id);
            if (!orphaned_by_recovery(e)) continue;
            Candidate c;
            c.generation = *e.worker_generation;
            c.execution_id = id;
            c.started_at = e.handle.started_at;
            c.cut_short = e.start_cut_short;
            sessions[at->second].workers.push_back(std::move(c));
        }
    }

    // Sessions are taken up on a few threads: each waits on its workers' hellos and on the
    // disk, and one after another hundreds of them would keep the daemon from serving for
    // seconds.
    std::atomic<std::size_t> left_for_lack_of_descriptors{0};
    platform::run_in_parallel(sessions.size(), kReadoptionThreads, [&](std::size_t i) {
        const std::string& sid = sessions[i].session_id;
        std::vector<Candidate>& workers = sessions[i].workers;

        // The session's own worker, as its record names it (or, from an older version without
        // one, its identity file).
        std::optional<std::string> recorded;
        std::optional<std::string> recorded_execution;
        if (auto stored = st.store.raw().load_session(sid); stored && *stored && (*stored)->worker_generation) {
            recorded = (*stored)->worker_generation;
            recorded_execution = (*stored)->active_execution_id;
        } else if (worker::valid_session_id(sid)) {
            if (auto path = worker::identity_path(st.data_dir, sid))
                if (auto identity = worker::load_identity(*path)) recorded = identity->generation;
        }
        if (recorded) {
            auto it = std::find_if(workers.begin(), workers.end(),
                                   [&](const Candidate& c) { return c.generation == *recorded; });
            if (it != workers.end()) {
                it->current = true;
            } else {
                Candidate c;
                c.generation = *recorded;
                c.current = true;
                if (auto known = generation_of.find(sid); known != generation_of.end()) {
                    if (auto e = known->second.find(*recorded); e != known->second.end()) c.execution_id = e->second;
                }
                c.by_start = !c.execution_id;
                if (!c.execution_id) c.execution_id = recorded_execution;
                workers.push_back(std::move(c));
            }
        } else if (workers.empty()) {
            // Nothing names a worker of the session: its identity file may say why.
            workers.push_back(Candidate{});
            workers.back().current = true;
        }
        std::stable_sort(workers.begin(), workers.end(),
                         [](const Candidate& a, const Candidate& b) { return a.started_at < b.started_at; });

        struct Adopted {
            const Candidate* worker;
            std::shared_ptr<WorkerFeed> feed;
            WorkerHandshake handshake;
        };
        std::vector<Adopted> adopted;
        std::optional<ReattachOutcome::Kind> current_outcome;
        WorkerFailureReason current_reason = WorkerFailureReason::WorkerDisappeared;
        bool any_completed = false;

        for (const Candidate& c : workers) {
            auto feed = std::make_shared<WorkerFeed>();
            feed->generation = c.generation;
            feed->execution_id = c.execution_id;
            if (!c.generation.empty() && c.by_start) {
                // What the session already holds from this worker decides what the worker resends.
                if (auto progress = progress_in_session(st, sid, c.generation)) {
                    feed->execution_id = progress->execution_id;
                    feed->ingested_through = progress->ingested_through;
                } else {
                    feed->ingested_through = start_in_spool(st.data_dir, sid, c.generation);
                }
            } else if (c.execution_id) {
                feed->ingested_through = ingested_through(st, sid, *c.execution_id);
            }
            const std::optional<std::string> generation =
                c.generation.empty() ? std::nullopt : std::optional<std::string>(c.generation);

            ReattachOutcome outcome = reattach_worker(st.data_dir, sid, generation, feed->ingested_through);
            for (const auto until = std::chrono::steady_clock::now() + kCutShortWait;
                 c.cut_short && outcome.never_seen && std::chrono::steady_clock::now() < until;) {
                std::this_thread::sleep_for(kCutShortRetry);
                outcome = reattach_worker(st.data_dir, sid, generation, feed->ingested_through);
            }
            if (c.current) current_outcome = outcome.kind;

            // The run is taken up again: ingestion and its end apply to it. One that ends here is
            // no longer recovery's orphan.
            const auto take_up = [&](bool ending) {
                if (!feed->execution_id) return;
                auto executions = st.executions.lock();
                if (auto it = executions->find(*feed->execution_id);
                    it != executions->end() && orphaned_by_recovery(it->second)) {
                    it->second.handle.state = ExecutionState::Running;
                    if (ending) it->second.detach = false;
                }
            };
            switch (outcome.kind) {
                case ReattachOutcome::Kind::Skipped:
                    break;
                case ReattachOutcome::Kind::Failed: {
                    // Out of descriptors, a live worker looks like one that cannot be reached or
                    // read: ending its run would give up a program that still runs.
                    if (outcome.lacked_descriptors()) {
                        ++left_for_lack_of_descriptors;
                        if (c.current) current_outcome.reset();
                        break;
                    }
                    // A worker that never came up is no worker the session had: only its start
                    // was cut short, by the daemon's end, and the run failed. A run whose worker
                    // cannot be taken up is orphaned.
                    const bool never_ran = outcome.never_seen && !c.current;
                    const WorkerFailureReason reason = never_ran ? WorkerFailureReason::DaemonRestart : outcome.reason;
                    if (c.current) current_reason = reason;
                    take_up(true);
                    // What it did before it ended is its run's own.
                    if (!outcome.records.empty())
                        ingest_finished_worker(*this, sid, *feed, std::move(outcome.records), std::nullopt);
                    // A worker given up ends with its program (SIGTERM: its program is hung up,
                    // and killed after the grace).
                    if (outcome.live_worker && worker_process_running(*outcome.live_worker))
                        (void)platform::send_signal(outcome.live_worker->worker_pid, SIGTERM);
                    else if (outcome.unreadable_worker_pid)
                        (void)platform::send_signal(*outcome.unreadable_worker_pid, SIGTERM);
                    if (feed->execution_id && !execution_is_terminal(*feed->execution_id)) {
                        end_unfollowed_runs(sid, {*feed->execution_id},
                                            never_ran ? ExecutionState::Failed : ExecutionState::Orphaned, reason);
                        (void)flush_session_snapshot(sid);
                    }
                    break;
                }
                case ReattachOutcome::Kind::Completed:
                    any_completed = true;
                    take_up(false);
                    ingest_finished_worker(*this, sid, *feed, std::move(outcome.records), outcome.completed);
                    break;
                case ReattachOutcome::Kind::Attached:
                    adopted.push_back({&c, feed, std::move(*outcome.handshake)});
                    break;
            }
        }

        if (adopted.empty()) {
            if (current_outcome == ReattachOutcome::Kind::Failed) {
                // The session's own worker is gone: so is the session, and what still ran in it.
                fail_worker_session(sid, current_reason);
                mark_recovery(sid, protocol::RecoveryStatus::RestartRequired,
                              std::string(protocol::worker_failure_message(current_reason)));
                // What recovery made of its other runs is final now: orphaned, on disk as well.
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
            } else if (current_outcome == ReattachOutcome::Kind::Completed || any_completed) {
                mark_recovery(sid, protocol::RecoveryStatus::EventReplayOnly,
                              "PTY worker completed while runtime was down; spool ingested");
            }
            return;
        }

        // The session's entry (its control channel) goes to its own worker when that one was
        // taken up, else to the one started last; the others stay linked beside it.
        std::size_t primary = adopted.size() - 1;
        for (std::size_t k = 0; k < adopted.size(); ++k)
            if (adopted[k].worker->current) primary = k;
        std::vector<ControlChannel> channels;
        std::vector<LinkedWorker> others;
        for (std::size_t k = 0; k < adopted.size(); ++k) {
            Adopted& a = adopted[k];
            const protocol::WorkerIdentity& id = a.handshake.hello.identity;
            channels.push_back(make_control_channel());
            // An interrupt's cancel was answered once queued, and the daemon may have gone before
            // it was sent: it goes again, first on the new link. A worker that had it already, or
            // whose program has ended, ignores it.
            if (a.feed->execution_id) {
                auto executions = st.executions.lock();
                if (auto it = executions->find(*a.feed->execution_id);
                    it != executions->end() && it->second.interrupt_cancel &&
                    (orphaned_by_recovery(it->second) || !it->second.end_decided()))
                    (void)channels.back().sender->try_send(ControlKind::cancel());
            }

            std::optional<protocol::ProcessIdentity> process;
            if (id.child_pid) {
                std::optional<std::uint32_t> group;
                if (id.process_group_id && *id.process_group_id > 0)
                    group = static_cast<std::uint32_t>(*id.process_group_id);
                process = build_process_identity(
                    *id.child_pid, group, id.child_executable ? id.child_executable->string() : std::string("pty"));
            }
            if (k == primary) {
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
                entry.worker_generation = a.feed->generation;
                entry.active_execution_id = a.feed->execution_id;
                entry.control = channels.back().sender;
                entry.mode = protocol::TerminalMode::Pty;
                st.session_runtimes.lock()->insert_or_assign(sid, std::move(entry));
            } else {
                others.push_back({id, process, a.feed->generation, a.feed->execution_id, channels.back().sender});
                channels.back().sender.reset();
            }
            st.metrics->count_recovery();

            if (a.feed->execution_id) {
                auto executions = st.executions.lock();
                if (auto it = executions->find(*a.feed->execution_id);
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
        }

        if (!others.empty()) {
            auto runtimes = st.session_runtimes.lock();
            if (auto it = runtimes->find(sid); it != runtimes->end()) it->second.others = std::move(others);
        }
        if (auto slot = st.find_session(sid)) {
            std::lock_guard lk(slot->mu);
            SessionRecord& s = slot->record;
            s.view.state = protocol::SessionState::Running;
            s.view.live = true;
            s.view.resume_mode = protocol::ResumeMode::NativeAttach;
            s.view.recovery_status = protocol::RecoveryStatus::NativeAttachAvailable;
            s.worker_backed = true;
        }
        mark_recovery(sid, protocol::RecoveryStatus::NativeAttachAvailable, "reattached persistent PTY session worker");
        // The record is owed, not written here: the link writes it as soon as it takes in the
        // worker's reattachment event (or its first quiet moment, or the maintenance pass does),
        // so that hundreds of record writes do not stand between a restart and the first request
        // served. A restart before that write finds the record of the previous run and takes the
        // worker up the same way.
        if (auto slot = st.find_session(sid)) {
            std::lock_guard lk(slot->mu);
            slot->record.log.owe_record();
        }
        for (std::size_t k = 0; k < adopted.size(); ++k)
            start_worker_link(shared_from_this(), sid, adopted[k].feed, std::move(adopted[k].handshake),
                              std::move(channels[k].receiver));
    });
    remove_identities_of_gone_workers(st.data_dir);
    return left_for_lack_of_descriptors.load();
}

}  // namespace tavrin::runtime

#include "worker/worker_loop.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/base64.hpp"
#include "platform/fs.hpp"
#include "platform/signals.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "protocol/redaction.hpp"
#include "worker/frame.hpp"
#include "worker/identity.hpp"
#include "worker/run_worker.hpp"

namespace tavrin::worker {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::os_error_text;
using platform::UniqueFd;
using protocol::SessionStatus;

namespace {

constexpr auto kQuietAfter = 100ms;
constexpr auto kSampleEvery = 500ms;
constexpr auto kHelloWait = 2s;
// How long a hung-up child may take to end before its whole process group is killed: the
// daemon's grace for a program it stops.
constexpr auto kKillGrace = 2s;
// How long a worker asked to end may take to end its program and report it.
constexpr auto kTerminateGrace = 5s;
// How long the terminal is drained after the child has ended, for output still in flight.
constexpr auto kDrainAfterExit = 200ms;
// A limit further away than this is treated as none: the clock could not hold it.
constexpr std::uint64_t kLongestTimeoutSeconds = 100ull * 365 * 24 * 3600;
// Output chunks the pump holds for the loop; while an input write waits, more: the terminal
// echoes what it is given, so that must hold at least the echo of the largest input (1 MiB,
// doubled by line-end conversion).
constexpr std::size_t kPumpChunks = 64;
constexpr std::size_t kMaxQueuedChunks = 1024;
// Output spooled under one sync: at most this many chunks. A batch goes once this much is
// gathered, when the terminal has paused, or after the longest linger: the syncs per MiB stay
// few at any speed and a pause sends what came before it. While output streams (a batch went
// moments ago) only a longer pause counts, so that a program or a worker held up for a few
// milliseconds on a busy machine does not cut the stream into small batches.
constexpr std::size_t kMaxChunksPerBatch = 64;
constexpr std::size_t kBatchOutputBytes = 160 * 1024;
constexpr auto kOutputPause = 5ms;
constexpr auto kStreamingPause = 20ms;
constexpr auto kLongestLinger = 100ms;
// Batch buffer kept by an idle worker.
constexpr std::size_t kKeptBatchBytes = 64 * 1024;

int millis_until(Clock::time_point until, Clock::time_point now) {
    if (until <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

nlohmann::json status_name(SessionStatus s) { return std::string(json::enum_name(s)); }

}  // namespace

Attachment::~Attachment() {
    if (fd.valid()) ::shutdown(fd.get(), SHUT_WR);
}

WorkerResult<void> run_worker(WorkerSpawnConfig config) {
    WorkerLoop loop(std::move(config));
    return loop.run();
}

WorkerLoop::WorkerLoop(WorkerSpawnConfig config) : config_(std::move(config)) {}

WorkerLoop::~WorkerLoop() {
    if (wait_thread_.joinable()) wait_thread_.detach();
}

WorkerResult<void> WorkerLoop::run() {
    auto result = start();
    if (result) result = serve();
    // The worker's own identity file only leads to a live worker; what it did is in the spool.
    if (!own_identity_path_.empty()) ::unlink(own_identity_path_.c_str());
    if (!result) {
        release_child();
        return result;
    }
    ::unlink(socket_path_.c_str());
    attachment_.reset();
    listener_.reset();
    if (wait_thread_.joinable()) wait_thread_.join();
    return {};
}

// ---------------------------------------------------------------------------------------
// Start-up

WorkerResult<void> WorkerLoop::start() {
    if (config_.schema != kSpawnConfigSchema) return fail("unsupported worker spawn schema");
    if (!valid_session_id(config_.session_id)) return fail("invalid session id");
    if (auto d = workers_dir(config_.data_dir); !d) return fail(std::move(d).error());

    auto patterns = protocol::RedactionPatterns::compile(config_.redaction_patterns);
    if (!patterns) return fail(patterns.error().message);
    patterns_ = std::move(*patterns);

    auto sock = socket_path(config_.data_dir, config_.generation);
    if (!sock) return fail(std::move(sock).error());
    socket_path_ = std::move(*sock);
    if (auto b = bind_socket(); !b) return b;

    protocol::WorkerIdentity& id = state_.identity;
    id.schema = std::string(protocol::kWorkerSchema);
    id.session_id = config_.session_id;
    id.generation = config_.generation;
    id.worker_pid = static_cast<std::uint32_t>(::getpid());
    id.socket_path = socket_path_;
    id.created_at = platform::now_utc();
    id.worker_start_time = capture_start_time(id.worker_pid);
    if (auto exe = capture_executable(id.worker_pid)) {
        id.worker_executable = *exe;
    } else {
        std::error_code ec;
        fs::path self = fs::read_symlink("/proc/self/exe", ec);
        id.worker_executable = ec || self.empty() ? fs::path("unknown") : self;
    }
    // The worker's own identity file, written without and then with its child; the session's
    // file names the session's latest worker, for what looks a session's worker up by session.
    auto id_path = generation_identity_path(config_.data_dir, config_.session_id, config_.generation);
    if (!id_path) return fail(std::move(id_path).error());
    auto session_id_path = identity_path(config_.data_dir, config_.session_id);
    if (!session_id_path) return fail(std::move(session_id_path).error());
    if (auto w = write_identity_file(*id_path, id); !w) return w;
    own_identity_path_ = *id_path;

    auto spawned = PtyProcess::spawn(config_.command, config_.arguments, fs::path(config_.cwd), config_.environment,
                                     config_.rows, config_.cols);
    if (!spawned) return fail(std::move(spawned).error());
    pty_ = std::move(*spawned);
    if (!pty_->pid()) return fail("PTY child has no pid");
    const std::uint32_t child = *pty_->pid();
    id.child_pid = child;
    id.process_group_id = static_cast<std::int32_t>(child);
    id.child_start_time = capture_start_time(child);
    id.child_executable = capture_executable(child);

    // The child's end must be seen whatever happens next, so its waiter starts at once.
    child_wait_ = std::make_shared<ChildWait>();
    child_wait_->event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!child_wait_->event.valid()) return fail(os_error_text(errno));
    wait_thread_ = std::thread([pty = pty_, cw = child_wait_] {
        // Reaped under the lock: whoever sees no outcome under it may signal the child's group,
        // which no reaped child's number can name any more (it may be another's by then).
        pty->wait_until_ended();
        {
            std::lock_guard lock(cw->mu);
            cw->outcome = pty->wait();
        }
        platform::signal_eventfd(cw->event.get());
    });
    watch_for_terminate(child);

    if (auto w = write_identity_file(*id_path, id); !w) return w;
    // Workers of one session may write the session's file at once: each through a temporary of
    // its own.
    fs::path session_tmp = *session_id_path;
    session_tmp += "." + socket_path_.stem().string() + ".tmp";
    if (auto w = write_identity_file(*session_id_path, id, session_tmp); !w) return w;
    auto reader = pty_->take_reader();
    if (!reader) return fail("PTY reader already taken");
    pump_.emplace(std::move(*reader), kPumpChunks);

    auto sp = spool_path(config_.data_dir, config_.session_id);
    if (!sp) return fail(std::move(sp).error());
    auto spool = Spool::open(*sp);
    if (!spool) return fail(std::move(spool).error());
    spool_.emplace(std::move(*spool));

    state_.last_sequence = config_.initial_sequence;
    state_.attach_count = 0;
    state_.status = SessionStatus::Starting;

    started_ = Clock::now();
    next_sample_ = started_;
    if (config_.timeout_seconds && *config_.timeout_seconds <= kLongestTimeoutSeconds) {
        deadline_ = started_ + std::chrono::seconds(*config_.timeout_seconds);
    }

    if (auto m = move_to(SessionStatus::Running); !m) return m;
    if (auto r = emit_event("process.started", {{"generation", config_.generation},
                                                {"pid", child},
                                                {"process_group_id", child},
                                                {"pty", true},
                                                {"worker_pid", id.worker_pid}});
        !r) {
        return r;
    }
    // The sample interval's first tick is due at once; taking it here keeps it ahead of a
    // child that ends before the loop's first turn.
    return emit_sample();
}

// Asked to end (a session closed, a daemon giving the session up), the worker ends its program
// as a cancel does and reports that end before it goes. A loop held up for longer than that may
// take (a disk that does not take the report) is not waited for: the program's group is killed
// and the worker leaves, as it would have at once without this.
void WorkerLoop::watch_for_terminate(std::uint32_t child) {
    terminate_ = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!terminate_->valid()) return;
    std::thread([event = terminate_, cw = child_wait_, child] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        int sig = 0;
        while (::sigwait(&set, &sig) != 0) {
        }
        platform::signal_eventfd(event->get());
        std::this_thread::sleep_for(kTerminateGrace);
        {
            // Only while the child is unreaped does its group id still name its group.
            std::lock_guard lock(cw->mu);
            if (!cw->outcome) (void)platform::send_signal_to_group(child, SIGKILL);
        }
        std::_Exit(1);
    }).detach();
}

WorkerResult<void> WorkerLoop::bind_socket() {
    const std::string path = socket_path_.native();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return fail("refusing to replace symbolic-link worker socket");
        if (!S_ISSOCK(st.st_mode)) return fail("refusing to replace non-socket worker path");
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (probe.valid() && path.size() < sizeof addr.sun_path) {
            std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
            if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                return fail("worker socket already has a live listener");
            }
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
    }

    const std::string what = "bind worker socket " + path;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return fail(WorkerError::wrap(what, os_error_text(ENAMETOOLONG)));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return fail(WorkerError::wrap(what, os_error_text(errno)));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return fail(WorkerError::wrap(what, os_error_text(errno)));
    }
    if (::listen(fd.get(), 16) != 0) return fail(WorkerError::wrap(what, os_error_text(errno)));
    listener_ = std::move(fd);
    for (;;) {
        if (::chmod(path.c_str(), 0600) == 0) break;
        if (errno != EINTR) return fail(os_error_text(errno));
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// The loop

WorkerResult<void> WorkerLoop::serve() {
    for (;;) {
        std::optional<Clock::time_point> quiet;
        if (!waiting_ && !cancel_requested_) quiet = Clock::now() + kQuietAfter;
        auto ready = wait_for_source(quiet);
        if (!ready) return fail(std::move(ready).error());

        switch (ready->source) {
            case Source::DaemonFrame:
                if (!ready->frame) {
                    attachment_.reset();
                    break;
                }
                if (auto r = handle_frame(*ready->frame); !r) return r;
                break;
            case Source::ChildExit:
                return finish_after_exit();
            case Source::Terminate:
                if (auto r = handle_control(ControlCancel{}); !r) return r;
                break;
            case Source::Chunk:
                if (auto r = take_output(); !r) return r;
                break;
            case Source::Connection:
                if (auto r = attach_daemon(std::move(ready->connection), Clock::now()); !r) return r;
                break;
            case Source::Sample:
                if (auto r = emit_sample(); !r) return r;
                break;
            case Source::Quiet:
                if (auto m = move_to(SessionStatus::WaitingForInput); !m) return m;
                waiting_ = true;
                if (auto r = emit_event("process.waiting_for_input", {{"reason", "pty_idle"}}); !r) return r;
                // The batch buffers grow to what a burst of output needed; an idle worker lets them go.
                for (SpoolBatch* b : {&gathering_, &in_flight_, &sending_})
                    if (b->lines.capacity() > kKeptBatchBytes) *b = SpoolBatch{};
                break;
            case Source::Deadline:
                return finish_after_deadline();
            case Source::Escalation:
                if (auto r = escalate_kill(); !r) return r;
                break;
        }
    }
}

WorkerResult<WorkerLoop::Ready> WorkerLoop::wait_for_source(std::optional<Clock::time_point> quiet) {
    for (;;) {
        if (attachment_) {
            auto frame = take_buffered_frame(attachment_->pending);
            if (!frame) return Ready{Source::DaemonFrame, std::nullopt, {}};
            if (*frame) return Ready{Source::DaemonFrame, std::move(*frame), {}};
        }
        // A batch whose time has come goes, with the chunk still being filled.
        if (!spool_->busy() && handover_due(Clock::now())) return Ready{Source::Chunk, std::nullopt, {}};
        // The first output after a pause starts a batch, so any of it will do; once a batch
        // gathers, only whole chunks are worth waking for, and a timer for the rest.
        pump_->want_partial(gathering_.outputs == 0);
        const auto handover_at = spool_->busy() ? std::nullopt : next_handover_at();

        pollfd fds[6];
        nfds_t n = 0;
        int daemon_i = -1, child_i = -1, reader_i = -1, listen_i = -1, spooled_i = -1, terminate_i = -1;
        if (attachment_) {
            daemon_i = static_cast<int>(n);
            fds[n++] = {attachment_->fd.get(), POLLIN, 0};
        }
        if (!child_exited_) {
            child_i = static_cast<int>(n);
            fds[n++] = {child_wait_->event.get(), POLLIN, 0};
        }
        if (!pump_->finished() && gathering_.outputs < kMaxChunksPerBatch) {
            reader_i = static_cast<int>(n);
            fds[n++] = {pump_->ready_fd(), POLLIN, 0};
        }
        if (listener_.valid()) {
            listen_i = static_cast<int>(n);
            fds[n++] = {listener_.get(), POLLIN, 0};
        }
        if (spool_->busy()) {
            spooled_i = static_cast<int>(n);
            fds[n++] = {spool_->done_fd(), POLLIN, 0};
        }
        if (terminate_ && terminate_->valid()) {
            terminate_i = static_cast<int>(n);
            fds[n++] = {terminate_->get(), POLLIN, 0};
        }

        const bool deadline_armed = deadline_ && !cancel_requested_;
        Clock::time_point earliest = next_sample_;
        if (quiet) earliest = std::min(earliest, *quiet);
        if (deadline_armed) earliest = std::min(earliest, *deadline_);
        if (escalate_at_) earliest = std::min(earliest, *escalate_at_);
        if (handover_at) earliest = std::min(earliest, *handover_at);
        const int timeout = millis_until(earliest, Clock::now());
        if (::poll(fds, n, timeout) < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        const auto now = Clock::now();
        auto is_ready = [&](int i) { return i >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0; };
        // A batch now on disk goes to the daemon at once, whatever else is ready.
        if (is_ready(spooled_i)) settle();

        if (is_ready(daemon_i)) {
            auto got = fill_pending(attachment_->fd.get(), attachment_->pending);
            // End of stream (between frames or inside one) and read errors detach the daemon.
            if (!got || *got == 0) return Ready{Source::DaemonFrame, std::nullopt, {}};
            auto frame = take_buffered_frame(attachment_->pending);
            if (!frame) return Ready{Source::DaemonFrame, std::nullopt, {}};
            if (*frame) return Ready{Source::DaemonFrame, std::move(*frame), {}};
        }
        if (is_ready(child_i)) {
            platform::drain_eventfd(child_wait_->event.get());
            child_exited_ = true;
            return Ready{Source::ChildExit, std::nullopt, {}};
        }
        if (is_ready(terminate_i)) {
            platform::drain_eventfd(terminate_->get());
            return Ready{Source::Terminate, std::nullopt, {}};
        }
        // A daemon saying hello, the time limit, a kill escalation and the samples come before
        // the child's output: a program that prints without pause always has more waiting, and
        // it is taken one bounded batch per turn between them.
        if (is_ready(listen_i)) {
            int conn = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) return Ready{Source::Connection, std::nullopt, UniqueFd(conn)};
        }
        if (deadline_armed && now >= *deadline_) return Ready{Source::Deadline, std::nullopt, {}};
        if (escalate_at_ && now >= *escalate_at_) return Ready{Source::Escalation, std::nullopt, {}};
        if (now >= next_sample_) return Ready{Source::Sample, std::nullopt, {}};
        if (is_ready(reader_i)) {
            if (pump_->has_output(true) || pump_->finished()) return Ready{Source::Chunk, std::nullopt, {}};
            pump_->acknowledge();
        }
        if (quiet && now >= *quiet) return Ready{Source::Quiet, std::nullopt, {}};
    }
}

WorkerResult<void> WorkerLoop::emit_sample() {
    next_sample_ += kSampleEvery;
    const auto usage = observe(*pty_->pid(), started_, &parents_);
    nlohmann::json cpu = nullptr;
    if (std::isfinite(usage.cpu_percent)) cpu = protocol::f32_shortest_as_f64(usage.cpu_percent);
    return emit_event("process.resource_sample", {{"child_process_count", usage.child_process_count},
                                                  {"cpu_percent", cpu},
                                                  {"elapsed_ms", usage.elapsed_ms},
                                                  {"rss_bytes", usage.rss_bytes}});
}

WorkerResult<void> WorkerLoop::handle_frame(const std::string& frame) {
    auto request = protocol::read_client_request(frame);
    if (!request) {
        // "parse worker request": the daemon is detached, nothing is reported.
        attachment_.reset();
        return {};
    }
    auto control = decode_control(std::move(*request));
    if (!control) return fail(std::move(control).error());
    return handle_control(std::move(*control));
}

WorkerResult<void> WorkerLoop::handle_control(WorkerControl control) {
    if (auto* input = std::get_if<ControlInput>(&control)) {
        if (waiting_) {
            if (auto m = move_to(SessionStatus::Running); !m) return m;
            waiting_ = false;
        }
        auto written = write_input(input->bytes);
        if (!written) return fail(std::move(written).error());
        return emit_event("process.input", {{"byte_length", *written}});
    }
    if (std::holds_alternative<ControlCloseInput>(control)) {
        if (input_closed_) return {};
        input_closed_ = true;
        if (auto w = write_input(std::string_view("\x04", 1)); !w) return fail(std::move(w).error());
        return emit_event("process.input", {{"byte_length", 0}, {"eof", true}});
    }
    if (auto* resize = std::get_if<ControlResize>(&control)) {
        if (auto r = pty_->resize(resize->rows, resize->cols); !r) return r;
        return emit_event("process.signal", {{"cols", resize->cols}, {"kind", "pty_resize"}, {"rows", resize->rows}});
    }
    // Cancel.
    if (cancel_requested_) return {};
    cancel_requested_ = true;
    // Idle marking ends here: a chunk or input arriving while cancelling must not try to move
    // the status back to running.
    waiting_ = false;
    if (auto m = move_to(SessionStatus::Cancelling); !m) return m;
    if (auto r = emit_event("process.signal", {{"signal", "terminate"}, {"target", "pty_child"}}); !r) return r;
    if (auto k = kill_child(); !k) return k;
    escalate_at_ = Clock::now() + kKillGrace;
    return {};
}

// Writes input while still taking in the child's output, so that a child blocked on a full
// terminal cannot hold the write (and with it the loop) forever. Stops early when nobody holds
// the terminal's other side any more: such bytes could never be read.
WorkerResult<std::size_t> WorkerLoop::write_input(std::string_view bytes) {
    struct Widened {
        OutputPump& pump;
        explicit Widened(OutputPump& p) : pump(p) { pump.set_capacity(kMaxQueuedChunks); }
        ~Widened() { pump.set_capacity(kPumpChunks); }
    } widened(*pump_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = pty_->write_some(bytes.substr(done));
        if (!n) return fail(std::move(n).error());
        done += *n;
        if (done == bytes.size()) break;

        pollfd p{pty_->writer_fd(), POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if ((p.revents & POLLOUT) == 0 && (p.revents & (POLLHUP | POLLERR)) != 0) break;
    }
    return done;
}

// Hangs the program up as a closing terminal would: SIGHUP to its whole process group, so
// that what it runs in the foreground hears it too.
WorkerResult<void> WorkerLoop::kill_child() {
    if (child_exited_) return {};
    {
        // Only while the child is unreaped does its group id still name its group.
        std::lock_guard lock(child_wait_->mu);
        if (child_wait_->outcome) return {};  // it ended on its own just now
        if (platform::send_signal_to_group(*pty_->pid(), SIGHUP)) return {};
    }
    auto k = pty_->kill();
    if (k) return {};
    std::lock_guard lock(child_wait_->mu);
    if (child_wait_->outcome) return {};
    return k;
}

bool WorkerLoop::wait_child_until(Clock::time_point until) {
    while (!child_exited_) {
        pollfd p{child_wait_->event.get(), POLLIN, 0};
        const auto now = Clock::now();
        if (now >= until) return false;
        int r = ::poll(&p, 1, millis_until(until, now));
        if (r < 0 && errno != EINTR) return false;
        if (r > 0) {
            platform::drain_eventfd(child_wait_->event.get());
            child_exited_ = true;
        }
    }
    return true;
}

WorkerResult<void> WorkerLoop::escalate_kill() {
    escalate_at_.reset();
    {
        std::lock_guard lock(child_wait_->mu);
        if (child_exited_ || child_wait_->outcome) return {};
    }
    (void)platform::send_signal_to_group(*pty_->pid(), SIGKILL);
    return emit_event("process.signal", {{"signal", "kill"}, {"target", "process_group"}});
}

WorkerResult<void> WorkerLoop::move_to(SessionStatus to) {
    auto t = transition(state_, to);
    if (!t) return fail(t.error().message());
    return {};
}

WorkerResult<void> WorkerLoop::finish_after_exit() {
    // The child may have written its last bytes just before it ended; they are still in the
    // terminal. Read until the terminal hangs up, or a short while when something else still
    // holds it open. It all goes out under one sync with the exit.
    const auto until = Clock::now() + kDrainAfterExit;
    for (;;) {
        for (auto& chunk : pump_->take(SIZE_MAX, true))
            if (auto e = encode_output(chunk, Clock::now()); !e) return e;
        if (pump_->finished() || Clock::now() >= until) break;
        pump_->wait_for_output(until);
    }

    WorkerResult<std::uint32_t> outcome = fail("wait for PTY child");
    {
        std::lock_guard lock(child_wait_->mu);
        if (child_wait_->outcome) outcome = *child_wait_->outcome;
    }
    if (!outcome) return fail(std::move(outcome).error());
    const nlohmann::json code = exit_code_of(*outcome);
    if (auto r = emit_exit(code); !r) return r;

    const SessionStatus final_status = cancel_requested_ ? SessionStatus::Cancelled
                                       : code == 0       ? SessionStatus::Completed
                                                         : SessionStatus::Failed;
    if (auto m = move_to(final_status); !m) return m;
    if (final_status == SessionStatus::Cancelled) {
        if (auto r = emit_event("process.cancelled", nlohmann::json::object()); !r) return r;
    }
    return emit_event("session.completed", {{"exit_code", code}, {"status", status_name(final_status)}});
}

// A program a signal ended has no exit code: its exit names the signal instead.
nlohmann::json WorkerLoop::exit_code_of(std::uint32_t waited) const {
    if (pty_->exit_signal() > 0) return nullptr;
    return waited;
}

WorkerResult<void> WorkerLoop::emit_exit(const nlohmann::json& code) {
    nlohmann::json signal = nullptr;
    if (const int sig = pty_->exit_signal(); sig > 0) signal = platform::signal_name(sig);
    return emit_event("process.exit", {{"exit_code", code}, {"signal", std::move(signal)}});
}

WorkerResult<void> WorkerLoop::finish_after_deadline() {
    nlohmann::json limit = nullptr;
    if (config_.timeout_seconds) limit = *config_.timeout_seconds;
    if (auto r = emit_event("process.timeout", {{"timeout_seconds", limit}}); !r) return r;
    if (auto r = emit_event("process.signal", {{"signal", "kill"}, {"target", "pty_child"}}); !r) return r;
    if (auto k = kill_child(); !k) return k;
    // A hang-up can be ignored; the limit cannot.
    if (!wait_child_until(Clock::now() + kKillGrace)) {
        (void)platform::send_signal_to_group(*pty_->pid(), SIGKILL);
        if (auto r = emit_event("process.signal", {{"signal", "kill"}, {"target", "process_group"}}); !r) return r;
        wait_child_until(Clock::time_point::max());
    }
    // Its end is reported as any other: how the program ended, then the run's outcome.
    nlohmann::json code = nullptr;
    {
        std::lock_guard lock(child_wait_->mu);
        if (child_wait_->outcome && *child_wait_->outcome) code = exit_code_of(**child_wait_->outcome);
    }
    if (auto r = emit_exit(code); !r) return r;
    if (auto m = move_to(SessionStatus::TimedOut); !m) return m;
    return emit_event("session.completed", {{"exit_code", code}, {"status", status_name(SessionStatus::TimedOut)}});
}

// ---------------------------------------------------------------------------------------
// Daemon attachment and publishing

WorkerResult<void> WorkerLoop::attach_daemon(UniqueFd connection, Clock::time_point accepted_at) {
    std::string pending;
    auto first = read_worker_frame(connection.get(), pending, accepted_at + kHelloWait);
    // Timed out, closed before hello, a read error: dropped without an answer.
    if (!first || first->kind != FrameRead::Kind::Frame) return {};
    auto request = protocol::read_client_request(first->frame);
    if (!request) return {};  // "parse worker hello"

    auto refuse = [&](std::string reason) -> WorkerResult<void> {
        auto text = protocol::server_message_text(protocol::ServerMessage(protocol::WorkerHelloErr{std::move(reason)}));
        if (text) (void)write_frame(connection.get(), *text);
        ::shutdown(connection.get(), SHUT_WR);
        return {};
    };
    const auto* hello = std::get_if<protocol::WorkerHello>(&*request);
    if (hello == nullptr) return refuse("expected hello");
    if (hello->session_id != config_.session_id || hello->generation != config_.generation) {
        return refuse("identity_mismatch");
    }

    const std::uint64_t count = state_.attach_count + 1;
    auto ok_text = protocol::server_message_text(
        protocol::ServerMessage(protocol::WorkerHelloOk{state_.identity, state_.last_sequence, state_.status, count}));
    if (!ok_text || !write_frame(connection.get(), *ok_text)) return {};

    // The replay is read from the spool: nothing may still be on its way there. Other workers
    // of the session append to the same spool, with sequences of their own: only this worker's
    // records are its to replay.
    settle();
    auto records = spool_->spool().read_after(hello->after_sequence, config_.generation);
    if (!records) return {};
    std::optional<std::uint64_t> replayed;
    for (const auto& record : *records) {
        if (protocol::record_generation(record) != config_.generation) continue;
        if (auto seq = record_sequence(record)) replayed = std::max(replayed.value_or(0), *seq);
        auto text = protocol::server_message_text(record);
        if (!text || !write_frame(connection.get(), *text)) return {};
    }

    // The newest successful hello wins: the earlier daemon reads end of stream.
    attachment_.reset();
    attachment_.emplace();
    attachment_->fd = std::move(connection);
    attachment_->pending = std::move(pending);
    attachment_->replayed_through = replayed;
    attachment_->number = count;
    state_.attach_count = count;

    if (count < 2) return {};
    nlohmann::json child_pid = nullptr;
    if (state_.identity.child_pid) child_pid = *state_.identity.child_pid;
    return emit_event("session.worker_reattached", {{"attach_count", count},
                                                    {"child_pid", child_pid},
                                                    {"generation", config_.generation},
                                                    {"worker_pid", state_.identity.worker_pid}});
}

WorkerResult<void> WorkerLoop::publish(const protocol::ServerMessage& message) {
    return publish_all(std::vector<protocol::ServerMessage>{message});
}

WorkerResult<void> WorkerLoop::publish_all(const std::vector<protocol::ServerMessage>& messages) {
    if (messages.empty()) return {};
    for (const auto& message : messages)
        if (auto e = encode(message); !e) return e;
    hand_over();
    settle();
    return {};
}

WorkerResult<void> WorkerLoop::encode(const protocol::ServerMessage& message) {
    // Only events and output are spooled, and only they are published.
    auto seq = record_sequence(message);
    if (!seq || std::holds_alternative<protocol::WorkerHelloOk>(message)) return {};
    if (auto t = protocol::append_server_message_text(gathering_.lines, message); !t) return fail(t.error().message);
    gathering_.lines.push_back('\n');
    gathering_.ends.emplace_back(*seq, gathering_.lines.size());
    return {};
}

void WorkerLoop::hand_over() {
    if (gathering_.lines.empty()) return;
    spool_->wait();
    last_handover_ = Clock::now();
    // The batch now on disk is sent while the next one syncs; the buffers go round.
    std::swap(sending_, in_flight_);
    std::swap(in_flight_, gathering_);
    spool_->start(in_flight_.lines);
    send_batch(sending_);
    sending_.clear();
}

void WorkerLoop::settle() {
    if (!spool_->busy()) return;
    spool_->wait();
    send_batch(in_flight_);
    in_flight_.clear();
}

void WorkerLoop::send_batch(const SpoolBatch& batch) {
    if (!attachment_ || batch.ends.empty()) return;
    // One send for the whole batch, so that the daemon can take it in under one journal sync;
    // what the daemon had from the replay is left out (sequences rise through the batch).
    std::size_t from = 0;
    if (attachment_->replayed_through) {
        for (const auto& [seq, end] : batch.ends) {
            if (seq > *attachment_->replayed_through) break;
            from = end;
        }
    }
    if (from < batch.lines.size() && !write_frames(attachment_->fd.get(), std::string_view(batch.lines).substr(from)))
        attachment_.reset();
}

WorkerResult<void> WorkerLoop::emit_event(std::string type, nlohmann::json payload) {
    auto event = next_event(state_, std::move(type), std::move(payload));
    return publish(protocol::ServerMessage(protocol::WorkerEventMessage{std::move(event), config_.generation}));
}

protocol::ServerMessage WorkerLoop::output_message(const std::string& chunk) {
    std::string text = protocol::redact(platform::from_utf8_lossy(chunk), patterns_);
    nlohmann::json payload = {
        {"byte_length", chunk.size()}, {"encoding", "utf-8-lossy"}, {"stream", "pty"}, {"text", std::move(text)}};
    auto event = next_event(state_, "process.output", std::move(payload));
    protocol::WorkerOutput output;
    output.event = std::move(event);
    output.stream = protocol::OutputStream::Pty;
    output.data = platform::base64_encode(chunk);
    output.byte_length = static_cast<std::uint64_t>(chunk.size());
    output.generation = config_.generation;
    return protocol::ServerMessage(std::move(output));
}

WorkerResult<void> WorkerLoop::encode_output(const std::string& chunk, Clock::time_point read_since) {
    if (gathering_.outputs == 0) gathering_since_ = read_since;
    if (auto e = encode(output_message(chunk)); !e) return e;
    ++gathering_.outputs;
    gathering_.output_bytes += chunk.size();
    return {};
}

WorkerResult<void> WorkerLoop::take_output() {
    const auto now = Clock::now();
    // A batch about to go takes the chunk still being filled as well.
    const auto at = next_handover_at();
    const bool going = at && now >= *at;
    const std::size_t room = kMaxChunksPerBatch - std::min(kMaxChunksPerBatch, gathering_.outputs);
    const auto read_since = pump_->waiting_since();
    auto chunks = pump_->take(room, going);
    if (!chunks.empty() && waiting_) {
        if (auto m = move_to(SessionStatus::Running); !m) return m;
        waiting_ = false;
    }
    for (const auto& chunk : chunks)
        if (auto e = encode_output(chunk, read_since); !e) return e;
    // Not waited for: the pump reads on while the batch syncs, and it is sent once on disk.
    hand_over_if_due(now);
    return {};
}

std::optional<Clock::time_point> WorkerLoop::next_handover_at() const {
    const bool pending = pump_->has_output(true);
    if (gathering_.lines.empty() && !pending) return std::nullopt;
    if (gathering_.outputs >= kMaxChunksPerBatch || gathering_.output_bytes >= kBatchOutputBytes)
        return Clock::time_point::min();
    const bool streaming = Clock::now() - last_handover_ < kLongestLinger;
    const auto paused = pump_->last_output() + (streaming ? kStreamingPause : kOutputPause);
    // Output lingers no longer than kLongestLinger, counted from its oldest byte.
    const auto oldest = gathering_.lines.empty() ? pump_->waiting_since() : gathering_since_;
    return std::min(paused, oldest + kLongestLinger);
}

bool WorkerLoop::handover_due(Clock::time_point now) const {
    const auto at = next_handover_at();
    return at && now >= *at;
}

void WorkerLoop::hand_over_if_due(Clock::time_point now) {
    if (spool_->busy() || !handover_due(now)) return;
    hand_over();
}

// ---------------------------------------------------------------------------------------
// Ending early

// The worker stopped with an error. Whatever the reason, the program it started must not be
// left running unsupervised: its process group is killed and the child reaped.
void WorkerLoop::release_child() {
    attachment_.reset();
    if (!pty_ || !pty_->pid()) return;
    bool exited = child_exited_;
    if (child_wait_) {
        std::lock_guard lock(child_wait_->mu);
        exited = exited || child_wait_->outcome.has_value();
    }
    if (!exited) (void)platform::send_signal_to_group(*pty_->pid(), SIGKILL);
    if (wait_thread_.joinable()) {
        if (exited || wait_child_until(Clock::now() + 2s))
            wait_thread_.join();
        else
            wait_thread_.detach();
    } else if (!exited) {
        (void)pty_->wait();
    }
}

}  // namespace tavrin::worker

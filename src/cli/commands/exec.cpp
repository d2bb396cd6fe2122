// `tavrin exec`: one program run as a durable execution of the daemon.
//
// A foreground exec stays with its program for as long as it runs: the start is sent with no
// time limit and answered when the program has ended, while this process reads the
// execution's events from a second connection (to print them as they come with --jsonl) and
// turns the signals that would end it into an interrupt or a terminate of the execution. It
// waits in one poll(2) on its signals, the start's answer and the thread that writes what it
// prints, so that a reader that lags never keeps a signal waiting. An exec that dies closes the
// start's connection, and the daemon ends the run.
#include "cli/commands/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "cli/reply_fields.hpp"
#include "platform/time.hpp"
#include "protocol/client.hpp"
#include "protocol/enums.hpp"
#include "protocol/execution.hpp"
#include "protocol/json/writer.hpp"
#include "protocol/session.hpp"
#include "runtime/durable/record_file.hpp"
#include "runtime/durable/store.hpp"
#include "runtime/durable/terminal_redaction.hpp"
#include "security/approvals.hpp"
#include "security/classify.hpp"
#include "server/context.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

constexpr ArgSpec kExecArgs[] = {
    flag("json"), flag("jsonl"), flag("detach"), flag("pty"), option("session", Text), trailing_list("command").req(),
};

}  // namespace
}  // namespace grammar

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using protocol::ExecutionState;

// Often enough that an event is printed well within a tenth of a second of being recorded.
constexpr std::chrono::milliseconds kEventPoll{25};
constexpr int kPagesPerLook = 8;
// A second Ctrl-C within this time ends the program instead of asking it again.
constexpr std::chrono::seconds kSecondInterruptWithin{2};
// How long the end of a program that has been decided (interrupted, terminated) may take to
// show in its events before exec stops waiting for it.
constexpr std::chrono::seconds kEndWait{10};
// How far before a finished run's cursor its exit is recorded, at most.
constexpr std::uint64_t kEndEventsWithin = 8;
// How many of a session's first events after a start are read to find the run's acceptance.
constexpr std::uint64_t kLocateWithin = 8;
// Output waiting for a slow reader beyond which no more events are read until it catches up.
constexpr std::size_t kOutputBacklog = std::size_t{4} << 20;
// How long a run stopped by a signal may go on printing what it wrote before its end, and how
// long after that exec waits for a reader that takes nothing to take the rest.
constexpr std::chrono::seconds kBacklogAfterStop{1};
constexpr std::chrono::seconds kStalledReader{10};
// A foreground exec runs as long as its program does; the daemon treats this as no limit.
constexpr std::uint64_t kNoTimeLimitMs = 100ull * 365 * 24 * 3600 * 1000;
// The shell's status for a command that ran out of time.
constexpr int kTimedOutStatus = 124;
// A scoped approval outlives the request by far less than a working session.
constexpr std::int64_t kSelfApprovalSeconds = 600;

std::optional<ExecutionState> state_of(const Json& handle) {
    return json::enum_from_name<ExecutionState>(reply_text(handle, "state"));
}

bool final_state(const Json& handle) {
    const auto state = state_of(handle);
    return state && protocol::is_final(*state);
}

// The `code` of a daemon error, which CommandError carries as the error's compact JSON text.
std::string daemon_error_code(const CommandError& error) {
    auto parsed = json::parse(error.message);
    if (!parsed || !parsed->is_object()) return {};
    const Json* data = reply_member(*parsed, "data");
    return data != nullptr ? reply_text(*data, "code") : std::string();
}

// "SIGSEGV" (or a bare number) as the signal's number.
std::optional<int> signal_number(std::string_view name) {
    for (int n = 1; n < NSIG; ++n) {
        const char* abbrev = ::sigabbrev_np(n);
        if (abbrev != nullptr && name == "SIG" + std::string(abbrev)) return n;
    }
    int n = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (ec == std::errc() && end == name.data() + name.size() && n > 0 && n < NSIG) return n;
    return std::nullopt;
}

// How a pipe execution's process ended, as its record says: the record is written before the
// start is answered, and unlike the exit event it names the signal that ended the process.
std::optional<protocol::ExitStatusRecord> recorded_exit(const fs::path& data_dir, const std::string& execution_id) {
    if (execution_id.empty()) return std::nullopt;
    auto store = runtime::durable::DurableStore::open(data_dir);
    if (!store) return std::nullopt;
    auto record =
        runtime::durable::read_record_file<protocol::DurableExecutionRecord>(store->execution_path(execution_id));
    if (!record || !record->exit_status) return std::nullopt;
    return record->exit_status;
}

/// The signals that would end this process, blocked and read from a descriptor instead, so that
/// they reach the execution. They stay blocked until the process ends: one that arrives after
/// the last read must not end it with another status. One that exec was started ignoring (a
/// background job's Ctrl-C, nohup's hang-up) stays ignored, and reaches nothing.
class SignalInbox {
public:
    static CliResult<SignalInbox> open() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
            struct sigaction current {};
            if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
            sigaddset(&set, sig);
        }
        if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return unexpected(CommandError{"block signals", {}});
        platform::UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
        if (!fd) return unexpected(CommandError{"signalfd", {platform::os_error_text(errno)}});
        return SignalInbox(std::move(fd));
    }

    int fd() const { return fd_.get(); }

    std::vector<int> take() {
        std::vector<int> out;
        signalfd_siginfo info{};
        while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            out.push_back(static_cast<int>(info.ssi_signo));
        return out;
    }

private:
    explicit SignalInbox(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
};

/// exec's standard output, written by a thread of its own: what exec prints is queued, so that
/// a reader that lags or has stopped reading never keeps exec from its signals, and the writes
/// go on while the next events are read. Each line is written whole before the next is begun,
/// so that lines not yet begun can be dropped (`cut`) and the stream still ends in whole lines.
/// The first write that fails stops all printing and is kept. `wake_fd` becomes readable when
/// the queue has been written out or a write has failed.
class Output {
public:
    /// Refuses a standard output that is closed or not open for writing before anything runs:
    /// a descriptor opened later would take its number, and the text meant for the reader
    /// would go there.
    static CliResult<Output> open() {
        const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
            return unexpected(CommandError{"write standard output", {"standard output is closed"}});
        platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) return unexpected(CommandError{"eventfd", {platform::os_error_text(errno)}});
        return Output(std::move(wake));
    }

    Output(Output&&) = default;
    ~Output() {
        if (!state_) return;
        bool written = false;
        {
            std::lock_guard lock(state_->mu);
            state_->closing = true;
            written = state_->backlog == 0 || state_->error;
        }
        state_->cv.notify_all();
        // A write that waits for a reader who never reads is left to the end of the process.
        if (writer_.joinable()) written ? writer_.join() : writer_.detach();
    }

    /// Queues `text` and a line feed; `sequence` is the event's the line shows, if any. The
    /// writer thread starts with the first line, and takes the signal mask of the thread that
    /// queues it.
    void line(std::string text, std::optional<std::uint64_t> sequence = std::nullopt) {
        text.push_back('\n');
        {
            std::lock_guard lock(state_->mu);
            if (state_->error) return;
            state_->backlog += text.size();
            state_->queued.push_back({std::move(text), sequence});
        }
        state_->cv.notify_all();
        if (!writer_.joinable()) writer_ = std::thread([state = state_] { write_out(*state); });
    }

    /// Bytes queued or being written.
    std::size_t backlog() const {
        std::lock_guard lock(state_->mu);
        return state_->error ? 0 : state_->backlog;
    }
    bool pending() const { return backlog() > 0; }
    std::optional<int> error() const {
        std::lock_guard lock(state_->mu);
        return state_->error;
    }
    void fail(int err) {
        std::lock_guard lock(state_->mu);
        if (!state_->error) state_->error = err;
    }

    /// Bytes written so far: whether a reader takes anything.
    std::uint64_t written_bytes() const {
        std::lock_guard lock(state_->mu);
        return state_->written_bytes;
    }

    /// What is on the output and what is not: the last event whose line is written whole, the
    /// lines not begun, and whether one is being written.
    struct Progress {
        std::optional<std::uint64_t> written_through;
        std::size_t unwritten_lines = 0;
        bool mid_line = false;
    };
    Progress progress() const {
        std::lock_guard lock(state_->mu);
        return {state_->written_through, state_->queued.size(), state_->writing};
    }

    /// Drops the lines not begun; the one being written is finished.
    struct Cut {
        std::size_t dropped = 0;
        std::optional<std::uint64_t> kept_through;  // the last event whose line stays
    };
    Cut cut() {
        std::lock_guard lock(state_->mu);
        Cut c{state_->queued.size(), state_->writing_sequence ? state_->writing_sequence : state_->written_through};
        for (const Line& l : state_->queued) state_->backlog -= std::min(state_->backlog, l.text.size());
        state_->queued.clear();
        if (state_->backlog == 0) platform::signal_eventfd(state_->wake.get());
        return c;
    }

    int wake_fd() const { return state_->wake.get(); }
    void take_wake() const { platform::drain_eventfd(state_->wake.get()); }

    /// Waits until all that is queued has been written or a write has failed.
    void drain() {
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [this] { return state_->backlog == 0 || state_->error; });
    }

    /// The exit of a run whose output could not all be written: 141 for a reader that has gone,
    /// as a shell pipeline's writer ends; any other failure is an error.
    CommandResult outcome() const {
        const int err = error().value_or(EIO);
        if (err == EPIPE) return 128 + SIGPIPE;
        return unexpected(CommandError{"write standard output", {platform::os_error_text(err)}});
    }

private:
    struct Line {
        std::string text;
        std::optional<std::uint64_t> sequence;
    };
    struct State {
        explicit State(platform::UniqueFd fd) : wake(std::move(fd)) {}
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Line> queued;
        std::size_t backlog = 0;  // queued, and taken by the writer but not written yet
        bool writing = false;     // a line is taken and not yet written whole
        std::optional<std::uint64_t> writing_sequence;
        std::uint64_t written_bytes = 0;
        std::optional<std::uint64_t> written_through;
        std::optional<int> error;
        bool closing = false;
        platform::UniqueFd wake;
    };

    explicit Output(platform::UniqueFd wake) : state_(std::make_shared<State>(std::move(wake))) {}

    static void write_out(State& st) {
        std::unique_lock lock(st.mu);
        for (;;) {
            st.cv.wait(lock, [&] { return st.closing || !st.queued.empty(); });
            if (st.queued.empty()) return;
            Line l = std::move(st.queued.front());
            st.queued.pop_front();
            st.writing = true;
            st.writing_sequence = l.sequence;
            lock.unlock();
            const int err = write_whole(st, l.text);
            lock.lock();
            st.writing = false;
            st.writing_sequence.reset();
            if (err != 0) {
                st.error = err;
                st.queued.clear();
            } else if (l.sequence) {
                st.written_through = l.sequence;
            }
            st.backlog -= std::min(st.backlog, l.text.size());
            if (st.error || st.queued.empty()) {
                platform::signal_eventfd(st.wake.get());
                st.cv.notify_all();
            }
            if (st.error) return;
        }
    }

    // 0, or the error of the write that failed.
    static int write_whole(State& st, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n < 0 ? errno : EIO;
            bytes.remove_prefix(static_cast<std::size_t>(n));
            std::lock_guard lock(st.mu);
            st.written_bytes += static_cast<std::uint64_t>(n);
        }
        return 0;
    }

    std::shared_ptr<State> state_;
    std::thread writer_;
};

/// One execution's events, read page by page from its session's log and printed as compact
/// lines when asked: its handle first, then its events in order. Until its id is known the
/// execution is recognised by its acceptance, the first one after `since` of its program and
/// arguments.
class ExecutionEvents {
public:
    ExecutionEvents(std::string session_id, std::uint64_t since, std::string program, std::vector<std::string> args,
                    std::optional<std::string> execution_id, bool pty, Output* out)
        : session_id_(std::move(session_id)),
          program_(std::move(program)),
          args_(std::move(args)),
          execution_id_(std::move(execution_id)),
          first_since_(since),
          since_(since),
          out_(out),
          pty_(pty) {}

    const std::optional<std::string>& execution_id() const { return execution_id_; }
    bool handle_printed() const { return handle_printed_; }
    bool pty() const { return pty_; }
    bool exited() const { return exited_; }
    bool completed() const { return completed_; }
    std::optional<int> exit_code() const { return exit_code_; }
    /// The signal that ended the program, as its exit names it ("SIGTERM").
    const std::optional<std::string>& exit_signal() const { return exit_signal_; }

    /// Whether the run has nothing more to say, given that its state is final: a terminal
    /// session's worker ends every run with a completion, a pipe child with its exit.
    bool over() const { return completed_ || (exited_ && !pty_); }

    /// The execution's id, found before any of its events were read.
    void identified(const std::string& execution_id) {
        if (!execution_id_) execution_id_ = execution_id;
    }

    /// The start's answer names the execution. Events taken for another one (a like command
    /// started in the same session at the same time) are read again for this one; a reader
    /// that wants the end of a run and none of its output goes on from `end_from` at the earliest.
    void answered(const std::string& execution_id, std::optional<std::uint64_t> end_from) {
        if (execution_id_ != execution_id) {
            execution_id_ = execution_id;
            since_ = first_since_;
            held_.clear();
            exited_ = completed_ = false;
            exit_code_.reset();
            exit_signal_.reset();
        }
        if (end_from) since_ = std::max(since_, *end_from);
    }

    /// Reads what the log holds beyond the last look, a few pages at most: a program that
    /// writes faster than they are read must not keep signals and the start's answer waiting.
    CliResult<void> pump(CliClient& client) {
        behind_ = false;
        for (int pages = 0; pages < kPagesPerLook; ++pages) {
            Json params = {{"client_id", client.client_id}, {"session_id", session_id_}, {"since", since_}};
            auto page = rpc_call(client, "events/replay", params);
            if (!page) return unexpected(std::move(page).error());
            if (const Json* events = reply_member(*page, "events"); events != nullptr && events->is_array()) {
                for (const Json& event : *events) take(event);
            }
            const std::uint64_t next = reply_count(*page, "next_since", since_);
            const bool moved = next > since_;
            since_ = std::max(since_, next);
            behind_ = reply_flag(*page, "truncated") && moved;
            if (!behind_) return {};
        }
        return {};
    }

    /// The last look stopped with more in the log.
    bool behind() const { return behind_; }

    /// The cursor of the reads: every event up to it has been taken.
    std::uint64_t read_through() const { return since_; }

    /// From now on the run's output is passed over (and counted), its other events printed:
    /// a stream cut short still ends with the run's end.
    void skip_output() { skip_output_ = true; }
    std::size_t skipped_output() const { return skipped_output_; }

    void print_handle(const Json& handle) {
        if (handle_printed_) return;
        handle_printed_ = true;
        if (out_ == nullptr) return;
        print(handle);
        for (const Json& event : held_) print(event);
        held_.clear();
    }

private:
    void take(const Json& event) {
        const std::string kind = reply_text(event, "kind");
        if (!execution_id_) {
            if (kind != "execution_accepted" || !started_here(event)) return;
            execution_id_ = reply_text(event, "execution_id");
        }
        if (reply_text(event, "execution_id") != *execution_id_) return;
        const Json* payload = reply_member(event, "payload");
        if (kind == "execution_accepted" && payload != nullptr) {
            pty_ = reply_text(*payload, "terminal_mode") == "pty";
        } else if (kind == "process_exited") {
            exited_ = true;
            const Json* code = payload != nullptr ? reply_member(*payload, "exit_code") : nullptr;
            if (code != nullptr && code->is_number_integer()) exit_code_ = code->get<int>();
            if (payload != nullptr && !reply_text(*payload, "signal").empty())
                exit_signal_ = reply_text(*payload, "signal");
        } else if (kind == "execution_completed") {
            completed_ = true;
        }
        if (out_ == nullptr) return;
        if (skip_output_ && (kind == "stdout" || kind == "stderr" || kind == "terminal_output")) {
            ++skipped_output_;
            return;
        }
        if (handle_printed_) {
            print(event);
        } else {
            held_.push_back(event);
        }
    }

    bool started_here(const Json& event) const {
        const Json* payload = reply_member(event, "payload");
        if (payload == nullptr || reply_text(*payload, "program") != program_) return false;
        const Json* args = reply_member(*payload, "args");
        return args != nullptr && args->is_array() && *args == Json(args_);
    }

    void print(const Json& value) {
        const Json* sequence = reply_member(value, "sequence");
        out_->line(json::to_compact(value), sequence != nullptr && sequence->is_number_unsigned()
                                                ? std::optional<std::uint64_t>(sequence->get<std::uint64_t>())
                                                : std::nullopt);
    }

    std::string session_id_;
    std::string program_;
    std::vector<std::string> args_;
    std::optional<std::string> execution_id_;
    std::uint64_t first_since_;
    std::uint64_t since_;
    bool behind_ = false;
    bool skip_output_ = false;
    std::size_t skipped_output_ = 0;
    Output* out_;  // none: nothing is printed
    bool handle_printed_ = false;
    std::vector<Json> held_;
    bool pty_;
    bool exited_ = false;
    bool completed_ = false;
    std::optional<int> exit_code_;
    std::optional<std::string> exit_signal_;
};

enum class Stop { None, Interrupt, Terminate };

// The program's own status where it ended by itself, 128 + N where signal N ended it, 124 where
// its time ran out.
int exit_status_of(const Json& handle, const ExecutionEvents& events, Stop sent, const fs::path& data_dir) {
    const std::optional<ExecutionState> state = state_of(handle);
    if (state == ExecutionState::TimedOut) return kTimedOutStatus;
    const auto shell_status = [](std::int64_t code) { return code >= 0 && code <= 255 ? static_cast<int>(code) : 1; };
    if (!events.pty()) {
        if (const auto ended = recorded_exit(data_dir, reply_text(handle, "execution_id"))) {
            if (ended->code) return shell_status(*ended->code);
            if (ended->signal)
                if (const auto sig = signal_number(*ended->signal)) return 128 + *sig;
        }
    }
    if (const auto code = events.exit_code()) return shell_status(*code);
    // A terminal's program ended by a signal: its exit names it, as a pipe run's record does.
    if (events.exit_signal())
        if (const auto sig = signal_number(*events.exit_signal())) return 128 + *sig;
    if (events.exited()) {
        // Ended by a signal that no record names: the one exec asked for.
        if (sent == Stop::Terminate) return 128 + SIGKILL;
        if (sent == Stop::Interrupt) return 128 + SIGINT;
    }
    return state == ExecutionState::Completed ? 0 : 1;
}

CommandResult run_detached(CliClient& client, const protocol::ExecuteRequest& request, Output& out) {
    auto params = json::try_to_value(request);
    if (!params) return unexpected(CommandError{"execution/start", {params.error().message}});
    auto handle = rpc_call(client, "execution/start", *params);
    if (!handle) return unexpected(std::move(handle).error());
    out.line(json::to_pretty(*handle));
    out.drain();
    return out.error() ? out.outcome() : 0;
}

// The session a foreground run is followed in, and the cursor its events come after. A run
// without --session gets a session of its own made here, as the start would make it, so that
// its events can be read while the start is still being answered.
struct RunSession {
    std::string session_id;
    std::uint64_t since = 0;
    bool created = false;
};

CliResult<RunSession> prepare_session(CliClient& client, const protocol::ExecuteRequest& request,
                                      protocol::Persistence persistence) {
    if (request.session_id) {
        auto view =
            rpc_call(client, "session/get", Json{{"client_id", client.client_id}, {"session_id", *request.session_id}});
        if (!view) return unexpected(std::move(view).error());
        return RunSession{*request.session_id, reply_count(*view, "event_cursor", 0), false};
    }
    protocol::CreateSessionRequestV1 create;
    create.client_id = request.client_id;
    create.correlation_id = request.correlation_id;
    create.workspace = request.workspace;
    create.terminal.mode = request.terminal_mode;
    create.environment = request.environment;
    create.persistence = persistence;
    auto params = json::try_to_value(create);
    if (!params) return unexpected(CommandError{"session/create", {params.error().message}});
    auto view = rpc_call(client, "session/create", *params);
    if (!view) return unexpected(std::move(view).error());
    const std::string session_id = reply_text(*view, "session_id");
    if (session_id.empty()) return unexpected(CommandError{"session/create did not return a session id", {}});
    return RunSession{session_id, reply_count(*view, "event_cursor", 0), true};
}

// What a look for the run's id found: the id, nothing yet, or that the session's memory no
// longer holds the run's first events (a program that printed that much before the look).
struct Located {
    std::optional<std::string> execution_id;
    bool gone = false;
};

// The command as the daemon shows it in the run's acceptance: each word through the filter
// its output goes through.
struct ShownCommand {
    std::string program;
    std::vector<std::string> args;
};
ShownCommand shown_command(const protocol::ExecuteRequest& request) {
    return {runtime::durable::redact_terminal_output(request.program),
            runtime::durable::redact_arguments(request.args)};
}

// The execution that the start sent from `since` began: its acceptance is among the first
// events after `since`, recorded before its program runs.
CliResult<Located> locate_execution(CliClient& reader, const RunSession& session, const ShownCommand& command) {
    Json params = {{"client_id", reader.client_id},
                   {"session_id", session.session_id},
                   {"since", session.since},
                   {"limit", kLocateWithin}};
    auto page = rpc_call(reader, "events/replay", params);
    if (!page) return unexpected(std::move(page).error());
    const Json* events = reply_member(*page, "events");
    if (events == nullptr || !events->is_array() || events->empty()) return Located{};
    for (const Json& event : *events) {
        if (reply_text(event, "kind") != "execution_accepted") continue;
        const Json* payload = reply_member(event, "payload");
        if (payload == nullptr || reply_text(*payload, "program") != command.program) continue;
        const Json* args = reply_member(*payload, "args");
        if (args != nullptr && *args == Json(command.args)) return Located{reply_text(event, "execution_id"), false};
    }
    return Located{std::nullopt, reply_count(events->front(), "sequence", 0) > session.since + 1};
}

// The same, where the session's first events are gone: the run its session has going now.
CliResult<std::optional<std::string>> active_execution(CliClient& reader, const RunSession& session) {
    auto rows = rpc_call(reader, "session/activity", Json::object());
    if (!rows) return unexpected(std::move(rows).error());
    if (!rows->is_array()) return std::optional<std::string>();
    for (const Json& row : *rows) {
        if (reply_text(row, "session_id") != session.session_id) continue;
        const std::string id = reply_text(row, "active_execution_id");
        if (!id.empty()) return std::optional<std::string>(id);
    }
    return std::optional<std::string>();
}

// A --jsonl stream that does not hold every event of its run says so on standard error: how many
// were not written and where a replay of the session picks them up.
void report_cut_stream(const Output& out, const ExecutionEvents& events, const RunSession& session, const Json& reply,
                       std::size_t not_written, std::optional<std::uint64_t> cut_through) {
    const Output::Progress progress = out.progress();
    const std::size_t missing =
        not_written + events.skipped_output() + progress.unwritten_lines + (progress.mid_line ? 1 : 0);
    if (missing == 0) return;
    // The first event missing comes after the last line written whole before the first gap.
    std::uint64_t from = std::max(session.since, progress.written_through.value_or(0));
    if (cut_through) from = std::min(from, *cut_through);
    std::string note = "--jsonl stream cut short: " + std::to_string(missing) + " event" + (missing == 1 ? "" : "s") +
                       " of session " + session.session_id + " not written";
    if (progress.mid_line) note += ", the last line unfinished";
    if (progress.unwritten_lines > 0) note += "; the run ended " + reply_text(reply, "state");
    note += "; replay them with: tavrin session events " + session.session_id + " --since " + std::to_string(from) +
            " --jsonl\n";
    (void)!::write(STDERR_FILENO, note.data(), note.size());
}

CommandResult run_foreground(CliClient& client, protocol::ExecuteRequest request, bool jsonl, Output& out,
                             const RunContext& context) {
    // A session kept in memory holds only its newest events; one whose events are streamed is
    // journaled, so that none is lost to a reader slower than the program.
    auto session =
        prepare_session(client, request, jsonl ? protocol::Persistence::Persistent : protocol::Persistence::Ephemeral);
    if (!session) return unexpected(std::move(session).error());
    request.session_id = session->session_id;
    request.timeout_ms = kNoTimeLimitMs;
    auto params = json::try_to_value(request);
    if (!params) return unexpected(CommandError{"execution/start", {params.error().message}});

    auto inbox = SignalInbox::open();
    if (!inbox) return unexpected(std::move(inbox).error());
    if (auto sent = rpc_send(client, "execution/start", *params); !sent) return unexpected(std::move(sent).error());

    const bool pty = request.terminal_mode == protocol::TerminalMode::Pty;
    const ShownCommand shown = shown_command(request);
    ExecutionEvents events(session->session_id, session->since, shown.program, shown.args, std::nullopt, pty,
                           jsonl ? &out : nullptr);
    std::optional<Json> reply;
    // The start's connection waits for its answer; everything else goes over a second one.
    std::optional<CliClient> side;
    const auto reader = [&]() -> CliResult<CliClient*> {
        if (reply) return &client;
        if (!side) {
            auto opened =
                resume_cli_client(context.data_dir, daemon_socket(context.data_dir), context.env, context.version);
            if (!opened) return unexpected(std::move(opened).error());
            side.emplace(std::move(opened).value());
        }
        return &*side;
    };
    // A request that got no answer is sent again at the next look on a fresh connection: the
    // program goes on meanwhile, and exec stays with it.
    const auto lost = [&](const CommandError&) {
        if (!reply) side.reset();
    };

    std::optional<Clock::time_point> answered_at;
    std::optional<Clock::time_point> last_interrupt;
    bool look_for_id = true;  // until the run's id is known
    bool skipped_to_end = false;
    std::size_t not_written = 0;               // events dropped or skipped when the stream was cut short
    std::optional<std::uint64_t> cut_through;  // the last event before a cut, when one was made
    std::uint64_t last_written = 0;
    Clock::time_point last_written_at = Clock::now();
    bool handle_queued = false;  // without --jsonl, once the run is over
    bool read_after_answer = false;
    // Since when the end of a decided run has been waited for: time spent waiting for a slow
    // reader does not count.
    std::optional<Clock::time_point> end_wait_from;
    Stop pending = Stop::None;
    Stop sent = Stop::None;

    // Finds the run's id, from its first events or else from its session's activity.
    const auto identify = [&]() {
        auto opened = reader();
        if (!opened) return lost(opened.error());
        auto located = locate_execution(**opened, *session, shown);
        if (!located) return lost(located.error());
        std::optional<std::string> id = located->execution_id;
        if (!id && located->gone) {
            auto active = active_execution(**opened, *session);
            if (!active) return lost(active.error());
            id = *active;
        }
        if (id) events.identified(*id);
    };

    // Reads the new events, prints the handle once it can.
    const auto look = [&]() {
        auto opened = reader();
        if (!opened) return lost(opened.error());
        CliClient& r = **opened;
        if (auto pumped = events.pump(r); !pumped) return lost(pumped.error());
        if (!jsonl || events.handle_printed()) return;
        if (reply) {
            events.print_handle(*reply);
        } else if (events.execution_id()) {
            // Found once the program has been started; until then the events wait.
            auto current = rpc_call(r, "execution/get",
                                    Json{{"client_id", r.client_id}, {"execution_id", *events.execution_id()}});
            if (current && current->is_object()) events.print_handle(*current);
        }
    };

    // Sends a stop that waits, as soon as the run is known.
    const auto send_stop = [&]() {
        if (pending == Stop::None || !events.execution_id()) return;
        auto opened = reader();
        if (!opened) return lost(opened.error());
        CliClient& r = **opened;
        const bool terminate = pending == Stop::Terminate;
        Json stop = {{"client_id", r.client_id}, {"execution_id", *events.execution_id()}};
        auto done = rpc_call(r, terminate ? "execution/terminate" : "execution/interrupt", stop);
        if (!done) {
            // Before its program runs the execution is not known yet: asked again at the next look.
            const std::string code = daemon_error_code(done.error());
            if (code.empty()) return lost(done.error());
            if (code == "execution_not_found_or_not_visible") return;
        }
        sent = std::max(sent, pending);
        pending = Stop::None;
    };

    for (;;) {
        const bool follow = jsonl || (reply && pty);
        const bool room = out.backlog() < kOutputBacklog;
        const bool read_now = follow && room && events.behind() && !out.error();
        const bool ticking = look_for_id || pending != Stop::None || (follow && !out.error());
        const int wait_ms = read_now ? 0 : ticking ? static_cast<int>(kEventPoll.count()) : -1;
        pollfd fds[3] = {
            {inbox->fd(), POLLIN, 0}, {reply ? -1 : client.connection.fd(), POLLIN, 0}, {out.wake_fd(), POLLIN, 0}};
        if (::poll(fds, 3, wait_ms) < 0 && errno != EINTR)
            return unexpected(CommandError{"poll", {platform::os_error_text(errno)}});
        const auto now = Clock::now();

        bool signalled_after_end = false;
        if (fds[0].revents != 0) {
            for (int sig : inbox->take()) {
                Stop wanted = Stop::Terminate;
                if (sig == SIGINT) {
                    if (!last_interrupt || now - *last_interrupt >= kSecondInterruptWithin) wanted = Stop::Interrupt;
                    last_interrupt = now;
                }
                if (sig == SIGPIPE) out.fail(EPIPE);
                if (wanted >= sent) pending = std::max(pending, wanted);
                signalled_after_end = signalled_after_end || (reply && final_state(*reply));
            }
        }
        if (fds[2].revents != 0) out.take_wake();
        // Output nobody can read: the program is stopped, as a writer to a closed pipe would be.
        if (out.error() && sent != Stop::Terminate) pending = Stop::Terminate;

        if (!reply && fds[1].revents != 0) {
            auto answer = rpc_receive(client, now + client.timeout);
            if (!answer) {
                // The start failed: a session made for it is not left open.
                if (session->created) {
                    (void)rpc_call(client, "session/close",
                                   Json{{"client_id", client.client_id}, {"session_id", session->session_id}});
                }
                return unexpected(std::move(answer).error());
            }
            reply = std::move(answer).value();
            answered_at = now;
            end_wait_from = now;
            look_for_id = false;
            side.reset();
            // Without --jsonl only the end of the run is read: it is among the last events.
            const std::uint64_t cursor = reply_count(*reply, "event_cursor", 0);
            std::optional<std::uint64_t> end_from;
            if (!jsonl) end_from = cursor > kEndEventsWithin ? cursor - kEndEventsWithin : 0;
            events.answered(reply_text(*reply, "execution_id"), end_from);
        }

        if (look_for_id && !events.execution_id()) identify();
        if (events.execution_id()) look_for_id = false;
        if (reply && final_state(*reply)) pending = Stop::None;  // nothing left to stop
        send_stop();

        // A run stopped by a signal is not kept waiting for all it printed before: once its
        // end is known, the output not yet written is dropped (the line being written is
        // finished) and the rest of it skipped for its last events, which come at the session's
        // end (a terminal's worker may still be handing them in).
        if (jsonl && reply && sent != Stop::None && !skipped_to_end && now - *answered_at >= kBacklogAfterStop) {
            std::uint64_t cursor = reply_count(*reply, "event_cursor", 0);
            auto view = rpc_call(client, "session/get",
                                 Json{{"client_id", client.client_id}, {"session_id", session->session_id}});
            if (view) cursor = std::max(cursor, reply_count(*view, "event_cursor", 0));
            const std::uint64_t end_from = cursor > kEndEventsWithin ? cursor - kEndEventsWithin : 0;
            const std::uint64_t read = events.read_through();
            if (out.pending() || events.behind() || end_from > read) {
                const Output::Cut cut = out.cut();
                not_written += cut.dropped + (end_from > read ? end_from - read : 0);
                cut_through = std::max(session->since, cut.kept_through.value_or(0));
                events.skip_output();
            }
            events.answered(reply_text(*reply, "execution_id"), end_from);
            skipped_to_end = true;
        }
        if (follow && room && !out.error()) {
            look();
            // The answer comes once the run has ended: a look after it reads the run's last events.
            read_after_answer = read_after_answer || reply.has_value();
        } else if (end_wait_from) {
            end_wait_from = now;
        }

        if (reply && (!events.behind() || out.error())) {
            // A pipe run is answered once its program has been reaped and its record written,
            // which says how it ended; the end of a terminal run comes from its worker, a little later.
            const bool read_all = !final_state(*reply) || !follow || out.error() ||
                                  (events.over() && read_after_answer) || now - *end_wait_from >= kEndWait;
            if (read_all) {
                if (!jsonl && !handle_queued) out.line(json::to_pretty(*reply));
                handle_queued = true;
                // A signal now, with only output left to write, ends exec without it.
                if (!out.pending() || signalled_after_end) break;
            }
        }
        // A run stopped by a signal does not wait long for a reader that takes nothing.
        if (const std::uint64_t written = out.written_bytes(); written != last_written) {
            last_written = written;
            last_written_at = now;
        }
        if (jsonl && reply && final_state(*reply) && sent != Stop::None && out.pending() &&
            now - std::max(last_written_at, *answered_at + kBacklogAfterStop) >= kStalledReader)
            break;
    }

    if (out.error()) return out.outcome();
    if (jsonl) report_cut_stream(out, events, *session, *reply, not_written, cut_through);
    return exit_status_of(*reply, events, sent, context.data_dir);
}

}  // namespace

CliResult<void> follow_execution_events(CliClient& client, const Json& handle) {
    const std::string execution_id = reply_text(handle, "execution_id");
    const std::string session_id = reply_text(handle, "session_id");
    if (execution_id.empty() || session_id.empty())
        return unexpected(CommandError{"execution/start did not return an execution handle", {}});

    auto out = Output::open();
    if (!out) return unexpected(std::move(out).error());
    ExecutionEvents events(session_id, 0, {}, {}, execution_id, false, &*out);
    events.print_handle(handle);
    std::optional<Clock::time_point> decided_at;
    if (final_state(handle)) decided_at = Clock::now();
    for (;;) {
        // Its program is detached and goes on; only the following ends.
        out->drain();
        if (out->error())
            return unexpected(CommandError{"write standard output", {platform::os_error_text(*out->error())}});
        if (decided_at && (events.over() || Clock::now() - *decided_at >= kEndWait)) return {};
        if (auto pumped = events.pump(client); !pumped) return unexpected(std::move(pumped).error());
        if (events.behind()) continue;
        if (decided_at && (events.over() || Clock::now() - *decided_at >= kEndWait)) continue;
        std::this_thread::sleep_for(kEventPoll);
        if (decided_at) continue;
        auto current =
            rpc_call(client, "execution/get", Json{{"client_id", client.client_id}, {"execution_id", execution_id}});
        if (!current) return unexpected(std::move(current).error());
        if (final_state(*current)) decided_at = Clock::now();
    }
}

static CommandResult exec_command(CliCommand& command, const RunContext& context) {
    auto& exec = std::get<CliCommand::Exec>(command.value);
    if (exec.command.empty()) return unexpected(CommandError{"exec requires a program", {}});

    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (ec) return unexpected(CommandError{"determine the current directory", {ec.message()}});
    // Checked before anything is opened or started.
    auto out = Output::open();
    if (!out) return unexpected(std::move(out).error());

    auto client = connect_daemon(context);
    if (!client) return unexpected(std::move(client).error());

    protocol::ExecuteRequest request;
    request.protocol_version = std::string(protocol::kProtocolVersion);
    request.client_id = client->client_id;
    request.correlation_id = server::new_correlation_id(platform::now_utc());
    request.session_id = exec.session;
    request.workspace = here;
    request.program = exec.command.front();
    request.args.assign(exec.command.begin() + 1, exec.command.end());
    request.terminal_mode = exec.pty ? protocol::TerminalMode::Pty : protocol::TerminalMode::Pipe;
    request.detach = exec.detach;
    request.approval_context.harness_approved = true;
    request.approval_context.tavrin_approval_required = false;

    // Whoever typed the command line approves what it runs; the approval is for this client
    // and this command's rule only, and is used up by the request.
    const security::CommandClassification classification = security::classify_command(request.program, request.args);
    (void)security::grant_scoped_approval(context.data_dir, security::ApprovalScope::OneExactRequest, client->client_id,
                                          std::nullopt, classification.rule_id, kSelfApprovalSeconds);

    if (!exec.detach) return run_foreground(*client, std::move(request), exec.jsonl, *out, context);
    if (!exec.jsonl) return run_detached(*client, request, *out);

    auto params = json::try_to_value(request);
    if (!params) return unexpected(CommandError{"execution/start", {params.error().message}});
    auto handle = rpc_call(*client, "execution/start", *params);
    if (!handle) return unexpected(std::move(handle).error());
    if (auto followed = follow_execution_events(*client, *handle); !followed)
        return unexpected(std::move(followed).error());
    return 0;
}

namespace {

Result<void> decode_exec(ArgReader& r, CliCommand& out) {
    return store(out, ExecCommand{r.flag("json"), r.flag("jsonl"), r.flag("detach"), r.flag("pty"),
                                  r.opt_text("session"), r.list("command")});
}

}  // namespace

constinit const CommandDef commands::exec{
    grammar::leaf("exec", "Structured process execution (path B — AI harnesses use this protocol)", grammar::kExecArgs),
    decode_exec, exec_command};

}  // namespace tavrin::cli

// `demo` on the Unix socket: a process in a persistent terminal session outlives the client that
// started it, and with --kill-daemon its session is found again after the daemon is killed.
#include <signal.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/events.hpp"
#include "client/execution_client.hpp"
#include "client/identity.hpp"
#include "platform/fs.hpp"
#include "platform/ids.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/utf8.hpp"
#include "protocol/checkpoint.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/json/writer.hpp"
#include "reference_client/demos.hpp"

namespace tavrin::reference_client {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Drives one scripted pass through a daemon: connect, register, start an endless ticking shell
// loop, drop the connection, connect again and read what was missed from a recorded cursor. The
// request builders and event tests at the top serve that pass, while the process helpers after
// them guard signals against stale or recycled pids. The cursor has to be taken before the first
// client is destroyed, because the replay and the tick count for the disconnected period both
// start from it. The outcome is gathered in one summary, which `emit_summary` renders in one of
// three forms.
constexpr std::string_view kTickLoop = "i=0; while true; do echo \"tick:$i\"; i=$((i+1)); sleep 1; done";

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

ErrorChain chain_of(const client::ExecutionClientError& e) { return e.chain; }

protocol::TerminalConfig demo_terminal() {
    protocol::TerminalConfig t;
    t.mode = protocol::TerminalMode::Pty;
    t.term = "xterm-256color";
    t.encoding = "utf-8";
    t.cols = 120;
    t.rows = 40;
    return t;
}

// The correlation id is fresh on each call, while the idempotency key comes from the caller, who
// makes it unique to the session within a run.
protocol::CreateSessionRequestV1 session_request(const std::string& client_id, const fs::path& workspace,
                                                 std::string key) {
    protocol::CreateSessionRequestV1 r;
    r.client_id = client_id;
    r.correlation_id = platform::uuid_v4();
    r.workspace = workspace;
    r.terminal = demo_terminal();
    r.persistence = protocol::Persistence::Persistent;
    r.idempotency_key = std::move(key);
    return r;
}

// `fixture` picks between two kinds of command. True gives the long loop: detached, on a pty and
// without a time limit. False gives a short command over pipes that is not detached and carries a
// timeout.
protocol::ExecuteRequest execute_request(const std::string& client_id, const std::string& session_id,
                                         const fs::path& workspace, std::string script, bool fixture, std::string key) {
    protocol::ExecuteRequest r;
    r.protocol_version = std::string(protocol::kProtocolVersion);
    r.client_id = client_id;
    r.correlation_id = platform::uuid_v4();
    r.session_id = session_id;
    r.workspace = workspace;
    r.program = "sh";
    r.args = {"-lc", std::move(script)};
    r.cwd = workspace;
    r.stdin_mode = protocol::StdinMode::Pipe;
    r.terminal_mode = fixture ? protocol::TerminalMode::Pty : protocol::TerminalMode::Pipe;
    // The tick loop never ends by itself, so a limit here would end the very process whose
    // survival is being tested.
    if (!fixture) r.timeout_ms = 5000;
    r.detach = fixture;
    r.checkpoint_policy = protocol::CheckpointPolicy::None;
    r.approval_context.harness_approved = true;
    r.approval_context.tavrin_approval_required = true;
    r.idempotency_key = std::move(key);
    return r;
}

// A payload of another shape counts as no match. The `is_string` test must stay before `get_ref`,
// which throws when the stored type differs.
bool data_contains(const protocol::TavrinEvent& e, std::string_view needle) {
    if (!e.payload.is_object()) return false;
    auto d = e.payload.find("data");
    return d != e.payload.end() && d->is_string() && d->get_ref<const std::string&>().find(needle) != std::string::npos;
}

bool is_tick(const protocol::TavrinEvent& e) {
    return e.kind == protocol::EventKind::TerminalOutput && data_contains(e, "tick:");
}

// Counts events, not ticks: one event whose data is "tick:3" and "tick:4" on two lines adds 1. The
// result is therefore a lower bound for the ticks printed, enough for the tests against zero.
std::uint64_t count_ticks(const std::vector<protocol::TavrinEvent>& events) {
    std::uint64_t n = 0;
    for (const auto& e : events)
        if (is_tick(e)) ++n;
    return n;
}

// The kernel separates the arguments with NUL bytes, so "sh\0-lc\0i=0;...\0" becomes "sh -lc
// i=0;...". Trailing NULs go first, or they would turn into trailing spaces. An unreadable entry
// gives nullopt, which callers must keep apart from an empty command line.
std::optional<std::string> read_cmdline(std::int64_t pid) {
    auto raw = platform::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (!raw) return std::nullopt;
    std::string text = *raw;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text)
        if (c == '\0') c = ' ';
    return platform::from_utf8_lossy(text);
}

// Guards against pid reuse: a new process under an old pid has another start time. Without a
// recorded time there is nothing to compare and the pid is accepted, but a recorded time that
// cannot be checked now counts as a mismatch.
bool start_time_matches(std::int64_t pid, std::optional<std::uint64_t> recorded) {
    if (!recorded) return true;
    const auto now = platform::process_start_time_secs(static_cast<pid_t>(pid));
    // The sign test comes before the cast, since a negative value would otherwise become a huge
    // unsigned number.
    return now && *now >= 0 && static_cast<std::uint64_t>(*now) == *recorded;
}

json nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// ---- Process helpers ------------------------------------------------------------------------

Expected<void, ErrorChain> ensure_parent(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    // Directories that already exist are not an error for `create_directories`, so repeated runs
    // get past this point.
    if (ec) return unexpected(ErrorChain(ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
    return {};
}

// The range test runs before the narrowing cast. Without it 4294967298 would shrink to 2 in a
// 32-bit `pid_t` and the answer would be about an unrelated process.
bool process_alive(std::int64_t pid) {
    return platform::is_signalable_pid(pid) && platform::process_alive(static_cast<pid_t>(pid));
}

// Checks the command line as well as the pid, so a different program that has taken over the
// number is not mistaken for the loop.
bool fixture_process_running(std::int64_t pid) {
    if (!process_alive(pid)) return false;
    auto command = read_cmdline(pid);
    // The process may have exited between the two looks, which also makes the command line
    // unreadable, so liveness is asked again instead of reusing the first answer.
    if (!command) return process_alive(pid);
    const std::string_view text = platform::trim_unicode_space(*command);
    // A zombie still has a pid but an empty command line, so it counts as finished and does not
    // hold up the cleanup wait.
    if (text.empty()) return false;
    return text.find("tick:") != std::string_view::npos || text.find("while true") != std::string_view::npos;
}

// All tests come before the first signal, because once the pid is killed neither its liveness nor
// its start time can vouch for the group any more.
void force_kill_process(std::int64_t pid, std::optional<std::int64_t> group, std::optional<std::uint64_t> start_time) {
    if (!platform::is_signalable_pid(pid) || !process_alive(pid) || !start_time_matches(pid, start_time)) return;
    (void)platform::send_signal(pid, SIGKILL);
    // Group 0 is excluded because, in the kill family of calls, it stands for the caller's own
    // group.
    if (group && *group != 0 && *group != pid) (void)platform::send_signal_to_group(*group, SIGKILL);
}

// Two files written under the data directory must agree and the live process must match them
// before a pid is returned. On any doubt the result is nullopt, and callers then send no signal at
// all.
std::optional<pid_t> trusted_daemon_pid(const fs::path& data_dir) {
    auto text = platform::read_file(data_dir / "runtime.pid");
    if (!text) return std::nullopt;
    std::string_view digits = platform::trim_unicode_space(*text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // INT32_MAX has ten digits, so longer text cannot be in range. Ten digits give at most
    // 9999999999, which fits in 64 bits, so the loop below cannot overflow.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::int64_t pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // "4217" builds up as 4, 42, 421, 4217. Any other character, a minus sign included, has
        // already ended the function.
        pid = pid * 10 + (c - '0');
    }
    // Ten digits can still exceed INT32_MAX, and "0" or "1" also parse, so the range is tested on
    // the wide value before it is narrowed.
    if (!platform::is_signalable_pid(pid)) return std::nullopt;
    auto record = platform::read_file(data_dir / "durable" / "daemon_identity.json");
    if (!record) return std::nullopt;
    auto identity = tavrin::json::read_text<protocol::DaemonIdentity>(*record);
    if (!identity || static_cast<std::int64_t>(identity->pid) != pid) return std::nullopt;
    if (!process_alive(pid) || !start_time_matches(pid, identity->process_start_time)) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// Underscores are dropped too, so "ReRegistered" and "re_registered" both give "reregistered".
// Bytes outside A to Z pass through unchanged.
std::string lower_name(std::string_view camel) {
    std::string out;
    for (char c : camel) {
        if (c == '_') continue;
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// ---- The demonstration ----------------------------------------------------------------------

Expected<DemoSummary, ErrorChain> run_demo(const DemoConfig& config,
                                           const std::function<void(std::string_view)>& progress) {
    using client::EventConsumer;
    using client::IdentityStore;
    using client::UnixExecutionClient;
    // With the daemon killed, the loop is not required to survive, so this flag relaxes the
    // identity test, the tick test and the final verdict below.
    const bool restart = config.kill_daemon;
    // Keys of this run: a later run on the same identity must not replay this one's answers.
    const std::string run = platform::uuid_v4();

    for (const fs::path& dir : {config.workspace, config.data_dir}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return unexpected(ErrorChain(ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
    }
    auto first = UnixExecutionClient::connect(config.tavrin_bin, config.data_dir);
    if (!first) return unexpected(chain_of(first.error()).context("discover/connect Tavrin"));
    auto first_client = std::make_unique<UnixExecutionClient>(std::move(first->first));
    const client::DiscoveredEndpoint endpoint = first->second;
    first_client->set_client_name("tavrin-reference-client");
    // The daemon id is only reported. If the readiness call fails the run goes on and the output
    // shows null.
    std::optional<std::string> daemon_id;
    if (auto ready = first_client->runtime_ready()) daemon_id = ready->daemon_id;

    const IdentityStore store(config.identity_path);
    // The identity goes from disk to the daemon and back to disk. The save after registration
    // matters, since the second half of the run reads the file again and must find what the daemon
    // answered.
    auto identity = store.load_or_create();
    if (!identity) return unexpected(ErrorChain(identity.error()));
    auto reg = first_client->register_or_resume(*identity);
    if (!reg) return unexpected(chain_of(reg.error()));
    const std::string client_id = reg->client_id;
    const std::string instance_id = reg->identity.client_instance_id;
    if (auto saved = store.save(reg->identity); !saved) return unexpected(ErrorChain(saved.error()));
    if (config.jsonl) {
        progress(tavrin::json::to_compact(json{{"client_id", client_id},
                                               {"daemon_id", nullable(daemon_id)},
                                               {"endpoint", endpoint.unix_socket.string()},
                                               {"event", "client_ready"},
                                               {"registration", std::string(client::outcome_name(reg->outcome))}}) +
                 "\n");
    }

    auto session =
        first_client->create_session(session_request(client_id, config.workspace, "ref-demo-session-1-" + run));
    if (!session) return unexpected(chain_of(session.error()));
    auto fixture = first_client->execute(execute_request(client_id, session->session_id, config.workspace,
                                                         std::string(kTickLoop), true, "ref-demo-exec-long-" + run));
    if (!fixture) return unexpected(chain_of(fixture.error()));
    // The loop prints its first tick before its first sleep, so a short wait is enough for startup
    // output to be recorded.
    sleep_ms(400);
    EventConsumer consumer(4096);
    // Reading from 0 asks for the session's history from its beginning, which gives the consumer
    // its starting point.
    auto startup = first_client->events(session->session_id, 0);
    if (!startup) return unexpected(chain_of(startup.error()));
    const auto first_ingest = consumer.ingest(std::move(startup->events));
    // Without an accepted event there is no meaningful cursor to resume from, so the run stops
    // instead of comparing against nothing.
    if (first_ingest.accepted.empty()) return unexpected(ErrorChain("no startup events observed"));
    const std::uint64_t cursor_before = consumer.cursor();
    const std::uint64_t ticks_before = count_ticks(first_ingest.accepted);
    if (config.jsonl) {
        progress(tavrin::json::to_compact(
                     json{{"cursor", cursor_before}, {"event", "cursor_recorded"}, {"ticks_before", ticks_before}}) +
                 "\n");
    }

    // Destroying the client is the disconnect. The wait of 1600 ms is longer than the loop's
    // one-second sleep, so a loop that is still running prints at least one tick while no client
    // of this run is connected.
    first_client.reset();
    sleep_ms(1600);
    if (restart) {
        // When the pid cannot be confirmed nothing is killed and the run continues, still under
        // the rules of the restart mode.
        if (auto pid = trusted_daemon_pid(config.data_dir)) {
            (void)platform::send_signal(*pid, SIGKILL);
            sleep_ms(200);
        }
    }

    auto second = UnixExecutionClient::connect(config.tavrin_bin, config.data_dir);
    if (!second) return unexpected(chain_of(second.error()).context("reconnect"));
    UnixExecutionClient& client2 = second->first;
    client2.set_client_name("tavrin-reference-client");
    // The identity is read from the file again, not taken from memory, so the reconnect depends on
    // what was persisted, as it would in a new process.
    auto identity2 = store.load_or_create();
    if (!identity2) return unexpected(ErrorChain(identity2.error()));
    auto reg2 = client2.register_or_resume(*identity2);
    if (!reg2) return unexpected(chain_of(reg2.error()));
    if (auto saved = store.save(reg2->identity); !saved) return unexpected(ErrorChain(saved.error()));
    // Any one of these is enough. Without a restart, only a plain new registration that changed
    // both the client id and the instance id is refused; a changed client id with the same
    // instance id still passes.
    const bool related = reg2->client_id == client_id || restart ||
                         reg2->outcome != client::RegistrationOutcome::Registered ||
                         reg2->identity.client_instance_id == instance_id;
    if (!related) return unexpected(ErrorChain("client resume minted unrelated identity"));

    auto again = client2.get_session(session->session_id);
    if (!again) return unexpected(chain_of(again.error()));
    if (again->session_id != session->session_id) return unexpected(ErrorChain("session missing after reconnect"));

    std::optional<protocol::SessionRecoveryInfo> recovery;
    // Recovery details are optional: a failed call or an answer that does not decode leaves
    // `recovery` empty, and both related summary fields are then null.
    if (auto raw = client2.transport().call_raw_with_retry(
            "session/recovery_status", json{{"session_id", session->session_id}}, client::RetryPolicy{3, 50})) {
        if (auto info = tavrin::json::decode<protocol::SessionRecoveryInfo>(*raw)) recovery = std::move(*info);
    }

    auto missed = client2.events(session->session_id, cursor_before);
    if (!missed) return unexpected(chain_of(missed.error()));
    // The same consumer takes this batch, so its cursor and gap state span the disconnect instead
    // of starting over.
    const auto second_ingest = consumer.ingest(std::move(missed->events));
    const std::uint64_t replayed = second_ingest.accepted.size();
    const std::uint64_t disconnected_ticks = count_ticks(second_ingest.accepted);
    const std::uint64_t cursor_after = consumer.cursor();

    // Becomes true only in the normal mode. After a restart it stays false, and the verdict does
    // not ask for it.
    bool survived = false;
    if (!restart) {
        if (disconnected_ticks == 0) {
            // The count from before the disconnect selects the message: with 0 the loop was never
            // seen ticking, with 1 or more it ticked earlier but nothing arrived for the
            // disconnected period.
            return unexpected(ErrorChain(ticks_before == 0 ? "no tick events before or during disconnect"
                                                           : "replay returned no disconnected-period tick event"));
        }
        survived = true;
    }

    // A second session shows that the reconnected client can start new work, not just read old
    // events. It uses the id from the second registration, which may differ from the first after a
    // restart.
    auto verify_session =
        client2.create_session(session_request(reg2->client_id, config.workspace, "ref-demo-session-2-" + run));
    if (!verify_session) return unexpected(chain_of(verify_session.error()));
    auto verify = client2.execute(execute_request(reg2->client_id, verify_session->session_id, config.workspace,
                                                  "echo verification-ok", false, "ref-demo-verify-" + run));
    if (!verify) return unexpected(chain_of(verify.error()));
    sleep_ms(100);
    auto verify_events = client2.events(verify_session->session_id, 0);
    if (!verify_events) return unexpected(chain_of(verify_events.error()));
    bool verification = false;
    for (const auto& e : verify_events->events) {
        // Both output kinds are accepted, so the check does not depend on how the daemon labels
        // the output of a piped command.
        if ((e.kind == protocol::EventKind::Stdout || e.kind == protocol::EventKind::TerminalOutput) &&
            data_contains(e, "verification-ok"))
            verification = true;
    }
    // If the text was not among the events read, a Completed state in the answer to `execute` is
    // accepted instead.
    if (!verification) verification = verify->state == protocol::ExecutionState::Completed;

    bool interrupted = true;
    if (!restart) {
        // A failed call counts as not delivered. The value is reported but is not part of the
        // verdict.
        auto r = client2.interrupt(fixture->execution_id);
        interrupted = r ? r->delivered : false;
    }
    (void)client2.close_session(session->session_id);
    (void)client2.close_session(verify_session->session_id);

    // If the execute answer named no process there is nothing to kill or wait for, and the flag
    // stays true.
    bool cleanup = true;
    if (fixture->process) {
        const std::int64_t pid = fixture->process->pid;
        std::optional<std::int64_t> group;
        if (fixture->process->process_group_id) group = *fixture->process->process_group_id;
        force_kill_process(pid, group, fixture->process->start_time);
        // Polls up to 40 times at 50 ms, so about two seconds at most, and stops early once the
        // loop is gone. The final look afterwards decides the result.
        for (int i = 0; i < 40 && fixture_process_running(pid); ++i) sleep_ms(50);
        cleanup = !fixture_process_running(pid);
    }

    DemoSummary s;
    // Cleanup and verification are needed in both modes. A restart run with 0 ticks can therefore
    // pass, while a normal run also needs survival and at least one tick.
    const bool passed = cleanup && verification && (restart || (survived && disconnected_ticks >= 1));
    s.status = passed ? "passed" : "failed";
    s.client_id = client_id;
    s.session_id = session->session_id;
    s.execution_id = fixture->execution_id;
    s.reconnected = true;
    s.process_survived_disconnect = survived;
    s.events_replayed = replayed;
    s.disconnected_period_events = disconnected_ticks;
    s.verification_passed = verification;
    s.interrupt_delivered = interrupted;
    s.cleanup_completed = cleanup;
    s.registration = lower_name(client::outcome_name(reg2->outcome));
    if (recovery) {
        s.recovery_status = lower_name(tavrin::json::enum_name(recovery->recovery_status));
        s.resume_mode = lower_name(tavrin::json::enum_name(recovery->resume_mode));
    }
    s.cursor_before_disconnect = cursor_before;
    s.cursor_after_replay = cursor_after;
    s.daemon_id = daemon_id;
    s.second_session_id = verify_session->session_id;
    s.gap_detected = consumer.gap_detected() || second_ingest.gap_detected;
    s.mode = restart ? "daemon_restart" : "normal_reconnect";
    if (!passed) s.error = "acceptance criteria not met";
    return s;
}

// Appends to `out` in exactly one form. JSON lines are tested first, so they win when both flags
// are set.
void emit_summary(const DemoSummary& s, bool as_json, bool jsonl, std::string& out) {
    if (jsonl) {
        // `nlohmann::json` sorts its keys, so the place of an entry in this list does not affect
        // the output, and `error` added below still lands in alphabetical order.
        json inner{{"cleanup_completed", s.cleanup_completed},
                   {"client_id", s.client_id},
                   {"cursor_after_replay", s.cursor_after_replay},
                   {"cursor_before_disconnect", s.cursor_before_disconnect},
                   {"daemon_id", nullable(s.daemon_id)},
                   {"disconnected_period_events", s.disconnected_period_events},
                   {"events_replayed", s.events_replayed},
                   {"execution_id", s.execution_id},
                   {"gap_detected", s.gap_detected},
                   {"interrupt_delivered", s.interrupt_delivered},
                   {"mode", s.mode},
                   {"process_survived_disconnect", s.process_survived_disconnect},
                   {"reconnected", s.reconnected},
                   {"recovery_status", nullable(s.recovery_status)},
                   {"registration", s.registration},
                   {"resume_mode", nullable(s.resume_mode)},
                   {"second_session_id", nullable(s.second_session_id)},
                   {"session_id", s.session_id},
                   {"status", s.status},
                   {"verification_passed", s.verification_passed}};
        if (s.error) inner["error"] = *s.error;
        ordered_json line = ordered_json::object();
        line["event"] = "demo_summary";
        // The outer object keeps insertion order so that `event` comes first. Going through text
        // converts the sorted object into the ordered type with its key order intact.
        line["summary"] = ordered_json::parse(tavrin::json::to_compact(inner));
        out += tavrin::json::to_compact(line) + "\n";
        return;
    }
    if (as_json) {
        auto opt = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
        // Here keys appear in the order they are assigned, so moving one of these lines changes
        // the output.
        ordered_json o = ordered_json::object();
        o["status"] = s.status;
        o["client_id"] = s.client_id;
        o["session_id"] = s.session_id;
        o["execution_id"] = s.execution_id;
        o["reconnected"] = s.reconnected;
        o["process_survived_disconnect"] = s.process_survived_disconnect;
        o["events_replayed"] = s.events_replayed;
        o["disconnected_period_events"] = s.disconnected_period_events;
        o["verification_passed"] = s.verification_passed;
        o["interrupt_delivered"] = s.interrupt_delivered;
        o["cleanup_completed"] = s.cleanup_completed;
        o["registration"] = s.registration;
        o["recovery_status"] = opt(s.recovery_status);
        o["resume_mode"] = opt(s.resume_mode);
        o["cursor_before_disconnect"] = s.cursor_before_disconnect;
        o["cursor_after_replay"] = s.cursor_after_replay;
        o["daemon_id"] = opt(s.daemon_id);
        o["second_session_id"] = opt(s.second_session_id);
        o["gap_detected"] = s.gap_detected;
        o["mode"] = s.mode;
        // `error` is left out when there is none, unlike the optional fields above, which are
        // written as null.
        if (s.error) o["error"] = *s.error;
        out += tavrin::json::to_pretty(o) + "\n";
        return;
    }
    out += "Tavrin discovered\n";
    // The test works on the lower-cased outcome: "resumed" contains "resum", while "registered"
    // and "reregistered" do not and print as registered.
    out +=
        std::string("client ") + (s.registration.find("resum") != std::string::npos ? "resumed" : "registered") + "\n";
    out += "persistent terminal created (" + s.session_id + ")\n";
    out += s.process_survived_disconnect ? std::string("process survived disconnect\n")
                                         : "process did not survive disconnect (mode=" + s.mode + ")\n";
    out += "events replayed after reconnect (" + std::to_string(s.events_replayed) + ")\n";
    out += s.verification_passed ? "verification passed\n" : "verification failed\n";
    if (s.cleanup_completed) out += "cleanup completed\n";
    out += "status=" + s.status + "\n";
}

}  // namespace tavrin::reference_client

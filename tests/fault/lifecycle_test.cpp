// How runs end, through the real daemon: closing a session ends what runs in it, a final
// session stays final, a stopped run completes in its record, wrapped programs can be stopped,
// zombies are not taken for live processes, and what a restart finds is what it records.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "fault/fault_support.hpp"

extern char** environ;

namespace tavrin::fault {
namespace {

// Well within what a run is otherwise left waiting (a foreground call its whole 30 s limit,
// a detached run for ever), and generous for a loaded machine.
constexpr auto kPrompt = 10s;

const fs::path kData = fs::path(TAVRIN_TEST_DATA_DIR) / "lifecycle";

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = kPrompt) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The state letter of /proc/<pid>/stat, or 0 when the process is gone (a process may go while
// its file is read).
char proc_state(pid_t pid) {
    std::string stat;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0) stat.assign(buf, static_cast<std::size_t>(n));
    const auto rp = stat.rfind(')');
    return rp == std::string::npos || rp + 2 >= stat.size() ? 0 : stat[rp + 2];
}

bool gone(pid_t pid) { return proc_state(pid) == 0; }
bool running(pid_t pid) {
    const char s = proc_state(pid);
    return s != 0 && s != 'Z' && s != 'X';
}

std::string exe_name(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

// The error code of a refused request, empty when it was not refused.
std::string error_code(const std::optional<Json>& reply) {
    if (!reply || !reply->contains("error")) return {};
    const Json& data = (*reply)["error"].value("data", Json::object());
    return data.value("code", "");
}

const Json* find_event(const std::vector<Json>& events, const std::string& kind, const std::string& execution_id) {
    for (const auto& e : events)
        if (e.value("kind", "") == kind && e.value("execution_id", Json()) == execution_id) return &e;
    return nullptr;
}

class Lifecycle : public DaemonTest {
protected:
    // A detached run in a persistent session of its own; its handle.
    Json start_detached(const std::string& mode, const std::string& program, const Json& args) {
        const std::string session_id = client->create_session(ws());
        EXPECT_FALSE(session_id.empty());
        std::string why;
        auto handle = result_of(client->start(ws(), {{"program", program},
                                                     {"args", args},
                                                     {"terminal_mode", mode},
                                                     {"detach", true},
                                                     {"session_id", session_id}}),
                                &why);
        EXPECT_TRUE(handle) << why;
        return handle ? *handle : Json::object();
    }

    std::string session_state(const std::string& session_id) {
        auto r =
            result_of(client->call("session/get", {{"client_id", client->client_id()}, {"session_id", session_id}}));
        return r ? r->value("state", "") : "";
    }
    std::string execution_state(const std::string& execution_id) {
        auto r = result_of(
            client->call("execution/get", {{"client_id", client->client_id()}, {"execution_id", execution_id}}));
        return r ? r->value("state", "") : "";
    }
    std::vector<Json> events(const std::string& session_id) {
        return client->replay_all(session_id).value_or(std::vector<Json>{});
    }

    // The durable record of an execution or a session ("executions", "sessions").
    Json record(const std::string& kind, const std::string& id) const {
        return Json::parse(slurp(daemon->data_dir() / "durable" / kind / (id + ".json")), nullptr, false);
    }
    void rewrite_record(const std::string& kind, const std::string& id, const Json& value) const {
        std::ofstream(daemon->data_dir() / "durable" / kind / (id + ".json"), std::ios::trunc) << value.dump(2);
    }

    // The pid of the session worker that runs a terminal execution, -1 when none was reported.
    pid_t worker_of(const std::string& session_id, const std::string& execution_id) {
        const std::vector<Json> all = events(session_id);
        const Json* started = find_event(all, "process_started", execution_id);
        return started ? started->at("payload").value("worker_pid", -1) : -1;
    }

    std::optional<Json> terminate(const std::string& execution_id) {
        return result_of(client->call("execution/terminate", {{"client_id", client->client_id()},
                                                              {"execution_id", execution_id},
                                                              {"grace_period_ms", 0},
                                                              {"kill_process_group", true}}));
    }

    std::optional<Json> call(const std::string& method, Json params) {
        params["client_id"] = client->client_id();
        return client->call(method, params);
    }

    // The run's terminal events (execution_completed, execution_timed_out) and its exit, once
    // it has both.
    struct Ending {
        std::vector<Json> terminal;
        Json exited;
    };
    std::optional<Ending> ending(const std::string& session_id, const std::string& execution_id) {
        Ending found;
        const bool ended = eventually([&] {
            found = Ending{};
            for (const auto& e : events(session_id)) {
                if (e.value("execution_id", Json()) != execution_id) continue;
                const std::string kind = e.value("kind", "");
                if (kind == "execution_completed" || kind == "execution_timed_out") found.terminal.push_back(e);
                if (kind == "process_exited") found.exited = e["payload"];
            }
            return !found.terminal.empty() && found.exited.is_object();
        });
        if (!ended) return std::nullopt;
        return found;
    }

    // Waits for the execution's terminal event; its payload.
    std::optional<Json> completion(const std::string& session_id, const std::string& execution_id) {
        std::optional<Json> payload;
        eventually([&] {
            const auto all = events(session_id);
            if (const Json* e = find_event(all, "execution_completed", execution_id)) payload = (*e)["payload"];
            return payload.has_value();
        });
        return payload;
    }
};

bool is_final(const std::string& state) {
    return state == "completed" || state == "interrupted" || state == "terminated" || state == "timed_out" ||
           state == "failed" || state == "canceled" || state == "orphaned";
}

// Closing a terminal session ends its run, detached or followed by a waiting caller, and also
// when its worker dies before it can report the end: a final state in memory and on disk, the
// run's terminal event, its program gone and reaped, and the waiting caller answered.
TEST_F(Lifecycle, ClosingATerminalSessionEndsItsRun) {
    enum class Way { Detached, Foreground, WorkerKilled };
    for (const Way way : {Way::Detached, Way::Foreground, Way::WorkerKilled}) {
        const bool detach = way != Way::Foreground;
        SCOPED_TRACE(way == Way::Detached ? "detached" : way == Way::Foreground ? "foreground" : "worker killed");
        const std::string session_id = client->create_session(ws());
        ASSERT_FALSE(session_id.empty());
        const Json run = {{"program", "/bin/sleep"}, {"args", {"100"}},          {"terminal_mode", "pty"},
                          {"detach", detach},        {"session_id", session_id}, {"timeout_ms", 60000}};

        std::optional<Json> foreground_reply;
        std::chrono::steady_clock::time_point answered_at;
        std::thread foreground;
        struct Joined {
            std::thread& t;
            ~Joined() {
                if (t.joinable()) t.join();
            }
        } joined{foreground};
        std::string execution_id;
        pid_t pid = -1;
        if (detach) {
            auto handle = result_of(client->start(ws(), run));
            ASSERT_TRUE(handle);
            execution_id = (*handle)["execution_id"];
            pid = (*handle)["process"]["pid"];
        } else {
            foreground = std::thread([&] {
                Client waiting(daemon->socket());
                if (waiting.resume_client(instance).empty()) return;
                foreground_reply = waiting.start(ws(), run, 90s);
                answered_at = std::chrono::steady_clock::now();
            });
            ASSERT_TRUE(eventually([&] {
                for (const auto& e : events(session_id)) {
                    if (e.value("kind", "") != "process_started") continue;
                    execution_id = e["execution_id"];
                    pid = e["payload"]["pid"];
                    return true;
                }
                return false;
            }));
        }
        ASSERT_TRUE(eventually([&] { return exe_name(pid) == "sleep"; }));
        // The worker is held where it stands and killed once the session is closed: it never
        // gets to report how its run ended.
        pid_t worker = -1;
        if (way == Way::WorkerKilled) {
            const Json identity =
                Json::parse(slurp(daemon->data_dir() / "workers" / (session_id + ".identity.json")), nullptr, false);
            ASSERT_TRUE(identity.is_object());
            worker = identity["worker_pid"];
            ASSERT_EQ(::kill(worker, SIGSTOP), 0);
        }

        ASSERT_TRUE(
            result_of(client->call("session/close", {{"client_id", client->client_id()}, {"session_id", session_id}})));
        const auto closed_at = std::chrono::steady_clock::now();
        if (worker > 0) {
            ASSERT_EQ(::kill(worker, SIGKILL), 0);
        }

        EXPECT_TRUE(eventually([&] { return is_final(execution_state(execution_id)); }))
            << execution_state(execution_id);
        const std::string state = execution_state(execution_id);
        EXPECT_TRUE(completion(session_id, execution_id));
        EXPECT_TRUE(eventually([&] { return record("executions", execution_id).value("state", "") == state; }))
            << record("executions", execution_id).dump();
        EXPECT_TRUE(eventually([&] { return gone(pid); })) << proc_state(pid);
        EXPECT_EQ(session_state(session_id), "closed");

        if (foreground.joinable()) {
            foreground.join();
            auto reply = result_of(foreground_reply);
            ASSERT_TRUE(reply) << (foreground_reply ? foreground_reply->dump() : "no answer");
            EXPECT_TRUE(is_final(reply->value("state", ""))) << reply->dump();
            EXPECT_LT(answered_at - closed_at, kPrompt);
        }
    }
}

// A closed session stays closed: the completion of its run does not reopen it, and attach,
// detach and a new start are refused without changing anything, on disk either.
TEST_F(Lifecycle, AClosedSessionStaysClosed) {
    const std::string session_id = client->create_session(ws());
    ASSERT_FALSE(session_id.empty());
    auto handle = result_of(client->start(
        ws(), {{"program", "/bin/sleep"}, {"args", {"100"}}, {"detach", true}, {"session_id", session_id}}));
    ASSERT_TRUE(handle);
    const std::string execution_id = (*handle)["execution_id"];
    ASSERT_TRUE(
        result_of(client->call("session/close", {{"client_id", client->client_id()}, {"session_id", session_id}})));
    // The run's end is taken in after the close.
    ASSERT_TRUE(completion(session_id, execution_id));
    EXPECT_EQ(session_state(session_id), "closed");

    const Json ids = {{"client_id", client->client_id()}, {"session_id", session_id}};
    const std::size_t before = events(session_id).size();
    EXPECT_EQ(error_code(client->call("session/attach", ids)), "invalid_state_transition");
    EXPECT_EQ(error_code(client->call("session/detach", ids)), "invalid_state_transition");
    const auto started =
        client->start(ws(), {{"program", "/bin/true"}, {"terminal_mode", "pty"}, {"session_id", session_id}});
    EXPECT_EQ(error_code(started), "invalid_state_transition") << (started ? started->dump() : "no answer");
    // The refusals leave their audit events and nothing else.
    const auto all = events(session_id);
    ASSERT_GE(all.size(), before);
    for (std::size_t i = before; i < all.size(); ++i)
        EXPECT_EQ(all[i].value("kind", ""), "authorization_allowed") << all[i].dump();
    EXPECT_EQ(session_state(session_id), "closed");

    restart();
    EXPECT_EQ(session_state(session_id), "closed");
    EXPECT_EQ(record("sessions", session_id).value("session_state", ""), "closed");
}

// A pipe run that was stopped ends like any other: its exit names the signal, its terminal
// event names its final state, its record says it, and its session no longer runs.
TEST_F(Lifecycle, AStoppedPipeRunCompletesAndItsSessionStopsRunning) {
    struct Case {
        const char* method;
        Json params;
        const char* signal;
        const char* state;
    };
    const Case cases[] = {
        {"execution/terminate", {{"grace_period_ms", 0}, {"kill_process_group", true}}, "SIGKILL", "terminated"},
        {"execution/interrupt", {{"signal", "sig_int"}}, "SIGINT", "interrupted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const Json handle = start_detached("pipe", "/bin/sleep", {"100"});
        const std::string execution_id = handle["execution_id"];
        const std::string session_id = handle["session_id"];
        const pid_t pid = handle["process"]["pid"];
        ASSERT_TRUE(eventually([&] { return exe_name(pid) == "sleep"; }));

        Json params = c.params;
        params["client_id"] = client->client_id();
        params["execution_id"] = execution_id;
        std::string why;
        ASSERT_TRUE(result_of(client->call(c.method, params), &why)) << why;

        auto done = completion(session_id, execution_id);
        EXPECT_TRUE(done);
        EXPECT_EQ(done.value_or(Json::object()).value("status", ""), c.state);
        const auto all = events(session_id);
        const Json* exited = find_event(all, "process_exited", execution_id);
        EXPECT_NE(exited, nullptr);
        EXPECT_EQ(exited ? (*exited)["payload"].value("signal", "") : "", c.signal);
        EXPECT_EQ(session_state(session_id), "ready");
        EXPECT_EQ(execution_state(execution_id), c.state);
        EXPECT_TRUE(eventually([&] { return record("executions", execution_id).value("state", "") == c.state; }));
        EXPECT_TRUE(gone(pid));
    }
}

// A pipe run whose program died while the daemon was down ends at the restart: orphaned, with
// its terminal event, its session no longer running. A zombie nobody reaped is just as dead:
// no verdict or checkpoint takes it for a live process.
TEST_F(Lifecycle, APipeRunThatDiedWithTheDaemonEndsAtTheRestart) {
    // Orphans of the killed daemon come to this process, which reaps them only when asked.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const bool reaped : {false, true}) {
        SCOPED_TRACE(reaped ? "reaped" : "zombie");
        const Json handle = start_detached("pipe", "/bin/sleep", {"300"});
        const std::string execution_id = handle["execution_id"];
        const std::string session_id = handle["session_id"];
        const pid_t pid = handle["process"]["pid"];
        ASSERT_TRUE(eventually([&] { return exe_name(pid) == "sleep"; }));

        client.reset();
        daemon->kill9();
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return proc_state(pid) == 'Z'; }));
        if (reaped) {
            ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
        }
        ASSERT_TRUE(daemon->start()) << daemon->log();
        connect();

        auto summary = result_of(client->call("runtime/recovery_summary", Json::object()));
        ASSERT_TRUE(summary);
        for (const auto& s : (*summary)["sessions"]) {
            if (s.value("session_id", "") != session_id) continue;
            EXPECT_EQ(s.value("recovery_status", ""), "process_exited") << s.dump();
        }
        auto checkpoint = result_of(
            client->call("checkpoint/create", {{"client_id", client->client_id()}, {"session_id", session_id}}));
        ASSERT_TRUE(checkpoint);
        EXPECT_NE(checkpoint->value("resume_mode", ""), "process_reattach") << checkpoint->dump();

        EXPECT_EQ(execution_state(execution_id), "orphaned");
        auto done = completion(session_id, execution_id);
        EXPECT_TRUE(done);
        EXPECT_EQ(done.value_or(Json::object()).value("status", ""), "orphaned");
        EXPECT_EQ(session_state(session_id), "ready");
        EXPECT_EQ(record("executions", execution_id).value("state", ""), "orphaned");
        if (!reaped) {
            EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
        }
    }
}

// A program that replaced its own image (exec, env, a script through env) is still the process
// the runtime started, and terminate stops it.
TEST_F(Lifecycle, AProgramThatReplacedItsImageCanBeStopped) {
    struct Case {
        const char* mode;
        std::string program;
        Json args;
        const char* settled;  // the executable once the image is replaced
    };
    const Case cases[] = {
        {"pipe", "/bin/sh", {"-c", "exec sleep 601"}, "sleep"},
        {"pipe", "/usr/bin/env", {"sleep", "602"}, "sleep"},
        {"pipe", (kData / "env_shebang_sleep").string(), Json::array(), nullptr},
        {"pty", "/bin/sh", {"-c", "exec sleep 603"}, "sleep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.program);
        const Json handle = start_detached(c.mode, c.program, c.args);
        const std::string execution_id = handle["execution_id"];
        const pid_t pid = handle["process"]["pid"];
        ASSERT_TRUE(eventually([&] {
            const std::string now = exe_name(pid);
            return c.settled ? now == c.settled : !now.empty() && now != "env";
        }));

        auto reply = terminate(execution_id);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->value("terminated", false)) << reply->dump();
        EXPECT_NE(reply->value("targeted", ""), "stale_pid_rejected") << reply->dump();
        EXPECT_TRUE(eventually([&] { return gone(pid); })) << proc_state(pid);
    }
}

// A pid that now names another process is still refused, before and after a restart.
TEST_F(Lifecycle, AReusedPidIsStillRefused) {
    const Json handle = start_detached("pipe", "/bin/sleep", {"100"});
    const std::string execution_id = handle["execution_id"];
    const pid_t started = handle["process"]["pid"];

    // Another process, with its own start time, stands where the recorded one did.
    pid_t stranger = -1;
    {
        char sleep_path[] = "/bin/sleep";
        char seconds[] = "607";
        char* argv[] = {sleep_path, seconds, nullptr};
        ASSERT_EQ(::posix_spawn(&stranger, sleep_path, nullptr, nullptr, argv, environ), 0);
    }
    client.reset();
    daemon->kill9();
    ::kill(started, SIGKILL);
    Json stored = record("executions", execution_id);
    ASSERT_TRUE(stored.is_object());
    stored["process_identity"]["pid"] = stranger;
    stored["process_identity"]["start_time"] = 1000;
    stored["process_identity"]["executable"] = "/usr/bin/sleep";
    rewrite_record("executions", execution_id, stored);
    ASSERT_TRUE(daemon->start()) << daemon->log();
    connect();

    auto interrupted = result_of(
        client->call("execution/interrupt",
                     {{"client_id", client->client_id()}, {"execution_id", execution_id}, {"signal", "sig_term"}}));
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(interrupted->value("targeted", ""), "stale_pid_rejected") << interrupted->dump();
    EXPECT_FALSE(interrupted->value("delivered", true));
    auto terminated = terminate(execution_id);
    ASSERT_TRUE(terminated);
    EXPECT_FALSE(terminated->value("terminated", true)) << terminated->dump();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(running(stranger));
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
}

// A program that outlives the interrupt is still stopped by terminate, and its run ends.
TEST_F(Lifecycle, TerminateAfterInterruptStopsAProgramThatOutlivesIt) {
    for (const char* mode : {"pipe", "pty"}) {
        SCOPED_TRACE(mode);
        const Json handle = start_detached(mode, "/bin/sh", {"-c", "trap '' INT HUP; exec sleep 604"});
        const std::string execution_id = handle["execution_id"];
        const std::string session_id = handle["session_id"];
        const pid_t pid = handle["process"]["pid"];
        ASSERT_TRUE(eventually([&] { return exe_name(pid) == "sleep"; }));
        ASSERT_TRUE(result_of(
            client->call("execution/interrupt",
                         {{"client_id", client->client_id()}, {"execution_id", execution_id}, {"signal", "sig_int"}})));
        if (std::string(mode) == "pipe") {
            std::this_thread::sleep_for(300ms);
            ASSERT_TRUE(running(pid));
        }

        // The answer says what was done: the program was signalled, whatever state the run had.
        auto reply = terminate(execution_id);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (Json{{"execution_id", execution_id}, {"targeted", "process_group"}, {"terminated", true}}));
        EXPECT_TRUE(eventually([&] { return gone(pid); })) << proc_state(pid);
        EXPECT_TRUE(completion(session_id, execution_id));
        // Its worker saw the program end and reported it: the session is ready for the next run.
        EXPECT_EQ(session_state(session_id), "ready");
    }

    // A run whose daemon went away is orphaned and its program ended by the restart: terminate
    // says the run is over.
    const Json handle = start_detached("pipe", "/bin/sleep", {"605"});
    const std::string execution_id = handle["execution_id"];
    const pid_t pid = handle["process"]["pid"];
    ASSERT_TRUE(eventually([&] { return exe_name(pid) == "sleep"; }));
    restart();
    ASSERT_EQ(execution_state(execution_id), "orphaned");
    // No longer the daemon's child: whoever inherited it reaps it.
    EXPECT_TRUE(eventually([&] { return !running(pid); })) << proc_state(pid);
    auto again = terminate(execution_id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->value("message", ""), "execution already orphaned; its state is unchanged") << again->dump();
    EXPECT_FALSE(again->value("terminated", true));
}

// A terminal run that terminate ended is shown ended even when its worker goes before it can
// report the program's end: its one terminal event says how, and comes before the session's
// failure.
TEST_F(Lifecycle, ATerminatedRunWhoseWorkerGoesWithoutReportingStillEnds) {
    const Json handle = start_detached("pty", "/bin/sleep", {"606"});
    const std::string execution_id = handle["execution_id"];
    const std::string session_id = handle["session_id"];
    const pid_t pid = handle["process"]["pid"];
    ASSERT_TRUE(eventually([&] { return exe_name(pid) == "sleep"; }));
    const pid_t worker = worker_of(session_id, execution_id);
    ASSERT_GT(worker, 1);

    // The worker can neither see its program end nor report it.
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    auto reply = terminate(execution_id);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->value("terminated", false)) << reply->dump();
    ASSERT_TRUE(eventually([&] { return proc_state(pid) == 'Z'; })) << proc_state(pid);
    ASSERT_EQ(::kill(worker, SIGKILL), 0);

    std::vector<Json> all;
    ASSERT_TRUE(eventually([&] {
        all = events(session_id);
        for (const auto& e : all)
            if (e.value("kind", "") == "session_unrecoverable") return true;
        return false;
    }));
    int completions = 0;
    bool failure_seen = false, completed_before = false;
    for (const auto& e : all) {
        const std::string kind = e.value("kind", "");
        if (kind == "session_unrecoverable") failure_seen = true;
        if (kind != "execution_completed" || e.value("execution_id", Json()) != execution_id) continue;
        ++completions;
        completed_before = !failure_seen;
        EXPECT_EQ(e["payload"].value("status", ""), "terminated") << e.dump();
    }
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(completed_before);
    EXPECT_EQ(execution_state(execution_id), "terminated");
    EXPECT_EQ(record("executions", execution_id).value("state", ""), "terminated");
    EXPECT_EQ(session_state(session_id), "failed");
}

// What start-up recovery decides is what it writes and reports: a run whose worker could not
// be taken up is orphaned on disk too, and the cursor reported is the journal's.
TEST_F(Lifecycle, RecoveryRecordsWhatItFinds) {
    const Json pty = start_detached("pty", "/bin/sleep", {"100"});
    const std::string pty_execution = pty["execution_id"];
    const std::string pty_session = pty["session_id"];
    const Json pipe = start_detached("pipe", "/bin/sh", {"-c", "echo one; echo two"});
    const std::string pipe_session = pipe["session_id"];
    ASSERT_TRUE(completion(pipe_session, pipe["execution_id"]));
    ASSERT_TRUE(eventually([&] { return execution_state(pty_execution) == "detached"; }));

    client.reset();
    daemon->kill9();
    // The session's identity file and its worker's own.
    for (const auto& entry : fs::directory_iterator(daemon->data_dir() / "workers")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(pty_session + ".") && name.ends_with(".identity.json"))
            std::ofstream(entry.path(), std::ios::trunc) << "{";
    }
    Json stored = record("sessions", pipe_session);
    ASSERT_TRUE(stored.is_object());
    stored["last_event_cursor"] = 1;
    rewrite_record("sessions", pipe_session, stored);
    std::uint64_t journal_last = 0;
    for (const auto& e : read_journal(journal_path(daemon->data_dir(), pipe_session)))
        journal_last = std::max(journal_last, e["sequence"].get<std::uint64_t>());
    ASSERT_GT(journal_last, 1u);

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(daemon->start()) << daemon->log();
        connect();
        EXPECT_EQ(execution_state(pty_execution), "orphaned");
        EXPECT_EQ(record("executions", pty_execution).value("state", ""), "orphaned");

        if (start == 0) {
            auto summary = result_of(client->call("runtime/recovery_summary", Json::object()));
            ASSERT_TRUE(summary);
            bool found = false;
            for (const auto& s : (*summary)["sessions"]) {
                if (s.value("session_id", "") != pipe_session) continue;
                found = true;
                EXPECT_EQ(s.value("last_event_cursor", 0u), journal_last) << s.dump();
            }
            EXPECT_TRUE(found);
            auto status = result_of(client->call("session/recovery_status", {{"session_id", pipe_session}}));
            ASSERT_TRUE(status);
            EXPECT_EQ(status->value("last_event_cursor", 0u), journal_last) << status->dump();
        }
        client.reset();
        daemon->kill9();
    }
}

// However a run ends, pipe and terminal runs end alike: one final state, one terminal event
// naming that state, the exit as the program died (a signal has no exit code), and the
// session's state by how the run ended.
TEST_F(Lifecycle, EachWayARunEndsGivesTheSameEndInBothModes) {
    enum class Way { Exit0, Exit3, OutsideSignal, Interrupt, Terminate, Close, TimeOut };
    struct Case {
        const char* name;
        Way way;
        const char* state;
        const char* terminal_kind;
        std::optional<int> exit_code;
        std::vector<std::string> signals;  // any of these ended it; none: it exited
        const char* pipe_session;
        const char* pty_session;
    };
    const Case cases[] = {
        {"exit 0", Way::Exit0, "completed", "execution_completed", 0, {}, "ready", "ready"},
        {"exit 3", Way::Exit3, "failed", "execution_completed", 3, {}, "ready", "failed"},
        {"killed from outside",
         Way::OutsideSignal,
         "failed",
         "execution_completed",
         {},
         {"SIGKILL"},
         "ready",
         "failed"},
        {"interrupt", Way::Interrupt, "interrupted", "execution_completed", {}, {}, "ready", "ready"},
        {"terminate", Way::Terminate, "terminated", "execution_completed", {}, {"SIGTERM"}, "ready", "ready"},
        {"close", Way::Close, "canceled", "execution_completed", {}, {"SIGHUP"}, "closed", "closed"},
        {"time limit", Way::TimeOut, "timed_out", "execution_timed_out", {}, {"SIGTERM", "SIGHUP"}, "failed", "failed"},
    };
    struct Ran {
        std::string what;
        std::string session_id;
        std::string execution_id;
    };
    std::vector<Ran> ran;
    for (const std::string mode : {"pipe", "pty"}) {
        for (const Case& c : cases) {
            const std::string what = mode + " " + c.name;
            SCOPED_TRACE(what);
            const std::string session_id = client->create_session(ws());
            ASSERT_FALSE(session_id.empty());
            Json run = {{"program", "/bin/sleep"},
                        {"args", {"100"}},
                        {"terminal_mode", mode},
                        {"detach", true},
                        {"session_id", session_id}};
            if (c.way == Way::Exit0 || c.way == Way::Exit3) {
                run["program"] = "/bin/sh";
                run["args"] = {"-c", c.way == Way::Exit0 ? "exit 0" : "exit 3"};
            }
            if (c.way == Way::TimeOut) run["timeout_ms"] = 1500;
            std::string why;
            auto handle = result_of(client->start(ws(), run), &why);
            ASSERT_TRUE(handle) << why;
            const std::string execution_id = (*handle)["execution_id"];
            pid_t pid = -1;
            if (c.way != Way::Exit0 && c.way != Way::Exit3) {
                pid = handle->at("process").at("pid");
                ASSERT_TRUE(eventually([&] { return exe_name(pid) == "sleep"; }));
            }
            const Json ids = {{"execution_id", execution_id}};
            switch (c.way) {
                case Way::OutsideSignal:
                    ASSERT_EQ(::kill(pid, SIGKILL), 0);
                    break;
                case Way::Interrupt:
                    ASSERT_TRUE(result_of(call("execution/interrupt", ids)));
                    break;
                case Way::Terminate:
                    ASSERT_TRUE(result_of(call("execution/terminate", ids)));
                    break;
                case Way::Close:
                    ASSERT_TRUE(result_of(call("session/close", {{"session_id", session_id}})));
                    break;
                default:
                    break;
            }

            auto end = ending(session_id, execution_id);
            ASSERT_TRUE(end) << events(session_id).size();
            EXPECT_TRUE(eventually([&] { return execution_state(execution_id) == c.state; }))
                << execution_state(execution_id);
            ASSERT_EQ(end->terminal.size(), 1u);
            const Json& last = end->terminal.front();
            EXPECT_EQ(last.value("kind", ""), c.terminal_kind) << last.dump();
            if (last.value("kind", "") == "execution_completed") {
                EXPECT_EQ(last["payload"].value("status", ""), c.state) << last.dump();
                EXPECT_EQ(last["payload"].value("exit_code", Json()), c.exit_code ? Json(*c.exit_code) : Json())
                    << last.dump();
            }
            const Json& exited = end->exited;
            EXPECT_EQ(exited.value("exit_code", Json()), c.exit_code ? Json(*c.exit_code) : Json()) << exited.dump();
            const Json signal = exited.value("signal", Json());
            if (c.exit_code) {
                EXPECT_TRUE(signal.is_null()) << exited.dump();
            } else if (c.way == Way::Interrupt) {
                // Pipes get the interrupt itself; a terminal's worker hangs its program up.
                EXPECT_EQ(signal, mode == "pipe" ? "SIGINT" : "SIGHUP") << exited.dump();
            } else {
                EXPECT_TRUE(signal.is_string() &&
                            std::find(c.signals.begin(), c.signals.end(), signal.get<std::string>()) != c.signals.end())
                    << exited.dump();
            }
            EXPECT_TRUE(eventually([&] {
                return session_state(session_id) == (mode == "pipe" ? c.pipe_session : c.pty_session);
            })) << session_state(session_id);
            EXPECT_TRUE(eventually([&] { return record("executions", execution_id).value("state", "") == c.state; }))
                << record("executions", execution_id).dump();
            ran.push_back({what, session_id, execution_id});
        }
    }
    // Long after each run ended, with every worker gone: still one terminal event each.
    EXPECT_TRUE(eventually([&] { return daemon->all_worker_pids().empty(); }));
    for (const Ran& r : ran) {
        SCOPED_TRACE(r.what);
        std::size_t terminal = 0;
        for (const auto& e : events(r.session_id)) {
            const std::string kind = e.value("kind", "");
            if (e.value("execution_id", Json()) == r.execution_id &&
                (kind == "execution_completed" || kind == "execution_timed_out"))
                ++terminal;
        }
        EXPECT_EQ(terminal, 1u);
    }
}

// How one command ended is no lasting state of its terminal session: a failed command leaves it
// failed until the next run, which sets the state by its own end; attach and detach are
// answered as in a ready session, and are accepted while another run keeps the terminal live.
TEST_F(Lifecycle, AFailedCommandDoesNotStickToItsSession) {
    const std::string session_id = client->create_session(ws());
    ASSERT_FALSE(session_id.empty());
    const Json ids = {{"session_id", session_id}};
    auto run = [&](const std::string& program, const Json& args) {
        auto handle = result_of(client->start(
            ws(), {{"program", program}, {"args", args}, {"terminal_mode", "pty"}, {"session_id", session_id}}));
        return handle ? handle->value("state", "") : std::string();
    };
    EXPECT_EQ(run("false", Json::array()), "failed");
    EXPECT_EQ(session_state(session_id), "failed");
    EXPECT_TRUE(result_of(call("session/detach", ids)));
    EXPECT_EQ(run("true", Json::array()), "completed");
    EXPECT_EQ(session_state(session_id), "ready");
    EXPECT_EQ(run("false", Json::array()), "failed");
    EXPECT_EQ(run("sh", {"-c", "echo x"}), "completed");
    EXPECT_EQ(session_state(session_id), "ready");
    // Attach has no terminal to give here, as in any idle session; it is not refused for the state.
    auto idle_attach = call("session/attach", ids);
    EXPECT_EQ(error_code(idle_attach), "internal_error") << (idle_attach ? idle_attach->dump() : "");
    EXPECT_TRUE(result_of(call("session/detach", ids)));

    // A detached run keeps the terminal live while a command beside it fails.
    auto sleeper = result_of(client->start(ws(), {{"program", "/bin/sleep"},
                                                  {"args", {"60"}},
                                                  {"terminal_mode", "pty"},
                                                  {"detach", true},
                                                  {"session_id", session_id}}));
    ASSERT_TRUE(sleeper);
    EXPECT_EQ(run("false", Json::array()), "failed");
    EXPECT_EQ(session_state(session_id), "failed");
    std::string why;
    EXPECT_TRUE(result_of(call("session/attach", ids), &why)) << why;
    EXPECT_EQ(session_state(session_id), "attached");
    EXPECT_TRUE(result_of(call("session/detach", ids), &why)) << why;
    EXPECT_EQ(session_state(session_id), "detached");
    // Its terminal is the sleeper's: the interrupt reaches that run and no other.
    ASSERT_TRUE(result_of(call("execution/interrupt", {{"execution_id", (*sleeper)["execution_id"]}})));
    auto end = ending(session_id, (*sleeper)["execution_id"]);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->terminal.front()["payload"].value("status", ""), "interrupted");

    // A run that ran out of time fails its session the same way, on pipes as well.
    const std::string pipes = client->create_session(ws());
    auto timed = result_of(client->start(
        ws(), {{"program", "/bin/sleep"}, {"args", {"100"}}, {"timeout_ms", 200}, {"session_id", pipes}}));
    ASSERT_TRUE(timed);
    EXPECT_EQ(timed->value("state", ""), "timed_out");
    EXPECT_EQ(session_state(pipes), "failed");
    EXPECT_TRUE(result_of(call("session/detach", {{"session_id", pipes}})));
    auto after = result_of(client->start(ws(), {{"program", "true"}, {"session_id", pipes}}));
    ASSERT_TRUE(after);
    EXPECT_EQ(session_state(pipes), "ready");
}

// A refusal of the terminal says whether asking again may help: a terminal session's attach
// succeeds once a run gives it its terminal; a pipe session never has one.
TEST_F(Lifecycle, TerminalRefusalsSayWhetherToAskAgain) {
    const auto retryable = [](const std::optional<Json>& reply) {
        if (!reply || !reply->contains("error")) return std::optional<bool>();
        return std::optional<bool>((*reply)["error"]["data"].value("retryable", false));
    };
    const std::string terminal = client->create_session(ws());
    const Json attach = {{"session_id", terminal}};
    EXPECT_EQ(retryable(call("session/attach", attach)), std::optional<bool>(true));
    ASSERT_TRUE(result_of(client->start(ws(), {{"program", "/bin/sleep"},
                                               {"args", {"60"}},
                                               {"terminal_mode", "pty"},
                                               {"detach", true},
                                               {"session_id", terminal}})));
    std::string why;
    EXPECT_TRUE(result_of(call("session/attach", attach), &why)) << why;

    auto pipes = result_of(call("session/create", {{"correlation_id", "corr_pipes"},
                                                   {"workspace", ws().string()},
                                                   {"persistence", "persistent"},
                                                   {"terminal", {{"mode", "pipe"}, {"cols", 80}, {"rows", 24}}}}));
    ASSERT_TRUE(pipes);
    const std::string pipe_session = (*pipes)["session_id"];
    EXPECT_EQ(retryable(call("session/attach", {{"session_id", pipe_session}})), std::optional<bool>(false));
    ASSERT_TRUE(result_of(client->start(
        ws(), {{"program", "/bin/sleep"}, {"args", {"60"}}, {"detach", true}, {"session_id", pipe_session}})));
    auto write = call("session/write", {{"session_id", pipe_session}, {"data", "eA=="}});
    ASSERT_TRUE(write && write->contains("error")) << (write ? write->dump() : "");
    EXPECT_EQ((*write)["error"].value("message", ""), "process error: session has no live PTY");
    EXPECT_EQ(retryable(write), std::optional<bool>(false));
}

// A start that failed, answered with its error, gains no end at a restart when its record is
// missing (journals of older versions, a record write that failed): the journal shows the
// daemon went on after it.
TEST_F(Lifecycle, ARestartInventsNoEndForAFailedStart) {
    const std::string session_id = client->create_session(ws());
    ASSERT_FALSE(session_id.empty());
    auto failed = client->start(
        ws(),
        {{"program", "/nonexistent/program"}, {"terminal_mode", "pty"}, {"detach", true}, {"session_id", session_id}});
    ASSERT_TRUE(failed && failed->contains("error")) << (failed ? failed->dump() : "no answer");
    ASSERT_TRUE(result_of(call("session/detach", {{"session_id", session_id}})));
    std::string execution_id;
    for (const auto& e : events(session_id))
        if (e.value("kind", "") == "execution_accepted") execution_id = e["execution_id"];
    ASSERT_FALSE(execution_id.empty());
    const auto before = events(session_id);
    const std::string state = session_state(session_id);

    client.reset();
    daemon->kill9();
    fs::remove(daemon->data_dir() / "durable" / "executions" / (execution_id + ".json"));
    ASSERT_TRUE(daemon->start()) << daemon->log();
    connect();
    EXPECT_EQ(events(session_id), before);
    EXPECT_EQ(session_state(session_id), state);
}

// A program is given its chance to end: terminate sends SIGTERM and closing the session hangs
// it up, in both modes; its handler runs, and one that ignores them is killed after the grace.
TEST_F(Lifecycle, StoppedProgramsRunTheirHandlersAndIgnoringThemDoesNotSaveThem) {
    const fs::path marks = daemon->root() / "marks";
    fs::create_directories(marks);
    int n = 0;
    for (const std::string mode : {"pipe", "pty"}) {
        for (const bool close : {false, true}) {
            for (const bool ignoring : {false, true}) {
                SCOPED_TRACE(mode + (close ? " close" : " terminate") + (ignoring ? " ignoring" : " handling"));
                const fs::path mark = marks / std::to_string(++n);
                const std::string script = ignoring ? "trap '' TERM HUP; exec sleep 100"
                                                    : "trap 'echo term > " + mark.string() +
                                                          "; exit 0' TERM; trap 'echo hup > " + mark.string() +
                                                          "; exit 0' HUP; sleep 100 & wait";
                const Json handle = start_detached(mode, "/bin/sh", {"-c", script});
                const std::string execution_id = handle["execution_id"];
                const std::string session_id = handle["session_id"];
                const pid_t pid = handle["process"]["pid"];
                if (ignoring) {
                    ASSERT_TRUE(eventually([&] { return exe_name(pid) == "sleep"; }));
                } else {
                    ASSERT_TRUE(eventually([&] {
                        for (const auto& e : events(session_id))
                            if (e.value("kind", "") == "process_started") return true;
                        return false;
                    }));
                    // The handlers are set once the shell has started its sleep.
                    ASSERT_TRUE(eventually([&] {
                        for (const auto& entry : fs::directory_iterator("/proc")) {
                            const std::string name = entry.path().filename().string();
                            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                            const pid_t child = std::stoi(name);
                            if (child != pid && exe_name(child) == "sleep" && ::getpgid(child) == ::getpgid(pid))
                                return true;
                        }
                        return false;
                    }));
                }
                if (close) {
                    ASSERT_TRUE(result_of(call("session/close", {{"session_id", session_id}})));
                } else {
                    auto reply = result_of(call("execution/terminate", {{"execution_id", execution_id}}));
                    ASSERT_TRUE(reply);
                    EXPECT_TRUE(reply->value("terminated", false)) << reply->dump();
                }
                auto end = ending(session_id, execution_id);
                ASSERT_TRUE(end);
                if (ignoring) {
                    EXPECT_EQ(end->exited.value("signal", Json()), "SIGKILL") << end->exited.dump();
                } else {
                    EXPECT_EQ(slurp(mark), close ? "hup\n" : "term\n");
                    EXPECT_EQ(end->exited.value("exit_code", Json()), 0) << end->exited.dump();
                }
                EXPECT_EQ(end->terminal.front()["payload"].value("status", ""), close ? "canceled" : "terminated");
                EXPECT_TRUE(eventually([&] { return gone(pid); }));
            }
        }
    }
}

// A foreground run whose caller has gone is hung up: SIGHUP reaches its program, which may
// end as it would when its terminal closes, before anything is killed.
TEST_F(Lifecycle, ACallerThatGoesHangsItsRunUp) {
    const fs::path marks = daemon->root() / "marks";
    fs::create_directories(marks);
    for (const std::string mode : {"pipe", "pty"}) {
        SCOPED_TRACE(mode);
        const fs::path mark = marks / mode;
        const std::string session_id = client->create_session(ws());
        ASSERT_FALSE(session_id.empty());
        auto caller = std::make_unique<Client>(daemon->socket());
        ASSERT_FALSE(caller->resume_client(instance).empty());
        const Json request = {{"protocol_version", "tavrin.execution.v1"},
                              {"client_id", caller->client_id()},
                              {"correlation_id", "corr_gone_" + mode},
                              {"workspace", ws().string()},
                              {"session_id", session_id},
                              {"program", "/bin/sh"},
                              {"args", {"-c", "trap 'echo hup > " + mark.string() + "; exit 0' HUP; sleep 100 & wait"}},
                              {"terminal_mode", mode},
                              {"timeout_ms", 600000}};
        ASSERT_TRUE(caller->send_line(
            Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "execution/start"}, {"params", request}}.dump()));
        std::string execution_id;
        ASSERT_TRUE(eventually([&] {
            for (const auto& e : events(session_id))
                if (e.value("kind", "") == "process_started") execution_id = e["execution_id"];
            return !execution_id.empty();
        }));
        // Its shell is waiting for its sleep, handlers set.
        ASSERT_TRUE(eventually([&] {
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                if (exe_name(std::stoi(name)) == "sleep" &&
                    slurp(entry.path() / "cmdline").find("100") != std::string::npos && ::getsid(std::stoi(name)) > 0) {
                    for (const auto& e : events(session_id))
                        if (e.value("kind", "") == "process_started") return true;
                }
            }
            return false;
        }));
        caller.reset();
        auto end = ending(session_id, execution_id);
        ASSERT_TRUE(end);
        EXPECT_EQ(slurp(mark), "hup\n");
        EXPECT_EQ(end->exited.value("exit_code", Json()), 0) << end->exited.dump();
        EXPECT_EQ(end->terminal.front()["payload"].value("status", ""), "terminated");
    }
}

// The workspace lists a session's process as running only while it runs.
TEST_F(Lifecycle, WorkspaceFactsListOnlyRunningProcesses) {
    auto opened = result_of(call("workspace/open", {{"workspace", ws().string()}}));
    ASSERT_TRUE(opened);
    const std::string workspace_id = (*opened)["workspace_id"];
    const std::string session_id = client->create_session(ws());
    ASSERT_FALSE(session_id.empty());
    auto processes = [&] {
        std::vector<Json> of_session;
        if (auto state = result_of(call("workspace/state", {{"workspace_id", workspace_id}})))
            for (const auto& p : (*state)["processes"])
                if (p.value("session_id", "") == session_id) of_session.push_back(p);
        return of_session;
    };
    for (const std::string mode : {"pipe", "pty"}) {
        SCOPED_TRACE(mode);
        auto ran = result_of(client->start(ws(), {{"program", "/bin/sh"},
                                                  {"args", {"-c", "sleep 0.3"}},
                                                  {"terminal_mode", mode},
                                                  {"session_id", session_id}}));
        ASSERT_TRUE(ran);
        EXPECT_EQ(ran->value("state", ""), "completed");
        EXPECT_TRUE(processes().empty()) << Json(processes()).dump();

        const Json handle = result_of(client->start(ws(), {{"program", "/bin/sleep"},
                                                           {"args", {"60"}},
                                                           {"terminal_mode", mode},
                                                           {"detach", true},
                                                           {"session_id", session_id}}))
                                .value_or(Json::object());
        ASSERT_TRUE(handle.contains("process")) << handle.dump();
        const auto listed = processes();
        ASSERT_EQ(listed.size(), 1u) << Json(listed).dump();
        EXPECT_EQ(listed[0].value("pid", 0), handle["process"].value("pid", -1));
        EXPECT_EQ(listed[0].value("status", ""), "running");
        ASSERT_TRUE(terminate(handle["execution_id"]));
        EXPECT_TRUE(eventually([&] { return processes().empty(); })) << Json(processes()).dump();
    }
}

// An interrupt asks a program to end; it decides nothing until the program has ended. A program
// that survives it keeps its run live and ends it by its own exit; one that a signal of the
// interrupt ended ends it interrupted (pipes: the interrupt's signal; a terminal: its worker's
// hang-up and the kill after the grace), also when the daemon restarts in between.
TEST_F(Lifecycle, AnInterruptedRunEndsAsItsProgramEnded) {
    struct Case {
        const char* name;
        const char* mode;
        const char* traps;
        const char* script;  // $G: the file that lets it finish
        const char* state;
        std::optional<int> exit_code;
        bool restart = false;  // the daemon is killed and started again while the program ends
    };
    const Case cases[] = {
        // It hears the interrupt, goes on, and ends when told.
        {"pipe, survives and exits 0", "pipe", "trap 'touch $G.int' INT", "while [ ! -e $G ]; do sleep 0.05; done",
         "completed", 0},
        {"pipe, survives and exits 3", "pipe", "trap 'touch $G.int' INT",
         "while [ ! -e $G ]; do sleep 0.05; done; exit 3", "failed", 3},
        // The worker hangs the program up; this one answers by exiting by itself.
        {"pty, exits by itself", "pty", "trap 'exit 0' HUP; trap '' INT", "while :; do sleep 0.05; done", "completed",
         0},
        // Deaf to both: the worker kills it after the grace, and the interrupt ended it.
        {"pty, killed after the grace", "pty", "trap '' INT HUP", "while [ ! -e $G ]; do sleep 0.05; done",
         "interrupted", std::nullopt},
        {"pty, killed across a restart", "pty", "trap '' INT HUP", "while [ ! -e $G ]; do sleep 0.05; done",
         "interrupted", std::nullopt, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path go = ws() / ("go" + std::to_string(++n));
        // It says when its traps are set.
        const Json handle =
            start_detached(c.mode, "/bin/sh",
                           {"-c", std::string("G=") + go.string() + "; " + c.traps + "; touch $G.ready; " + c.script});
        const std::string execution_id = handle["execution_id"];
        const std::string session_id = handle["session_id"];
        const pid_t pid = handle["process"]["pid"];
        ASSERT_TRUE(eventually([&] { return fs::exists(go.string() + ".ready"); }));
        std::string why;
        ASSERT_TRUE(
            result_of(call("execution/interrupt", {{"execution_id", execution_id}, {"signal", "sig_int"}}), &why))
            << why;

        if (std::string(c.mode) == "pipe") {
            // It heard the interrupt and lives on: so does its run, in memory and on disk.
            ASSERT_TRUE(eventually([&] { return fs::exists(go.string() + ".int"); }));
            EXPECT_NE(find_event(events(session_id), "process_interrupted", execution_id), nullptr);
            EXPECT_EQ(execution_state(execution_id), "detached");
            EXPECT_EQ(record("executions", execution_id).value("state", ""), "detached");
            EXPECT_TRUE(running(pid));
        } else if (!c.exit_code) {
            // Until the worker's kill the program runs on, and its run is not over: a state read
            // while it still runs is live (read first, so that the look at the program confirms it).
            const std::string state = execution_state(execution_id);
            if (running(pid)) {
                EXPECT_FALSE(is_final(state)) << state;
            }
        }
        if (c.restart) restart();
        if (c.exit_code) std::ofstream(go).put('\n');

        auto end = ending(session_id, execution_id);
        ASSERT_TRUE(end) << events(session_id).size();
        ASSERT_EQ(end->terminal.size(), 1u);
        EXPECT_EQ(end->terminal.front()["payload"].value("status", ""), c.state) << end->terminal.front().dump();
        EXPECT_EQ(end->exited.value("exit_code", Json()), c.exit_code ? Json(*c.exit_code) : Json()) << end->exited;
        EXPECT_TRUE(eventually([&] { return execution_state(execution_id) == c.state; }))
            << execution_state(execution_id);
        EXPECT_TRUE(eventually([&] { return record("executions", execution_id).value("state", "") == c.state; }))
            << record("executions", execution_id).dump();
        EXPECT_FALSE(record("executions", execution_id).contains("interrupt_requested"));
        EXPECT_TRUE(eventually([&] { return !running(pid); }));
    }
}

// An interrupt is answered once its cancel is queued for the worker. A daemon killed before the
// cancel went out leaves it to the next daemon, which sends it when it takes the worker up: the
// run still ends as the interrupt ended it.
TEST_F(Lifecycle, AnInterruptNotYetSentWhenTheDaemonDiesStillEndsTheRun) {
    const fs::path ready = ws() / "reading";
    // Deaf to the hang-up, it reads its terminal so that input never holds its worker up.
    const Json handle = start_detached("pty", "/bin/sh",
                                       {"-c", "trap '' INT HUP; stty -echo; exec 3<&0; cat <&3 >/dev/null & touch " +
                                                  ready.string() + "; while :; do sleep 0.05; done"});
    const std::string execution_id = handle["execution_id"];
    const std::string session_id = handle["session_id"];
    const pid_t pid = handle["process"]["pid"];
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
    const pid_t worker = worker_of(session_id, execution_id);
    ASSERT_GT(worker, 1);

    // With the worker stopped, a large input fills its socket, and the cancel waits behind it in
    // the daemon.
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    std::string data;
    for (int i = 0; i < 174762; ++i) data += "eHh4";  // 512 KiB of "x"
    std::string why;
    ASSERT_TRUE(result_of(call("session/write", {{"session_id", session_id}, {"data", data}}), &why)) << why;
    std::this_thread::sleep_for(200ms);
    auto interrupted = result_of(call("execution/interrupt", {{"execution_id", execution_id}, {"signal", "sig_int"}}));
    ASSERT_TRUE(interrupted);
    EXPECT_TRUE(interrupted->value("delivered", false)) << interrupted->dump();
    std::this_thread::sleep_for(200ms);

    client.reset();
    daemon->kill9();
    ASSERT_EQ(::kill(worker, SIGCONT), 0);
    ASSERT_TRUE(daemon->start()) << daemon->log();
    connect();

    auto end = ending(session_id, execution_id);
    ASSERT_TRUE(end) << execution_state(execution_id);
    ASSERT_EQ(end->terminal.size(), 1u);
    EXPECT_EQ(end->terminal.front()["payload"].value("status", ""), "interrupted") << end->terminal.front().dump();
    EXPECT_TRUE(eventually([&] { return record("executions", execution_id).value("state", "") == "interrupted"; }));
    EXPECT_TRUE(eventually([&] { return !running(pid); }));
}

}  // namespace
}  // namespace tavrin::fault

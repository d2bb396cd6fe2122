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
    void restart() {
        client.reset();
        daemon->kill9();
        ASSERT_TRUE(daemon->start()) << daemon->log();
        connect();
    }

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

    std::optional<Json> terminate(const std::string& execution_id) {
        return result_of(client->call("execution/terminate", {{"client_id", client->client_id()},
                                                              {"execution_id", execution_id},
                                                              {"grace_period_ms", 0},
                                                              {"kill_process_group", true}}));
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

// A session that reached a final state keeps it: the completion of its run does not reopen it,
// and attach and detach are refused without changing anything, on disk either.
TEST_F(Lifecycle, AFinalSessionStaysFinal) {
    struct Case {
        const char* name;
        std::string final_state;
    };
    for (const Case& c : {Case{"closed", "closed"}, Case{"timed out", "failed"}}) {
        SCOPED_TRACE(c.name);
        const std::string session_id = client->create_session(ws());
        ASSERT_FALSE(session_id.empty());
        std::string execution_id;
        if (c.final_state == "closed") {
            auto handle = result_of(client->start(
                ws(), {{"program", "/bin/sleep"}, {"args", {"100"}}, {"detach", true}, {"session_id", session_id}}));
            ASSERT_TRUE(handle);
            execution_id = (*handle)["execution_id"];
            ASSERT_TRUE(result_of(
                client->call("session/close", {{"client_id", client->client_id()}, {"session_id", session_id}})));
            // The run's end is taken in after the close.
            ASSERT_TRUE(completion(session_id, execution_id));
        } else {
            auto handle = result_of(client->start(
                ws(), {{"program", "/bin/sleep"}, {"args", {"100"}}, {"timeout_ms", 200}, {"session_id", session_id}}));
            ASSERT_TRUE(handle);
            execution_id = (*handle)["execution_id"];
            ASSERT_TRUE(eventually([&] { return find_event(events(session_id), "process_exited", execution_id); }));
        }
        EXPECT_EQ(session_state(session_id), c.final_state);

        const Json ids = {{"client_id", client->client_id()}, {"session_id", session_id}};
        const std::size_t before = events(session_id).size();
        EXPECT_EQ(error_code(client->call("session/attach", ids)), "invalid_state_transition");
        EXPECT_EQ(error_code(client->call("session/detach", ids)), "invalid_state_transition");
        // The refusals leave their audit events and nothing else.
        const auto all = events(session_id);
        ASSERT_GE(all.size(), before);
        for (std::size_t i = before; i < all.size(); ++i)
            EXPECT_EQ(all[i].value("kind", ""), "authorization_allowed") << all[i].dump();
        EXPECT_EQ(session_state(session_id), c.final_state);

        restart();
        EXPECT_EQ(session_state(session_id), c.final_state);
        EXPECT_EQ(record("sessions", session_id).value("session_state", ""), c.final_state);
    }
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

        auto reply = terminate(execution_id);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->value("terminated", false)) << reply->dump();
        EXPECT_TRUE(eventually([&] { return gone(pid); })) << proc_state(pid);
        EXPECT_TRUE(completion(session_id, execution_id));
        EXPECT_NE(session_state(session_id), "running");
    }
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

}  // namespace
}  // namespace tavrin::fault

// What ends with a session or with its daemon, through the real daemon: closing a session, or
// the protection guard's force close of it, ends every run in it, a stopping daemon ends its
// pipe runs as terminate would (terminal runs stay with their workers), and a session is live
// only while something of it runs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "fault/fault_support.hpp"

namespace tavrin::fault {
namespace {

// Well within what a run is otherwise left waiting (a detached run for ever), and generous for
// a loaded machine.
constexpr auto kPrompt = 15s;

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = kPrompt) {
    return wait_until(std::forward<F>(condition), limit);
}

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char proc_state(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto rp = stat.rfind(')');
    return rp == std::string::npos || rp + 2 >= stat.size() ? 0 : stat[rp + 2];
}
bool running(pid_t pid) {
    const char s = proc_state(pid);
    return s != 0 && s != 'Z' && s != 'X';
}
std::string exe_name(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

// A run's events by kind, in journal order.
std::vector<Json> of_run(const std::vector<Json>& events, const std::string& execution_id, const std::string& kind) {
    std::vector<Json> out;
    for (const auto& e : events)
        if (e.value("execution_id", Json()) == execution_id && e.value("kind", "") == kind) out.push_back(e);
    return out;
}
std::size_t terminal_events(const std::vector<Json>& events, const std::string& execution_id) {
    return of_run(events, execution_id, "execution_completed").size() +
           of_run(events, execution_id, "execution_timed_out").size();
}

class CloseAndStop : public DaemonTest {
protected:
    Json get(const std::string& method, const std::string& key, const std::string& id) {
        auto r = result_of(client->call(method, {{"client_id", client->client_id()}, {key, id}}));
        return r ? *r : Json::object();
    }
    Json session(const std::string& session_id) { return get("session/get", "session_id", session_id); }
    std::string execution_state(const std::string& execution_id) {
        return get("execution/get", "execution_id", execution_id).value("state", "");
    }
    std::vector<Json> events(const std::string& session_id) {
        return client->replay_all(session_id).value_or(std::vector<Json>{});
    }
    Json record(const std::string& kind, const std::string& id) const {
        return Json::parse(slurp(daemon->data_dir() / "durable" / kind / (id + ".json")), nullptr, false);
    }

    // A detached run in `session_id`; its execution id and program pid.
    std::pair<std::string, pid_t> start_detached(const std::string& session_id, const std::string& mode,
                                                 const std::string& program, const Json& args) {
        std::string why;
        auto handle = result_of(client->start(ws(), {{"program", program},
                                                     {"args", args},
                                                     {"terminal_mode", mode},
                                                     {"detach", true},
                                                     {"session_id", session_id}}),
                                &why);
        EXPECT_TRUE(handle) << why;
        if (!handle) return {"", -1};
        return {(*handle)["execution_id"], (*handle)["process"]["pid"]};
    }
};

// Three detached runs in one session, then a close: each run ends canceled with one terminal
// event and the signal that ended it, its record says so, and no program or worker of the
// session is left running.
TEST_F(CloseAndStop, ClosingASessionEndsEveryRunInIt) {
    for (const char* mode : {"pipe", "pty"}) {
        SCOPED_TRACE(mode);
        const std::string session_id = client->create_session(ws());
        ASSERT_FALSE(session_id.empty());
        std::vector<std::pair<std::string, pid_t>> runs;
        for (int i = 0; i < 3; ++i) {
            runs.push_back(start_detached(session_id, mode, "/bin/sleep", {std::to_string(300 + i)}));
            ASSERT_GT(runs.back().second, 0);
        }
        for (const auto& [id, pid] : runs) ASSERT_TRUE(eventually([&, pid = pid] { return exe_name(pid) == "sleep"; }));
        if (std::string(mode) == "pty") {
            ASSERT_EQ(daemon->all_worker_pids().size(), 3u);
        }

        std::string why;
        ASSERT_TRUE(result_of(
            client->call("session/close", {{"client_id", client->client_id()}, {"session_id", session_id}}), &why))
            << why;

        for (const auto& [id, pid] : runs) {
            SCOPED_TRACE(id);
            EXPECT_TRUE(eventually([&, pid = pid] { return !running(pid); })) << proc_state(pid);
            EXPECT_TRUE(eventually([&, id = id] { return terminal_events(events(session_id), id) > 0; }));
            EXPECT_EQ(execution_state(id), "canceled");
            EXPECT_TRUE(eventually([&, id = id] { return record("executions", id).value("state", "") == "canceled"; }))
                << record("executions", id).dump();
        }
        // Later ends would show by now: each run has its own one end.
        std::this_thread::sleep_for(300ms);
        const auto all = events(session_id);
        for (const auto& [id, pid] : runs) {
            SCOPED_TRACE(id);
            const auto completed = of_run(all, id, "execution_completed");
            ASSERT_EQ(completed.size(), 1u);
            EXPECT_EQ(terminal_events(all, id), 1u);
            EXPECT_EQ(completed[0]["payload"].value("status", ""), "canceled") << completed[0].dump();
            const auto exited = of_run(all, id, "process_exited");
            ASSERT_EQ(exited.size(), 1u);
            EXPECT_TRUE(exited[0]["payload"]["exit_code"].is_null()) << exited[0].dump();
            EXPECT_EQ(exited[0]["payload"].value("signal", ""), "SIGHUP") << exited[0].dump();
        }
        EXPECT_TRUE(eventually([&] { return daemon->all_worker_pids().empty(); }))
            << daemon->all_worker_pids().size() << " workers left";
        const Json closed = session(session_id);
        EXPECT_EQ(closed.value("state", ""), "closed");
        EXPECT_FALSE(closed.value("live", false)) << closed.dump();
    }
}

// The protection guard's force close ends every run of the session failed, a terminal run's
// through its worker (an older linked one's as well): by its answer each run has its one
// terminal event, before the session's close, and its record says so. A daemon killed right
// after the answer leaves them so, and after its restart no program or worker of them runs.
TEST_F(CloseAndStop, AForceCloseEndsEveryRunFailed) {
    const std::string token = "force-close-token";
    std::ofstream(daemon->data_dir() / "protect_token") << token << "\n";
    for (const char* mode : {"pipe", "pty"}) {
        SCOPED_TRACE(mode);
        const std::string session_id = client->create_session(ws());
        ASSERT_FALSE(session_id.empty());
        std::vector<std::pair<std::string, pid_t>> runs;
        for (int i = 0; i < 2; ++i) {
            runs.push_back(start_detached(session_id, mode, "/bin/sleep", {std::to_string(310 + i)}));
            ASSERT_GT(runs.back().second, 0);
        }
        for (const auto& [id, pid] : runs) ASSERT_TRUE(eventually([&, pid = pid] { return exe_name(pid) == "sleep"; }));
        if (std::string(mode) == "pty") {
            ASSERT_EQ(daemon->all_worker_pids().size(), 2u);
        }

        std::string why;
        const auto answer = result_of(
            client->call("security/protect_close_session", {{"protect_token", token}, {"session_id", session_id}}),
            &why);
        ASSERT_TRUE(answer) << why;
        EXPECT_EQ(*answer, (Json{{"ok", true}, {"session_id", session_id}}));
        client.reset();
        daemon->kill9();

        // What each run's end left in the journal and the records, read from the files and then
        // through the restarted daemon.
        const auto check = [&](const std::vector<Json>& journal, const char* read) {
            SCOPED_TRACE(read);
            std::vector<Json> closes;
            for (const auto& e : journal)
                if (e.value("kind", "") == "session_closed") closes.push_back(e);
            ASSERT_EQ(closes.size(), 1u);
            EXPECT_EQ(closes[0]["payload"].value("reason", ""), "protect_surge") << closes[0].dump();
            for (const auto& [id, pid] : runs) {
                SCOPED_TRACE(id);
                const auto completed = of_run(journal, id, "execution_completed");
                ASSERT_EQ(completed.size(), 1u);
                EXPECT_EQ(terminal_events(journal, id), 1u);
                EXPECT_EQ(completed[0]["payload"].value("status", ""), "failed") << completed[0].dump();
                EXPECT_LT(completed[0].value("sequence", 0), closes[0].value("sequence", 0));
                const Json stored = record("executions", id);
                EXPECT_EQ(stored.value("state", ""), "failed") << stored.dump();
                EXPECT_GE(stored.value("last_event_cursor", 0), completed[0].value("sequence", 0)) << stored.dump();
            }
            EXPECT_EQ(record("sessions", session_id).value("session_state", ""), "closed");
        };
        check(read_journal(journal_path(daemon->data_dir(), session_id)), "journal file");

        ASSERT_TRUE(daemon->start()) << daemon->log();
        connect();
        for (const auto& [id, pid] : runs) {
            SCOPED_TRACE(id);
            EXPECT_TRUE(eventually([&, pid = pid] { return !running(pid); })) << proc_state(pid);
            EXPECT_EQ(execution_state(id), "failed");
        }
        EXPECT_TRUE(eventually([&] { return daemon->all_worker_pids().empty(); }))
            << daemon->all_worker_pids().size() << " workers left";
        EXPECT_EQ(session(session_id).value("state", ""), "closed");
        check(events(session_id), "replay after a restart");
    }
}

// A stopping daemon ends each pipe run as terminate would: SIGTERM first (a trap runs), SIGKILL
// after the grace for a program that ignores it, each end journaled and recorded before the
// daemon exits. A terminal run stays with its worker and is taken up again by the next start.
// Both ways a daemon is stopped: the shutdown request of `daemon stop` and SIGTERM.
TEST_F(CloseAndStop, AStoppingDaemonEndsItsPipeRuns) {
    enum class Way { ShutdownRequest, Sigterm };
    for (const Way way : {Way::ShutdownRequest, Way::Sigterm}) {
        SCOPED_TRACE(way == Way::ShutdownRequest ? "daemon/shutdown" : "SIGTERM");
        client.reset();
        daemon->kill9();
        daemon->kill_leftovers();
        // The command line starts its daemon so: the shutdown request then ends the process.
        daemon = std::make_unique<Daemon>(scratch.path(), way == Way::ShutdownRequest
                                                              ? std::vector<std::string>{"TAVRIN_DAEMON_PROCESS=1"}
                                                              : std::vector<std::string>{});
        ASSERT_TRUE(daemon->start()) << daemon->log();
        connect(instance.empty());

        const fs::path trapped = scratch.path() / (way == Way::ShutdownRequest ? "trapped.1" : "trapped.2");
        const std::string session_id = client->create_session(ws());
        ASSERT_FALSE(session_id.empty());
        const auto [trap_id, trap_pid] = start_detached(
            session_id, "pipe", "/bin/sh",
            {"-c", "trap 'echo ran > " + trapped.string() + "; exit 0' TERM; while :; do sleep 0.05; done"});
        const std::string deaf_session = client->create_session(ws());
        const auto [deaf_id, deaf_pid] =
            start_detached(deaf_session, "pipe", "/bin/sh", {"-c", "trap '' TERM HUP; exec sleep 301"});
        const std::string pty_session = client->create_session(ws());
        const auto [pty_id, pty_pid] = start_detached(pty_session, "pty", "/bin/sleep", {"302"});
        ASSERT_GT(trap_pid, 0);
        ASSERT_GT(deaf_pid, 0);
        ASSERT_GT(pty_pid, 0);
        ASSERT_TRUE(eventually([&, p = deaf_pid] { return exe_name(p) == "sleep"; }));
        ASSERT_TRUE(eventually([&, p = pty_pid] { return exe_name(p) == "sleep"; }));
        // The trap is set once the shell runs its loop.
        ASSERT_TRUE(eventually([&, p = trap_pid] {
            const std::string status = slurp("/proc/" + std::to_string(p) + "/status");
            const auto at = status.find("SigCgt:");
            return at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) & (1ull << 14)) != 0;
        }));

        const auto stopped_at = std::chrono::steady_clock::now();
        if (way == Way::ShutdownRequest) {
            ASSERT_TRUE(result_of(client->call("daemon/shutdown", Json::object())));
            ASSERT_TRUE(eventually([&] { return !daemon->alive(); }, 30s)) << daemon->log();
            EXPECT_EQ(daemon->exit_status().value_or(-1), 0) << daemon->log();
        } else {
            daemon->stop(30s);
            EXPECT_EQ(daemon->exit_status().value_or(-1), 0) << daemon->log();
        }
        // The ignoring program had its grace and no more.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 12s);

        EXPECT_EQ(slurp(trapped), "ran\n");
        EXPECT_FALSE(running(trap_pid)) << proc_state(trap_pid);
        EXPECT_FALSE(running(deaf_pid)) << proc_state(deaf_pid);
        EXPECT_TRUE(running(pty_pid)) << proc_state(pty_pid);

        // Before the daemon exited, the end of each pipe run reached its journal and its record.
        struct End {
            std::string session_id;
            std::string execution_id;
            Json exit_code;
            const char* signal;
        };
        for (const End& end : {End{session_id, trap_id, 0, ""}, End{deaf_session, deaf_id, nullptr, "SIGKILL"}}) {
            SCOPED_TRACE(end.execution_id);
            const auto journal = read_journal(journal_path(daemon->data_dir(), end.session_id));
            const auto completed = of_run(journal, end.execution_id, "execution_completed");
            ASSERT_EQ(completed.size(), 1u);
            EXPECT_EQ(terminal_events(journal, end.execution_id), 1u);
            EXPECT_EQ(completed[0]["payload"].value("status", ""), "terminated") << completed[0].dump();
            const auto exited = of_run(journal, end.execution_id, "process_exited");
            ASSERT_EQ(exited.size(), 1u);
            EXPECT_EQ(exited[0]["payload"]["exit_code"], end.exit_code) << exited[0].dump();
            EXPECT_EQ(exited[0]["payload"].value("signal", ""), end.signal) << exited[0].dump();
            const Json stored = record("executions", end.execution_id);
            EXPECT_EQ(stored.value("state", ""), "terminated") << stored.dump();
            EXPECT_GE(stored.value("last_event_cursor", 0), completed[0].value("sequence", 0)) << stored.dump();
            EXPECT_NE(record("sessions", end.session_id).value("session_state", ""), "running");
        }
        EXPECT_EQ(record("executions", pty_id).value("state", ""), "detached");

        // The next start finds the same: the pipe runs ended as they were, the terminal run
        // still running.
        ASSERT_TRUE(daemon->start()) << daemon->log();
        connect();
        EXPECT_EQ(execution_state(trap_id), "terminated");
        EXPECT_EQ(execution_state(deaf_id), "terminated");
        const std::string pty_state = execution_state(pty_id);
        EXPECT_TRUE(pty_state == "running" || pty_state == "detached") << pty_state;
        EXPECT_TRUE(session(pty_session).value("live", false));
        EXPECT_EQ(terminal_events(events(session_id), trap_id), 1u);
    }
}

// `live` says whether something of the session runs: true while its program runs, false once
// the run has ended, whichever way it ended and whether or not it ended before its worker said
// hello.
TEST_F(CloseAndStop, LiveFollowsTheRunsOfASession) {
    struct Case {
        const char* name;
        const char* mode;
        Json run;
        const char* ends;  // "timeout", "terminate", "interrupt", "close", or "" (by itself)
    };
    const Json sleep_long = {{"program", "/bin/sleep"}, {"args", {"303"}}, {"detach", true}};
    Json timed = sleep_long;
    timed["timeout_ms"] = 800;
    const Case cases[] = {
        {"pty true", "pty", {{"program", "/bin/true"}}, ""},
        {"pty false", "pty", {{"program", "/bin/false"}}, ""},
        {"pty sh sleep", "pty", {{"program", "/bin/sh"}, {"args", {"-c", "sleep 0.5"}}}, ""},
        {"pty detached timed out", "pty", timed, "timeout"},
        {"pty detached terminated", "pty", sleep_long, "terminate"},
        {"pty detached interrupted", "pty", sleep_long, "interrupt"},
        {"pty detached closed", "pty", sleep_long, "close"},
        {"pipe true", "pipe", {{"program", "/bin/true"}}, ""},
        {"pipe detached timed out", "pipe", timed, "timeout"},
        {"pipe detached terminated", "pipe", sleep_long, "terminate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string session_id = client->create_session(ws());
        ASSERT_FALSE(session_id.empty());
        Json run = c.run;
        run["terminal_mode"] = c.mode;
        run["session_id"] = session_id;
        std::string why;
        auto handle = result_of(client->start(ws(), run), &why);
        ASSERT_TRUE(handle) << why;
        const std::string execution_id = (*handle)["execution_id"];
        const bool detached = run.value("detach", false);
        if (detached) {
            const pid_t pid = (*handle)["process"]["pid"];
            ASSERT_TRUE(eventually([&] { return exe_name(pid) == "sleep"; }));
            EXPECT_TRUE(session(session_id).value("live", false)) << session(session_id).dump();
        }
        const Json ids = {{"client_id", client->client_id()}, {"execution_id", execution_id}};
        const std::string ends = c.ends;
        if (ends == "terminate") {
            Json params = ids;
            params["grace_period_ms"] = 0;
            params["kill_process_group"] = true;
            ASSERT_TRUE(result_of(client->call("execution/terminate", params)));
        } else if (ends == "interrupt") {
            Json params = ids;
            params["signal"] = "sig_int";
            ASSERT_TRUE(result_of(client->call("execution/interrupt", params)));
        } else if (ends == "close") {
            ASSERT_TRUE(result_of(
                client->call("session/close", {{"client_id", client->client_id()}, {"session_id", session_id}})));
        }
        EXPECT_TRUE(eventually([&] { return terminal_events(events(session_id), execution_id) > 0; }));
        EXPECT_TRUE(eventually([&] { return !session(session_id).value("live", false); }))
            << session(session_id).dump();
        // And it stays so.
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(session(session_id).value("live", false)) << session(session_id).dump();
    }
}

}  // namespace
}  // namespace tavrin::fault

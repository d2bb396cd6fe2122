// Pseudo-terminal executions when processes die: the daemon killed again and again while a
// worker's program prints, and a worker killed under a live session.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "fault/fault_support.hpp"
#include "support/slowdown.hpp"

namespace tavrin::fault {
namespace {

std::optional<Json> session_of(Client& c, const std::string& session_id) {
    return result_of(c.call("session/get", {{"client_id", c.client_id()}, {"session_id", session_id}}));
}

std::optional<std::string> execution_state(Client& c, const std::string& execution_id) {
    auto r = result_of(c.call("execution/get", {{"client_id", c.client_id()}, {"execution_id", execution_id}}));
    if (!r || !r->contains("state")) return std::nullopt;
    return (*r)["state"].get<std::string>();
}

// The text of all terminal output of a replay, in event order.
std::string terminal_text(const std::vector<Json>& events) {
    std::string text;
    for (const auto& e : events) {
        if (e.value("kind", "") == "terminal_output" && e["payload"].contains("data"))
            text += e["payload"]["data"].get<std::string>();
    }
    return text;
}

void expect_strictly_increasing(const std::vector<Json>& events, const std::string& what) {
    for (std::size_t k = 1; k < events.size(); ++k) {
        ASSERT_LT(events[k - 1]["sequence"].get<std::uint64_t>(), events[k]["sequence"].get<std::uint64_t>())
            << what << " at " << k << ": " << events[k].dump();
    }
}

class PtyFaults : public DaemonTest {
protected:
    // A detached PTY execution.
    Json start_pty(const std::string& program, const Json& args) {
        auto reply =
            client->start(ws(), {{"program", program}, {"args", args}, {"terminal_mode", "pty"}, {"detach", true}});
        std::string why;
        auto handle = result_of(reply, &why);
        EXPECT_TRUE(handle) << why;
        return handle ? *handle : Json();
    }
};

// Numbered lines every few milliseconds; the daemon is killed at random moments and started
// again. Afterwards every number is there exactly once, in order.
TEST_F(PtyFaults, DaemonKilledUnderOutputLosesAndRepeatsNothing) {
    constexpr int kLines = 3000;
    const std::string script = "i=0; while [ $i -lt " + std::to_string(kLines) +
                               " ]; do i=$((i+1)); echo n:$i; case $((i % 8)) in 0) sleep 0.03;; esac; done";
    const Json handle = start_pty("/bin/sh", {"-c", script});
    ASSERT_TRUE(handle.is_object());
    const std::string session_id = handle["session_id"];
    const std::string execution_id = handle["execution_id"];
    const pid_t worker = [&] {
        auto pids = daemon->worker_pids();
        return pids.empty() ? -1 : pids.front();
    }();
    ASSERT_GT(worker, 0);

    std::mt19937 rng(4242);
    for (int round = 0; round < 20; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 250));
        daemon->kill9();
        if (rng() % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
        ASSERT_TRUE(daemon->start()) << "round " << round << ": " << daemon->log();
        connect();
    }

    // Let the program finish and the execution reach its final state.
    std::optional<std::string> state;
    for (int i = 0; i < 600; ++i) {
        state = execution_state(*client, execution_id);
        if (state && *state != "running" && *state != "detached" && *state != "starting") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(state.value_or("?"), "completed");

    auto events = client->replay_all(session_id);
    ASSERT_TRUE(events);
    expect_strictly_increasing(*events, "replay");
    std::vector<std::string> bad;
    const auto journal = read_journal(journal_path(daemon->data_dir(), session_id), &bad);
    EXPECT_TRUE(bad.empty()) << bad.front();
    expect_strictly_increasing(journal, "journal");

    const std::pair<const char*, const std::vector<Json>*> sources[] = {{"replay", &*events}, {"journal", &journal}};
    for (const auto& [what, list] : sources) {
        const std::string text = terminal_text(*list);
        std::vector<int> numbers;
        static const std::regex line_re("n:([0-9]+)\r?\n");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line_re); it != std::sregex_iterator(); ++it)
            numbers.push_back(std::stoi((*it)[1]));
        ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kLines)) << what;
        for (int k = 0; k < kLines; ++k) ASSERT_EQ(numbers[k], k + 1) << what << " at " << k;
    }
    // The same worker carried the program through every restart.
    EXPECT_TRUE(daemon->worker_pids().empty() || daemon->worker_pids().front() == worker);
}

// A client records every event it was shown while a PTY program prints numbered lines fast
// and the daemon is SIGKILLed at random moments: after each restart every event it saw is
// still in the replay under its number, unchanged, and at the end the output is whole.
TEST_F(PtyFaults, EverySequenceShownBeforeAKillIsReplayedUnchanged) {
    constexpr int kLines = 100000;
    const std::string script =
        "for b in $(seq 0 49); do seq $((b*2000+1)) $((b*2000+2000)) | sed 's/^/n:/'; "
        "sleep 0.15; done";
    const Json handle = start_pty("/bin/sh", {"-c", script});
    ASSERT_TRUE(handle.is_object());
    const std::string session_id = handle["session_id"];
    const std::string execution_id = handle["execution_id"];

    std::map<std::uint64_t, std::string> shown;  // sequence -> the event as the client saw it
    std::uint64_t since = 0;
    const auto watch = [&](std::chrono::milliseconds for_how_long) {
        const auto until = std::chrono::steady_clock::now() + for_how_long;
        while (std::chrono::steady_clock::now() < until) {
            auto page = result_of(client->call(
                "events/replay", {{"client_id", client->client_id()}, {"session_id", session_id}, {"since", since}}));
            if (!page) return;
            for (const auto& e : (*page)["events"]) {
                const std::uint64_t seq = e["sequence"];
                shown[seq] = e.dump();
                since = std::max(since, seq);
            }
            std::this_thread::sleep_for(5ms);
        }
    };
    const auto check_shown = [&](int round) {
        auto events = client->replay_all(session_id);
        ASSERT_TRUE(events) << "round " << round;
        std::map<std::uint64_t, std::string> now;
        for (const auto& e : *events) now[e["sequence"].get<std::uint64_t>()] = e.dump();
        for (const auto& [seq, text] : shown) {
            auto it = now.find(seq);
            ASSERT_TRUE(it != now.end()) << "round " << round << ": sequence " << seq << " was shown and is gone";
            ASSERT_EQ(it->second, text) << "round " << round << ": sequence " << seq << " names another event";
        }
    };

    std::mt19937 rng(1717);
    for (int round = 0; round < 20; ++round) {
        watch(std::chrono::milliseconds(50 + rng() % 300));
        daemon->kill9();
        ASSERT_TRUE(daemon->start()) << "round " << round << ": " << daemon->log();
        connect();
        check_shown(round);
        if (HasFatalFailure()) return;
    }

    std::optional<std::string> state;
    for (int i = 0; i < 600; ++i) {
        state = execution_state(*client, execution_id);
        if (state && *state != "running" && *state != "detached" && *state != "starting") break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(state.value_or("?"), "completed");
    check_shown(20);
    auto events = client->replay_all(session_id);
    ASSERT_TRUE(events);
    expect_strictly_increasing(*events, "replay");
    const std::string text = terminal_text(*events);
    int expected = 1;
    for (std::size_t at = text.find("n:"); at != std::string::npos; at = text.find("n:", at + 2)) {
        ASSERT_EQ(std::atoi(text.c_str() + at + 2), expected) << "output out of order or incomplete";
        ++expected;
    }
    EXPECT_EQ(expected, kLines + 1);
}

// A worker killed under a live session fails that session as worker_disappeared; another
// session's worker goes on and the daemon keeps serving.
TEST_F(PtyFaults, WorkerKilledFailsOnlyItsSession) {
    const Json victim = start_pty("/bin/cat", Json::array());
    const Json survivor = start_pty("/bin/cat", Json::array());
    ASSERT_TRUE(victim.is_object() && survivor.is_object());
    const std::string victim_session = victim["session_id"];
    const std::string survivor_session = survivor["session_id"];

    auto victim_pid = [&]() -> pid_t {
        const fs::path identity = daemon->data_dir() / "workers" / (victim_session + ".identity.json");
        const Json j = Json::parse(slurp(identity), nullptr, false);
        return j.is_object() && j.contains("worker_pid") ? j["worker_pid"].get<pid_t>() : -1;
    }();
    ASSERT_GT(victim_pid, 0);
    ASSERT_EQ(::kill(victim_pid, SIGKILL), 0);

    std::optional<Json> session;
    for (int i = 0; i < 100; ++i) {
        session = session_of(*client, victim_session);
        if (session && (*session)["state"] == "failed") break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)["state"], "failed") << session->dump();
    auto events = client->replay_all(victim_session);
    ASSERT_TRUE(events);
    const auto unrecoverable = std::find_if(
        events->begin(), events->end(), [](const Json& e) { return e.value("kind", "") == "session_unrecoverable"; });
    ASSERT_NE(unrecoverable, events->end());
    EXPECT_EQ((*unrecoverable)["payload"]["reason"], "worker_disappeared");

    // The other session still takes input and shows its output.
    auto wrote = client->call("session/write", {{"client_id", client->client_id()},
                                                {"session_id", survivor_session},
                                                {"data", "c3RpbGwtaGVyZQo="}});  // "still-here\n"
    ASSERT_TRUE(result_of(wrote)) << (wrote ? wrote->dump() : "no answer");
    std::string text;
    for (int i = 0; i < 100 && text.find("still-here") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        auto replay = client->replay_all(survivor_session);
        ASSERT_TRUE(replay);
        text = terminal_text(*replay);
    }
    EXPECT_NE(text.find("still-here"), std::string::npos);
    auto other = client->start(ws(), {{"program", "/bin/true"}});
    EXPECT_TRUE(result_of(other)) << (other ? other->dump() : "no answer");
}

// A worker spools what its program prints before it sends it: one killed between the two leaves
// records in its spool that its link never read. They are its run's own and go into the journal
// before the run's end, and nothing of the run follows that end, then or after a restart.
TEST_F(PtyFaults, AWorkerKilledWhilePrintingLeavesAllItSpooledBeforeItsRunsEnd) {
    constexpr int kRuns = 12;
    struct Run {
        std::string session_id, execution_id;
    };
    std::vector<Run> runs;
    std::mt19937 rng(std::random_device{}());
    for (int k = 0; k < kRuns; ++k) {
        // Bursts of output a few milliseconds apart: a kill falls between a batch's spool write and
        // its send often enough, and the journals stay small enough to read back under load.
        const Json handle = start_pty("/bin/sh", Json::array({"-c", "while :; do seq 1 20000; sleep 0.01; done"}));
        ASSERT_TRUE(handle.is_object());
        const std::string sid = handle["session_id"];
        const fs::path journal = journal_path(daemon->data_dir(), sid);
        for (int i = 0; i < 500 && slurp(journal).find("\"terminal_output\"") == std::string::npos; ++i)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 60)(rng)));
        const Json identity =
            Json::parse(slurp(daemon->data_dir() / "workers" / (sid + ".identity.json")), nullptr, false);
        ASSERT_TRUE(identity.is_object() && identity.contains("worker_pid"));
        ASSERT_EQ(::kill(identity["worker_pid"].get<pid_t>(), SIGKILL), 0);
        runs.push_back({sid, handle["execution_id"]});
    }
    const auto check = [&](const char* when) {
        for (const Run& run : runs) {
            std::optional<std::string> state;
            // What the worker spooled is journaled first, which under load takes a while.
            for (const auto deadline = std::chrono::steady_clock::now() + 90s;
                 std::chrono::steady_clock::now() < deadline;) {
                state = execution_state(*client, run.execution_id);
                if (state == "failed") break;
                std::this_thread::sleep_for(50ms);
            }
            EXPECT_EQ(state, "failed") << when << " " << run.execution_id;
            auto events = client->replay_all(run.session_id);
            ASSERT_TRUE(events);
            std::set<std::uint64_t> taken;
            bool ended = false;
            for (const Json& e : *events) {
                if (e.value("execution_id", "") != run.execution_id) continue;
                EXPECT_FALSE(ended) << when << ": after its end: " << e.dump().substr(0, 300);
                if (e.value("kind", "") == "execution_completed") ended = true;
                if (e["payload"].contains("worker_sequence"))
                    taken.insert(e["payload"]["worker_sequence"].get<std::uint64_t>());
            }
            EXPECT_TRUE(ended) << when << " " << run.execution_id;
            // Every output record the worker spooled is in the journal.
            std::istringstream spool(slurp(daemon->data_dir() / "workers" / (run.session_id + ".spool.jsonl")));
            std::string line;
            int missing = 0;
            while (std::getline(spool, line)) {
                const Json r = Json::parse(line, nullptr, false);
                if (!r.is_object() || !r.contains("event") || r["event"].value("type", "") != "process.output")
                    continue;
                if (taken.count(r["event"]["sequence"].get<std::uint64_t>()) == 0) ++missing;
            }
            EXPECT_EQ(missing, 0) << when << ": spooled output records of " << run.execution_id << " not journaled";
        }
    };
    check("after the kills");
    daemon->kill9();
    ASSERT_TRUE(daemon->start()) << daemon->log();
    connect();
    check("after a restart");
}

}  // namespace
}  // namespace tavrin::fault

namespace tavrin::fault {
namespace {

// Holds a process at its exit until released: its run is over, its own files closed, but its
// pid still names a live process. That is how a session worker looks while its exit is under
// way, which on a loaded machine or under a sanitizer's checks at exit takes a while.
class HeldAtExit {
public:
    explicit HeldAtExit(pid_t pid) : pid_(pid) {
        if (::ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT)) == 0) {
            seized_ = true;
        } else {
            why_ = std::strerror(errno);
        }
    }
    ~HeldAtExit() {
        if (!seized_) return;
        if (!at_exit_ && ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) == 0) {
            int status = 0;
            (void)::waitpid(pid_, &status, __WALL);
        }
        (void)::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    }
    HeldAtExit(const HeldAtExit&) = delete;
    HeldAtExit& operator=(const HeldAtExit&) = delete;

    bool seized() const { return seized_; }
    const std::string& why() const { return why_; }

    // Lets the process run, passing on the signals it is sent, until it stops at its exit.
    bool wait_for_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (seized_ && !at_exit_ && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, __WALL | WNOHANG);
            if (r == 0) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (r < 0 || WIFEXITED(status) || WIFSIGNALED(status)) {
                seized_ = false;
                break;
            }
            if (!WIFSTOPPED(status)) continue;
            const int event = status >> 16;
            if (event == PTRACE_EVENT_EXIT) {
                at_exit_ = true;
                break;
            }
            (void)::ptrace(PTRACE_CONT, pid_, nullptr, reinterpret_cast<void*>(event == 0 ? WSTOPSIG(status) : 0));
        }
        return at_exit_;
    }

private:
    pid_t pid_;
    bool seized_ = false;
    bool at_exit_ = false;
    std::string why_;
};

// A restarted daemon finds a worker whose run is over while its process is still ending: the
// run is taken from its spool, whether the daemon had seen it end or was down meanwhile. Taken
// for a worker that could not be reached, its session would be given up and the execution the
// daemon was down for left orphaned.
TEST(PtyWorkerExit, AWorkerStillEndingAfterItsRunIsTakenFromItsSpool) {
    Scratch scratch;
    // Leak checks at exit stop every thread through ptrace, which a traced worker refuses.
    Daemon daemon(scratch.path(), {"ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(daemon.start()) << daemon.log();
    auto client = std::make_unique<Client>(daemon.socket());
    ASSERT_FALSE(client->register_client().empty());
    const std::string instance = client->instance_id();
    const fs::path ws = daemon.root() / "ws";

    struct Run {
        const char* name;
        bool daemon_down_at_end;
        fs::path gate;
        std::string session_id, execution_id;
        pid_t worker = -1;
        std::unique_ptr<HeldAtExit> hold;
    };
    Run runs[] = {{"seen ending", false, ws / "gate-seen", {}, {}, -1, nullptr},
                  {"ended while the daemon was down", true, ws / "gate-down", {}, {}, -1, nullptr}};
    for (Run& run : runs) {
        SCOPED_TRACE(run.name);
        const std::string script = "while [ ! -e '" + run.gate.string() + "' ]; do sleep 0.02; done; echo run-over";
        auto reply = client->start(
            ws, {{"program", "/bin/sh"}, {"args", {"-c", script}}, {"terminal_mode", "pty"}, {"detach", true}});
        auto handle = result_of(reply);
        ASSERT_TRUE(handle) << (reply ? reply->dump() : "no answer");
        run.session_id = (*handle)["session_id"];
        run.execution_id = (*handle)["execution_id"];
        const Json id =
            Json::parse(slurp(daemon.data_dir() / "workers" / (run.session_id + ".identity.json")), nullptr, false);
        ASSERT_TRUE(id.is_object() && id.contains("worker_pid"));
        run.worker = id["worker_pid"].get<pid_t>();
        run.hold = std::make_unique<HeldAtExit>(run.worker);
        if (!run.hold->seized()) GTEST_SKIP() << "cannot trace the session worker (" << run.hold->why() << ")";
    }

    for (Run& run : runs) {
        SCOPED_TRACE(run.name);
        if (run.daemon_down_at_end) daemon.kill9();
        std::ofstream(run.gate).put('\n');
        ASSERT_TRUE(run.hold->wait_for_exit(testkit::allowing(20s)));
        if (!run.daemon_down_at_end) {
            std::optional<std::string> state;
            for (int i = 0; i < 200 && state != "completed"; ++i) {
                state = execution_state(*client, run.execution_id);
                std::this_thread::sleep_for(50ms);
            }
            ASSERT_EQ(state.value_or("?"), "completed");
        }
    }

    ASSERT_TRUE(daemon.start()) << daemon.log();
    client = std::make_unique<Client>(daemon.socket());
    ASSERT_FALSE(client->resume_client(instance).empty());
    for (Run& run : runs) {
        SCOPED_TRACE(run.name);
        EXPECT_EQ(execution_state(*client, run.execution_id).value_or("?"), "completed");
        auto session = session_of(*client, run.session_id);
        ASSERT_TRUE(session);
        EXPECT_NE((*session)["state"], "failed") << session->dump();
        EXPECT_EQ((*session).value("recovery_status", ""), "event_replay_only") << session->dump();
        auto events = client->replay_all(run.session_id);
        ASSERT_TRUE(events);
        expect_strictly_increasing(*events, "replay");
        EXPECT_EQ(std::count_if(events->begin(), events->end(),
                                [](const Json& e) { return e.value("kind", "") == "session_unrecoverable"; }),
                  0);
        EXPECT_EQ(std::count_if(events->begin(), events->end(),
                                [](const Json& e) { return e.value("kind", "") == "execution_completed"; }),
                  1);
        EXPECT_NE(terminal_text(*events).find("run-over"), std::string::npos);
    }
    client.reset();
    for (Run& run : runs) run.hold.reset();
    daemon.kill9();
    daemon.kill_leftovers();
}

// Each session whose live worker the restarted daemon brings back counts one recovery.
TEST_F(PtyFaults, ARestartCountsOneRecoveryPerLiveWorker) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(start_pty("/bin/sh", {"-c", "sleep 30"}).is_object());
    daemon->kill9();
    ASSERT_TRUE(daemon->start()) << daemon->log();
    connect();
    auto metrics = result_of(client->call("runtime/metrics", Json::object()));
    ASSERT_TRUE(metrics);
    EXPECT_EQ((*metrics)["counters"]["recoveries"], 3) << metrics->dump();
}

}  // namespace
}  // namespace tavrin::fault

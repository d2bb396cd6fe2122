// Pipe runs across a daemon's crash: what the restart finds not final ends, in journal and
// record alike, and takes its program with it; an end the record holds and the journal lacks
// is journaled once; a start cut short before its program could be found runs nothing.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "fault/fault_support.hpp"

namespace tavrin::fault {
namespace {

constexpr auto kPrompt = 15s;

// Live processes whose command line holds `tag`.
std::vector<pid_t> tagged_processes(const std::string& tag) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = slurp(entry.path() / "cmdline");
        if (cmdline.find(tag) == std::string::npos) continue;
        const std::string stat = slurp(entry.path() / "stat");
        const auto rp = stat.rfind(')');
        if (rp != std::string::npos && rp + 2 < stat.size() && (stat[rp + 2] == 'Z' || stat[rp + 2] == 'X')) continue;
        found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

class PipeRecovery : public DaemonTest {
protected:
    std::optional<Json> call(const std::string& method, Json params) {
        params["client_id"] = client->client_id();
        return client->call(method, params);
    }
    std::string execution_state(const std::string& execution_id) {
        auto r = result_of(call("execution/get", {{"execution_id", execution_id}}));
        return r ? r->value("state", "") : "";
    }
    std::string session_state(const std::string& session_id) {
        auto r = result_of(call("session/get", {{"session_id", session_id}}));
        return r ? r->value("state", "") : "";
    }
    Json record(const std::string& kind, const std::string& id) const {
        return Json::parse(slurp(daemon->data_dir() / "durable" / kind / (id + ".json")), nullptr, false);
    }
    std::vector<Json> journal(const std::string& session_id) const {
        return read_journal(journal_path(daemon->data_dir(), session_id));
    }
    // The journal's terminal events of one run.
    std::vector<Json> ends(const std::string& session_id, const std::string& execution_id) const {
        std::vector<Json> out;
        for (const auto& e : journal(session_id)) {
            const std::string kind = e.value("kind", "");
            if (e.value("execution_id", Json()) == execution_id &&
                (kind == "execution_completed" || kind == "execution_timed_out"))
                out.push_back(e);
        }
        return out;
    }
};

// Three detached pipe runs of one session, the daemon killed under them: the restart ends each
// "orphaned" in its record and its journal, the session no longer runs, the programs are
// ended, and terminate then finds nothing left to do.
TEST_F(PipeRecovery, RunsLeftRunningEndWithTheirProgramsAtTheRestart) {
    const std::string tag = "tavrin-left-running-" + std::to_string(::getpid());
    const std::string session_id = client->create_session(ws());
    ASSERT_FALSE(session_id.empty());
    std::vector<std::string> runs;
    for (int i = 0; i < 3; ++i) {
        std::string why;
        auto handle = result_of(client->start(ws(), {{"program", "/bin/sh"},
                                                     {"args", {"-c", ": " + tag + "; sleep 77; :"}},
                                                     {"detach", true},
                                                     {"session_id", session_id}}),
                                &why);
        ASSERT_TRUE(handle) << why;
        runs.push_back((*handle)["execution_id"]);
    }
    ASSERT_TRUE(wait_until([&] { return tagged_processes(tag).size() == 3; }, kPrompt));

    restart();
    for (const std::string& id : runs) {
        SCOPED_TRACE(id);
        EXPECT_EQ(execution_state(id), "orphaned");
        EXPECT_EQ(record("executions", id).value("state", ""), "orphaned");
        const auto found = ends(session_id, id);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]["kind"], "execution_completed");
        EXPECT_EQ(found[0]["payload"].value("status", ""), "orphaned");
        EXPECT_EQ(record("executions", id).value("last_event_cursor", 0u), found[0]["sequence"].get<std::uint64_t>());
    }
    EXPECT_NE(session_state(session_id), "running");
    EXPECT_TRUE(wait_until([&] { return tagged_processes(tag).empty(); }, kPrompt));

    auto reply = result_of(
        call("execution/terminate", {{"execution_id", runs[0]}, {"grace_period_ms", 0}, {"kill_process_group", true}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("message", ""), "execution already orphaned; its state is unchanged") << reply->dump();
    EXPECT_EQ(ends(session_id, runs[0]).size(), 1u);

    // Nothing ends twice at the next restart.
    restart();
    for (const std::string& id : runs) EXPECT_EQ(ends(session_id, id).size(), 1u) << id;
}

// A run's final record is written just before its end is journaled; a crash in between leaves
// the record ahead of its journal (made here by cutting the journal back). The restart
// journals that end, exit and completion, under numbers never used before, and the record
// names the completion; later restarts add nothing.
TEST_F(PipeRecovery, AnEndTheRecordHoldsIsJournaledOnce) {
    const std::string session_id = client->create_session(ws());
    ASSERT_FALSE(session_id.empty());
    std::string why;
    auto done = result_of(client->start(ws(), {{"program", "/bin/sh"},
                                               {"args", {"-c", "echo out; exit 3"}},
                                               {"session_id", session_id},
                                               {"checkpoint_policy", "none"}}),
                          &why);
    ASSERT_TRUE(done) << why;
    const std::string execution_id = (*done)["execution_id"];
    ASSERT_EQ((*done)["state"], "failed");

    client.reset();
    daemon->kill9();
    const Json before = record("executions", execution_id);
    ASSERT_EQ(before.value("state", ""), "failed");
    const std::uint64_t cursor = before.value("last_event_cursor", 0u);
    // The journal as it stood before the run's exit was journaled.
    const fs::path file = journal_path(daemon->data_dir(), session_id);
    std::string kept;
    {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            const Json e = Json::parse(line, nullptr, false);
            if (e.value("execution_id", Json()) == execution_id && e.value("kind", "") == "process_exited") break;
            kept += line + "\n";
        }
    }
    std::ofstream(file, std::ios::trunc) << kept;
    ASSERT_TRUE(ends(session_id, execution_id).empty());
    std::uint64_t last_kept = 0;
    for (const auto& e : journal(session_id)) last_kept = std::max(last_kept, e["sequence"].get<std::uint64_t>());
    ASSERT_LT(last_kept, cursor);

    ASSERT_TRUE(daemon->start()) << daemon->log();
    connect();
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        const auto found = ends(session_id, execution_id);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]["payload"].value("status", ""), "failed");
        EXPECT_EQ(found[0]["payload"].value("exit_code", -1), 3);
        const std::uint64_t end = found[0]["sequence"];
        EXPECT_GT(end, cursor);
        EXPECT_EQ(record("executions", execution_id).value("last_event_cursor", 0u), end);
        EXPECT_EQ(record("executions", execution_id).value("state", ""), "failed");
        EXPECT_EQ(execution_state(execution_id), "failed");
        const Json* exited = nullptr;
        const auto all = journal(session_id);
        for (const auto& e : all)
            if (e.value("execution_id", Json()) == execution_id && e.value("kind", "") == "process_exited") exited = &e;
        ASSERT_TRUE(exited);
        EXPECT_EQ((*exited)["payload"].value("exit_code", -1), 3);
        EXPECT_LT((*exited)["sequence"].get<std::uint64_t>(), end);
        EXPECT_GT((*exited)["sequence"].get<std::uint64_t>(), last_kept);
        // Every number once.
        std::set<std::uint64_t> numbers;
        for (const auto& e : all) EXPECT_TRUE(numbers.insert(e["sequence"].get<std::uint64_t>()).second);
        restart();
    }
}

// A stop decides a run's end and writes it down before its program has ended (one that ignores
// SIGTERM is killed only after the grace); the daemon dies in between. The restart journals the
// end the record holds and ends the program.
TEST_F(PipeRecovery, ARunStoppedJustBeforeTheCrashEndsOnceWithItsProgram) {
    const std::string tag = "tavrin-stopped-" + std::to_string(::getpid());
    const std::string session_id = client->create_session(ws());
    ASSERT_FALSE(session_id.empty());
    std::string why;
    auto handle = result_of(client->start(ws(), {{"program", "/bin/sh"},
                                                 {"args", {"-c", ": " + tag + "; trap '' TERM; sleep 300; :"}},
                                                 {"detach", true},
                                                 {"session_id", session_id}}),
                            &why);
    ASSERT_TRUE(handle) << why;
    const std::string execution_id = (*handle)["execution_id"];
    ASSERT_TRUE(wait_until([&] { return tagged_processes(tag).size() == 1; }, kPrompt));
    ASSERT_TRUE(result_of(call("execution/terminate", {{"execution_id", execution_id}, {"grace_period_ms", 60000}})));
    const std::string decided = execution_state(execution_id);
    ASSERT_TRUE(wait_until([&] { return record("executions", execution_id).value("state", "") == decided; }));

    client.reset();
    daemon->kill9();
    ASSERT_TRUE(ends(session_id, execution_id).empty());
    ASSERT_FALSE(tagged_processes(tag).empty());
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(daemon->start()) << daemon->log();
        connect();
        const auto found = ends(session_id, execution_id);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]["payload"].value("status", ""), decided);
        EXPECT_EQ(record("executions", execution_id).value("state", ""), decided);
        EXPECT_EQ(record("executions", execution_id).value("last_event_cursor", 0u),
                  found[0]["sequence"].get<std::uint64_t>());
        EXPECT_EQ(execution_state(execution_id), decided);
        EXPECT_TRUE(wait_until([&] { return tagged_processes(tag).empty(); }, kPrompt));
        client.reset();
        daemon->kill9();
    }
}

// The other way round: the journal holds a run's end and its record still says the run goes on
// (made here by writing the record back). The restart takes the journal's end, adds none, and
// writes the record to say it.
TEST_F(PipeRecovery, ARecordBehindItsJournalTakesTheJournalsEnd) {
    const std::string session_id = client->create_session(ws());
    ASSERT_FALSE(session_id.empty());
    std::string why;
    auto done = result_of(
        client->start(
            ws(), {{"program", "/bin/sh"}, {"args", {"-c", "exit 4"}}, {"session_id", session_id}, {"detach", true}}),
        &why);
    ASSERT_TRUE(done) << why;
    const std::string execution_id = (*done)["execution_id"];
    ASSERT_TRUE(wait_until([&] { return ends(session_id, execution_id).size() == 1; }, kPrompt));
    const Json end = ends(session_id, execution_id)[0];
    ASSERT_TRUE(wait_until([&] { return record("executions", execution_id).value("state", "") == "failed"; }));

    client.reset();
    daemon->kill9();
    Json stored = record("executions", execution_id);
    stored["state"] = "detached";
    stored["last_event_cursor"] = (*done)["event_cursor"];
    stored.erase("exit_status");
    stored.erase("finished_at");
    std::ofstream(daemon->data_dir() / "durable" / "executions" / (execution_id + ".json"), std::ios::trunc)
        << stored.dump();

    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(daemon->start()) << daemon->log();
        connect();
        const auto found = ends(session_id, execution_id);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0], end);
        EXPECT_EQ(execution_state(execution_id), "failed");
        const Json now = record("executions", execution_id);
        EXPECT_EQ(now.value("state", ""), "failed");
        EXPECT_EQ(now.value("last_event_cursor", 0u), end["sequence"].get<std::uint64_t>());
        EXPECT_NE(session_state(session_id), "running");
        client.reset();
        daemon->kill9();
    }
}

// Whatever recovery ends, its record says as its journal does, from the first answer on and
// across later restarts: a pipe run left running (orphaned), a pipe run whose record still says
// "starting" (failed), and a terminal run whose worker left nothing behind.
TEST_F(PipeRecovery, RecordsHoldTheEndsRecoveryJournals) {
    const std::string tag = "tavrin-records-follow-" + std::to_string(::getpid());
    struct Run {
        std::string mode;
        bool starting;  // its record set back to "starting" while the daemon is down
        std::string execution_id;
        std::string session_id;
        pid_t pid = 0;
    };
    std::vector<Run> runs = {{"pipe", false}, {"pipe", true}, {"pty", true}};
    for (Run& run : runs) {
        run.session_id = client->create_session(ws());
        ASSERT_FALSE(run.session_id.empty());
        std::string why;
        auto handle = result_of(client->start(ws(), {{"program", "/bin/sh"},
                                                     {"args", {"-c", ": " + tag + "; sleep 79; :"}},
                                                     {"terminal_mode", run.mode},
                                                     {"detach", true},
                                                     {"session_id", run.session_id}}),
                                &why);
        ASSERT_TRUE(handle) << why;
        run.execution_id = (*handle)["execution_id"];
        run.pid = (*handle)["process"]["pid"];
    }
    ASSERT_TRUE(wait_until([&] { return tagged_processes(tag).size() == runs.size(); }, kPrompt));
    ASSERT_TRUE(wait_until([&] { return execution_state(runs[2].execution_id) == "detached"; }, kPrompt));

    client.reset();
    daemon->kill9();
    for (const Run& run : runs) {
        if (!run.starting) continue;
        Json stored = record("executions", run.execution_id);
        stored["state"] = "starting";
        std::ofstream(daemon->data_dir() / "durable" / "executions" / (run.execution_id + ".json"), std::ios::trunc)
            << stored.dump();
        if (run.mode != "pty") continue;
        // Its worker and program gone, and with them everything the worker would have left.
        for (const auto& entry : fs::directory_iterator(daemon->data_dir() / "workers")) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(run.session_id + ".")) continue;
            const Json id = Json::parse(slurp(entry.path()), nullptr, false);
            if (name.ends_with(".identity.json") && id.is_object() && id.contains("worker_pid"))
                (void)::kill(id["worker_pid"].get<pid_t>(), SIGKILL);
        }
        (void)::kill(run.pid, SIGKILL);
        for (const auto& entry : fs::directory_iterator(daemon->data_dir() / "workers")) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(run.session_id + ".") &&
                (name.ends_with(".identity.json") || name.ends_with(".spool.jsonl")))
                fs::remove(entry.path());
        }
    }

    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(daemon->start()) << daemon->log();
        connect();
        for (const Run& run : runs) {
            SCOPED_TRACE(run.mode + (run.starting ? " starting" : ""));
            const std::string answered = execution_state(run.execution_id);
            const auto found = ends(run.session_id, run.execution_id);
            ASSERT_EQ(found.size(), 1u) << answered;
            const std::string status = found[0]["payload"].value("status", "");
            EXPECT_EQ(status, run.mode == "pty" ? "orphaned" : run.starting ? "failed" : "orphaned");
            const Json stored = record("executions", run.execution_id);
            EXPECT_EQ(stored.value("state", ""), status);
            EXPECT_EQ(stored.value("last_event_cursor", 0u), found[0]["sequence"].get<std::uint64_t>());
            EXPECT_EQ(answered, status);
        }
        client.reset();
        daemon->kill9();
    }
    EXPECT_TRUE(wait_until([&] { return tagged_processes(tag).empty(); }, kPrompt));
}

// The daemon dies as it writes the record of a pipe start (a shim kills it as the record's file
// is renamed into place, or just after): the program never runs, and the restart ends the start
// failed, reason daemon_restart.
constexpr const char* kKillAtRename = R"C(
#include <signal.h>
int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    int fd = open(from, O_RDONLY | O_CLOEXEC);
    const int hit = fd >= 0 && should_fail(fd);
    if (fd >= 0) close(fd);
    if (hit && !AFTER_RENAME) kill(getpid(), SIGKILL);
    const int done = real(from, to);
    if (hit) kill(getpid(), SIGKILL);
    return done;
}
)C";

TEST(PipeStartCutShort, AProgramWhoseStartWasNotRecordedNeverRuns) {
    for (const bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "after the rename" : "before the rename");
        Scratch scratch;
        FaultShim shim;
        const std::string source =
            std::string("#define AFTER_RENAME ") + (directory ? "1" : "0") + "\n" + kKillAtRename;
        auto err = shim.build(scratch.path(), "kill_at_rename", source);
        ASSERT_FALSE(err) << *err;
        Daemon daemon(scratch.path(), shim.env());
        ASSERT_TRUE(daemon.start()) << daemon.log();
        const fs::path ws = scratch.path() / "ws";
        auto client = std::make_unique<Client>(daemon.socket());
        ASSERT_FALSE(client->register_client().empty());
        const std::string instance = client->instance_id();
        const std::string session_id = client->create_session(ws);
        ASSERT_FALSE(session_id.empty());

        const std::string tag = "tavrin-cut-short-" + std::to_string(::getpid());
        const fs::path mark = scratch.path() / "ran";
        shim.set_faults("/durable/executions");
        (void)client->start(ws, {{"program", "/bin/sh"},
                                 {"args", {"-c", ": " + tag + "; touch " + mark.string() + "; sleep 120; :"}},
                                 {"detach", true},
                                 {"session_id", session_id}});
        ASSERT_TRUE(wait_until([&] { return !daemon.alive(); }, kPrompt));
        shim.set_faults("");
        const fs::path stored = daemon.data_dir() / "durable" / "executions";
        std::size_t records = 0;
        for (const auto& entry : fs::directory_iterator(stored)) records += entry.path().extension() == ".json";
        EXPECT_EQ(records, directory ? 1u : 0u);

        ASSERT_TRUE(daemon.start()) << daemon.log();
        client = std::make_unique<Client>(daemon.socket());
        ASSERT_FALSE(client->resume_client(instance).empty());
        std::string execution_id;
        for (const auto& e : read_journal(journal_path(daemon.data_dir(), session_id)))
            if (e.value("kind", "") == "execution_accepted") execution_id = e["execution_id"];
        ASSERT_FALSE(execution_id.empty());

        auto state = result_of(
            client->call("execution/get", {{"client_id", client->client_id()}, {"execution_id", execution_id}}));
        ASSERT_TRUE(state);
        EXPECT_EQ((*state)["state"], "failed");
        std::vector<Json> found;
        for (const auto& e : read_journal(journal_path(daemon.data_dir(), session_id)))
            if (e.value("execution_id", Json()) == execution_id && e.value("kind", "") == "execution_completed")
                found.push_back(e);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]["payload"].value("status", ""), "failed");
        EXPECT_EQ(found[0]["payload"].value("reason", ""), "daemon_restart");
        EXPECT_EQ(Json::parse(slurp(stored / (execution_id + ".json")), nullptr, false).value("state", ""), "failed");
        // Nothing of the program ran: a program that had run would still be sleeping now.
        EXPECT_TRUE(tagged_processes(tag).empty());
        EXPECT_FALSE(fs::exists(mark));
        daemon.kill9();
        daemon.kill_leftovers();
    }
}

// Kill rounds: clients start pipe runs, detached and in the foreground, short and long, each in
// a session of its own, while the daemon is SIGKILLed at random moments of their starts and
// ends. After every restart each run the journals show accepted has exactly one end in its
// journal, its record holds that end (state and cursor) and so does execution/get, and no
// program of a run is left. The seed is printed; TAVRIN_FAULT_SEED replays a run and
// TAVRIN_FAULT_ROUNDS changes the number of rounds.
using PipeKillRoundsSlow = PipeRecovery;

TEST_F(PipeKillRoundsSlow, EveryAcceptedRunEndsOnceAndNoProgramOutlivesIt) {
    const std::uint32_t seed = test_seed();
    const int rounds = test_rounds(40);
    std::printf("pipe kill rounds: seed %u (TAVRIN_FAULT_SEED=%u replays it), %d rounds\n", seed, seed, rounds);
    std::mt19937 rng(seed);
    const std::string tag = "tavrin-kill-round-" + std::to_string(::getpid()) + "-";
    constexpr int kStarters = 4;

    std::set<std::string> sessions;
    std::mutex sessions_mu;
    std::atomic<int> answered{0};
    int kills = 0;
    int faults = 0;
    std::map<std::string, int> ends_by_status;

    // Every run accepted in any session's journal, checked against its record and the daemon.
    const auto check = [&](int round) {
        std::set<std::string> known;
        {
            std::lock_guard lk(sessions_mu);
            known = sessions;
        }
        std::map<std::string, int> by_status;
        for (const std::string& session_id : known) {
            std::map<std::string, std::vector<Json>> ended;
            std::vector<std::string> accepted;
            std::set<std::uint64_t> numbers;
            for (const auto& e : journal(session_id)) {
                if (!numbers.insert(e["sequence"].get<std::uint64_t>()).second) {
                    ++faults;
                    ADD_FAILURE() << "round " << round << ": sequence used twice in " << session_id << ": " << e.dump();
                }
                if (!e.contains("execution_id") || !e["execution_id"].is_string()) continue;
                const std::string kind = e.value("kind", "");
                if (kind == "execution_accepted") accepted.push_back(e["execution_id"]);
                if (kind == "execution_completed" || kind == "execution_timed_out")
                    ended[e["execution_id"]].push_back(e);
            }
            for (const std::string& id : accepted) {
                const auto& found = ended[id];
                if (found.size() != 1) {
                    ++faults;
                    ADD_FAILURE() << "round " << round << ": " << id << " has " << found.size() << " ends";
                    continue;
                }
                const Json& end = found[0];
                const std::string status =
                    end.value("kind", "") == "execution_timed_out" ? "timed_out" : end["payload"].value("status", "");
                const std::string reason = end["payload"].value("reason", "");
                ++by_status[reason.empty() ? status : status + " (" + reason + ")"];
                const Json stored = record("executions", id);
                const std::string answered_state = execution_state(id);
                if (!stored.is_object() || stored.value("state", "") != status ||
                    stored.value("last_event_cursor", 0u) != end["sequence"].get<std::uint64_t>() ||
                    answered_state != status) {
                    ++faults;
                    ADD_FAILURE() << "round " << round << ": " << id << " ended " << end.dump() << ", record "
                                  << stored.dump() << ", execution/get " << answered_state;
                }
            }
        }
        ends_by_status = by_status;
        const bool none_left = wait_until([&] { return tagged_processes(tag).empty(); }, kPrompt);
        if (!none_left) {
            ++faults;
            ADD_FAILURE() << "round " << round << ": " << tagged_processes(tag).size()
                          << " programs outlived their runs";
        }
    };

    for (int round = 0; round < rounds; ++round) {
        std::vector<std::uint32_t> seeds;
        for (int i = 0; i < kStarters; ++i) seeds.push_back(rng());
        std::atomic<bool> stop{false};
        std::vector<std::thread> starters;
        for (int i = 0; i < kStarters; ++i) {
            starters.emplace_back([&, i, round, own = seeds[i]] {
                std::mt19937 r(own);
                Client c(daemon->socket());
                if (c.resume_client(instance).empty()) return;
                for (int n = 0; !stop; ++n) {
                    const std::string session_id = c.create_session(ws());
                    if (session_id.empty()) return;
                    {
                        std::lock_guard lk(sessions_mu);
                        sessions.insert(session_id);
                    }
                    const bool detach = r() % 2 == 0;
                    // Short runs end while the daemon lives; long ones are left to the restart.
                    const int kind = static_cast<int>(r() % 4);
                    const std::string sleep = kind == 0 ? "60" : kind == 1 ? "0.3" : kind == 2 ? "0.05" : "0";
                    const std::string program = ": " + tag + std::to_string(round) + "-" + std::to_string(i) + "-" +
                                                std::to_string(n) + "; sleep " + sleep + "; echo done; :";
                    Json fields{{"program", "/bin/sh"},
                                {"args", {"-c", program}},
                                {"session_id", session_id},
                                {"detach", detach}};
                    if (!detach) fields["timeout_ms"] = 1000;
                    auto reply = c.start(ws(), fields, 10s);
                    if (!reply) return;
                    if (result_of(reply)) ++answered;
                }
            });
        }
        std::uniform_int_distribution<int> delay_ms(100, 1500);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        client.reset();
        daemon->kill9();
        ++kills;
        stop = true;
        for (auto& t : starters) t.join();
        ASSERT_TRUE(daemon->start()) << daemon->log();
        connect();
        check(round);
        if (faults > 0) break;
    }
    // Once more, with nothing started since: nothing changes.
    restart();
    check(rounds);

    std::size_t runs = 0;
    std::string figures;
    for (const auto& [status, count] : ends_by_status) {
        runs += static_cast<std::size_t>(count);
        figures += " " + status + " " + std::to_string(count);
    }
    std::printf(
        "pipe kill rounds: seed %u, %d kills, %zu sessions, %zu runs accepted (%d answered), ends:%s; %d faults\n",
        seed, kills, sessions.size(), runs, answered.load(), figures.c_str(), faults);
}

}  // namespace
}  // namespace tavrin::fault

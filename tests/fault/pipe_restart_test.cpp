// Pipe executions across daemon crashes: short detached runs interleaved with SIGKILLs of the
// daemon. Whatever was answered and had ended keeps its final state; whatever was running
// becomes orphaned; nothing stays running, and every journal reads back.
#include <random>
#include <set>
#include <thread>

#include "fault/fault_support.hpp"

namespace tavrin::fault {
namespace {

const std::set<std::string> kFinal = {"completed", "interrupted", "terminated", "timed_out",
                                      "failed",    "canceled",    "orphaned"};

struct Started {
    std::string execution_id;
    std::string session_id;
    bool long_running = false;
    std::optional<std::string> final_before_kill;  // seen final before the daemon was killed
    bool running_at_kill = false;                  // seen not final right before the kill
};

std::optional<std::string> state_of(Client& c, const std::string& execution_id) {
    auto r = result_of(c.call("execution/get", {{"client_id", c.client_id()}, {"execution_id", execution_id}}));
    if (!r || !r->contains("state")) return std::nullopt;
    return (*r)["state"].get<std::string>();
}

TEST(PipeRestarts, FinalStatesSurviveAndRunningOnesBecomeOrphaned) {
    Scratch scratch;
    Daemon daemon(scratch.path());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    const fs::path ws = scratch.path() / "ws";
    auto client = std::make_unique<Client>(daemon.socket());
    ASSERT_FALSE(client->register_client().empty());
    const std::string instance = client->instance_id();

    std::mt19937 rng(20240613);
    std::vector<Started> started;
    int kills = 0;
    for (int i = 0; i < 50; ++i) {
        Started s;
        s.long_running = i % 5 == 3;
        const Json fields =
            s.long_running ? Json{{"program", "/bin/sleep"}, {"args", {"30"}}, {"detach", true}}
                           : Json{{"program", "/bin/sh"},
                                  {"args", {"-c", "echo run-" + std::to_string(i) + "; exit " + std::to_string(i % 3)}},
                                  {"detach", true}};
        std::string why;
        auto reply = client->start(ws, fields);
        auto handle = result_of(reply, &why);
        ASSERT_TRUE(handle) << "start " << i << ": " << why;
        s.execution_id = (*handle)["execution_id"];
        s.session_id = (*handle)["session_id"];
        started.push_back(s);

        // Every few starts the daemon dies: sometimes at once, sometimes once the short runs
        // have had time to end.
        if (i % 7 == 6 || i == 49) {
            if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 300));
            for (auto& e : started) {
                if (e.final_before_kill) continue;
                auto state = state_of(*client, e.execution_id);
                ASSERT_TRUE(state) << e.execution_id;
                if (kFinal.count(*state)) {
                    e.final_before_kill = *state;
                } else {
                    e.running_at_kill = true;
                }
            }
            daemon.kill9();
            ++kills;
            ASSERT_TRUE(daemon.start()) << daemon.log();
            client = std::make_unique<Client>(daemon.socket());
            ASSERT_FALSE(client->resume_client(instance).empty());
        }
    }
    EXPECT_GE(kills, 7);

    int orphaned = 0;
    int kept = 0;
    std::set<std::string> sessions;
    for (const auto& e : started) {
        sessions.insert(e.session_id);
        auto state = state_of(*client, e.execution_id);
        ASSERT_TRUE(state) << e.execution_id;
        EXPECT_TRUE(kFinal.count(*state)) << e.execution_id << " is " << *state;
        if (e.final_before_kill) {
            EXPECT_EQ(*state, *e.final_before_kill) << e.execution_id;
            ++kept;
        } else if (e.long_running) {
            EXPECT_EQ(*state, "orphaned") << e.execution_id;
        }
        if (*state == "orphaned") ++orphaned;
    }
    EXPECT_GE(orphaned, 10);  // every sleep 30
    EXPECT_GT(kept, 0);

    // Every journal reads back line by line, sequences strictly increasing.
    for (const auto& sid : sessions) {
        std::vector<std::string> bad;
        const auto events = read_journal(journal_path(daemon.data_dir(), sid), &bad);
        EXPECT_TRUE(bad.empty()) << sid << ": " << (bad.empty() ? "" : bad.front());
        EXPECT_FALSE(events.empty()) << sid;
        for (std::size_t k = 1; k < events.size(); ++k) {
            EXPECT_LT(events[k - 1]["sequence"].get<std::uint64_t>(), events[k]["sequence"].get<std::uint64_t>())
                << sid << " at line " << k + 1;
        }
        // The replay the client reads agrees with the journal.
        auto replay = client->replay_all(sid);
        ASSERT_TRUE(replay) << sid;
        EXPECT_GE(replay->size(), events.size()) << sid;
    }
    daemon.kill9();
    daemon.kill_leftovers();
}

// A start writes the execution's record but only owes the session's: a daemon killed right
// after a start still finds the session running its program, and the program alive, and
// numbers on above every event a client could have seen.
TEST(PipeRestarts, AProgramStartedJustBeforeAKillIsKnownAfterIt) {
    Scratch scratch;
    Daemon daemon(scratch.path());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    const fs::path ws = scratch.path() / "ws";
    auto client = std::make_unique<Client>(daemon.socket());
    ASSERT_FALSE(client->register_client().empty());
    const std::string instance = client->instance_id();
    const std::string session = client->create_session(ws);
    ASSERT_FALSE(session.empty());

    auto reply =
        client->start(ws, Json{{"program", "/bin/sleep"}, {"args", {"30"}}, {"detach", true}, {"session_id", session}});
    std::string why;
    auto handle = result_of(reply, &why);
    ASSERT_TRUE(handle) << why;
    const std::string execution = (*handle)["execution_id"];
    auto seen = client->replay_all(session);
    ASSERT_TRUE(seen && !seen->empty());
    const std::uint64_t last_seen = seen->back()["sequence"];
    daemon.kill9();  // well before the maintenance pass writes the session's record

    ASSERT_TRUE(daemon.start()) << daemon.log();
    client = std::make_unique<Client>(daemon.socket());
    ASSERT_FALSE(client->resume_client(instance).empty());
    auto view = result_of(client->call("session/get", {{"client_id", client->client_id()}, {"session_id", session}}));
    ASSERT_TRUE(view);
    // Its run ended with the daemon: the session no longer runs it.
    EXPECT_EQ((*view)["state"], "ready");
    EXPECT_EQ((*view)["recovery_status"], "process_alive_pty_unavailable") << view->dump();
    auto state =
        result_of(client->call("execution/get", {{"client_id", client->client_id()}, {"execution_id", execution}}));
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["state"], "orphaned");

    auto after = client->replay_all(session);
    ASSERT_TRUE(after);
    ASSERT_GE(after->size(), seen->size());
    for (std::size_t i = 0; i < seen->size(); ++i) EXPECT_EQ((*after)[i], (*seen)[i]) << i;
    auto next = client->start(ws, Json{{"program", "/bin/true"}, {"session_id", session}});
    ASSERT_TRUE(result_of(next));
    auto later = client->replay_all(session);
    ASSERT_TRUE(later && later->size() > seen->size());
    EXPECT_GT((*later)[seen->size()]["sequence"].get<std::uint64_t>(), last_seen);
    daemon.kill9();
    daemon.kill_leftovers();
}

}  // namespace
}  // namespace tavrin::fault

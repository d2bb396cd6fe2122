// Runs against a small descriptor limit, through the real daemon: the start that cannot have its
// descriptors is refused with an answer that says so and may be asked again, leaves no start in a
// journal without its end and no session changed, and starts succeed again once runs have ended.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "fault/fault_support.hpp"

namespace tavrin::fault {
namespace {

constexpr unsigned kLimit = 160;

class DescriptorLimit : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        client.reset();
        daemon->kill9();
        daemon->limit_descriptors(kLimit);
        ASSERT_TRUE(daemon->start()) << daemon->log();
        connect();
    }

    std::optional<Json> call(Client& c, const std::string& method, Json params) {
        params["client_id"] = c.client_id();
        return c.call(method, params);
    }
    Json session(const std::string& session_id) {
        return result_of(call(*client, "session/get", {{"session_id", session_id}})).value_or(Json::object());
    }
    std::size_t session_count() {
        auto listed = result_of(call(*client, "session/list", Json::object()));
        return listed && listed->is_array() ? listed->size() : 0;
    }
};

// Clients starting detached runs at once until the daemon has no descriptors left for another.
TEST_F(DescriptorLimit, AStartWithoutDescriptorsIsRefusedAndLosesNothing) {
    const std::string target = client->create_session(ws());
    ASSERT_FALSE(target.empty());
    const Json before = session(target);

    std::mutex mu;
    std::vector<Json> handles;
    std::vector<Json> refusals;
    std::atomic<bool> refused{false};
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t) {
        starters.emplace_back([&] {
            Client c(daemon->socket());
            if (c.resume_client(instance).empty()) return;
            for (int i = 0; i < 100 && !refused.load(); ++i) {
                auto reply = c.start(
                    ws(), {{"program", "/bin/sleep"}, {"args", {"600"}}, {"terminal_mode", "pipe"}, {"detach", true}});
                std::lock_guard lock(mu);
                if (!reply) break;
                if (reply->contains("result")) {
                    handles.push_back((*reply)["result"]);
                } else {
                    refusals.push_back((*reply)["error"]);
                    refused = true;
                }
            }
        });
    }
    for (auto& t : starters) t.join();
    ASSERT_FALSE(refusals.empty()) << handles.size() << " runs started under a limit of " << kLimit;
    ASSERT_FALSE(handles.empty());

    // The refusal names the limit and what holds the descriptors, and may be asked again.
    for (const Json& error : refusals) {
        const Json data = error.value("data", Json::object());
        EXPECT_EQ(data.value("code", ""), "rate_limited") << error.dump();
        EXPECT_TRUE(data.value("retryable", false)) << error.dump();
        const std::string message = data.value("message", "");
        EXPECT_NE(message.find("descriptor limit is " + std::to_string(kLimit)), std::string::npos) << message;
        EXPECT_NE(message.find("runs hold descriptors"), std::string::npos) << message;
    }

    // Out of descriptors again (the starters' connections gave theirs back): a start in a session
    // of its own, in either mode, and one in an existing session, is refused the same way and
    // changes nothing. A start the daemon took after all (its idle journals close every second)
    // is one more run, and the daemon is filled up again.
    const Json sleeper = {{"program", "/bin/sleep"}, {"args", {"600"}}, {"detach", true}};
    const auto attempt = [&](Json run) -> std::optional<Json> {
        auto reply = client->start(ws(), run);
        if (!reply) return Json::object();
        if (!reply->contains("result")) return (*reply)["error"];
        handles.push_back((*reply)["result"]);
        return std::nullopt;
    };
    for (const std::string mode : {"pipe", "pty"}) {
        for (const bool own_session : {true, false}) {
            SCOPED_TRACE(mode + (own_session ? " in a session of its own" : " in a session"));
            std::optional<Json> refusal;
            for (int tries = 0; tries < 5 && !refusal; ++tries) {
                for (int i = 0; i < 100 && !attempt(sleeper); ++i) {
                }
                Json run = sleeper;
                run["terminal_mode"] = mode;
                if (!own_session) run["session_id"] = target;
                const std::size_t sessions = session_count();
                const Json before_start = session(target);
                refusal = attempt(run);
                if (!refusal) continue;
                EXPECT_EQ(session_count(), sessions);
                const Json after = session(target);
                EXPECT_EQ(after.value("state", ""), before_start.value("state", "")) << after.dump();
                EXPECT_EQ(after.value("event_cursor", 0), before_start.value("event_cursor", 0)) << after.dump();
            }
            ASSERT_TRUE(refusal);
            const Json data = refusal->value("data", Json::object());
            EXPECT_EQ(data.value("code", ""), "rate_limited") << refusal->dump();
            const std::string message = data.value("message", "");
            EXPECT_NE(message.find(std::to_string(handles.size()) + " runs hold descriptors"), std::string::npos)
                << message;
        }
    }
    EXPECT_EQ(session(target).value("state", ""), before.value("state", ""));

    // Every start a journal accepted has its end there, or is one of the runs that go on.
    std::set<std::string> running;
    for (const Json& h : handles) running.insert(h.value("execution_id", ""));
    std::size_t accepted = 0;
    std::size_t ended_after_acceptance = 0;
    for (const auto& entry : fs::directory_iterator(daemon->data_dir() / "durable" / "events")) {
        const auto lines = read_journal(entry.path());
        for (const Json& e : lines) {
            if (e.value("kind", "") != "execution_accepted") continue;
            ++accepted;
            const std::string id = e.value("execution_id", "");
            if (running.count(id) != 0) continue;
            // Refused after its acceptance (starts at the same time took the descriptors), or
            // ended otherwise: either way failed, and in the journal.
            bool ended = false;
            for (const Json& later : lines)
                ended = ended || (later.value("execution_id", Json()) == id &&
                                  later.value("kind", "") == "execution_completed" &&
                                  later["payload"].value("status", "") == "failed");
            if (ended) ++ended_after_acceptance;
            EXPECT_TRUE(ended) << entry.path() << " " << id;
        }
    }
    EXPECT_GE(accepted, handles.size());
    std::printf("%zu runs under a limit of %u; %zu starts refused, %zu of them after their acceptance\n",
                handles.size(), kLimit, refusals.size(), ended_after_acceptance);

    // Once runs end, their descriptors serve new starts again.
    for (std::size_t i = 0; i < std::min<std::size_t>(handles.size(), 8); ++i) {
        ASSERT_TRUE(result_of(call(
            *client, "execution/terminate",
            {{"execution_id", handles[i]["execution_id"]}, {"grace_period_ms", 0}, {"kill_process_group", true}})));
    }
    std::optional<Json> started;
    EXPECT_TRUE(wait_until([&] {
        auto reply = client->start(
            ws(),
            {{"program", "/bin/sh"}, {"args", {"-c", "exit 0"}}, {"terminal_mode", "pipe"}, {"session_id", target}});
        if (reply && reply->contains("result")) started = (*reply)["result"];
        return started.has_value();
    }));
    EXPECT_EQ(started.value_or(Json::object()).value("state", ""), "completed");
}

// pipe2 fails with EMFILE for everyone while the shim's faults are on: the check a start makes
// before it is accepted passes, and its program's pipes cannot be made.
constexpr const char* kPipes = R"C(
int pipe2(int fds[2], int flags) {
    static int (*real)(int[2], int) = 0;
    if (!real) real = (int (*)(int[2], int))dlsym(RTLD_NEXT, "pipe2");
    if (should_fail(-1)) { errno = EMFILE; return -1; }
    return real(fds, flags);
}
)C";

// The descriptors run out between a start's acceptance and its program: the start is refused as
// one refused before, its end follows its acceptance in the journal, and its session stays as it
// was. Once descriptors are there again, starts succeed.
TEST(DescriptorsRunOut, AfterAStartWasAcceptedItsEndIsJournaled) {
    Scratch scratch;
    FaultShim shim;
    auto built = shim.build(scratch.path(), "pipes_emfile", kPipes);
    ASSERT_FALSE(built) << *built;
    Daemon daemon(scratch.path(), shim.env());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    Client client(daemon.socket());
    ASSERT_FALSE(client.register_client().empty());
    const fs::path ws = daemon.root() / "ws";

    for (const std::string mode : {"pipe", "pty"}) {
        SCOPED_TRACE(mode);
        const std::string session_id = client.create_session(ws);
        ASSERT_FALSE(session_id.empty());
        const Json run = {{"program", "/bin/sleep"},
                          {"args", {"600"}},
                          {"terminal_mode", mode},
                          {"detach", true},
                          {"session_id", session_id}};
        shim.set_faults("*");
        auto refused = client.start(ws, run);
        shim.set_faults("");
        ASSERT_TRUE(refused);
        const Json data = refused->value("error", Json::object()).value("data", Json::object());
        EXPECT_EQ(data.value("code", ""), "rate_limited") << refused->dump();
        EXPECT_TRUE(data.value("retryable", false)) << refused->dump();
        EXPECT_NE(data.value("message", "").find("descriptor limit is "), std::string::npos) << refused->dump();

        auto view =
            result_of(client.call("session/get", {{"client_id", client.client_id()}, {"session_id", session_id}}));
        ASSERT_TRUE(view);
        EXPECT_EQ(view->value("state", ""), "ready") << view->dump();
        std::string accepted;
        Json end;
        for (const Json& e : read_journal(journal_path(daemon.data_dir(), session_id))) {
            if (e.value("kind", "") == "execution_accepted") accepted = e.value("execution_id", "");
            if (e.value("kind", "") == "execution_completed" && e.value("execution_id", "") == accepted)
                end = e["payload"];
        }
        ASSERT_FALSE(accepted.empty());
        EXPECT_EQ(end.value("status", ""), "failed") << end.dump();
        EXPECT_EQ(end.value("message", ""), data.value("message", "")) << end.dump();

        auto started = result_of(client.start(ws, run));
        ASSERT_TRUE(started);
        EXPECT_EQ(started->value("state", ""), "detached");
        EXPECT_TRUE(result_of(client.call("execution/terminate", {{"client_id", client.client_id()},
                                                                  {"execution_id", (*started)["execution_id"]},
                                                                  {"grace_period_ms", 0},
                                                                  {"kill_process_group", true}})));
    }
}

}  // namespace
}  // namespace tavrin::fault

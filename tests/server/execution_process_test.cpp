// Executions through the real daemon: its socket, its children, its files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "daemon_fixture.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::comm_of;

// Polls every 20 ms until the name read for the pid is no longer "sleep". Comparing the name
// rather than the pid's existence means that a pid reused by another program also counts as gone.
bool sleep_gone(std::uint32_t pid, std::chrono::milliseconds limit = 5s) {
    return testing::eventually([pid] { return comm_of(pid) != "sleep"; }, limit, 20ms);
}

// Fixture for tests that talk to a running daemon. A test builds a request with params() or
// sleep_params(), sends it with start(), and then follows the run through events(), state_of() and
// wait_state(). start() notes the process ids it is told about, and TearDown() uses them to end
// sleeps that a failed test left behind.
class ExecutionProcess : public testing::DaemonFixture {
protected:
    // Registers without a client_instance_id. Tests that need the same client id on a second
    // connection or after a restart open their own connection and use client/resume with one.
    std::pair<std::string, json> client_hello() const override {
        return {"client/register", {{"protocol_version", "tavrin.execution.v1"}, {"client_name", "process-test"}}};
    }

    void TearDown() override {
        // Children the daemon may have left are ended by pid only while they still run sleep.
        for (std::uint32_t pid : sleeps)
            if (comm_of(pid) == "sleep") ::kill(static_cast<pid_t>(pid), SIGKILL);
    }

    // Runs sleep directly instead of through the shell, so the pid in the reply belongs to a
    // process named "sleep", the name that sleep_gone() and TearDown() look for.
    json sleep_params(const std::string& seconds) const {
        json p = params("");
        p["program"] = "sleep";
        // The braces make a JSON array with one element, so "60" becomes ["60"].
        p["args"] = {seconds};
        return p;
    }

    // A foreground run of a shell script with its output on pipes. Tests change single fields of
    // the result, such as detach, timeout_ms or idempotency_key, before sending it.
    json params(const std::string& script) const {
        return {{"protocol_version", "tavrin.execution.v1"},
                {"client_id", client_id},
                {"correlation_id", "corr_process"},
                {"workspace", workspace.string()},
                {"program", "/bin/sh"},
                {"args", {"-c", script}},
                {"terminal_mode", "pipe"}};
    }

    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // After an error reply the test goes on with an empty object.
    json start(const json& p) {
        json reply = call("execution/start", p);
        EXPECT_TRUE(reply.contains("result")) << reply.dump();
        json result = reply.value("result", json::object());
        if (result.contains("process")) sleeps.push_back(result["process"]["pid"]);
        return result;
    }

    // Asks for one page from the beginning and does not follow a truncated answer, which is enough
    // for the short runs here. An error reply yields null, over which a loop runs zero times, so
    // polling callers simply try again.
    json events(const std::string& session_id) {
        json reply = call("events/replay", {{"client_id", client_id}, {"session_id", session_id}, {"since", 0}});
        return reply["result"]["events"];
    }

    std::string state_of(const std::string& execution_id) {
        json reply = call("execution/get", {{"execution_id", execution_id}});
        return reply["result"].value("state", "");
    }

    // Waits for exactly the given state: a run that ends in a different one uses up the whole
    // limit before this returns false.
    bool wait_state(const std::string& execution_id, const std::string& state, std::chrono::milliseconds limit) {
        return testing::eventually([&] { return state_of(execution_id) == state; }, limit, 50ms);
    }

    // Pids of all started processes, shells included; TearDown() leaves alone those whose name is
    // not "sleep".
    std::vector<std::uint32_t> sleeps;
};

// A foreground start is answered when the run is over, so the reply already holds the final state:
// exit code 3 makes it "failed".
TEST_F(ExecutionProcess, PipeRunReplaysItsEventsInOrder) {
    json h = start(params("printf a; printf b >&2; exit 3"));
    EXPECT_EQ(h["state"], "failed");

    std::vector<std::string> kinds;
    json stdout_payload, exited_payload;
    for (const json& e : events(h["session_id"])) {
        kinds.push_back(e["kind"]);
        if (e["kind"] == "stdout") stdout_payload = e["payload"];
        if (e["kind"] == "process_exited") exited_payload = e["payload"];
    }
    // Standard output and standard error are separate pipes, so either event may be recorded
    // first. Swapping them into one order lets the whole list be compared; the size check keeps
    // index 5 in range.
    if (kinds.size() > 5 && kinds[4] == "stderr") std::swap(kinds[4], kinds[5]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"session_created", "execution_accepted", "process_starting",
                                               "process_started", "stdout", "stderr", "process_exited",
                                               "checkpoint_created", "execution_completed"}));
    EXPECT_EQ(stdout_payload, json({{"data", "a"}, {"encoding", "utf-8"}, {"stream", "stdout"}, {"truncated", false}}));
    EXPECT_EQ(exited_payload, json({{"exit_code", 3}}));
    EXPECT_EQ(state_of(h["execution_id"]), "failed");
}

TEST_F(ExecutionProcess, DetachedRunsAreInterruptedOrFollowedToTheirEnd) {
    json p = sleep_params("60");
    p["detach"] = true;
    const auto before = std::chrono::steady_clock::now();
    json h = start(p);
    // The program sleeps for 60 seconds, so an answer within 2 shows that a detached start does
    // not wait for the end.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(h["state"], "detached");
    struct stat st {};
    ASSERT_EQ(::stat((data / "detached_executions.json").c_str(), &st), 0);
    // The list of detached runs must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::uint32_t pid = h["process"]["pid"];
    // Confirms that the pid belongs to the program itself before signalling; otherwise the later
    // sleep_gone() would pass without proving anything.
    ASSERT_EQ(comm_of(pid), "sleep");

    json interrupt = {{"client_id", client_id}, {"execution_id", h["execution_id"]}, {"signal", "sig_term"}};
    json first = call("execution/interrupt", interrupt);
    ASSERT_TRUE(first.contains("result")) << first.dump();
    EXPECT_EQ(first["result"]["delivered"], true);
    EXPECT_EQ(first["result"]["targeted"], "process_group");
    EXPECT_TRUE(sleep_gone(pid));

    // The daemon reaps its child (its exit is recorded then); the recorded process is gone for good.
    ASSERT_TRUE(testing::eventually(
        [&] {
            for (const json& e : events(h["session_id"]))
                if (e.value("kind", "") == "process_exited") return true;
            return false;
        },
        30s));
    // The identical request, now for a process that has ended, still gets a result and not an
    // error. It must report that nothing was delivered, because the old pid may by now belong to
    // some other process.
    json second = call("execution/interrupt", interrupt);
    ASSERT_TRUE(second.contains("result")) << second.dump();
    EXPECT_EQ(second["result"]["targeted"], "stale_pid_rejected");
    EXPECT_EQ(second["result"]["delivered"], false);

    json echo = params("echo hi");
    echo["detach"] = true;
    json e = start(echo);
    // The detached start returns before the output exists, so the events are read only after the
    // run has completed.
    ASSERT_TRUE(wait_state(e["execution_id"], "completed", 5s));
    // Output may be split over several stdout events, so the pieces are joined before comparing.
    std::string out;
    for (const json& ev : events(e["session_id"]))
        if (ev["kind"] == "stdout") out += ev["payload"]["data"].get<std::string>();
    EXPECT_EQ(out, "hi\n");
}

TEST_F(ExecutionProcess, TimeLimitsEndForegroundAndDetachedRuns) {
    json fg = sleep_params("10");
    fg["timeout_ms"] = 300;
    const auto before = std::chrono::steady_clock::now();
    json h = start(fg);
    // The limit is 300 ms and the program would take 10 seconds, so an answer within 3 seconds can
    // only come from the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(h["state"], "timed_out");
    // The state is what the daemon says; this checks that the process has really ended too.
    EXPECT_TRUE(sleep_gone(h["process"]["pid"]));

    json bg = sleep_params("30");
    bg["detach"] = true;
    bg["timeout_ms"] = 1500;
    // Taken before the start request, so the 3500 ms bound below covers the request, the 1500 ms
    // limit and the ending of the process, leaving 2 seconds of slack.
    const auto started = std::chrono::steady_clock::now();
    json d = start(bg);
    EXPECT_EQ(d["state"], "detached");
    ASSERT_TRUE(wait_state(d["execution_id"], "timed_out", 4s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
    EXPECT_TRUE(sleep_gone(d["process"]["pid"]));
    json timed_out;
    for (const json& ev : events(d["session_id"]))
        if (ev["kind"] == "execution_timed_out") timed_out = ev["payload"];
    // The payload repeats the limit that was asked for, 1500, not the time that actually passed.
    EXPECT_EQ(timed_out, json({{"failure_class", "timeout"}, {"state", "timed_out"}, {"timeout_ms", 1500}}));
}

TEST_F(ExecutionProcess, ChildEnvironmentAndSecretsFile) {
    json p = params("");
    // env prints its whole environment, so the exact output "A=1\n" proves that nothing was
    // inherited. A shell could add variables of its own.
    p["program"] = "/usr/bin/env";
    p["args"] = json::array();
    p["environment"] = {{"inherit", "none"}, {"set", {{"A", "1"}}}};
    json h = start(p);
    std::string out;
    for (const json& ev : events(h["session_id"]))
        if (ev["kind"] == "stdout") out += ev["payload"]["data"].get<std::string>();
    EXPECT_EQ(out, "A=1\n");

    const fs::path secrets = data / "secrets" / "api_keys.json";
    fs::create_directories(secrets.parent_path());
    { std::ofstream(secrets) << R"({"keys":{"TAVRIN_TEST_KEY":"opensesame"}})"; }
    // The shell prints "unset" only when the variable is missing; one that was set but empty would
    // print nothing, so the two cases stay distinct.
    json s = params("printf '%s' \"${TAVRIN_TEST_KEY-unset}\"");
    s["environment"] = {{"inherit", "none"},
                        {"secret_references", {{{"kind", "environment_variable"}, {"name", "TAVRIN_TEST_KEY"}}}}};
    // Starts a new run at every call. The daemon is not restarted between the two calls, so the
    // second must notice the file's changed permissions.
    const auto secret_out = [&] {
        std::string text;
        for (const json& ev : events(start(s)["session_id"]))
            if (ev["kind"] == "stdout") text += ev["payload"]["data"].get<std::string>();
        return text;
    };
    // Sets mode 0600 explicitly, since the mode of a newly created file depends on the umask.
    fs::permissions(secrets, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(secret_out(), "opensesame");
    fs::permissions(secrets,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // With mode 0644 the secret is withheld, but the run still starts. The daemon's standard error
    // then names the file, and must not show the secret's value.
    EXPECT_EQ(secret_out(), "unset");
    EXPECT_NE(daemon->stderr_text().find(secrets.string()), std::string::npos) << daemon->stderr_text();
    EXPECT_EQ(daemon->stderr_text().find("opensesame"), std::string::npos);
}

TEST_F(ExecutionProcess, SimultaneousStartsWithOneKeyRunTheProgramOnce) {
    // Two connections of one client, each sending the same start at the same moment.
    auto connect = [&] {
        auto c = std::make_unique<testing::LineClient>(data / "runtime.sock");
        auto r = c->call("client/resume", {{"protocol_version", "tavrin.execution.v1"},
                                           {"client_name", "twin"},
                                           {"client_instance_id", "twin-instance"}});
        EXPECT_TRUE(r && r->contains("result"));
        return std::make_pair(std::move(c), r ? (*r)["result"]["client_id"].get<std::string>() : "");
    };
    auto [a, twin] = connect();
    auto [b, same] = connect();
    // Both connections gave the same client_instance_id and so must act as one client; the test of
    // a shared key rests on this.
    ASSERT_EQ(twin, same);

    const fs::path runs = dir.path() / "runs";
    for (int round = 0; round < 5; ++round) {
        // Each run appends its round number to the file, so a program run twice would leave a
        // repeated line. The sleep keeps the first run going while the second request comes in.
        json p = params("echo " + std::to_string(round) + " >> '" + runs.string() + "'; sleep 0.3");
        p["client_id"] = twin;
        p["idempotency_key"] = "twin-" + std::to_string(round);
        // Both requests are sent before either answer is read, so that they overlap.
        for (auto* c : {a.get(), b.get()})
            ASSERT_TRUE(c->send_line(
                json({{"jsonrpc", "2.0"}, {"id", round}, {"method", "execution/start"}, {"params", p}}).dump()));
        std::vector<json> answers;
        for (auto* c : {a.get(), b.get()}) {
            auto line = c->read_line(20s);
            ASSERT_TRUE(line);
            answers.push_back(json::parse(*line));
        }
        ASSERT_TRUE(answers[0].contains("result")) << answers[0].dump();
        ASSERT_TRUE(answers[1].contains("result")) << answers[1].dump();
        EXPECT_EQ(answers[0]["result"]["execution_id"], answers[1]["result"]["execution_id"]);
    }
    EXPECT_EQ(testing::slurp(runs), "0\n1\n2\n3\n4\n");

    // A different request under a key that is running now is refused at once.
    const fs::path busy = dir.path() / "busy";
    // Creating the file shows that the run has begun. Without waiting for it, the other request
    // might arrive first and take the key itself.
    json slow = params(": > '" + busy.string() + "'; sleep 2");
    slow["client_id"] = twin;
    slow["idempotency_key"] = "twin-busy";
    ASSERT_TRUE(
        a->send_line(json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "execution/start"}, {"params", slow}}).dump()));
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(busy); }, 30s));
    slow["args"] = {"-c", "sleep 3"};
    auto other = b->call("execution/start", slow);
    ASSERT_TRUE(other && other->contains("error")) << (other ? other->dump() : "");
    EXPECT_EQ((*other)["error"]["data"]["code"], "idempotency_conflict");
    // The refused request must not cost the first one its answer, which arrives when the slow run
    // ends.
    EXPECT_TRUE(a->read_line(20s));
}

TEST_F(ExecutionProcess, LinksPlantedInTheDurableStoreAreNeverWrittenThrough) {
    // A detached run journals its events and writes its session and execution records.
    for (const char* sub : {"events", "sessions", "executions"}) {
        const fs::path outside = dir.path() / (std::string("outside-") + sub);
        fs::create_directories(outside);
        // The real directory is moved aside, not deleted, so it can be put back and the next round
        // has only one link in place.
        fs::rename(data / "durable" / sub, dir.path() / (std::string("moved-") + sub));
        fs::create_directory_symlink(outside, data / "durable" / sub);

        json p = params("echo hi");
        p["detach"] = true;
        json reply = call("execution/start", p);
        // Should the start be accepted after all, its run is given time to finish, so that the
        // check for an empty directory sees whatever it wrote.
        if (reply.contains("result")) wait_state(reply["result"]["execution_id"], "completed", 5s);
        EXPECT_EQ(reply.value("error", json::object()).value("message", ""),
                  "durable store: refusing symbolic link: " + (data / "durable" / sub).string())
            << reply.dump();
        EXPECT_TRUE(fs::is_empty(outside)) << sub << ": " << reply.dump();

        // Removes the link itself and not the directory it points to, which frees the name for the
        // real one.
        fs::remove(data / "durable" / sub);
        fs::rename(dir.path() / (std::string("moved-") + sub), data / "durable" / sub);
    }
}

TEST_F(ExecutionProcess, ReplayFromTheStartReachesEventsOlderThanTheMemoryKeeps) {
    // An owner that a restarted daemon knows again.
    auto owner = [&] {
        auto c = std::make_unique<testing::LineClient>(data / "runtime.sock");
        auto r = c->call("client/resume", {{"protocol_version", "tavrin.execution.v1"},
                                           {"client_name", "owner"},
                                           {"client_instance_id", "replay-owner"}});
        EXPECT_TRUE(r && r->contains("result"));
        return std::make_pair(std::move(c), r ? (*r)["result"]["client_id"].get<std::string>() : "");
    };
    auto [first, owner_id] = owner();
    json p = params("exit 0");
    p["client_id"] = owner_id;
    p["detach"] = true;
    auto started = first->call("execution/start", p);
    ASSERT_TRUE(started && started->contains("result"));
    const std::string session = (*started)["result"]["session_id"];
    const json get = {{"execution_id", (*started)["result"]["execution_id"]}};
    // Waits for the end of the run so that its last event is in the journal before the daemon is
    // stopped. The question goes over the owner's connection, not the fixture's.
    ASSERT_TRUE(testing::eventually([&] {
        auto r = first->call("execution/get", get);
        return r && r->contains("result") && (*r)["result"].value("state", "") == "completed";
    }));
    first.reset();
    ASSERT_TRUE(call("daemon/shutdown", json::object()).contains("result"));
    // The journal is edited below, so the daemon must have exited and can no longer write to it.
    ASSERT_TRUE(daemon->exit_status(10s));

    // The session's journal grows to 10200 events while the daemon is down...
    const fs::path journal = data / "durable" / "events" / (session + ".jsonl");
    // The file ends in a newline at size - 1, so the search for the previous one starts at size -
    // 2. For "a\nb\n" it finds index 1 and the last line starts at 2. With a single line rfind
    // gives npos, and npos + 1 wraps to 0, the start of the text.
    std::string text = testing::slurp(journal);
    const nlohmann::ordered_json last =
        nlohmann::ordered_json::parse(text.substr(text.rfind('\n', text.size() - 2) + 1));
    {
        std::ofstream out(journal, std::ios::app);
        for (std::uint64_t seq = last["sequence"].get<std::uint64_t>() + 1; seq <= 10200; ++seq) {
            // Copies the last real event and changes only its sequence and id; ordered_json keeps
            // the keys in the order in which they were written.
            nlohmann::ordered_json e = last;
            e["sequence"] = seq;
            // Adding to 100000000000 always gives twelve digits here, the length of a UUID's last
            // group: sequence 10200 ends in 100000010200.
            e["event_id"] = "evt_00000000-0000-4000-8000-" + std::to_string(100000000000ull + seq);
            out << e.dump() << '\n';
        }
    }
    // ...and one more event after the restart leaves only the newest 10000 in memory.
    start_daemon("restart.err");
    auto [again, same_owner] = owner();
    ASSERT_EQ(same_owner, owner_id);
    // The fixture's client does not own this session, so its replay must be refused.
    json refused = call("events/replay", {{"client_id", client_id}, {"session_id", session}, {"since", 0}});
    ASSERT_TRUE(refused.contains("error")) << refused.dump();

    std::vector<std::uint64_t> sequences;
    std::uint64_t since = 0;
    // Reads page after page, passing next_since back as the new cursor, until a page says that it
    // is not truncated.
    for (;;) {
        auto page = again->call("events/replay", {{"client_id", owner_id}, {"session_id", session}, {"since", since}});
        ASSERT_TRUE(page && page->contains("result")) << (page ? page->dump() : "");
        for (const json& e : (*page)["result"]["events"]) sequences.push_back(e["sequence"]);
        if (!(*page)["result"]["truncated"].get<bool>()) break;
        since = (*page)["result"]["next_since"];
    }
    ASSERT_GE(sequences.size(), 10201u);
    // Sequences start at 1, so entry i must hold i + 1. One gap or repeat, for instance where
    // journal and memory meet, shifts the rest and fails here.
    for (std::size_t i = 0; i < sequences.size(); ++i) ASSERT_EQ(sequences[i], i + 1) << i;

    // A cursor inside the journal-only part goes on right after it.
    auto middle = again->call("events/replay", {{"client_id", owner_id}, {"session_id", session}, {"since", 150}});
    ASSERT_TRUE(middle && middle->contains("result"));
    EXPECT_EQ((*middle)["result"]["events"][0]["sequence"], 151);
}

TEST_F(ExecutionProcess, ANulCharacterInWhatIsRunIsRefusedNamingTheField) {
    // The length is given because a string built from the literal alone would stop at the NUL and
    // hold just "a".
    const std::string nul("a\0b", 3);
    const fs::path ran = dir.path() / "ran";
    // Pairs the field name expected in the message with a change that spoils an otherwise valid
    // request. Arguments count from zero, so args[1] is the script after "-c".
    const std::pair<std::string, std::function<void(json&)>> cases[] = {
        {"program", [&](json& p) { p["program"] = "/bin/sh" + nul; }},
        {"args[1]", [&](json& p) { p["args"][1] = p["args"][1].get<std::string>() + nul; }},
        {"cwd", [&](json& p) { p["cwd"] = workspace.string() + nul; }},
        {"environment.set",
         [&](json& p) {
             // Here the variable's name holds the NUL, so the message names only environment.set;
             // in the next case the value does, and the variable can be named.
             p["environment"] = {{"set", {{"A" + nul, "1"}}}};
         }},
        {"environment.set.A",
         [&](json& p) {
             p["environment"] = {{"set", {{"A", nul}}}};
         }},
    };
    for (const auto& [field, change] : cases) {
        json p = params("touch '" + ran.string() + "'");
        change(p);
        json reply = call("execution/start", p);
        ASSERT_TRUE(reply.contains("error")) << field << ": " << reply.dump();
        EXPECT_EQ(reply["error"]["data"]["code"], "invalid_request") << reply.dump();
        EXPECT_EQ(reply["error"]["message"], "invalid request: " + field + " must not contain a NUL character");
        // The script would create this file, so its absence shows that the request was refused
        // before anything ran.
        EXPECT_FALSE(fs::exists(ran)) << field;
    }
}

// The octal numbers are the bytes C3 A9 and E2 9C 93. Four backslashes in the source are two in
// the script, which double quotes reduce to one, so printf receives \303 and writes that byte. The
// pauses keep the bytes in separate writes.
TEST_F(ExecutionProcess, CharactersWrittenAByteAtATimeComeBackWhole) {
    // "é✓" one byte per write, then an unfinished character on standard error as the last bytes.
    json h =
        start(params("for b in 303 251 342 234 223; do printf \"\\\\$b\"; sleep 0.05; done; printf '\\342\\234' >&2"));
    std::string out, err;
    for (const json& e : events(h["session_id"])) {
        if (e["kind"] == "stdout") out += e["payload"]["data"].get<std::string>();
        if (e["kind"] == "stderr") err += e["payload"]["data"].get<std::string>();
    }
    // Had any event been cut inside a character, the joined text would hold replacement characters
    // instead of these bytes.
    EXPECT_EQ(out, "\xC3\xA9\xE2\x9C\x93");
    // The two bytes left over from an unfinished three-byte character become a single U+FFFD,
    // which is EF BF BD in UTF-8.
    EXPECT_EQ(err, "\xEF\xBF\xBD");
}

TEST_F(ExecutionProcess, SameKeyTwiceIsOneExecutionAndShutdownEndsDetachedPipeRuns) {
    json p = params("exit 0");
    p["idempotency_key"] = "k-1";
    json first = start(p);
    // The first run is already over at this point, so the key must also be remembered for finished
    // executions.
    json again = start(p);
    EXPECT_EQ(again["execution_id"], first["execution_id"]);
    // The same key with other arguments is a different request and must be refused, not answered
    // with the earlier execution.
    p["args"] = {"-c", "exit 1"};
    json conflict = call("execution/start", p);
    ASSERT_TRUE(conflict.contains("error")) << conflict.dump();
    EXPECT_EQ(conflict["error"]["data"]["code"], "idempotency_conflict") << conflict.dump();

    json bg = sleep_params("30");
    bg["detach"] = true;
    json d = start(bg);
    ASSERT_EQ(d["state"], "detached");
    ASSERT_TRUE(call("daemon/shutdown", json::object()).contains("result"));
    EXPECT_EQ(daemon->exit_status(10s), 0) << daemon->stderr_text();
    // A pipe run's output has nowhere to go without its daemon: the shutdown ended it, on disk too.
    EXPECT_TRUE(sleep_gone(d["process"]["pid"]));
    // The daemon has exited and can no longer be asked, so the final state is read from the
    // execution's record on disk.
    const json record = json::parse(
        testkit::read_text(data / "durable" / "executions" / (d["execution_id"].get<std::string>() + ".json")), nullptr,
        false);
    EXPECT_EQ(record.value("state", ""), "terminated") << record.dump();
}

}  // namespace
}  // namespace tavrin::server

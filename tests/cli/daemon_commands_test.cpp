// The daemon-backed commands through the real binary, its auto-started daemon and real child
// processes, in a scratch HOME.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "scratch_home.hpp"
#include "support/line_client.hpp"

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::json_lines;
using test_support::parse_json;
using test_support::wait_until;
using ::testing::HasSubstr;

// A second client of the daemon speaking raw JSON-RPC on its own connection; a null reply
// when none came.
class RawClient {
public:
    explicit RawClient(const fs::path& socket) : line_(socket) {}

    // Ids count up from 1 on each client, so no two requests on its connection share one. A
    // missing reply becomes a null json, so a test can index the result and fail an expectation
    // instead of dereferencing an empty optional.
    json call(const std::string& method, const json& params) {
        return line_.call(method, params, ++id_).value_or(json());
    }

private:
    testkit::LineClient line_;
    int id_ = 0;
};

using DaemonCommands = test_support::ScratchHome;

// Output that is not JSON gives null. The tests index the result as a non-const json, where an
// absent key yields null; on a const json it would be undefined behaviour.
json parsed(const test_support::RunResult& r) { return parse_json(r.out).value_or(json()); }

// The steps build on one another. The first status call must come before any start, because the
// socket still being absent afterwards is what shows that asking launched nothing.
TEST_F(DaemonCommands, StatusNeverStartsADaemonAndStartStatusStopFollowOneAnother) {
    const auto before = tavrin({"daemon", "status"});
    EXPECT_EQ(before.exit_code, 1);
    EXPECT_EQ(before.out, "");
    EXPECT_THAT(before.err, HasSubstr("Error: no daemon is answering on " + socket().string()));
    EXPECT_FALSE(fs::exists(socket()));

    const auto started = tavrin({"daemon", "start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    json ready = parsed(started);
    EXPECT_EQ(ready["ready"], true);
    EXPECT_EQ(ready["protocol_versions"], json::array({"tavrin.execution.v1"}));
    EXPECT_TRUE(fs::is_socket(socket()));
    // perms::all is 0777, so this compares the bits of owner, group and others exactly: the socket
    // must be 0600, and any access for group or others fails.
    EXPECT_EQ(fs::status(socket()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Read without waiting: by the time start returns, the daemon must already have logged that it
    // is ready.
    EXPECT_THAT(test_support::slurp_file(data_dir() / "daemon.stderr.log"), HasSubstr("tavrin runtime ready on "));

    // A second start finds the running daemon.
    json again = parsed(tavrin({"daemon", "start"}));
    EXPECT_EQ(again["generation"], ready["generation"]);

    // this-> is needed here, because the new variable already hides the fixture's method of the
    // same name inside its own initializer.
    auto status = this->status(data_dir());
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["running"], true);
    EXPECT_EQ((*status)["ready"]["generation"], ready["generation"]);
    EXPECT_EQ((*status)["identity"]["generation"], ready["generation"]);
    const pid_t pid = (*status)["identity"]["pid"].get<pid_t>();
    // Signal 0 delivers nothing and only checks that the process exists and may be signalled. The
    // pid is kept for the opposite check after the stop.
    EXPECT_EQ(::kill(pid, 0), 0);
    // The command line's identity is kept in the data directory.
    EXPECT_EQ(fs::status(data_dir() / "cli_instance_id").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const auto stopped = tavrin({"daemon", "stop"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(parsed(stopped), json({{"ok", true}}));
    EXPECT_FALSE(fs::exists(socket()));
    // There is no polling, so stop itself has to wait for the end. A process that has exited but
    // was not yet reaped would still be found by kill, so it must be reaped as well.
    EXPECT_NE(::kill(pid, 0), 0) << "the daemon process is gone when stop returns";

    const auto after = tavrin({"daemon", "status"});
    EXPECT_EQ(after.exit_code, 1);
    EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(DaemonCommands, ADaemonThatCannotStartIsReportedWithItsOwnWords) {
    ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
    // A second data directory under the same HOME meets the primary lock of the first daemon.
    const auto other = tavrin_in(home() / "other", {"daemon", "start"});
    EXPECT_EQ(other.exit_code, 1);
    // The three fragments are the failure, its cause as the daemon put it, and the log file to
    // look in.
    EXPECT_THAT(other.err, HasSubstr("exited before it was ready"));
    EXPECT_THAT(other.err, HasSubstr("primary"));
    EXPECT_THAT(other.err, HasSubstr("daemon.stderr.log"));
}

// No daemon is started by hand, so the first exec has to launch one. Its pid and generation are
// noted after that run and compared again after two more, one of which fails.
TEST_F(DaemonCommands, ExecRunsThroughAnAutoStartedDaemonAndReusesIt) {
    const auto first = tavrin({"exec", "--", "echo", "hello"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    json handle = parsed(first);
    EXPECT_EQ(handle["state"], "completed");
    EXPECT_TRUE(handle["execution_id"].get<std::string>().starts_with("exec_"));
    EXPECT_TRUE(fs::is_socket(socket()));
    auto status = this->status(data_dir());
    ASSERT_TRUE(status);

    const auto streamed = tavrin({"exec", "--jsonl", "--", "echo", "hello"});
    ASSERT_EQ(streamed.exit_code, 0) << streamed.err;
    std::vector<json> lines = json_lines(streamed.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_FALSE(lines.front().contains("kind")) << "the handle comes first";
    const std::string execution_id = lines.front()["execution_id"];
    bool saw_hello = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["execution_id"], execution_id);
        // Searching the dumped payload finds the text whichever member of the payload holds it.
        if (lines[i]["kind"] == "stdout" && lines[i]["payload"].dump().find("hello") != std::string::npos)
            saw_hello = true;
    }
    EXPECT_TRUE(saw_hello) << streamed.out;
    // A handle and four events, for example, must come with exactly five newlines; a document
    // spread over several lines would add more.
    EXPECT_EQ(std::count(streamed.out.begin(), streamed.out.end(), '\n'), static_cast<long>(lines.size()))
        << "every line is one compact JSON document";

    // The program's own status, 3, becomes the status of exec, and the handle is still printed,
    // with the state "failed".
    const auto failing = tavrin({"exec", "--", "sh", "-c", "exit 3"});
    EXPECT_EQ(failing.exit_code, 3) << failing.err;
    EXPECT_EQ(parsed(failing)["state"], "failed");

    auto later = this->status(data_dir());
    ASSERT_TRUE(later);
    EXPECT_EQ((*later)["identity"]["pid"], (*status)["identity"]["pid"]);
    EXPECT_EQ((*later)["identity"]["generation"], (*status)["identity"]["generation"]);
}

TEST_F(DaemonCommands, DetachedRunsReturnAtOnceAndAreFollowedOrInterrupted) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto detached = tavrin({"exec", "--detach", "--", "sleep", "30"});
    ASSERT_EQ(detached.exit_code, 0) << detached.err;
    // The limit lies between the two outcomes: an exec that waited for its program would need at
    // least 30 seconds, while 10 leave room for the daemon to start first.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    json handle = parsed(detached);
    // Both ids are needed below: the execution's to interrupt it, the session's to read its
    // events. The conversion throws if the member is absent, which fails the test here.
    const std::string id = handle["execution_id"];
    const std::string session = handle["session_id"];

    const auto interrupted = tavrin({"execution", "interrupt", id});
    ASSERT_EQ(interrupted.exit_code, 0) << interrupted.err;
    // Polled, because the interrupt may return before the process has ended. Each attempt runs the
    // events command afresh and accepts either kind of event, but only for this execution.
    EXPECT_TRUE(wait_until(
        [&] {
            // A copy rather than a const reference, so that indexing a key the event lacks gives
            // null.
            for (json e : json_lines(tavrin({"session", "events", session, "--jsonl"}).out)) {
                if (e["execution_id"] == id && (e["kind"] == "process_interrupted" || e["kind"] == "process_exited"))
                    return true;
            }
            return false;
        },
        std::chrono::seconds(10)));

    // --jsonl keeps following a detached run until it is final.
    const auto followed = tavrin({"exec", "--detach", "--jsonl", "--", "sh", "-c", "sleep 0.3; echo later"});
    ASSERT_EQ(followed.exit_code, 0) << followed.err;
    std::vector<json> lines = json_lines(followed.out);
    // The handle and at least one event. The program prints 0.3 seconds after it starts, so
    // finding its output shows that the stream stayed open beyond the detached start.
    ASSERT_GE(lines.size(), 2u);
    bool saw_later = false;
    for (json e : lines)
        if (e["kind"] == "stdout" && e["payload"].dump().find("later") != std::string::npos) saw_later = true;
    EXPECT_TRUE(saw_later) << followed.out;
}

// S and C name nothing that exists. The expected errors are about the arguments alone, and the
// absent socket at the end shows that they were refused before a daemon was needed.
TEST_F(DaemonCommands, RefusedArgumentsNeverReachADaemon) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Blank entries in a permission list are dropped: " , " leaves nothing and counts as no
    // permissions at all, while "read_events, ,nope" passes its first entry, skips the blank and
    // fails on the third, which the error names.
    const std::vector<Case> cases = {
        {{"session", "grant", "S", "--to", "C"}, "Error: grant requires --role and/or --permissions\n"},
        {{"session", "grant", "S", "--to", "C", "--permissions", " , "},
         "Error: grant requires --role and/or --permissions\n"},
        {{"session", "grant", "S", "--to", "C", "--permissions", "read_events, ,nope"},
         "Error: unknown permission 'nope'\n"},
        {{"session", "can", "S", "write"}, "Error: unknown action 'write'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto r = tavrin(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.error);
    }
    EXPECT_FALSE(fs::exists(socket()));
}

// Each tavrin call is a process of its own, yet all of them must count as the session's one owner,
// while `other` is a second client on a lasting connection. The same replay request is sent before
// the grant, during it and after the revocation, and may succeed only in the middle.
TEST_F(DaemonCommands, SessionGroupSharesASessionWithAReader) {
    const auto created = tavrin({"session", "create"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    // The id is the first line of the output. Without a newline, find gives npos and substr keeps
    // the whole text.
    const std::string session = created.out.substr(0, created.out.find('\n'));
    ASSERT_TRUE(session.starts_with("sess_")) << created.out;

    const auto listed = tavrin({"session", "list"});
    EXPECT_THAT(listed.out, HasSubstr(session + "\t"));
    json list = parsed(tavrin({"session", "list", "--json"}));
    ASSERT_TRUE(list.is_array());
    // The scratch HOME starts empty, so the session just created must be the only one.
    EXPECT_EQ(list.size(), 1u);

    // Relies on the session commands above having left a daemon listening on the socket.
    RawClient other(socket());
    json hello = other.call("client/register", {{"protocol_version", "tavrin.execution.v1"}, {"client_name", "other"}});
    const std::string other_id = hello["result"]["client_id"];
    ASSERT_FALSE(other_id.empty()) << hello.dump();
    json replay = {{"client_id", other_id}, {"session_id", session}, {"since", 0}};
    EXPECT_TRUE(other.call("events/replay", replay).contains("error")) << "no access before the grant";

    const auto granted = tavrin({"session", "grant", session, "--to", other_id, "--role", "reader"});
    ASSERT_EQ(granted.exit_code, 0) << granted.err;
    const std::string grant_id = granted.out.substr(0, granted.out.find('\n'));
    ASSERT_TRUE(grant_id.starts_with("grant_")) << granted.out;

    EXPECT_TRUE(other.call("events/replay", replay).contains("result"));
    json can_write =
        other.call("session/can", {{"client_id", other_id}, {"session_id", session}, {"action", "write_input"}});
    // Asking is not an error: session/can gives a normal result with allowed set to false. The
    // write itself, next, must be refused with an error, so both the answer and its enforcement
    // are checked.
    EXPECT_EQ(can_write["result"]["allowed"], false) << can_write.dump();
    json write = other.call("session/write", {{"client_id", other_id}, {"session_id", session}, {"data", "aGk="}});
    EXPECT_TRUE(write.contains("error")) << write.dump();

    const auto grants = tavrin({"session", "grants", session});
    // Tab-separated columns: the grant's id, the client it was given to, and the permissions the
    // reader role stands for. The state is the last column, hence the newline in the next check.
    EXPECT_THAT(grants.out, HasSubstr(grant_id + "\tclient_id:" + other_id + "\tdiscover,read_metadata,read_events"));
    EXPECT_THAT(grants.out, HasSubstr("\tactive\n"));

    json permissions = parsed(tavrin({"session", "permissions", session}));
    EXPECT_EQ(permissions["is_owner"], true);
    // This command prints JSON with or without --json, unlike "session can" below, which prints a
    // sentence unless --json is given.
    EXPECT_EQ(tavrin({"session", "permissions", session, "--json"}).out,
              tavrin({"session", "permissions", session}).out);
    EXPECT_EQ(tavrin({"session", "can", session, "write_input"}).out, "write_input: allowed (owner)\n");
    EXPECT_EQ(parsed(tavrin({"session", "can", session, "close", "--json"}))["allowed"], true);

    const auto revoked = tavrin({"session", "revoke", session, grant_id});
    ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
    EXPECT_EQ(revoked.out, "revoked " + grant_id + "\n");
    // Sent on the same connection without registering again, so the revocation must take hold for
    // a client that is already connected.
    EXPECT_TRUE(other.call("events/replay", replay).contains("error")) << "no access after the revocation";
    // A revoked grant stays in the list and only its state changes.
    EXPECT_THAT(tavrin({"session", "grants", session}).out, HasSubstr("\trevoked\n"));

    const auto events = json_lines(tavrin({"session", "events", session, "--jsonl"}).out);
    // No program has run in this session, so these are events of the session itself.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["session_id"], session);
    json page = parsed(tavrin({"session", "events", session, "--since", "1"}));
    ASSERT_TRUE(page["events"].is_array());
    // The cursor is exclusive: --since 1 leaves out the event with sequence 1 and begins after it.
    for (json e : page["events"]) EXPECT_GT(e["sequence"].get<std::uint64_t>(), 1u);

    const auto closed = tavrin({"session", "close", session});
    ASSERT_EQ(closed.exit_code, 0) << closed.err;
    EXPECT_EQ(parsed(closed), json({{"ok", true}}));
}

// The order matters: the first request must find no daemon, the second a running one. The
// generation in the second reply tells which of them answered.
TEST_F(DaemonCommands, ServeStdioAnswersInProcessAndThroughALiveDaemon) {
    const std::string ready_request = R"({"jsonrpc":"2.0","id":1,"method":"runtime/ready"})"
                                      "\n";
    // The input ends after one request, so serve must answer it and then exit with 0 at the end of
    // its input.
    const auto alone = tavrin({"serve", "--stdio"}, ready_request);
    ASSERT_EQ(alone.exit_code, 0) << alone.err;
    json in_process = parsed(alone);
    EXPECT_EQ(in_process["id"], 1);
    EXPECT_EQ(in_process["result"]["ready"], true);
    EXPECT_FALSE(fs::exists(socket())) << "the in-process front starts no daemon";

    ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
    auto status = this->status(data_dir());
    ASSERT_TRUE(status);
    const auto proxied = tavrin({"serve", "--stdio"}, ready_request);
    ASSERT_EQ(proxied.exit_code, 0) << proxied.err;
    json through = parsed(proxied);
    EXPECT_EQ(through["result"]["ready"], true);
    EXPECT_EQ(through["result"]["generation"], (*status)["identity"]["generation"]) << "answered by the daemon";

    // "shutdown" ends the front, not the daemon behind it; earlier answers come first.
    const std::string session_input =
        R"({"jsonrpc":"2.0","id":"a","method":"client/register","params":{"protocol_version":"tavrin.execution.v1","client_name":"stdio"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":"b","method":"shutdown"})"
        "\n"
        R"({"jsonrpc":"2.0","id":"c","method":"runtime/ready"})"
        "\n";
    const auto ended = tavrin({"serve", "--stdio"}, session_input);
    ASSERT_EQ(ended.exit_code, 0) << ended.err;
    std::vector<json> replies = json_lines(ended.out);
    // Three requests but two replies: "c" follows the shutdown and must get no answer.
    ASSERT_EQ(replies.size(), 2u) << ended.out;
    EXPECT_EQ(replies[0]["id"], "a");
    EXPECT_TRUE(replies[0]["result"].contains("client_id"));
    EXPECT_EQ(replies[1], json({{"id", "b"}, {"jsonrpc", "2.0"}, {"result", {{"ok", true}}}}));
    EXPECT_TRUE(this->status(data_dir())) << "the daemon keeps running";
}

TEST_F(DaemonCommands, EndpointAndCapabilitiesDescribeTheDataDirectory) {
    const auto endpoint = tavrin({"endpoint", "--json"});
    ASSERT_EQ(endpoint.exit_code, 0) << endpoint.err;
    EXPECT_EQ(endpoint.out, tavrin({"endpoint"}).out);
    json e = parsed(endpoint);
    EXPECT_EQ(e["protocol_versions"], json::array({"tavrin.execution.v1"}));
    EXPECT_EQ(e["preferred_transport"], "unix_jsonrpc");
    EXPECT_EQ(e["unix_socket"], socket().string());
    EXPECT_EQ(e["stdio"], true);
    EXPECT_EQ(e["mcp"], true);
    EXPECT_TRUE(e.contains("http"));
    // A transport missing from the listing reads as null, which is not a boolean, so this also
    // checks that all five are present.
    for (const char* name : {"unix_jsonrpc", "stdio_jsonrpc", "mcp", "acp", "http"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(e["transports"][name]["available"].is_boolean());
    }
    EXPECT_EQ(e["transports"]["unix_jsonrpc"]["path"], socket().string());
    EXPECT_EQ(e["transports"]["unix_jsonrpc"]["available"], false) << "no daemon runs";
    EXPECT_EQ(e["transports"]["stdio_jsonrpc"]["command"], json::array({"tavrin", "serve", "--stdio"}));
    EXPECT_EQ(e["transports"]["http"]["authentication"], "bearer");
    // Members in the order the listing declares them.
    EXPECT_LT(endpoint.out.find("\"protocol_versions\""), endpoint.out.find("\"preferred_transport\""));
    // Order is checked in the raw text, because the parsed json sorts its keys and would hide it.
    EXPECT_LT(endpoint.out.find("\"transports\""), endpoint.out.find("\"unix_socket\": \""));

    ASSERT_EQ(tavrin({"daemon", "start"}).exit_code, 0);
    EXPECT_EQ(parsed(tavrin({"endpoint"}))["transports"]["unix_jsonrpc"]["available"], true);

    const auto capabilities = tavrin({"capabilities"});
    ASSERT_EQ(capabilities.exit_code, 0) << capabilities.err;
    EXPECT_EQ(capabilities.out, tavrin({"capabilities", "--json"}).out);
    json c = parsed(capabilities);
    // Asserted before the loop, which would otherwise pass over an empty object without checking a
    // thing.
    ASSERT_EQ(c["capabilities"].size(), 20u);
    // The expected value is computed from the name: false for native_resume, true for the other
    // 19.
    for (const auto& [flag, value] : c["capabilities"].items()) EXPECT_EQ(value, flag != "native_resume") << flag;
    EXPECT_EQ(c["platform"]["os"], "linux");
    EXPECT_EQ(c["protocol_versions"], json::array({"tavrin.execution.v1"}));
    EXPECT_TRUE(c["runtime_version"].is_string());
}

TEST_F(DaemonCommands, RecoveryCommandsReadTheDaemonsStartUpRecovery) {
    // The first command in an empty HOME, so it has to bring up the daemon whose recovery it
    // lists.
    const auto list = tavrin({"recovery", "list"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_TRUE(parsed(list).is_object()) << list.out;
    const std::string session = tavrin({"session", "create", "--persistent"}).out;
    const auto status = tavrin({"recovery", "status", session.substr(0, session.find('\n')), "--json"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    EXPECT_TRUE(parsed(status).is_object()) << status.out;
    const auto unknown = tavrin({"recovery", "status", "sess_unknown"});
    EXPECT_EQ(unknown.exit_code, 1);
    // The text after "Error: " is a JSON object, not a plain sentence.
    EXPECT_THAT(unknown.err, HasSubstr("Error: {"));
}

TEST_F(DaemonCommands, MakeRunShowsAnExecutionAndItsReplayedEvents) {
    // From tests/cli/ and this file's name, the three parent_path calls give tests/cli, then
    // tests, then the root that holds scripts.
    const fs::path script = fs::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" / "run.sh";
    ASSERT_TRUE(fs::exists(script)) << script;
    // env() gives the script the scratch HOME, so the daemon it starts is the one the status check
    // at the end finds.
    const auto run = test_support::run_program("/bin/bash", {script.string(), TAVRIN_BIN_PATH}, env());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("\"state\": \"completed\""));
    EXPECT_THAT(run.out, HasSubstr("stdout  {\"data\":\"hello from a tavrin execution\\n\""));
    EXPECT_THAT(run.out, HasSubstr("execution_completed"));
    EXPECT_TRUE(this->status(data_dir())) << "the daemon it started on $HOME/.tavrin keeps running";
}

}  // namespace
}  // namespace tavrin::cli

// The three demonstrations through the real programs in a scratch HOME, each checked for what it
// prints and for what it leaves running.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <set>

#include "cli/scratch_home.hpp"
#include "client/fake_daemon.hpp"
#include "client/transport.hpp"
#include "support/scratch.hpp"

namespace tavrin::reference_client {
namespace {

namespace fs = std::filesystem;
using cli::test_support::json_lines;
using cli::test_support::parse_json;
using cli::test_support::RunResult;
using nlohmann::json;
using ::testing::HasSubstr;

// Processes (zombies aside) whose command line names `dir` or whose working directory lies in it.
std::vector<std::string> processes_in(const fs::path& dir) {
    // Every entry of /proc is looked at once. A process counts if its command line holds the
    // directory's path anywhere or if its working directory starts with that path, so a child that
    // was started with relative arguments is found as well.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // The digit test comes first, so std::stoi is reached only for names that are process
        // numbers and not for entries such as "self" or "meminfo", on which it would throw. The
        // test program itself is left out.
        if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
        std::string cmdline = testkit::read_text(entry.path() / "cmdline");
        // The kernel separates the arguments with NUL bytes; blanks in their place make the text
        // readable when it is printed in a failure message.
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        // With an error code, a process that has ended since the listing, or whose link may not be
        // read, gives an empty path instead of an exception that would end the scan.
        std::error_code ec;
        const std::string cwd = fs::read_symlink(entry.path() / "cwd", ec).string();
        // The state letter in "stat" follows the command name in parentheses, so "4711 (sh) Z
        // 4700" is a zombie: it has ended and only waits to be reaped, and so does not count as
        // left running.
        if (testkit::read_text(entry.path() / "stat").find(") Z") != std::string::npos) continue;
        if (cmdline.find(dir.string()) != std::string::npos || cwd.rfind(dir.string(), 0) == 0)
            found.push_back(name + " " + cmdline);
    }
    return found;
}

// Nothing of a run left after a moment for closed sessions to end.
::testing::AssertionResult nothing_left(const fs::path& dir) {
    // A single look right after the program's exit could still meet processes that are on their
    // way out, so the scan is repeated for up to five seconds.
    if (cli::test_support::wait_until([&] { return processes_in(dir).empty(); }, std::chrono::seconds(5)))
        return ::testing::AssertionSuccess();
    // The scan for the message is a new one: a process that ends between the last poll and this
    // line is missing from the list, so the failure can come with fewer lines than expected, or
    // with none.
    auto failure = ::testing::AssertionFailure();
    for (const auto& p : processes_in(dir)) failure << p << "\n";
    return failure;
}

// nlohmann::json keeps its members sorted by name, so the result is in alphabetical order whatever
// the program printed. Use it to check which members exist, and printed_keys() to check their
// order.
std::vector<std::string> keys_of(const json& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
}

// Member names of a printed object in the order they were printed.
std::vector<std::string> printed_keys(const std::string& text) {
    // ordered_json keeps the members in the order of the text; the plain json type would sort them
    // and hide a change of order.
    auto ordered = nlohmann::ordered_json::parse(text);
    std::vector<std::string> out;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) out.push_back(it.key());
    return out;
}

// Runs the reference client as a separate process and keeps all its reference files in one
// directory of the scratch HOME. Several runs within one test therefore share the stored client
// identity, which is what the repeated runs rely on. The data directory is chosen per call through
// in(), so a test can work with a daemon other than the one of data_dir().
class Demos : public cli::test_support::ScratchHome {
protected:
    // The arguments go to the program as given; the directories come from in() or from the test
    // itself. `extra` is appended after the fixture's own variables.
    RunResult rc(std::vector<std::string> args, std::vector<std::string> extra = {}) {
        auto env = this->env();
        env.push_back("TAVRIN_ALLOW_SECONDARY_DAEMON=1");
        env.insert(env.end(), extra.begin(), extra.end());
        return cli::test_support::run_program(TAVRIN_REFERENCE_CLIENT_PATH, args, env);
    }
    fs::path ref() const { return home() / "r"; }
    // Puts the two directory options in front of the subcommand: {"demo", "--json"} becomes
    // --data-dir D --reference-dir <home>/r demo --json. They have to stand there, since the
    // program takes them before the subcommand. The result of the status call is dropped because
    // no daemon needs to run yet at this point.
    std::vector<std::string> in(const fs::path& data, std::vector<std::string> args) {
        (void)tavrin_in(data, {"daemon", "status"});  // its daemon is stopped at the end
        args.insert(args.begin(), {"--data-dir", data.string(), "--reference-dir", ref().string()});
        return args;
    }
    // A missing file and a file that doesn't begin with a number both make the extraction fail and
    // give nullopt, so callers can tell "no pid" from a pid.
    std::optional<pid_t> daemon_pid(const fs::path& data) {
        std::ifstream f(data / "runtime.pid");
        pid_t pid = 0;
        if (f >> pid) return pid;
        return std::nullopt;
    }
};

// Compared as a whole with the printed member names, so a member that is added, dropped or moved
// in the demo's JSON summary has to be changed here too.
const std::vector<std::string> kSummaryOrder = {"status",
                                                "client_id",
                                                "session_id",
                                                "execution_id",
                                                "reconnected",
                                                "process_survived_disconnect",
                                                "events_replayed",
                                                "disconnected_period_events",
                                                "verification_passed",
                                                "interrupt_delivered",
                                                "cleanup_completed",
                                                "registration",
                                                "recovery_status",
                                                "resume_mode",
                                                "cursor_before_disconnect",
                                                "cursor_after_replay",
                                                "daemon_id",
                                                "second_session_id",
                                                "gap_detected",
                                                "mode"};

// Four runs share one data directory and one reference directory: two with --json, one with
// --jsonl and one as plain text. Each later run meets the daemon and the identity that the earlier
// ones left behind, so leftovers that would disturb a repetition show up here.
TEST_F(Demos, DisconnectAndReconnectPassesAgainAndAgain) {
    // Collects the session ids of the runs; insert() reports false for an id already present, so
    // the second run fails the check if it reuses the first run's session.
    std::set<std::string> sessions;
    for (int run = 0; run < 2; ++run) {
        auto r = rc(in(data_dir(), {"demo", "--json"}));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(printed_keys(r.out), kSummaryOrder);
        // Text that doesn't parse becomes a null value, whose members read as null, so the
        // comparisons below fail with a message instead of reading an empty optional.
        auto s = parse_json(r.out).value_or(json());
        for (const char* flag : {"reconnected", "process_survived_disconnect", "verification_passed",
                                 "interrupt_delivered", "cleanup_completed"})
            EXPECT_EQ(s[flag], true) << flag;
        EXPECT_EQ(s["gap_detected"], false);
        // The number of events and the cursors depend on timing, so only bounds are checked:
        // something happened while the client was away, and the replay moved the cursor forward.
        EXPECT_GE(s["disconnected_period_events"].get<int>(), 1);
        EXPECT_GT(s["cursor_after_replay"].get<int>(), s["cursor_before_disconnect"].get<int>());
        // The same value is expected from the first run, which starts without an identity file,
        // and from the second, which finds one.
        EXPECT_EQ(s["registration"], "resumed");
        EXPECT_EQ(s["recovery_status"], "nativeattachavailable");
        EXPECT_EQ(s["resume_mode"], "nativeattach");
        EXPECT_EQ(s["mode"], "normal_reconnect");
        // The printed id has to be the one stored on disk, since that is what a later run resumes
        // with.
        EXPECT_EQ(s["client_id"], parse_json(testkit::read_text(ref() / "client.json")).value_or(json())["client_id"]);
        EXPECT_TRUE(sessions.insert(s["session_id"]).second);
    }
    EXPECT_TRUE(nothing_left(ref() / "fixture-workspace"));

    // With both options given, the line form wins: the output is one compact object per line
    // instead of a single indented summary.
    auto lines = rc(in(data_dir(), {"demo", "--json", "--jsonl"}));
    ASSERT_EQ(lines.exit_code, 0) << lines.err;
    auto parsed = json_lines(lines.out);
    ASSERT_EQ(parsed.size(), 3u) << lines.out;
    EXPECT_EQ(parsed[0]["event"], "client_ready");
    // The event spells the registration with a capital letter, while the summary above has
    // "resumed"; both spellings are part of the output.
    EXPECT_EQ(parsed[0]["registration"], "Resumed");
    // keys_of() sorts, so this pins the set of members and not their printed order.
    EXPECT_EQ(keys_of(parsed[1]), (std::vector<std::string>{"cursor", "event", "ticks_before"}));
    // rfind gives the start of the last event. Its summary has sorted members, so
    // "cleanup_completed" comes first here, whereas kSummaryOrder begins with "status".
    EXPECT_THAT(lines.out.substr(lines.out.rfind("{\"event\"")),
                ::testing::StartsWith("{\"event\":\"demo_summary\",\"summary\":{\"cleanup_completed\""));
    EXPECT_FALSE(parsed[2]["summary"].contains("error"));
    // No blank anywhere proves the compact form, and also that no printed value contains one.
    EXPECT_EQ(lines.out.find(' '), std::string::npos);

    auto text = rc(in(data_dir(), {"demo"}));
    ASSERT_EQ(text.exit_code, 0) << text.err;
    std::vector<std::string> printed;
    // Splits at the newlines: "a\nb\n" gives "a" and then "b", after which `at` equals the size,
    // 4, and the loop ends without an empty last piece.
    for (std::size_t at = 0; at < text.out.size();) {
        const auto nl = text.out.find('\n', at);
        printed.push_back(text.out.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_EQ(printed.size(), 8u) << text.out;
    EXPECT_EQ(printed[0], "Tavrin discovered");
    EXPECT_EQ(printed[1], "client resumed");
    EXPECT_EQ(printed[3], "process survived disconnect");
    EXPECT_EQ(printed[7], "status=passed");
}

// Here the demo ends the daemon itself in place of the connection. The pid file is read before and
// after, to show that a different daemon process took over.
TEST_F(Demos, DaemonRestartFindsTheSessionAgain) {
    for (int run = 0; run < 2; ++run) {
        // connect starts a daemon if none is running, so runtime.pid names a live process before
        // the demo replaces it.
        ASSERT_EQ(rc(in(data_dir(), {"connect"})).exit_code, 0);
        const auto before = daemon_pid(data_dir());
        ASSERT_TRUE(before);
        auto r = rc(in(data_dir(), {"demo", "--kill-daemon", "--json"}));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        auto s = parse_json(r.out).value_or(json());
        EXPECT_EQ(s["status"], "passed");
        EXPECT_EQ(s["mode"], "daemon_restart");
        // In this mode the session's process is expected to be lost, and the demo still reports
        // "passed"; in the normal reconnect the same flag has to be true.
        EXPECT_EQ(s["process_survived_disconnect"], false);
        EXPECT_EQ(s["interrupt_delivered"], true);
        const auto after = daemon_pid(data_dir());
        ASSERT_TRUE(after);
        EXPECT_NE(*after, *before);
        // Signal 0 delivers nothing and only tells whether the process exists.
        EXPECT_EQ(::kill(*after, 0), 0);
        // The old daemon may still be ending when the demo returns, so its pid gets up to three
        // seconds to disappear.
        EXPECT_TRUE(cli::test_support::wait_until([&] { return ::kill(*before, 0) != 0; }, std::chrono::seconds(3)));
    }
    EXPECT_TRUE(nothing_left(ref() / "fixture-workspace"));
}

// runtime.pid is overwritten with numbers that don't belong to the daemon. The demo is asked to
// kill the daemon and still has to pass, without sending a signal to the number it finds in the
// file.
TEST_F(Demos, AnUntrustedRuntimePidIsNeverSignalled) {
    ASSERT_EQ(rc(in(data_dir(), {"connect"})).exit_code, 0);
    // Remembered here because the loop overwrites the file, which is the only place the test has
    // the number from.
    const pid_t daemon = *daemon_pid(data_dir());
    // A live process of the same user that is no daemon, which makes its pid a plausible but wrong
    // entry. The sixty seconds limit its life should the test stop early.
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execl("/bin/sleep", "sleep", "60", nullptr);
        ::_exit(127);
    }
    // Zero is a case of its own: kill() with pid 0 reaches every process of the caller's group.
    // The second value names an existing process that has nothing to do with the data directory.
    for (const std::string& forged : {std::string("0"), std::to_string(sleeper)}) {
        testkit::write_text(data_dir() / "runtime.pid", forged + "\n");
        auto args = in(data_dir(), {"demo", "--kill-daemon", "--json"});
        // setsid gives the client a session and process group of its own, so a signal to pid 0
        // would reach the client's group and not the test program. With -w it waits for the client
        // and returns its exit status, which is checked below.
        args.insert(args.begin(), {"-w", TAVRIN_REFERENCE_CLIENT_PATH});
        // rc() always starts the client directly, so the environment is put together here for the
        // run through setsid.
        auto env = this->env();
        env.push_back("TAVRIN_ALLOW_SECONDARY_DAEMON=1");
        auto r = cli::test_support::run_program("/usr/bin/setsid", args, env);
        EXPECT_EQ(r.exit_code, 0) << forged << r.out << r.err;
        EXPECT_EQ(parse_json(r.out).value_or(json())["status"], "passed");
        EXPECT_EQ(::kill(sleeper, 0), 0);
        EXPECT_EQ(::kill(daemon, 0), 0);
    }
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    // Puts the true number back, so that the file names the running daemon again once the test is
    // over.
    testkit::write_text(data_dir() / "runtime.pid", std::to_string(daemon) + "\n");
}

// Three clients with separate identities work on a data directory of their own. The second run has
// to find the identities of the first.
TEST_F(Demos, MultiClientIsolationHoldsAcrossRuns) {
    const fs::path m = home() / "m";
    // Client id by instance name, filled in the first run and compared in the second.
    std::map<std::string, std::string> ids;
    for (int run = 0; run < 2; ++run) {
        auto r = rc(in(m, {"multi-client-demo", "--json"}));
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(printed_keys(r.out),
                  (std::vector<std::string>{"status", "private_session_hidden", "reader_replay_allowed",
                                            "reader_control_denied", "controller_write_allowed",
                                            "controller_interrupt_allowed", "revocation_effective",
                                            "restart_preserved_permissions", "cleanup_completed", "session_id"}));
        auto s = parse_json(r.out).value_or(json());
        EXPECT_EQ(s["status"], "passed");
        for (const char* name : {"owner-client", "reader-client", "controller-client"}) {
            const fs::path file = ref() / (std::string(name) + ".json");
            // The mask drops the file type bits, so only the permissions are compared: read and
            // write for the owner, nothing for others.
            EXPECT_EQ(testkit::mode_of(file) & 0777, 0600u) << name;
            auto identity = *parse_json(testkit::read_text(file));
            EXPECT_EQ(identity["client_instance_id"], name);
            const std::string id = identity["client_id"];
            // In the first run the comparison that follows sees the value just stored; it has its
            // effect in the second run, where a newly registered client would show another id.
            if (run == 0) ids[name] = id;
            EXPECT_EQ(ids[name], id) << name;
        }
    }
    EXPECT_TRUE(nothing_left(ref() / "fixture-workspace"));

    // A third run without --json prints the same results as name=value lines, with the status
    // first.
    auto lines = rc(in(m, {"multi-client-demo"}));
    EXPECT_EQ(lines.exit_code, 0) << lines.err;
    EXPECT_THAT(lines.out, ::testing::StartsWith("status=passed\nprivate_session_hidden=true\n"));
    EXPECT_EQ(lines.err, "");
}

// A proxy in front of the daemon answers the reader's write and resize with "not visible":
// not a denial, so the reader's control check fails.
TEST_F(Demos, OnlyARealDenialCountsAsDenied) {
    const fs::path m = home() / "m";
    const fs::path real_socket = m / "runtime.sock";
    // Starts the real daemon, so that its socket exists before the proxy has to forward to it.
    ASSERT_EQ(rc(in(m, {"connect"})).exit_code, 0);
    const fs::path fake = home() / "fake-tavrin";
    // The script sends the client to the proxy by printing FAKE_ENDPOINT for any "endpoint" call.
    // "daemon start" is passed on to the real program, since the scenario restarts its daemon.
    // Everything else, "doctor" included, fails, so the real socket can't be learned that way.
    testkit::write_text(fake,
                        std::string("#!/bin/sh\ncase \"$*\" in *endpoint*) printf '%s' \"$FAKE_ENDPOINT\"; exit 0;;\n"
                                    "  *'daemon start'*) exec ") +
                            TAVRIN_BIN_PATH + " \"$@\";; esac\nexit 1\n");
    ::chmod(fake.c_str(), 0755);
    const fs::path proxy_socket = home() / "proxy.sock";
    // One connection to the real daemon for each client connection, so that the daemon sees the
    // clients apart. It is declared before the proxy, as is `reader`, because the handler refers
    // to both and the proxy is destroyed first.
    std::map<int, std::unique_ptr<client::LineConnection>> upstream;
    std::set<int> reader;
    using client::testing::Answer;
    client::testing::FakeDaemon proxy(proxy_socket, [&](const client::testing::SeenRequest& r, std::size_t) -> Answer {
        // The instance name appears when a client introduces itself, so the connection number is
        // noted here and later requests are matched by it.
        if ((r.method == "client/resume" || r.method == "client/register") &&
            r.params.value("client_instance_id", "") == "reader-client")
            reader.insert(r.connection);
        // The reader's two control requests are answered here and never reach the daemon. Those of
        // the owner and the controller go through.
        if ((r.method == "session/write" || r.method == "session/resize") && reader.contains(r.connection))
            return Answer::error({{"code", -32000},
                                  {"message", "session not found"},
                                  {"data",
                                   {{"code", "session_not_found_or_not_visible"},
                                    {"message", "session not found"},
                                    {"retryable", false},
                                    {"correlation_id", "c"}}}});
        // The second attempt is for a connection that broke when the daemon was restarted: the
        // first attempt fails on it, it is dropped, and the next round opens a new one. If that
        // fails too, the client's connection is closed.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto& up = upstream[r.connection];
            if (!up) {
                auto opened = client::open_connection(real_socket);
                if (!opened) return Answer::close();
                up = std::move(*opened);
            }
            if (up->write_all(client::request_line(r.method, r.params))) {
                if (auto line = up->read_line(); line && !line->empty())
                    return {Answer::Kind::Reply, json::parse(*line)};
            }
            up.reset();
        }
        return Answer::close();
    });
    auto r = rc({"--tavrin-bin", fake.string(), "--data-dir", m.string(), "--reference-dir", ref().string(),
                 "multi-client-demo", "--json"},
                {"FAKE_ENDPOINT={\"unix_socket\":\"" + proxy_socket.string() + "\"}"});
    // One failed check is enough for exit status 1 and "failed", yet the other checks are still
    // carried out and reported as true.
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    auto s = parse_json(r.out).value_or(json());
    EXPECT_EQ(s["status"], "failed");
    EXPECT_EQ(s["error"], "one or more scenario checks failed");
    EXPECT_EQ(s["reader_control_denied"], false);
    for (const char* check :
         {"private_session_hidden", "reader_replay_allowed", "controller_write_allowed", "controller_interrupt_allowed",
          "revocation_effective", "restart_preserved_permissions", "cleanup_completed"})
        EXPECT_EQ(s[check], true) << check;
}

// The transports other than the Unix socket, each first with a working server and then with one
// that can't start.
TEST_F(Demos, DemoOverTheOtherTransports) {
    auto stdio = rc({"--reference-dir", ref().string(), "demo", "--transport", "stdio", "--json"});
    EXPECT_EQ(stdio.exit_code, 0) << stdio.err;
    EXPECT_EQ(stdio.out,
              "{\n  \"mode\": \"live_wire_smoke\",\n  \"status\": \"passed\",\n  \"transport\": \"stdio\"\n}\n");
    EXPECT_TRUE(fs::is_directory(ref() / "demo-stdio"));
    // "http" comes twice, so the second run meets the directory left by the first. Passing with
    // /bin/false shows that these demos don't start their server from --tavrin-bin; the failing
    // runs below set TAVRIN_BIN, which they do follow.
    for (const char* t : {"http", "mcp", "http"}) {
        auto r = rc({"--reference-dir", ref().string(), "--tavrin-bin", "/bin/false", "demo", "--transport", t});
        EXPECT_EQ(r.exit_code, 0) << t << r.err;
        EXPECT_EQ(r.out, std::string("demo --transport ") + t + ": passed\n");
        EXPECT_TRUE(nothing_left(ref() / (std::string("demo-") + t))) << t;
    }
    auto failed =
        rc({"--reference-dir", ref().string(), "demo", "--transport", "http", "--json"}, {"TAVRIN_BIN=/bin/false"});
    // With --json the failure goes to standard output as one compact line, unlike the indented
    // success above, and standard error stays empty. /bin/false ends at once with status 1, which
    // is the status quoted in the message.
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out,
              "{\"error\":\"http server not ready: tavrin ended before it was ready (exit status: 1)\\nstderr:\\n\","
              "\"status\":\"failed\",\"transport\":\"http\"}\n");
    EXPECT_EQ(failed.err, "");
    auto failed_text =
        rc({"--reference-dir", ref().string(), "demo", "--transport", "stdio"}, {"TAVRIN_BIN=/nonexistent/tavrin"});
    // Without --json the same kind of failure goes to standard error and standard output stays
    // empty. Here the program doesn't exist, so the start itself fails.
    EXPECT_EQ(failed_text.exit_code, 1);
    EXPECT_EQ(failed_text.out, "");
    EXPECT_THAT(failed_text.err, HasSubstr("demo --transport stdio failed: No such file or directory"));
}

TEST_F(Demos, TransportParity) {
    // The parsed result is compared as a whole, so an additional member fails the test as surely
    // as a wrong value, while the printed order doesn't matter.
    auto r = rc({"--reference-dir", ref().string(), "transport-parity-demo", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(parse_json(r.out).value_or(json()),
              (json{{"authorization_equal", true},
                    {"cleanup_completed", true},
                    {"error_codes_equal", true},
                    {"event_semantics_equal", true},
                    {"idempotency_equal", true},
                    {"status", "passed"},
                    {"transports", {{"http", "passed"}, {"mcp", "passed"}, {"stdio", "passed"}, {"unix", "passed"}}}}));
    EXPECT_TRUE(nothing_left(ref() / "m5-live-parity"));

    // An explicit root keeps what is not the harness's own.
    const fs::path e = home() / "e";
    // The explicit root gets one file outside the transport directories and a "unix" directory
    // with the marker file allow_secondary_daemon. The marker identifies a directory as the
    // harness's own, so "unix" is cleared together with "junk", while "keep" stays.
    testkit::write_text(e / "keep", "k");
    testkit::write_text(e / "unix" / "allow_secondary_daemon", "1\n");
    testkit::write_text(e / "unix" / "junk", "j");
    auto plain = rc({"--data-dir", e.string(), "--reference-dir", ref().string(), "transport-parity-demo"});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.out, "transport parity: \"passed\"\n");
    EXPECT_TRUE(fs::exists(e / "keep"));
    EXPECT_FALSE(fs::exists(e / "unix" / "junk"));

    // The earlier run left a marked "mcp" directory. Without its marker it counts as foreign, so
    // it must be refused and its content kept.
    testkit::write_text(e / "mcp" / "precious", "p");
    fs::remove(e / "mcp" / "allow_secondary_daemon");
    auto refused = rc({"--data-dir", e.string(), "--reference-dir", ref().string(), "transport-parity-demo", "--json"});
    EXPECT_EQ(refused.exit_code, 1);
    auto s = *parse_json(refused.out);
    EXPECT_EQ(s["status"], "failed");
    // The comparison needs every transport, so one refused directory turns it false although
    // "unix" passes on its own.
    EXPECT_EQ(s["authorization_equal"], false);
    EXPECT_EQ(s["transports"]["mcp"], "failed:refusing to clear " + (e / "mcp").string() + ": not a harness directory");
    EXPECT_EQ(s["transports"]["unix"], "passed");
    EXPECT_TRUE(fs::exists(e / "mcp" / "precious"));
    EXPECT_TRUE(nothing_left(e));
}

}  // namespace
}  // namespace tavrin::reference_client

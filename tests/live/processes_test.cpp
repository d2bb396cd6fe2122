// The harness against the real `tavrin`: spawners, the smoke on every transport, and
// `tavrin transport status|smoke`, each checked for what it leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "cli/scratch_home.hpp"
#include "live/live.hpp"
#include "support/scratch.hpp"

namespace tavrin::live {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Processes whose command line names `dir` or whose working directory lies inside it.
std::vector<std::string> processes_in(const fs::path& dir) {
    std::vector<std::string> found;
    const std::string needle = dir.string();
    // A process can end while this walk goes on, so every step below has to cope with an entry
    // that has just vanished.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // /proc also holds names such as "meminfo". Only all-digit names are process ids, and
        // std::stoi would throw on the others.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (std::stoi(name) == ::getpid()) continue;
        std::string cmdline = testkit::read_text(entry.path() / "cmdline");
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        std::error_code ec;
        // The error_code form keeps an ended process or an unreadable link from throwing. The path
        // is then empty, so the command line alone decides.
        const std::string cwd = fs::read_symlink(entry.path() / "cwd", ec).string();
        std::string state = testkit::read_text(entry.path() / "stat");
        // The state letter follows the closing parenthesis of the program name, as in "1234 (sh) Z
        // 1". A zombie has already ended and only waits to be reaped, so it does not count as left
        // running.
        const bool zombie = state.find(") Z") != std::string::npos;
        // rfind from position 0 matches only at the start, so a working directory of dir/work
        // counts while one that merely contains the path further on does not.
        if (!zombie && (cmdline.find(needle) != std::string::npos || cwd.rfind(needle, 0) == 0))
            found.push_back(name + " " + cmdline);
    }
    return found;
}

// Signalled processes take a moment to disappear from /proc, so the check polls for up to five
// seconds instead of looking once.
bool nothing_left(const fs::path& dir) {
    return cli::test_support::wait_until([&] { return processes_in(dir).empty(); }, std::chrono::seconds(5));
}

// Points the harness at the built program and gives each test its own scratch directory. Tests
// that need another program override TAVRIN_BIN in their body.
class Harness : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TAVRIN_BIN", TAVRIN_BIN_PATH, 1); }
    // Some tests leave the variable on a fake or missing program; clearing it keeps that from
    // reaching later tests in the same process.
    void TearDown() override { ::unsetenv("TAVRIN_BIN"); }
    testkit::ScratchDir scratch{"tvl"};
};

TEST_F(Harness, TavrinBinFollowsTheEnvironment) {
    EXPECT_EQ(tavrin_bin(), fs::path(TAVRIN_BIN_PATH));
    ::setenv("TAVRIN_BIN", "", 1);
    // Set but empty is not the same as unset: empty yields an empty path, while unset falls back
    // to the program checked below.
    EXPECT_EQ(tavrin_bin(), fs::path());
    ::unsetenv("TAVRIN_BIN");
    // The build tree's own program.
    EXPECT_EQ(fs::canonical(tavrin_bin()), fs::canonical(TAVRIN_BIN_PATH));
}

TEST_F(Harness, UnixServerStartsAndStopsOnce) {
    const fs::path dir = scratch / "d";
    auto server = UnixServer::spawn(dir);
    ASSERT_TRUE(server) << server.error().full();
    EXPECT_EQ(testkit::read_text(dir / "allow_secondary_daemon"), "1\n");
    EXPECT_TRUE(fs::exists(dir / "unix-server.stderr"));
    auto client = LiveUnixJsonRpcClient::connect(server->socket_path);
    ASSERT_TRUE(client);
    auto ready = (*client)->call_json("runtime/ready", nullptr);
    ASSERT_TRUE(ready) << ready.error().full();
    EXPECT_EQ((*ready)["ready"], true);
    auto unknown = (*client)->call_json("no/such", nullptr);
    ASSERT_FALSE(unknown);
    EXPECT_THAT(unknown.error().plain(), HasSubstr("no/such"));
    // Taken before the stop, so the check that the process is gone needs nothing from the server
    // object.
    const pid_t pid = server->child.pid;
    server->shutdown();
    EXPECT_FALSE(fs::exists(dir / "runtime.sock"));
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie would still exist,
    // so a failure here shows the daemon was reaped as well as stopped.
    EXPECT_NE(::kill(pid, 0), 0);
    // A second stop neither signals nor removes a socket that is back.
    testkit::write_text(dir / "runtime.sock", "x");
    // The file written above stands in for a socket that a newer daemon might own. Had this call
    // repeated the first stop's cleanup, the file would be gone.
    server->shutdown();
    EXPECT_TRUE(fs::exists(dir / "runtime.sock"));
    EXPECT_TRUE(nothing_left(dir));
}

TEST_F(Harness, ADaemonThatNeverAnswersIsKilledAfterTheTimeout) {
    // exec replaces the shell, so the sleep keeps the spawned pid and killing that one process
    // ends it. The line on stderr is there to show up in the error text.
    const fs::path fake = scratch / "fake-tavrin";
    testkit::write_text(fake, "#!/bin/sh\necho starting >&2\nexec sleep 60\n");
    ::chmod(fake.c_str(), 0755);
    ::setenv("TAVRIN_BIN", fake.c_str(), 1);
    const fs::path dir = scratch / "never";
    auto server = UnixServer::spawn(dir);
    ASSERT_FALSE(server);
    // The text joins the reason with what the child had written to stderr. This test therefore
    // takes at least the full fifteen seconds.
    EXPECT_EQ(server.error().plain(),
              "unix server not ready: readiness probe timed out after 15s\nstderr:\nstarting\n");
    EXPECT_FALSE(fs::exists(dir / "runtime.sock"));
    EXPECT_TRUE(nothing_left(dir));

    ::setenv("TAVRIN_BIN", (scratch / "missing").c_str(), 1);
    auto missing = UnixServer::spawn(dir);
    ASSERT_FALSE(missing);
    // plain() holds only the outermost message. The cause, the failed start itself, is the second
    // link of the chain.
    EXPECT_EQ(missing.error().plain(), "spawn tavrin serve --unix");
    EXPECT_EQ(missing.error().links.size(), 2u);
}

TEST_F(Harness, SmokeOnEveryTransportLeavesNothingRunning) {
    for (auto kind :
         {LiveTransportKind::Unix, LiveTransportKind::Stdio, LiveTransportKind::Mcp, LiveTransportKind::Http}) {
        // One directory for each transport, so a leftover process is charged to the transport that
        // started it.
        const fs::path dir = scratch / std::string(kind_name(kind));
        auto r = run_live_wire_smoke(kind, dir);
        // EXPECT rather than ASSERT lets the remaining transports run after a failure. The
        // streamed error is evaluated only when the check fails.
        EXPECT_TRUE(r) << kind_name(kind) << ": " << r.error().full();
        EXPECT_TRUE(nothing_left(dir)) << kind_name(kind);
    }
    // The directory name comes from kind_name, "http" for this transport. An empty file would give
    // an empty prefix and fail the comparison without throwing.
    EXPECT_EQ(testkit::read_text(scratch / "http" / "http-token").substr(0, 5), "tvht_");
}

TEST_F(Harness, AFailedRunStopsTheWorkersOfItsSessions) {
    // A parity run whose reader fails after the tick loop started: the run's end still stops it.
    const fs::path dir = scratch / "p";
    // Declared outside the inner block because the ids are needed after the server and both
    // clients have been destroyed.
    SessionLog sessions;
    {
        auto server = UnixServer::spawn(dir);
        ASSERT_TRUE(server) << server.error().full();
        auto owner = LiveUnixJsonRpcClient::connect(server->socket_path);
        auto reader = LiveUnixJsonRpcClient::connect(server->socket_path);
        ASSERT_TRUE(owner && reader);
        auto snap = run_parity_scenario(**owner, **reader, dir, &sessions);
        ASSERT_TRUE(snap) << snap.error().full();
        EXPECT_TRUE(snap->cleanup_completed);
        // Start another loop and leave it running, then kill the daemon.
        auto reg =
            (*owner)->register_client(protocol::RegisterClientRequest{"tavrin.execution.v1", "o", {}, {}, {}, {}});
        ASSERT_TRUE(reg);
        auto created = (*owner)->call_json("session/create", {{"client_id", reg->client_id},
                                                              {"correlation_id", "c"},
                                                              {"workspace", dir.string()},
                                                              {"persistence", "persistent"}});
        ASSERT_TRUE(created) << created.error().full();
        // The scenario logs its own sessions through the pointer it was given; this one was
        // created directly, so it has to be added by hand or its worker would not be looked for.
        sessions.push_back((*created)["session_id"]);
        // The loop never ends by itself, and the run is detached in a persistent session, so
        // something other than the closing client has to stop it.
        auto started = (*owner)->call_json("execution/start", {{"protocol_version", "tavrin.execution.v1"},
                                                               {"client_id", reg->client_id},
                                                               {"correlation_id", "c2"},
                                                               {"session_id", (*created)["session_id"]},
                                                               {"workspace", dir.string()},
                                                               {"program", "sh"},
                                                               {"args", {"-lc", "while true; do sleep 1; done"}},
                                                               {"detach", true},
                                                               {"terminal_mode", "pty"},
                                                               {"approval_context", {{"harness_approved", true}}}});
        ASSERT_TRUE(started) << started.error().full();
    }
    // No daemon is left to ask at this point: the directory and the logged ids are all the call
    // has to find the workers by.
    stop_session_workers(dir, sessions);
    EXPECT_TRUE(nothing_left(dir));
}

// A front that serves from its own runtime ends that runtime's pipe runs when it ends, as a
// stopping daemon does: the program's trap runs and the run's end is on disk.
TEST_F(Harness, AnInProcessFrontEndsItsPipeRunsWithIt) {
    const fs::path dir = scratch / "stdio";
    const fs::path trapped = scratch / "trapped";
    std::string execution_id;
    pid_t pid = -1;
    {
        auto client = LiveStdioJsonRpcClient::spawn(dir);
        ASSERT_TRUE(client) << client.error().full();
        auto reg =
            (*client)->register_client(protocol::RegisterClientRequest{"tavrin.execution.v1", "s", {}, {}, {}, {}});
        ASSERT_TRUE(reg) << reg.error().full();
        auto started = (*client)->call_json(
            "execution/start",
            {{"protocol_version", "tavrin.execution.v1"},
             {"client_id", reg->client_id},
             {"correlation_id", "c"},
             {"workspace", scratch.path().string()},
             {"program", "/bin/sh"},
             {"args", {"-c", "trap 'echo ran > " + trapped.string() + "; exit 0' TERM; while :; do sleep 0.05; done"}},
             {"detach", true},
             {"terminal_mode", "pipe"}});
        ASSERT_TRUE(started) << started.error().full();
        // The id and pid are copied out because the checks on them come after the client is gone.
        execution_id = (*started)["execution_id"];
        pid = (*started)["process"]["pid"];
        // The trap is set once the shell runs its loop (SIGTERM among its caught signals).
        ASSERT_TRUE(cli::test_support::wait_until(
            [&] {
                // SigCgt is a hexadecimal mask in which signal n is bit n-1, so SIGTERM, 15, is
                // bit 14 or 0x4000. The 7 skips "SigCgt:", and stoull passes over the tab and
                // stops at the line end. Without this wait the signal could arrive before the trap
                // and kill the shell outright.
                const std::string status = testkit::read_text("/proc/" + std::to_string(pid) + "/status");
                const auto at = status.find("SigCgt:");
                return at != std::string::npos && (std::stoull(status.substr(at + 7), nullptr, 16) & (1ull << 14)) != 0;
            },
            std::chrono::seconds(10)));
    }  // its input closed, the front ends
    // Read with no polling, so the front must not finish before the program's trap has done its
    // work.
    EXPECT_EQ(testkit::read_text(trapped), "ran\n");
    // With exceptions turned off, malformed text gives a discarded value instead of throwing.
    const auto record = nlohmann::json::parse(
        testkit::read_text(dir / "durable" / "executions" / (execution_id + ".json")), nullptr, false);
    // The trap exits with 0, yet the recorded state is "terminated", not that of a run that
    // finished by itself.
    EXPECT_EQ(record.value("state", ""), "terminated") << record.dump();
    ::kill(-pid, SIGKILL);  // whatever a failing front left running (the program leads its group)
    EXPECT_TRUE(nothing_left(dir));
}

class TransportCommand : public cli::test_support::ScratchHome {};

TEST_F(TransportCommand, StatusIsTheEndpointListing) {
    auto status = tavrin({"transport", "status"});
    auto endpoint = tavrin({"endpoint", "--json"});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(status.out, endpoint.out);
    EXPECT_EQ(tavrin({"transport", "status", "--json"}).out, endpoint.out);
}

TEST_F(TransportCommand, SmokeUsesPrivateScratchDirectories) {
    const fs::path tmp = home() / "tmp";
    fs::create_directories(tmp);
    auto env = this->env();
    // Sends the command's temporary directories to a place the test can inspect, so the emptiness
    // checks below see whatever it forgets to remove.
    env.push_back("TMPDIR=" + tmp.string());
    auto one = cli::test_support::run_program(TAVRIN_BIN_PATH, {"transport", "smoke"}, env);
    EXPECT_EQ(one.exit_code, 0) << one.err;
    // Without --all only the unix transport runs. The comparison is on the raw text, so
    // indentation and the final newline count too.
    EXPECT_EQ(one.out, "{\n  \"status\": \"passed\",\n  \"transports\": {\n    \"unix\": \"passed\"\n  }\n}\n");
    EXPECT_EQ(one.err, "");
    auto all = cli::test_support::run_program(TAVRIN_BIN_PATH, {"transport", "smoke", "--all", "--json"}, env);
    EXPECT_EQ(all.exit_code, 0) << all.err;
    auto parsed = cli::test_support::parse_json(all.out);
    ASSERT_TRUE(parsed);
    // Compared as parsed JSON, so key order and spacing do not matter here.
    EXPECT_EQ(*parsed,
              (nlohmann::json{
                  {"status", "passed"},
                  {"transports", {{"http", "passed"}, {"mcp", "passed"}, {"stdio", "passed"}, {"unix", "passed"}}}}));
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_TRUE(nothing_left(tmp));
    // The smoke must work in its temporary directories alone and never create the user's data
    // directory.
    EXPECT_FALSE(fs::exists(data_dir()));

    // A main program that cannot serve: each transport fails with its full error, exit 1.
    env.push_back("TAVRIN_BIN=/nonexistent/tavrin");
    auto failed = cli::test_support::run_program(TAVRIN_BIN_PATH, {"transport", "smoke"}, env);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.err, "");
    // A failure is part of the report on standard output, which is why standard error stays empty.
    EXPECT_THAT(failed.out, HasSubstr("\"status\": \"failed\""));
    EXPECT_THAT(failed.out, HasSubstr("\"unix\": \"failed:spawn tavrin serve --unix: No such file or directory"));
    EXPECT_TRUE(fs::is_empty(tmp));
}

// A main program that ends at once fails the readiness probe at once, with its exit status,
// instead of leaving the probe to wait for a server that will never come.
TEST_F(TransportCommand, AServerThatEndsFailsItsStartWithItsStatus) {
    auto env = this->env();
    // The command under test is still the real program; the variable only changes what it launches
    // as its server. /bin/false exits with 1 and prints nothing, hence the status in the message
    // and the empty text after "stderr:".
    env.push_back("TAVRIN_BIN=/bin/false");
    auto failed = cli::test_support::run_program(TAVRIN_BIN_PATH, {"transport", "smoke", "--all", "--json"}, env);
    EXPECT_EQ(failed.exit_code, 1);
    const auto report = cli::test_support::parse_json(failed.out);
    ASSERT_TRUE(report) << failed.out;
    for (const char* kind : {"unix", "http"}) {
        EXPECT_EQ((*report)["transports"][kind], std::string("failed:") + kind +
                                                     " server not ready: tavrin ended before it was ready "
                                                     "(exit status: 1)\nstderr:\n")
            << failed.out;
    }
}

}  // namespace
}  // namespace tavrin::live

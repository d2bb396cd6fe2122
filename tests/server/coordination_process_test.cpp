// Agent coordination through the real daemon: duplicate processes and test runs, cursors,
// refusals, the files, a restart and a damaged file.
#include <gtest/gtest.h>

#include "cli/run_tavrin.hpp"
#include "platform/time.hpp"
#include "workspace_client_fixture.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Adds only the client's name; the daemon, the workspace and the request helpers come from the
// base fixture.
class CoordinationProcess : public testing::WorkspaceClientFixture {
protected:
    const char* client_name() const override { return "coordination-test"; }
};

// Follows one warning from its appearance to its end, then checks the sync cursors and the
// refusals against the same workspace.
TEST_F(CoordinationProcess, DuplicateProcessesCursorsAndRefusals) {
    const std::string id = result("workspace/open", {{"workspace", workspace.string()}})["workspace_id"];
    const json first = start("sleep", {"30"}, true);
    const json second = start("sleep", {"30"}, true);

    const json status = result("coordination/status", {{"workspace_id", id}});
    // Two processes running the same command give one warning that lists both, not one warning
    // each.
    ASSERT_EQ(status["warnings"].size(), 1u) << status.dump();
    const json w = status["warnings"][0];
    EXPECT_EQ(w["type"], "duplicate_process");
    // The fingerprint joins the workspace id, the resolved directory and the command with bars.
    // The directory is made canonical here because the daemon records it with links resolved.
    EXPECT_EQ(w["command_fingerprint"], id + "|" + fs::canonical(workspace).string() + "|sleep 30");
    // Both processes have the same harness, and it is listed once.
    EXPECT_EQ(w["harnesses"], json::array({"unknown"}));
    EXPECT_EQ(w["process_ids"].size(), 2u);
    std::vector<std::string> sessions = {first["session_id"], second["session_id"]};
    // The warning lists its sessions in sorted order, while the ids come back in the order of the
    // starts.
    std::sort(sessions.begin(), sessions.end());
    EXPECT_EQ(w["sessions"], json(sessions));
    EXPECT_EQ(w.dump().rfind(R"({"command_fingerprint":)", 0), 0u);  // keys in byte order
    // Directory and file are open to their owner only. The mask drops the file type bits before
    // the comparison.
    EXPECT_EQ(testkit::mode_of(coordination(id)) & 0777, 0700u);
    EXPECT_EQ(testkit::mode_of(coordination(id) / "warnings.json") & 0777, 0600u);
    EXPECT_NE(testkit::read_text(coordination(id) / "warnings.json").find("\"warning_id\": \"cw_"), std::string::npos);

    (void)result("execution/interrupt", {{"protocol_version", "tavrin.execution.v1"},
                                         {"correlation_id", "corr_t"},
                                         {"execution_id", first["execution_id"]}});
    // The interrupted process takes a moment to end and be recorded, so the status is polled. With
    // a single sleep left there is no duplicate, and the warning goes.
    ASSERT_TRUE(testing::eventually([&] {
        return result("coordination/status", {{"workspace_id", id}})["warnings"].empty();
    }));
    EXPECT_NE(testkit::read_text(coordination(id) / "warnings.json").find("\"updated_at\""), std::string::npos);

    // Cursors.
    const std::uint64_t s = result("coordination/status", {{"workspace_id", id}})["sequence"];
    // A cursor may neither pass the workspace's newest event nor move back. With the workspace at
    // 10, 11 is refused, 10 is accepted, and then 9 is refused.
    EXPECT_EQ(error_message("agent/sync", {{"workspace_id", id}, {"session_id", "sa"}, {"sequence", s + 1}}),
              "invalid request: sequence " + std::to_string(s + 1) + " is ahead of workspace " + std::to_string(s));
    (void)result("agent/sync", {{"workspace_id", id}, {"session_id", "sa"}, {"sequence", s}});
    EXPECT_EQ(error_message("agent/sync", {{"workspace_id", id}, {"session_id", "sa"}, {"sequence", s - 1}}),
              "invalid request: sync " + std::to_string(s - 1) + " would rewind cursor " + std::to_string(s));
    // Compared as exact text, so the indentation, the key order and the missing final newline are
    // all part of the format.
    EXPECT_EQ(testkit::read_text(coordination(id) / "watermark.json"),
              "{\n  \"last_event_seq\": " + std::to_string(s) +
                  ",\n  \"latest_capsule\": {},\n  \"latest_handoff\": null\n}");
    // The two refused syncs have left the cursor where the accepted one put it.
    EXPECT_EQ(result("agent/state", {{"workspace_id", id}, {"session_id", "sa"}})["known_through_sequence"], s);
    // A session that has never synced starts from 0 and so has every event pending.
    EXPECT_EQ(result("agent/diff_pending", {{"workspace_id", id}, {"session_id", "sb"}})["from_sequence"], 0);

    // Refusals.
    EXPECT_EQ(error_message("coordination/acknowledge", {{"workspace_id", id}, {"warning_id", "cw_nope"}}),
              "invalid request: cw_nope");
    // A missing field is reported by its name alone, while an unknown id above is reported as an
    // invalid request.
    EXPECT_EQ(error_message("coordination/acknowledge", {{"workspace_id", id}}), "warning_id required");
    EXPECT_EQ(error_message("agent/sync", {{"workspace_id", id}, {"session_id", "sa"}}), "sequence required");
    EXPECT_EQ(error_message("agent/state", {{"workspace_id", id}}), "session_id required");
    // A second client registers on the same socket but has not opened the workspace, so knowing
    // the workspace id is not enough to read it.
    testing::LineClient other(data / "runtime.sock");
    auto registered =
        other.call("client/register", {{"protocol_version", "tavrin.execution.v1"}, {"client_name", "other"}});
    ASSERT_TRUE(registered);
    auto denied = other.call("coordination/status",
                             {{"client_id", (*registered)["result"]["client_id"]}, {"workspace_id", id}}, 9);
    ASSERT_TRUE(denied);
    EXPECT_EQ((*denied)["error"]["message"],
              "authorization denied: workspace isolation action=workspace.read session=");

    // The command prints the same refusal.
    const auto cli = cli::test_support::run_tavrin(
        {"--data-dir", data.string(), "coordination", "acknowledge", "cw_x", "--workspace", workspace.string()},
        {"PATH=/usr/bin:/bin", "HOME=" + (dir.path() / "home").string()});
    EXPECT_EQ(cli.exit_code, 1);
    EXPECT_NE(cli.err.find("Error: "), std::string::npos);
    EXPECT_NE(cli.err.find("invalid request: cw_x"), std::string::npos) << cli.err;
}

// Runs commands that fail, are stopped or go on running, and checks that each exit is booked to
// its own command even when a session holds several.
TEST_F(CoordinationProcess, AnExitEndsItsOwnCommandWithItsStatus) {
    const std::string id = result("workspace/open", {{"workspace", workspace.string()}})["workspace_id"];
    testkit::write_text(workspace / "pytest", "#!/bin/sh\nexit 1\n");
    fs::permissions(workspace / "pytest", fs::perms::owner_all);
    // Unlike the fixture's start, this takes the session and the terminal mode, so that two
    // commands can be put side by side in one session.
    auto run = [&](const std::string& session, const std::string& mode, const std::string& program,
                   const std::vector<std::string>& args, bool detach) {
        return result("execution/start", {{"protocol_version", "tavrin.execution.v1"},
                                          {"correlation_id", "corr_t"},
                                          {"session_id", session},
                                          {"workspace", workspace.string()},
                                          {"program", program},
                                          {"args", args},
                                          {"terminal_mode", mode},
                                          {"detach", detach}});
    };
    // Each call makes a new session, so the terminal runs below do not share one.
    auto session = [&](const std::string& mode) -> std::string {
        return result("session/create", {{"correlation_id", "corr_t"},
                                         {"workspace", workspace.string()},
                                         {"terminal", {{"mode", mode}, {"cols", 80}, {"rows", 24}}}})["session_id"];
    };
    // A server and, beside it in the same session, a test run that fails; on terminals, a run
    // that is over before its worker's hello gets through and one that its worker's link follows.
    const std::string pipes = session("pipe");
    const json server = run(pipes, "pipe", "sleep", {"30"}, true);
    // Without detach the reply comes when the program is over, so it already carries the final
    // state.
    EXPECT_EQ(run(pipes, "pipe", (workspace / "pytest").string(), {}, false)["state"], "failed");
    EXPECT_EQ(run(session("pty"), "pty", "sh", {"-c", "exit 3"}, false)["state"], "failed");
    EXPECT_EQ(run(session("pty"), "pty", "sh", {"-c", "sleep 1; exit 4"}, false)["state"], "failed");
    // A terminal program that was stopped did not fail: its command has no exit code.
    const json stopped = run(session("pty"), "pty", "sleep", {"40"}, true);
    (void)result("execution/terminate", {{"protocol_version", "tavrin.execution.v1"},
                                         {"correlation_id", "corr_t"},
                                         {"execution_id", stopped["execution_id"]}});

    // The outcome of the command whose normalized text is `command`.
    auto outcome = [&](const std::string& command) {
        for (const json& c : json::parse(testkit::read_text(coordination(id) / "commands.json")))
            if (c["fingerprint"].get<std::string>().ends_with("|" + command)) return c;
        // Null stands for "not recorded yet". Asking it for a key gives false, so the polling
        // below simply tries again.
        return json();
    };
    // The exit may reach the file after the start call has returned, so the first look is a
    // polling one.
    EXPECT_TRUE(testing::eventually([&] { return outcome("sh -c sleep 1; exit 4").contains("exit_code"); }));
    EXPECT_EQ(outcome("pytest")["exit_code"], 1);
    EXPECT_EQ(outcome("pytest")["kind"], "test");
    EXPECT_EQ(outcome("sh -c exit 3")["exit_code"], 3);
    EXPECT_EQ(outcome("sh -c sleep 1; exit 4")["exit_code"], 4);
    // The failed test run shared this session, and its exit must not be taken for the server's.
    EXPECT_FALSE(outcome("sleep 30").contains("exited_sequence")) << outcome("sleep 30").dump();
    EXPECT_TRUE(testing::eventually([&] { return outcome("sleep 40").contains("exited_sequence"); }));
    // The stopped program has an end but no code, which is what keeps it out of the failures
    // below.
    EXPECT_FALSE(outcome("sleep 40").contains("exit_code")) << outcome("sleep 40").dump();

    json handoff = result("handoff/create", {{"workspace_id", id}});
    std::vector<std::string> failures;
    for (const json& f : handoff["unresolved_failures"]) failures.push_back(f["fingerprint"]);
    // Three of the five commands failed. The server is still running and the terminated sleep has
    // no exit code, so neither is counted.
    EXPECT_EQ(failures.size(), 3u) << handoff.dump();
    for (const char* command : {"pytest", "sh -c exit 3", "sh -c sleep 1; exit 4"})
        EXPECT_NE(std::find(failures.begin(), failures.end(), outcome(command)["fingerprint"]), failures.end())
            << command;

    // The server's own exit ends it.
    (void)result("execution/terminate", {{"protocol_version", "tavrin.execution.v1"},
                                         {"correlation_id", "corr_t"},
                                         {"execution_id", server["execution_id"]}});
    // Until now the command had no end, so this one can only come from the terminate request just
    // made.
    ASSERT_TRUE(testing::eventually([&] { return outcome("sleep 30").contains("exited_sequence"); }));
}

// Uses one workspace across two restarts, the first with its files intact and the second with one
// of them damaged.
TEST_F(CoordinationProcess, TestRunsRestartAndDamagedFiles) {
    const std::string id = result("workspace/open", {{"workspace", workspace.string()}})["workspace_id"];
    testkit::write_text(workspace / "pytest", "#!/bin/sh\nexit 0\n");
    fs::permissions(workspace / "pytest", fs::perms::owner_all);
    (void)start((workspace / "pytest").string(), {}, false);
    (void)start((workspace / "pytest").string(), {}, false);
    const json warnings = result("coordination/status", {{"workspace_id", id}})["warnings"];
    // The two runs came one after the other, so a test run counts as a duplicate even when the
    // earlier one is already over.
    ASSERT_EQ(warnings.size(), 1u) << warnings.dump();
    EXPECT_EQ(warnings[0]["type"], "duplicate_test_run");
    const auto created = platform::parse_rfc3339(warnings[0]["created_at"].get<std::string>());
    const auto expires = platform::parse_rfc3339(warnings[0]["expires_at"].get<std::string>());
    ASSERT_TRUE(created && expires);
    // The warning lasts two minutes from its creation. Only whole seconds are compared, so
    // fractions in the two times play no part.
    EXPECT_EQ(expires->seconds - created->seconds, 120);
    const json commands = json::parse(testkit::read_text(coordination(id) / "commands.json"));
    ASSERT_EQ(commands.size(), 2u);
    for (const json& c : commands) {
        EXPECT_EQ(c["kind"], "test");
        EXPECT_TRUE(c.contains("exited_sequence"));
        // The fallback of -1 keeps a missing exit code from passing as success.
        EXPECT_EQ(c.value("exit_code", -1), 0);
    }
    // A token on a command line is not kept with the command.
    (void)start("echo", {"--token=ghp_abcdef0123456789"}, false);
    const std::string recorded = testkit::read_text(coordination(id) / "commands.json");
    // Only the value is replaced. The option's name stays, so the record still shows which command
    // was run.
    EXPECT_EQ(recorded.find("ghp_abcdef"), std::string::npos);
    EXPECT_NE(recorded.find("--token=[REDACTED]"), std::string::npos) << recorded;
    (void)result("agent/sync", {{"workspace_id", id}, {"session_id", "sa"}, {"sequence", 1}});

    // A restart keeps cursors and warnings.
    (void)call("daemon/shutdown", json::object());
    // The daemon has to be gone before the next one starts, and below before a file is changed
    // under it.
    ASSERT_TRUE(daemon->exit_status(std::chrono::seconds(10)).has_value());
    start_daemon("daemon2.err");
    (void)result("workspace/open", {{"workspace", workspace.string()}});
    EXPECT_EQ(result("agent/state", {{"workspace_id", id}, {"session_id", "sa"}})["known_through_sequence"], 1);
    // The warning was raised before the restart and nothing has run since, so it must have been
    // read back from disk.
    EXPECT_EQ(result("coordination/status", {{"workspace_id", id}})["warnings"].size(), 1u);

    // A damaged file: the daemon starts, the six files are set aside, the workspace is empty.
    (void)call("daemon/shutdown", json::object());
    ASSERT_TRUE(daemon->exit_status(std::chrono::seconds(10)).has_value());
    // This is well-formed JSON, so what the daemon rejects is the content and not the syntax. It
    // is written while no daemon runs, so that the next start is the first to read it.
    testkit::write_text(coordination(id) / "warnings.json", "{}");
    start_daemon("daemon3.err");
    EXPECT_NE(daemon->stderr_text().find("coordination files of " + id), std::string::npos);
    std::size_t moved = 0;
    for (const auto& entry : fs::directory_iterator(data / "durable" / "quarantine")) {
        // Other things may lie in quarantine, so only directories named for coordination files are
        // counted.
        if (!entry.is_directory() || entry.path().filename().string().find("_coordination") == std::string::npos)
            continue;
        ++moved;
        std::size_t files = 0;
        for (const auto& f : fs::directory_iterator(entry.path())) files += f.is_regular_file() ? 1 : 0;
        // All six files are moved although only one was damaged, so the workspace never starts
        // from a mix of old and new state.
        EXPECT_EQ(files, 6u);
    }
    // One damaged workspace leads to exactly one quarantine directory.
    EXPECT_EQ(moved, 1u);
    (void)result("workspace/open", {{"workspace", workspace.string()}});
    // The cursor file was intact, yet the cursor is back at 0, because it was set aside with the
    // rest.
    EXPECT_EQ(result("agent/state", {{"workspace_id", id}, {"session_id", "sa"}})["known_through_sequence"], 0);
    EXPECT_TRUE(result("coordination/status", {{"workspace_id", id}})["warnings"].empty());
}

}  // namespace
}  // namespace tavrin::server

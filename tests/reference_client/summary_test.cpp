// The demonstration summaries in each printed form, passed and failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reference_client/demos.hpp"

namespace tavrin::reference_client {
namespace {

// Builds the one summary that all three forms below print. Fields left out keep their defaults,
// and the expected texts rely on them: the unset flags print false except reconnected, which
// prints true, and unset optional texts such as daemon_id print null.
DemoSummary failed_restart() {
    DemoSummary s;
    s.status = "failed";
    s.client_id = "cli_1";
    s.session_id = "sess_1";
    s.execution_id = "exec_1";
    s.events_replayed = 3;
    s.registration = "reregistered";
    // The counts agree with each other: a cursor that moves from 4 to 7 covers the 3 replayed
    // events.
    s.cursor_before_disconnect = 4;
    s.cursor_after_replay = 7;
    s.second_session_id = "sess_2";
    s.mode = "daemon_restart";
    s.interrupt_delivered = true;
    s.error = "acceptance criteria not met";
    return s;
}

// The first flag of emit_summary chooses JSON over text, and the second chooses a one-line event
// over indented JSON. The indented form starts with status and ends with error, while the one-line
// form has its keys in alphabetical order.
TEST(DemoSummaryForms, FailedRestartInEveryForm) {
    const DemoSummary s = failed_restart();
    std::string pretty;
    emit_summary(s, true, false, pretty);
    // The prefix is exactly 14 characters: brace, newline, two spaces, the quoted key (8), colon
    // and space.
    EXPECT_EQ(pretty.substr(0, 14), "{\n  \"status\": ");
    // Empty optionals are written as null rather than left out, so a reader finds the same keys in
    // each summary.
    EXPECT_NE(pretty.find("\"recovery_status\": null,\n  \"resume_mode\": null"), std::string::npos);
    EXPECT_THAT(pretty, ::testing::EndsWith(
                            "\"mode\": \"daemon_restart\",\n  \"error\": \"acceptance criteria not met\"\n}\n"));

    std::string lines;
    emit_summary(s, true, true, lines);
    EXPECT_EQ(
        lines,
        "{\"event\":\"demo_summary\",\"summary\":{\"cleanup_completed\":false,\"client_id\":\"cli_1\","
        "\"cursor_after_replay\":7,\"cursor_before_disconnect\":4,\"daemon_id\":null,"
        "\"disconnected_period_events\":0,\"error\":\"acceptance criteria not met\",\"events_replayed\":3,"
        "\"execution_id\":\"exec_1\",\"gap_detected\":false,\"interrupt_delivered\":true,\"mode\":\"daemon_restart\","
        "\"process_survived_disconnect\":false,\"reconnected\":true,\"recovery_status\":null,"
        "\"registration\":\"reregistered\",\"resume_mode\":null,\"second_session_id\":\"sess_2\","
        "\"session_id\":\"sess_1\",\"status\":\"failed\",\"verification_passed\":false}}\n");

    std::string text;
    emit_summary(s, false, false, text);
    // The text form turns flags into sentences and closes with the status. It leaves out the error
    // text, which both JSON forms carry.
    EXPECT_EQ(text,
              "Tavrin discovered\nclient registered\npersistent terminal created (sess_1)\n"
              "process did not survive disconnect (mode=daemon_restart)\nevents replayed after reconnect (3)\n"
              "verification failed\nstatus=failed\n");
}

TEST(MultiClientSummaryForms, ErrorGoesToStandardErrorOnlyInLines) {
    MultiClientSummary s;
    s.private_session_hidden = true;
    s.error = "daemon not ready after restart";
    std::string out, err;
    emit_multi_client_summary(s, true, out, err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out,
              "{\n  \"status\": \"failed\",\n  \"private_session_hidden\": true,\n  \"reader_replay_allowed\": false,\n"
              "  \"reader_control_denied\": false,\n  \"controller_write_allowed\": false,\n"
              "  \"controller_interrupt_allowed\": false,\n  \"revocation_effective\": false,\n"
              "  \"restart_preserved_permissions\": false,\n  \"cleanup_completed\": false,\n"
              "  \"error\": \"daemon not ready after restart\"\n}\n");
    // Emptied so that the next comparison sees the second call's text alone; err was just found
    // empty and needs no reset.
    out.clear();
    emit_multi_client_summary(s, false, out, err);
    EXPECT_EQ(out,
              "status=failed\nprivate_session_hidden=true\nreader_replay_allowed=false\nreader_control_denied=false\n"
              "controller_write_allowed=false\ncontroller_interrupt_allowed=false\nrevocation_effective=false\n"
              "restart_preserved_permissions=false\ncleanup_completed=false\n");
    EXPECT_EQ(err, "error: daemon not ready after restart\n");
}

TEST(Denials, OnlyTheDaemonsDenialCodes) {
    // Wraps a daemon code as a failed call would carry it: the JSON error has the number -32000
    // outside and the text code under data, and the added context means is_denial_error must look
    // further than the outermost message.
    auto daemon_error = [](const char* code) {
        return ErrorChain(std::string(R"({"code":-32000,"data":{"code":")") + code +
                          R"(","message":"m"},"message":"m"})")
            .context("json-rpc session/write failed after 0 retries");
    };
    EXPECT_TRUE(is_denial_error(daemon_error("authorization_denied")));
    EXPECT_TRUE(is_denial_error(daemon_error("grant_revoked")));
    EXPECT_TRUE(is_denial_error(daemon_error("grant_expired")));
    // This has the same shape as the denials above, so the code itself decides, not the presence
    // of a daemon error.
    EXPECT_FALSE(is_denial_error(daemon_error("session_not_found_or_not_visible")));
    // Words that merely read like a denial do not count without the structured code.
    EXPECT_FALSE(is_denial_error(ErrorChain("authorization denied: not found")));
    EXPECT_FALSE(is_denial_error(ErrorChain("Connection reset by peer (os error 104)")));
}

TEST(Names, LowerCasedVariantNames) {
    // Lower-cases and also drops underscores, so both spellings of a variant name end up in one
    // form.
    EXPECT_EQ(lower_name("ReRegistered"), "reregistered");
    EXPECT_EQ(lower_name("process_alive_pty_unavailable"), "processaliveptyunavailable");
}

}  // namespace
}  // namespace tavrin::reference_client

/*
 * Pins the exact JSON of checkpoint and recovery records, the texts of their reading errors, and
 * the rules that pick a resume mode. A record goes out in two ways: written directly as text it
 * keeps a fixed member order, while the value form sorts its keys, and reading must accept both.
 * The two builder functions supply the checkpoints that the form, failure and resume tests start
 * from, so changing a value there changes the expected literals below. Reading tests then alter
 * one member at a time and compare the whole message, which makes the wording part of the
 * contract.
 */
#include "protocol/checkpoint.hpp"

using namespace tavrin::protocol;
namespace json = tavrin::json;
namespace platform = tavrin::platform;

namespace {

TavrinCheckpoint full_checkpoint() {
    TavrinCheckpoint c;
    c.checkpoint_id = "chk_1";
    c.client_id = "cli_1";
    c.correlation_id = "corr_1";
    c.session_id = "sess_1";
    c.execution_id = "exec_1";
    c.lane_id = "lane_1";
    c.workspace_fingerprint = "/w";
    c.process_identity = ProcessIdentity{42, 42, 1700000000, "/bin/sh"};
    c.terminal_state = TerminalCheckpoint{80, 24, TerminalMode::Pty};
    c.last_event_cursor = 7;
    c.continuation_summary = std::string(kCheckpointSummary);
    c.resume_mode = ResumeMode::EventReplayOnly;
    c.created_at = *platform::parse_rfc3339("2025-01-02T03:04:05.120Z");
    return c;
}

// Starts from the full checkpoint and clears the four optionals, so both share the required values
// and 14 - 4 = 10 members remain to be written.
TavrinCheckpoint minimal_checkpoint() {
    TavrinCheckpoint c = full_checkpoint();
    c.execution_id.reset();
    c.process_identity.reset();
    c.terminal_state.reset();
    c.continuation_summary.reset();
    return c;
}

TEST(TavrinCheckpointForms, PrettyFileOrderAndValueOrder) {
    const TavrinCheckpoint c = full_checkpoint();
    // The direct form lists members in a set order with schema_version first, in nested records
    // too: pid comes before executable here, but after it in the value form.
    auto pretty = json::try_to_pretty(c);
    ASSERT_TRUE(pretty);
    EXPECT_EQ(*pretty, R"({
  "schema_version": 1,
  "checkpoint_id": "chk_1",
  "client_id": "cli_1",
  "correlation_id": "corr_1",
  "session_id": "sess_1",
  "execution_id": "exec_1",
  "lane_id": "lane_1",
  "workspace_fingerprint": "/w",
  "process_identity": {
    "pid": 42,
    "process_group_id": 42,
    "start_time": 1700000000,
    "executable": "/bin/sh"
  },
  "terminal_state": {
    "cols": 80,
    "rows": 24,
    "mode": "pty"
  },
  "last_event_cursor": 7,
  "continuation_summary": "execution checkpoint",
  "resume_mode": "event_replay_only",
  "created_at": "2025-01-02T03:04:05.120Z"
})");
    // An nlohmann object keeps its keys sorted, so going through a value loses the order above:
    // checkpoint_id now leads and schema_version falls between resume_mode and session_id.
    auto value = json::try_to_value(c);
    ASSERT_TRUE(value);
    EXPECT_EQ(
        json::to_compact(*value),
        R"({"checkpoint_id":"chk_1","client_id":"cli_1","continuation_summary":"execution checkpoint",)"
        R"("correlation_id":"corr_1","created_at":"2025-01-02T03:04:05.120Z","execution_id":"exec_1",)"
        R"("lane_id":"lane_1","last_event_cursor":7,"process_identity":{"executable":"/bin/sh","pid":42,)"
        R"("process_group_id":42,"start_time":1700000000},"resume_mode":"event_replay_only","schema_version":1,)"
        R"("session_id":"sess_1","terminal_state":{"cols":80,"mode":"pty","rows":24},"workspace_fingerprint":"/w"})");

    // Reading must not depend on member order or white space: the indented text, the compact text
    // and the sorted text have to give back an equal checkpoint.
    for (const auto& text : {*pretty, *json::try_to_compact(c), json::to_compact(*value)}) {
        auto back = json::read_text<TavrinCheckpoint>(text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, c);
    }
    // Decoding from a value is a separate entry point that skips the text reader, so it needs its
    // own round trip.
    auto decoded = json::decode<TavrinCheckpoint>(*value);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c);
}

TEST(TavrinCheckpointForms, AbsentOptionalsAreLeftOutAndNullReadsAsNone) {
    const TavrinCheckpoint c = minimal_checkpoint();
    const std::string text = *json::try_to_compact(c);
    EXPECT_EQ(text, R"({"schema_version":1,"checkpoint_id":"chk_1","client_id":"cli_1","correlation_id":"corr_1",)"
                    R"("session_id":"sess_1","lane_id":"lane_1","workspace_fingerprint":"/w","last_event_cursor":7,)"
                    R"("resume_mode":"event_replay_only","created_at":"2025-01-02T03:04:05.120Z"})");
    auto value = *json::try_to_value(c);
    // Counts keys as well as comparing text: an optional written as null would still take a key
    // and raise the count above 10.
    EXPECT_EQ(value.size(), 10u);

    // An explicit null has to read the same as a missing key for these four optionals.
    value["execution_id"] = nullptr;
    value["process_identity"] = nullptr;
    value["terminal_state"] = nullptr;
    value["continuation_summary"] = nullptr;
    // An unknown member is ignored on reading. Writing the result again gives the original text,
    // so neither the nulls nor the note survive a round trip.
    value["note"] = {{"anything", 1}};
    auto back = json::decode<TavrinCheckpoint>(value);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c);
    EXPECT_EQ(*json::try_to_compact(*back), text);
}

TEST(TavrinCheckpointRead, FailureTexts) {
    // A full, valid checkpoint is the base, so an error in the cases that alter one member can
    // come from that change alone.
    const nlohmann::json base = *json::try_to_value(full_checkpoint());
    // Returns a changed copy and leaves the base untouched for the next case. The second argument
    // is JSON text, so a string value needs its own quotes, as in "resume" within the raw literal;
    // an empty argument removes the key instead.
    auto with = [&](const char* key, const char* value) {
        nlohmann::json v = base;
        if (*value == '\0')
            v.erase(key);
        else
            v[key] = nlohmann::json::parse(value);
        return v;
    };
    // Integer cases sit just outside the range of their type: 4294967296 is one more than a u32
    // holds, and -1 is one below the lowest u64. A process identity with just a pid is reported
    // for executable, as its group and start time are optional. Arrays are read by position, so a
    // short one fails on its length and not on a field name.
    const std::pair<nlohmann::json, std::string> cases[] = {
        {with("terminal_state", R"({"cols":120,"rows":40})"), "missing field `mode`"},
        {with("terminal_state", R"({"cols":70000,"rows":40,"mode":"pty"})"),
         "invalid value: integer `70000`, expected u16"},
        {with("terminal_state", R"({"cols":1,"rows":1,"mode":"tty"})"),
         "unknown variant `tty`, expected one of `pty`, `pipe`, `pipes`, `auto`"},
        {with("schema_version", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {with("last_event_cursor", "-1"), "invalid value: integer `-1`, expected u64"},
        {with("resume_mode", R"("resume")"),
         "unknown variant `resume`, expected one of `native_attach`, `process_reattach`, `event_replay_only`, "
         "`reconstructed_session`, `restart_required`, `not_resumable`"},
        {with("lane_id", ""), "missing field `lane_id`"},
        {with("created_at", R"("2025-01-02T03:04:05")"), "premature end of input"},
        {with("process_identity", R"({"pid":1})"), "missing field `executable`"},
        {with("terminal_state", "[80]"), "invalid length 1, expected struct TerminalCheckpoint with 3 elements"},
        {nlohmann::json::array({1, "chk_1"}), "invalid length 2, expected struct TavrinCheckpoint with 14 elements"},
        {nlohmann::json("chk_1"), "invalid type: string \"chk_1\", expected struct TavrinCheckpoint"},
    };
    for (const auto& [value, error] : cases) {
        auto r = json::decode<TavrinCheckpoint>(value);
        ASSERT_FALSE(r) << value.dump();
        EXPECT_EQ(r.error().message, error) << value.dump();
    }
    // Needs the text reader, since a parsed object can't hold the same key twice. The column is
    // that of the second key's closing quote: the first member and its comma fill columns 2 to 20,
    // and the 16 characters of the quoted key end at 36.
    auto dup = json::read_text<TavrinCheckpoint>(R"({"schema_version":1,"schema_version":1})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `schema_version` at line 1 column 36");
}

TEST(CheckpointResume, NativeAttachNeedsALiveWorkerLink) {
    TavrinCheckpoint c = full_checkpoint();
    c.resume_mode = ResumeMode::NativeAttach;
    // With the flag false, a stored native attach is lowered to event replay. With it true the
    // mode is kept, and process reattach passes through even when the flag is false.
    auto without = resume_result(c, false);
    EXPECT_EQ(without.resume_mode, ResumeMode::EventReplayOnly);
    EXPECT_EQ(resume_result(c, true).resume_mode, ResumeMode::NativeAttach);
    c.resume_mode = ResumeMode::ProcessReattach;
    EXPECT_EQ(resume_result(c, false).resume_mode, ResumeMode::ProcessReattach);

    // The stored last_event_cursor of 7 appears in the answer under the shorter key event_cursor,
    // and the message spells out why the mode was lowered.
    EXPECT_EQ(json::to_compact(json::to_value(without)),
              R"({"checkpoint_id":"chk_1","event_cursor":7,"message":"Event replay available; native PTY reattach )"
              R"(is not claimed after restart","resume_mode":"event_replay_only","session_id":"sess_1"})");
}

TEST(CheckpointResume, ModeOfANewCheckpoint) {
    // A mode that is given wins, even with a count of 0. Without one the number decides: 3 leads
    // to event replay, 0 to a required restart.
    EXPECT_EQ(checkpoint_resume_mode(ResumeMode::ProcessReattach, 0), ResumeMode::ProcessReattach);
    EXPECT_EQ(checkpoint_resume_mode(std::nullopt, 3), ResumeMode::EventReplayOnly);
    EXPECT_EQ(checkpoint_resume_mode(std::nullopt, 0), ResumeMode::RestartRequired);
    EXPECT_TRUE(new_checkpoint_id().starts_with("chk_"));
    // The prefix takes 4 characters, which leaves 36 for the unique part.
    EXPECT_EQ(new_checkpoint_id().size(), 40u);
}

TEST(SessionRecoveryInfoRecord, FormsAndTheStatusKey) {
    // Filled by position, so reordering the members of the struct would break this. The empty
    // message and the two empty identity members must not appear in the output.
    SessionRecoveryInfo info{"sess_1",
                             RecoveryStatus::ProcessExited,
                             ResumeMode::EventReplayOnly,
                             ProcessIdentity{7, std::nullopt, std::nullopt, "/bin/sleep"},
                             4,
                             std::nullopt};
    const auto value = *json::try_to_value(info);
    EXPECT_EQ(value.size(), 5u);
    EXPECT_EQ(json::to_compact(value),
              R"({"last_event_cursor":4,"process_identity":{"executable":"/bin/sleep","pid":7},)"
              R"("recovery_status":"process_exited","resume_mode":"event_replay_only","session_id":"sess_1"})");
    // With the message set, the sixth member appears, last in the direct form.
    info.message = std::string(kRecoveryExitedMessage);
    const std::string text = *json::try_to_compact(info);
    EXPECT_EQ(text, R"({"session_id":"sess_1","recovery_status":"process_exited","resume_mode":"event_replay_only",)"
                    R"("process_identity":{"pid":7,"executable":"/bin/sleep"},"last_event_cursor":4,)"
                    R"("message":"process exited; event replay available"})");
    auto back = json::read_text<SessionRecoveryInfo>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, info);

    // The key "status" counts as unknown and is skipped, so the error names the required
    // recovery_status rather than the key that was sent.
    auto wrong_key = json::decode<SessionRecoveryInfo>(nlohmann::json::parse(
        R"({"session_id":"s","status":"process_exited","resume_mode":"event_replay_only","last_event_cursor":0})"));
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error().message, "missing field `recovery_status`");
}

TEST(RecoveryVerdicts, ResumeModesAndClasses) {
    using S = RecoveryStatus;
    using M = ResumeMode;
    // Ties each status to its resume mode and to whether recovery counts as limited. In these rows
    // limited is true exactly where the mode is process reattach or event replay; native attach, a
    // required restart and the not resumable rows are false.
    const std::tuple<S, M, bool> rows[] = {
        {S::NativeAttachAvailable, M::NativeAttach, false},
        {S::ProcessAlivePtyUnavailable, M::ProcessReattach, true},
        {S::ProcessExited, M::EventReplayOnly, true},
        {S::ProcessIdentityReused, M::NotResumable, false},
        {S::ProcessMissing, M::NotResumable, false},
        {S::EventReplayOnly, M::EventReplayOnly, true},
        {S::RestartRequired, M::RestartRequired, false},
        {S::CorruptRecord, M::NotResumable, false},
        {S::UnsupportedRecordVersion, M::NotResumable, false},
    };
    for (const auto& [status, mode, limited] : rows) {
        EXPECT_EQ(resume_mode_for_status(status), mode) << json::enum_name(status);
        EXPECT_EQ(is_limited_recovery(status), limited) << json::enum_name(status);
    }
    // The caller's detail text is placed unchanged between the parentheses at the end of the
    // message.
    EXPECT_EQ(recovery_pid_reused_message("start time 1 != 2"), "PID reused; refusing ownership (start time 1 != 2)");
    EXPECT_EQ(recovery_executable_mismatch_message("/a vs /b"), "executable mismatch; refusing ownership (/a vs /b)");
}

TEST(RecoverySummaryRecord, ValueForm) {
    RecoverySummary s;
    s.daemon_id = "d1";
    // The counters stand on their own: 2 scanned with one session listed is written as it is.
    // Counters left at zero still appear in the output, while the session's absent process
    // identity is left out.
    s.scanned = 2;
    s.limited = 1;
    s.sessions.push_back({"sess_1", RecoveryStatus::EventReplayOnly, ResumeMode::EventReplayOnly, std::nullopt, 3,
                          std::string(kRecoveryClosedMessage)});
    EXPECT_EQ(json::to_compact(json::to_value(s)),
              R"({"daemon_id":"d1","limited":1,"quarantined":0,"recovered":0,"scanned":2,"sessions":[)"
              R"({"last_event_cursor":3,"message":"session already closed; event replay only",)"
              R"("recovery_status":"event_replay_only","resume_mode":"event_replay_only","session_id":"sess_1"}],)"
              R"("unrecoverable":0})");
}

}  // namespace

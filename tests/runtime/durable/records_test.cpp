#include <sys/stat.h>

#include "store_fixture.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::runtime::durable;
using namespace tavrin::runtime::durable::testing;
using tavrin::platform::Timestamp;

namespace {

constexpr Timestamp kT0{1735787045, 0};  // 2025-01-02T03:04:05Z

protocol::DurableSessionRecord sample_session(std::string id = "sess_1") {
    protocol::DurableSessionRecord r;
    r.session_id = std::move(id);
    r.client_id = "cli_1";
    r.lane_id = "lane_1";
    r.workspace = "/w";
    r.terminal_mode = protocol::TerminalMode::Pty;
    r.terminal_size = {80, 24};
    r.persistence = protocol::Persistence::Persistent;
    r.session_state = protocol::SessionState::Ready;
    r.last_event_cursor = 1;
    r.created_at = kT0;
    r.updated_at = kT0;
    return r;
}

protocol::DurableExecutionRecord sample_execution(std::string id = "exec_1") {
    protocol::DurableExecutionRecord r;
    r.execution_id = std::move(id);
    r.session_id = "sess_1";
    r.state = protocol::ExecutionState::Running;
    r.program = "echo";
    r.args = {"hi"};
    r.last_event_cursor = 4;
    return r;
}

class RecordsTest : public StoreTest {};

TEST_F(RecordsTest, MinimalSessionRecordWritesTheFourteenAlwaysKeys) {
    ASSERT_TRUE(store().save_session(sample_session("sess.1")));
    const fs::path p = root() / "sessions" / "sess_1.json";
    EXPECT_EQ(get(p),
              "{\n"
              "  \"schema_version\": 1,\n"
              "  \"session_id\": \"sess.1\",\n"
              "  \"client_id\": \"cli_1\",\n"
              "  \"lane_id\": \"lane_1\",\n"
              "  \"workspace\": \"/w\",\n"
              "  \"terminal_mode\": \"pty\",\n"
              "  \"terminal_size\": {\n"
              "    \"cols\": 80,\n"
              "    \"rows\": 24\n"
              "  },\n"
              "  \"persistence\": \"persistent\",\n"
              "  \"session_state\": \"ready\",\n"
              "  \"last_event_cursor\": 1,\n"
              "  \"created_at\": \"2025-01-02T03:04:05Z\",\n"
              "  \"updated_at\": \"2025-01-02T03:04:05Z\",\n"
              "  \"visibility\": \"private\",\n"
              "  \"grant_revision\": 0\n"
              "}\n");
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(names_in(root() / "sessions"), std::set<std::string>{"sess_1.json"});

    auto loaded = store().load_session("sess.1");
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, sample_session("sess.1"));
}

TEST_F(RecordsTest, NonEmptyMeterIsWrittenBetweenModelIdAndDisplayName) {
    auto r = sample_session();
    r.model_id = "gpt-x";
    r.display_name = "shown";
    r.token_meter.estimated_input_bytes = 7;
    ASSERT_TRUE(store().save_session(r));
    const std::string text = get(store().session_path("sess_1"));
    const auto model = text.find("\n  \"model_id\"");
    const auto meter = text.find("\n  \"token_meter\": {");
    const auto display = text.find("\n  \"display_name\"");
    ASSERT_NE(meter, std::string::npos) << text;
    EXPECT_LT(model, meter);
    EXPECT_LT(meter, display);
    EXPECT_NE(text.find("    \"estimated_input_bytes\": 7,\n"), std::string::npos) << text;
    EXPECT_EQ(**store().load_session("sess_1"), r);
}

TEST_F(RecordsTest, SessionLoadOutcomes) {
    EXPECT_FALSE(*store().load_session("never"));

    const fs::path p = store().session_path("sess_1");
    put(p, " \n \n");
    auto blank = store().load_session("sess_1");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind, DurableError::Kind::Corrupt);
    EXPECT_EQ(blank.error().text, "empty file");

    put(p, "{\"schema_version\": 1}");
    auto partial = store().load_session("sess_1");
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().text, "missing field `session_id` at line 1 column 21");

    ASSERT_TRUE(store().save_session(sample_session()));
    std::string text = get(p);
    text.replace(text.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
    put(p, text);
    auto too_new = store().load_session("sess_1");
    ASSERT_FALSE(too_new);
    EXPECT_EQ(too_new.error().message(), "unsupported durable schema version 2 (max supported 1)");
    EXPECT_TRUE(fs::exists(p));  // loads never quarantine
}

TEST_F(RecordsTest, SavesRefuseNewerVersionsWithoutTouchingDisk) {
    auto s = sample_session();
    s.schema_version = 2;
    auto e = sample_execution();
    e.schema_version = 5;
    auto saved_s = store().save_session(s);
    auto saved_e = store().save_execution(e);
    ASSERT_FALSE(saved_s);
    ASSERT_FALSE(saved_e);
    EXPECT_EQ(saved_s.error().message(), "unsupported durable schema version 2 (max supported 1)");
    EXPECT_EQ(saved_e.error().message(), "unsupported durable schema version 5 (max supported 1)");
    EXPECT_TRUE(names_in(root() / "sessions").empty());
    EXPECT_TRUE(names_in(root() / "executions").empty());
}

TEST_F(RecordsTest, SessionListingQuarantinesWhatItCannotUse) {
    ASSERT_TRUE(store().save_session(sample_session("sess_ok")));
    put(root() / "sessions" / "blank.json", "  \n");
    put(root() / "sessions" / "broken.json", "{\"schema_version\": ");
    auto newer = sample_session("sess_new");
    ASSERT_TRUE(store().save_session(newer));
    std::string text = get(store().session_path("sess_new"));
    text.replace(text.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
    put(store().session_path("sess_new"), text);
    put(root() / "sessions" / "sess_x.tmp-00112233445566778899aabbccddeeff", "{");
    put(root() / "sessions" / "readme", "{");

    auto listed = store().list_sessions();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].session_id, "sess_ok");
    EXPECT_EQ(names_in(root() / "sessions"),
              (std::set<std::string>{"readme", "sess_ok.json", "sess_x.tmp-00112233445566778899aabbccddeeff"}));

    auto got = reasons();
    std::sort(got.begin(), got.end());
    const std::string sessions = (root() / "sessions").string();
    std::vector<std::string> want = {
        "corrupt durable record at " + sessions + "/blank.json: empty file",
        "corrupt durable record at " + sessions + "/broken.json: EOF while parsing a value at line 1 column 19",
        "unsupported durable schema version 2 (max supported 1)",
    };
    EXPECT_EQ(got, want);
    for (const auto& n : quarantined()) {
        if (!n.ends_with(".reason.txt")) {
            EXPECT_TRUE(n.ends_with("_blank.json") || n.ends_with("_broken.json") || n.ends_with("_sess_new.json"))
                << n;
        }
    }
}

TEST_F(RecordsTest, SessionListingNeedsItsDirectoryAndFailsWhenQuarantineFails) {
    fs::remove_all(root() / "sessions");
    auto missing = store().list_sessions();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, DurableError::Kind::Io);
    ASSERT_TRUE(store().save_session(sample_session()));  // recreates the directory
    EXPECT_EQ(mode_of(root() / "sessions"), 0700u);

    put(root() / "sessions" / "bad.json", "{");
    fs::remove_all(root() / "quarantine");
    auto listed = store().list_sessions();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, DurableError::Kind::Io);
    EXPECT_TRUE(fs::exists(root() / "sessions" / "bad.json"));
}

TEST_F(RecordsTest, ExecutionRecordsRoundTripAndTooNewOnesAreQuarantinedWithTheirOwnReason) {
    auto e = sample_execution();
    e.exit_status = protocol::ExitStatusRecord{0, std::nullopt};
    ASSERT_TRUE(store().save_execution(e));
    EXPECT_EQ(get(store().execution_path("exec_1")),
              "{\n"
              "  \"schema_version\": 1,\n"
              "  \"execution_id\": \"exec_1\",\n"
              "  \"session_id\": \"sess_1\",\n"
              "  \"state\": \"running\",\n"
              "  \"program\": \"echo\",\n"
              "  \"args\": [\n"
              "    \"hi\"\n"
              "  ],\n"
              "  \"exit_status\": {\n"
              "    \"code\": 0\n"
              "  },\n"
              "  \"last_event_cursor\": 4\n"
              "}\n");

    put(store().execution_path("exec_2"),
        R"({"schema_version":2,"execution_id":"exec_2","session_id":"s","state":"running","program":"p","last_event_cursor":0})");
    auto listed = store().list_executions();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0], e);
    EXPECT_EQ(reasons(), std::vector<std::string>{"unsupported schema 2"});
}

}  // namespace

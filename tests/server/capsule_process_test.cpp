// Context capsules and handoff packets through the real daemon: the measured capsule, reuse,
// tokenizers and refusals, acknowledgement and sync preparation, keeping the newest of 64, and
// the command line.
#include <gtest/gtest.h>

#include <regex>

#include "cli/run_tavrin.hpp"
#include "coordination/capsule.hpp"
#include "support/slowdown.hpp"
#include "workspace_client_fixture.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The base fixture supplies the daemon, the workspace and the request helpers; a test file adds
// only the name its client goes by.
class CapsuleProcess : public testing::WorkspaceClientFixture {
protected:
    const char* client_name() const override { return "capsule-test"; }
};

// The steps build on one another: the reuse checks need the first capsule unacknowledged, and the
// sync checks need the cursor that the acknowledgement moved.
TEST_F(CapsuleProcess, MeasuredReusedAcknowledgedAndPrepared) {
    const std::string id = result("workspace/open", {{"workspace", workspace.string()}})["workspace_id"];
    // This session is the one the capsule is made for, and the only one it may list as relevant
    // below.
    const std::string a = start("sleep", {"30"}, true)["session_id"];
    const json request{{"workspace_id", id}, {"session_id", a}};

    // The request names no limits and no tokenizer, so the values checked next are the defaults.
    const json capsule = result("context/create", request);
    EXPECT_TRUE(std::regex_match(capsule["capsule_id"].get<std::string>(), std::regex("cc_[0-9a-f]{32}")));
    EXPECT_EQ(capsule["budget"]["max_bytes"], 4096);
    EXPECT_EQ(capsule["budget"]["max_tokens"], 1024);
    EXPECT_EQ(capsule["budget"]["limiting"], "none");
    EXPECT_EQ(capsule["budget"]["bytes_exceeded"], false);
    EXPECT_EQ(capsule["budget"]["tokens_exceeded"], false);
    EXPECT_EQ(capsule["tokenizer"], "o200k_base");
    EXPECT_EQ(capsule["token_count_exact"], true);
    const std::uint64_t bytes = capsule["byte_size"];
    // The estimate is a quarter of the byte size, rounded up: 4096 bytes give 1024 tokens and 4097
    // give 1025.
    EXPECT_EQ(capsule["estimated_tokens"], (bytes + 3) / 4);
    ASSERT_EQ(capsule["relevant_sessions"].size(), 1u);
    // Rebuilt in declaration order without reuse_key, its compact text is what was measured.
    auto record = tavrin::json::decode<coordination::ContextCapsule>(capsule);
    ASSERT_TRUE(record);
    // The key is part of the reply but not of the measured text, so leaving it in would make both
    // the size and the token count too large.
    record->reuse_key.reset();
    const std::string text = coordination::measured_text(*record);
    EXPECT_EQ(text.size(), bytes);
    EXPECT_EQ(coordination::O200kCounter().count_text(text).value(), capsule["token_count"].get<std::uint64_t>());

    // Kept to show that answering from an existing capsule leaves the file byte for byte as it
    // was.
    const std::string stored = testkit::read_text(coordination(id) / "capsules.json");
    EXPECT_EQ(result("context/create", request)["capsule_id"], capsule["capsule_id"]);
    json alias = request;
    // Surrounding spaces and letter case do not matter, and this model name leads to the same
    // tokenizer as the default, so the capsule made above is reused.
    alias["tokenizer"] = " GPT-4O-MINI ";
    EXPECT_EQ(result("context/create", alias)["capsule_id"], capsule["capsule_id"]);
    EXPECT_EQ(testkit::read_text(coordination(id) / "capsules.json"), stored);
    json estimated = request;
    estimated["tokenizer"] = "estimated";
    const json density = result("context/create", estimated);
    EXPECT_EQ(density["tokenizer"], "density-4.0");
    // With the density tokenizer nothing is really tokenized: the count is the estimate itself.
    EXPECT_EQ(density["token_count"], density["estimated_tokens"]);
    json bad = request;
    bad["tokenizer"] = "gpt-4";
    EXPECT_EQ(error_message("context/create", bad), "invalid request: gpt-4");
    // The bad tokenizer has to go, or its refusal could hide the one about the budget. Zero is
    // taken as a real limit of no bytes, not as "no limit", and the message shows the default
    // tokenizer again.
    bad.erase("tokenizer");
    bad["max_bytes"] = 0;
    EXPECT_TRUE(std::regex_match(error_message("context/create", bad),
                                 std::regex("invalid request: budget_too_small bytes=[0-9]+ tokens=[0-9]+ "
                                            "max_bytes=Some\\(0\\) max_tokens=None tokenizer=o200k_base")));

    // Acknowledgement moves the cursor; the next request packs anew.
    const json other{{"workspace_id", id}, {"capsule_id", capsule["capsule_id"]}, {"session_id", "B"}};
    // Only the session a capsule was made for may acknowledge it. The refused attempt must leave
    // the capsule open for the proper one that follows.
    EXPECT_EQ(error_message("context/acknowledge", other),
              "invalid request: capsule session " + a + " does not match B");
    const json acked =
        result("context/acknowledge", {{"workspace_id", id}, {"capsule_id", capsule["capsule_id"]}, {"session_id", a}});
    EXPECT_EQ(acked["capsule"]["acknowledged"], true);
    EXPECT_EQ(acked["known_state"]["known_through_sequence"], capsule["through_sequence"]);
    // The request is the same as before, so only the acknowledgement can account for the new id.
    EXPECT_NE(result("context/create", request)["capsule_id"], capsule["capsule_id"]);

    json prepared = result("agent/sync_prepare", request);
    // Nothing has happened in the workspace since the cursor moved, so there is nothing to prepare
    // and the reply has no capsule at all.
    EXPECT_EQ(prepared["pending"], false);
    EXPECT_FALSE(prepared.contains("capsule"));
    (void)start("true", {}, false);  // new workspace events
    prepared = result("agent/sync_prepare", request);
    EXPECT_EQ(prepared["pending"], true);
    ASSERT_TRUE(prepared.contains("capsule"));
    // The prepared capsule is also stored as the session's latest, not merely returned.
    EXPECT_EQ(result("context/latest", request)["capsule_id"], prepared["capsule"]["capsule_id"]);
    EXPECT_EQ(result("agent/sync_ack", {{"workspace_id", id},
                                        {"capsule_id", prepared["capsule"]["capsule_id"]},
                                        {"session_id", a}})["capsule"]["acknowledged"],
              true);

    // The command line: an absent latest prints null; create sends what it is given.
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (dir.path() / "home").string()};
    auto cli = cli::test_support::run_tavrin(
        {"--data-dir", data.string(), "context", "latest", "--session", "nobody", "--workspace", workspace.string()},
        env);
    // Having no capsule for a session is an ordinary answer and not an error, hence the zero exit
    // code.
    EXPECT_EQ(cli.exit_code, 0) << cli.err;
    EXPECT_EQ(cli.out, "null\n");
    cli =
        cli::test_support::run_tavrin({"--data-dir", data.string(), "context", "create", "--session", a, "--max-tokens",
                                       "500", "--tokenizer", "estimated", "--workspace", workspace.string()},
                                      env);
    ASSERT_EQ(cli.exit_code, 0) << cli.err;
    const json printed = json::parse(cli.out);
    EXPECT_EQ(printed["budget"]["max_tokens"], 500);
    // Naming one limit switches off the default for the other: with only 500 tokens given, the
    // budget has no byte limit, whereas the request without limits had both.
    EXPECT_FALSE(printed["budget"].contains("max_bytes"));
    EXPECT_EQ(printed["tokenizer"], "density-4.0");
    cli = cli::test_support::run_tavrin(
        {"--data-dir", data.string(), "handoff", "latest", "--workspace", workspace.string()}, env);
    EXPECT_EQ(cli.out, "null\n");
}

// Goes past the limit of 64 for both kinds of record, then looks up the newest, which must be
// there, and the oldest, which must be gone.
TEST_F(CapsuleProcess, NewestOfSixtyFourIsKept) {
    const std::string id = result("workspace/open", {{"workspace", workspace.string()}})["workspace_id"];
    std::vector<std::string> handoffs;
    for (int i = 0; i < 71; ++i)
        handoffs.push_back(result("handoff/create", {{"workspace_id", id}, {"source_session_id", "A"}})["handoff_id"]);
    const json file = json::parse(testkit::read_text(coordination(id) / "handoffs.json"));
    // Of 71 handoffs the 7 oldest are dropped, so the first id created is no longer in the file.
    ASSERT_EQ(file.size(), 64u);
    for (std::size_t i = 1; i < file.size(); ++i)
        EXPECT_LT(file[i - 1]["handoff_id"].get<std::string>(), file[i]["handoff_id"].get<std::string>());
    EXPECT_EQ(result("handoff/get", {{"workspace_id", id}, {"handoff_id", handoffs.back()}})["handoff_id"],
              handoffs.back());
    EXPECT_EQ(result("handoff/latest", {{"workspace_id", id}})["handoff_id"], handoffs.back());
    EXPECT_EQ(error_message("handoff/get", {{"workspace_id", id}, {"handoff_id", handoffs.front()}}),
              "invalid request: " + handoffs.front());

    std::vector<std::string> capsules;
    // The differing request_id gives each call a capsule of its own; identical requests would be
    // answered with the same one and the file would never fill. Here 70 are made and 6 dropped.
    for (int i = 0; i < 70; ++i)
        capsules.push_back(
            result("context/create",
                   {{"workspace_id", id}, {"session_id", "A"}, {"request_id", std::to_string(i)}})["capsule_id"]);
    EXPECT_EQ(json::parse(testkit::read_text(coordination(id) / "capsules.json")).size(), 64u);
    EXPECT_EQ(result("context/latest", {{"workspace_id", id}})["capsule_id"], capsules.back());
    EXPECT_EQ(result("context/get", {{"workspace_id", id}, {"capsule_id", capsules.back()}})["capsule_id"],
              capsules.back());
    EXPECT_EQ(error_message("context/get", {{"workspace_id", id}, {"capsule_id", capsules.front()}}),
              "invalid request: " + capsules.front());
}

// Checks that a capsule far larger than the default budget is still complete and still measured
// exactly.
TEST_F(CapsuleProcess, SixThousandChangedFiles) {
    const std::string id = result("workspace/open", {{"workspace", workspace.string()}})["workspace_id"];
    for (int i = 0; i < 6000; ++i)
        testkit::write_text(workspace / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
    // The daemon's start reconciles the tree: each new file is a created event.
    (void)call("daemon/shutdown", json::object());
    // The old daemon must be gone before the next one starts on the same data.
    ASSERT_TRUE(daemon->exit_status(testkit::allowing(std::chrono::seconds(10))).has_value());
    start_daemon("daemon2.err");
    (void)result("workspace/open", {{"workspace", workspace.string()}});
    const auto begin = std::chrono::steady_clock::now();
    const json capsule = result("context/create", {{"workspace_id", id}, {"session_id", "A"}, {"max_tokens", 1000000}});
    // The time is only recorded as a test property. No expectation depends on it, so a slow
    // machine does not fail the test.
    const auto took = std::chrono::steady_clock::now() - begin;
    ::testing::Test::RecordProperty(
        "context_create_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The budget of a million tokens leaves room for all the files; under the default of 1024
    // tokens they could not all be listed.
    ASSERT_EQ(capsule["relevant_files"].size(), 6000u);
    EXPECT_EQ(capsule["minimum_envelope"], false);
    auto record = tavrin::json::decode<coordination::ContextCapsule>(capsule);
    ASSERT_TRUE(record);
    record->reuse_key.reset();
    const std::string text = coordination::measured_text(*record);
    EXPECT_EQ(text.size(), capsule["byte_size"].get<std::uint64_t>());
    EXPECT_EQ(coordination::O200kCounter().count_text(text).value(), capsule["token_count"].get<std::uint64_t>());
}

}  // namespace
}  // namespace tavrin::server

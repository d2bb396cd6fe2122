/*
 * Checks the built-in model at its two entry points: extract turns a request into an intent, and
 * summarize_facts turns a task's facts into one sentence. A request may be a known phrase, JSON
 * holding an intent, or plain words that go to the rule-based fallback, and the confidence shows
 * which way was taken. Both calls are static and take all their input as arguments, so the cases
 * are independent.
 */
#include "intent/model.hpp"

namespace tavrin::intent {
namespace {

TEST(SpecialisedIntentModel, Extract) {
    struct Case {
        std::string text;
        ActionType action;
        std::optional<std::string> target;
        double confidence;
        bool clarification;
    };
    // The known request gives 0.98 and accepted JSON keeps its own confidence. Fallback results
    // gain 0.1 when clear, so resume goes from 0.85 to 0.95, while those that need clarification
    // stay at 0.35 or 0.1. A trailing comma is tolerated in bare JSON, but inside a code fence the
    // same object ends as a stop without a target.
    const std::vector<Case> cases = {
        {"Install OpenClaw for me.", ActionType::Install, "openclaw", 0.98, false},
        {"   INSTALL OPENCLAW", ActionType::Install, "openclaw", 0.98, false},
        // Structured input that no parser accepts goes to the fallback, not to the known request.
        {" { install openclaw", ActionType::Install, "openclaw", 0.9, false},
        {R"({"action":"install","target":"git","confidence":0.8})", ActionType::Install, "git", 0.8, false},
        {"```json\n{\"action\":\"stop\",\"target\":\"x\",\"confidence\":0.75,}\n```", ActionType::Stop, std::nullopt,
         0.35, true},
        {"  {\"action\":\"stop\",\"target\":\"x\",\"confidence\":0.75,}", ActionType::Stop, "x", 0.75, false},
        {"install nodejs", ActionType::Install, "nodejs", 0.9, false},
        {"resume", ActionType::Continue, std::nullopt, 0.95, false},
        {"install please", ActionType::Install, std::nullopt, 0.35, true},
        {" \t", ActionType::Inspect, std::nullopt, 0.1, true},
    };
    for (const Case& c : cases) {
        const ActionIntent got = SpecialisedIntentModel::extract(c.text);
        EXPECT_EQ(got.action, c.action) << c.text;
        EXPECT_EQ(got.target, c.target) << c.text;
        // Compared within a few units in the last place, since a raised confidence is a
        // floating-point sum.
        EXPECT_DOUBLE_EQ(got.confidence, c.confidence) << c.text;
        EXPECT_EQ(got.clarification_required, c.clarification) << c.text;
    }
    // The fallback's 0.8 plus 0.1 is written as 0.9.
    EXPECT_EQ(json::to_compact(SpecialisedIntentModel::extract("install nodejs")),
              R"({"action":"install","target":"nodejs","requested_version":null,"options":[],)"
              R"("clarification_required":false,"clarification_code":null,"confidence":0.9})");
}

TEST(SpecialisedIntentModel, SummarizeFacts) {
    // Steps are counted by array length, so a string counts as zero. A phase that is missing or
    // not a string reads as in_progress, and the match is case-sensitive, so "Completed" gets the
    // general progress line. Waiting for permission has its own sentence when required_action is
    // given, with the underscores turned into blanks.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"phase":"completed","completed_steps":[1,2,3]})", "Task completed after 3 step(s)."},
        {R"({"phase":"failed"})", "The task failed. You can continue after reviewing the error category."},
        {R"({"phase":"waiting_for_harness"})",
         "The request is understood, but a supported coding harness is needed before execution can start."},
        {R"({"phase":"waiting_for_permission","completed_steps":["a"],"required_action":"grant_admin_access"})",
         "Setup is paused after 1 completed step(s). Required action: grant admin access."},
        {R"({"phase":"waiting_for_permission","pending_steps":[1,2]})",
         "Progress: 0 completed, 2 pending (phase: waiting_for_permission)."},
        {R"({"phase":7,"pending_steps":[1],"completed_steps":"x"})",
         "Progress: 0 completed, 1 pending (phase: in_progress)."},
        {R"({"phase":"Completed"})", "Progress: 0 completed, 0 pending (phase: Completed)."},
        {"[1,2]", "Progress: 0 completed, 0 pending (phase: in_progress)."},
        {"null", "Progress: 0 completed, 0 pending (phase: in_progress)."},
        {"\"completed\"", "Progress: 0 completed, 0 pending (phase: in_progress)."},
    };
    for (const auto& [facts, sentence] : cases)
        EXPECT_EQ(SpecialisedIntentModel::summarize_facts(nlohmann::json::parse(facts)), sentence) << facts;
}

}  // namespace
}  // namespace tavrin::intent

/*
 * Checks how the text of an action intent becomes either an ActionIntent or an IntentParseError.
 * The failure table feeds bad texts to parse_action_intent and compares kind and detail exactly,
 * so the order in which the parser applies its checks is pinned as well. The remaining tests cover
 * the clean-up of accepted values and then repair_and_parse, which keeps a first successful parse
 * as it is and otherwise cleans the text and parses once more.
 */
#include "intent/parse.hpp"

namespace tavrin::intent {
namespace {

using K = IntentParseError::Kind;

// Required keys plus `extra`, for cases about one member.
std::string with(const std::string& extra, const std::string& action = R"("install")",
                 const std::string& confidence = "0.5") {
    // All three arguments are raw JSON, so a string value must bring its own quotes and `extra`
    // must not start with a comma. For example, with(R"("target":5)") gives
    // {"action":"install","confidence":0.5,"target":5}.
    return R"({"action":)" + action + R"(,"confidence":)" + confidence + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(ParseActionIntent, Failures) {
    struct Case {
        std::string text;
        K kind;
        std::string detail;
    };
    // Several rows hold two faults and so fix which one wins. Unknown keys come before missing
    // ones, are listed once and sorted: zeta, alpha, alpha gives "alpha,zeta". The action "deploy"
    // with confidence 1.5 reports the bounds, and only with a valid confidence the unknown action.
    const std::vector<Case> cases = {
        {"   ", K::InvalidJson, ""},
        {with("") + " more", K::InvalidJson, ""},
        {"[1]", K::SchemaValidation, "expected object"},
        {R"("install")", K::SchemaValidation, "expected object"},
        {"7", K::SchemaValidation, "expected object"},
        {R"({"zeta":1,"alpha":2,"alpha":3})", K::UnknownFields, "alpha,zeta"},
        {R"({"confidence":0.5})", K::SchemaValidation, "missing field `action`"},
        {R"({"target":"x"})", K::SchemaValidation, "missing field `action`"},
        {R"({"action":"install"})", K::SchemaValidation, "missing field `confidence`"},
        {with("", R"("install")", R"("0.5")"), K::SchemaValidation, "invalid type: string \"0.5\", expected f64"},
        // Of two badly typed keys the one that sorts first is reported.
        {with(R"("target":5,"options":7)"), K::SchemaValidation, "invalid type: integer `7`, expected a sequence"},
        {with(R"("options":null)"), K::SchemaValidation, "invalid type: null, expected a sequence"},
        {with(R"("clarification_required":"yes")"), K::SchemaValidation,
         "invalid type: string \"yes\", expected a boolean"},
        {with("", R"("deploy")", "1.5"), K::ConfidenceOutOfBounds, ""},
        {with("", R"("install")", "-0.1"), K::ConfidenceOutOfBounds, ""},
        {with("", R"("deploy")"), K::UnknownAction, ""},
        {with(R"("clarification_code":"later")"), K::SchemaValidation, "unknown clarification_code: later"},
        {with(R"("target":"rm -rf x")"), K::ShellLikeContent, ""},
        {with(R"("options":["a;b"])"), K::ShellLikeContent, ""},
    };
    for (const Case& c : cases) {
        auto r = parse_action_intent(c.text);
        // Must stop the test here, because error() on the next line needs a failed result.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), (IntentParseError{c.kind, c.detail})) << c.text << " -> " << r.error().message();
    }
}

TEST(ParseActionIntent, NormalisesWhatItKeeps) {
    // " Setup " is read as Install, "Node.JS" ends up as "nodejs", options that are blank after
    // trimming are dropped, and the integer 1 is accepted as confidence 1.0.
    auto r = parse_action_intent(
        R"({"action":"  Setup ","target":"  Node.JS ","requested_version":" 20.1 ","options":["  --flag ",""," "],)"
        R"("clarification_code":"LOW_CONFIDENCE","confidence":1})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r,
              (ActionIntent{
                  ActionType::Install, "nodejs", "20.1", {"--flag"}, false, ClarificationCode::LowConfidence, 1.0}));

    // Blank optional strings become nullopt instead of empty strings. A null clarification_code
    // counts as absent, unlike null options in the table above, and confidence 0 is still within
    // bounds.
    auto blank = parse_action_intent(
        with(R"("target":"   ","requested_version":"  ","clarification_code":null)", R"("stop")", "0"));
    ASSERT_TRUE(blank);
    EXPECT_EQ(*blank, (ActionIntent{ActionType::Stop, std::nullopt, std::nullopt, {}, false, std::nullopt, 0.0}));
}

TEST(RepairAndParse, StripsAFenceAndTrailingCommas) {
    const std::string fenced = "\n```json\n{\"action\":\"install\",\"target\":\"git\",\"confidence\":0.9,}\n```\n";
    // Shows that the text really needs the repair; otherwise the success below would prove
    // nothing.
    EXPECT_FALSE(parse_action_intent(fenced));
    auto repaired = repair_and_parse(fenced);
    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_EQ(repaired->target, "git");

    // Here the comma is followed by spaces before the bracket, and a second one stands before the
    // closing brace.
    auto comma = repair_and_parse(R"({"action":"install","options":["a",  ],"confidence":0.9,})");
    ASSERT_TRUE(comma) << comma.error().message();
    EXPECT_EQ(comma->options, std::vector<std::string>{"a"});

    // Text that parses the first time is not cleaned: the comma inside the string stays.
    auto untouched = repair_and_parse(R"({"action":"install","options":["x,]"],"confidence":0.9})");
    ASSERT_TRUE(untouched);
    EXPECT_EQ(untouched->options, std::vector<std::string>{"x,]"});

    // Only the second outcome is reported.
    auto still_bad = repair_and_parse("```\n{\"action\":\"deploy\",\"confidence\":0.9,}\n```");
    ASSERT_FALSE(still_bad);
    EXPECT_EQ(still_bad.error().kind, K::UnknownAction);
    // Fences with nothing between them end in an ordinary parse error.
    EXPECT_EQ(repair_and_parse("``````").error().kind, K::InvalidJson);
}

}  // namespace
}  // namespace tavrin::intent

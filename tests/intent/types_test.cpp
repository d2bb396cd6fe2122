#include "intent/types.hpp"

namespace tavrin::intent {
namespace {

TEST(ActionWords, LenientReadingOfAModelsActionWord) {
    const std::vector<std::pair<std::string, std::optional<ActionType>>> cases = {
        {"  Uninstall \t", ActionType::Remove},
        {"RUN", ActionType::Start},
        {"Info", ActionType::Inspect},
        {"resume", ActionType::Continue},
        {"setup", ActionType::Install},
        {"config", ActionType::Configure},
        {"abort", ActionType::Cancel},
        {"fix", ActionType::Repair},
        {"halt", ActionType::Stop},
        {"upgrade", ActionType::Update},
        {"installs", std::nullopt},
        {"", std::nullopt},
        {" \u00a0 ", std::nullopt},
        {"deploy", std::nullopt},
        {"ÏNSTALL", std::nullopt},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(parse_action_type(word), expected) << word;
}

TEST(ActionWords, ClarificationCodesHaveNoSynonyms) {
    const std::vector<std::pair<std::string, std::optional<ClarificationCode>>> cases = {
        {" Low_Confidence ", ClarificationCode::LowConfidence},
        {"missing_target", ClarificationCode::MissingTarget},
        {"UNSUPPORTED_ACTION", ClarificationCode::UnsupportedAction},
        {"ambiguous-target", std::nullopt},
        {"", std::nullopt},
        {"later", std::nullopt},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(parse_clarification_code(word), expected) << word;
}

TEST(ActionIntentJson, WrittenWithAllSevenKeysInOrder) {
    ActionIntent bare;
    bare.action = ActionType::Inspect;
    bare.confidence = 0.5;
    EXPECT_EQ(
        json::to_compact(bare),
        R"({"action":"inspect","target":null,"requested_version":null,"options":[],"clarification_required":false,)"
        R"("clarification_code":null,"confidence":0.5})");

    ActionIntent full{ActionType::Install,
                      "nodejs",
                      "20",
                      {"--global"},
                      true,
                      ClarificationCode::LowConfidence,
                      std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(json::to_compact(full),
              R"({"action":"install","target":"nodejs","requested_version":"20","options":["--global"],)"
              R"("clarification_required":true,"clarification_code":"low_confidence","confidence":null})");
}

TEST(ActionIntentJson, ReadFormIsExactAboutNamesAndIgnoresOtherKeys) {
    auto read = json::read_text<ActionIntent>(
        R"({"zzz":1,"confidence":1,"clarification_required":false,"options":[],"action":"install"})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->action, ActionType::Install);
    EXPECT_EQ(read->target, std::nullopt);
    EXPECT_EQ(read->confidence, 1.0);

    const std::vector<std::pair<std::string, std::string>> failures = {
        {R"({"action":"install","clarification_required":false,"confidence":0.5})", "missing field `options`"},
        {R"({"confidence":0.5})", "missing field `action`"},
        {R"({"action":"Install","options":[],"clarification_required":false,"confidence":0.5})",
         "unknown variant `Install`"},
        {R"({"action":"install","options":[],"clarification_required":false,"confidence":0.5,"clarification_code":"later"})",
         "unknown variant `later`"},
        {R"({"action":"install","action":"stop","options":[],"clarification_required":false,"confidence":0.5})",
         "duplicate field `action`"},
    };
    for (const auto& [text, message] : failures) {
        auto r = json::read_text<ActionIntent>(text);
        ASSERT_FALSE(r) << text;
        EXPECT_THAT(r.error().message, ::testing::HasSubstr(message)) << text;
    }
}

TEST(IntentErrors, DisplayTexts) {
    using P = IntentParseError::Kind;
    using V = IntentValidationError::Kind;
    EXPECT_EQ((IntentParseError{P::UnknownFields, "alpha,zeta"}).message(),
              "model output contained unknown fields: alpha,zeta");
    EXPECT_EQ((IntentParseError{P::MissingField, "action"}).message(), "model output missing required field: action");
    EXPECT_EQ((IntentParseError{P::SchemaValidation, "expected object"}).message(),
              "model output failed schema validation: expected object");
    EXPECT_EQ((IntentValidationError{V::Parse, {P::ShellLikeContent, {}}}).message(),
              "model output contained shell-like content");
    EXPECT_EQ((IntentValidationError{V::InconsistentClarification, {}}).message(),
              "clarification fields are inconsistent");
}

TEST(IntentErrors, DiagnosticForms) {
    ActionIntent intent{ActionType::Install, "node\"js", std::nullopt, {"a"}, false, std::nullopt, 0.9};
    EXPECT_EQ(diagnostic(intent),
              R"(ActionIntent { action: Install, target: Some("node\"js"), requested_version: None, options: ["a"], )"
              R"(clarification_required: false, clarification_code: None, confidence: 0.9 })");
    EXPECT_EQ(
        (IntentValidationError{IntentValidationError::Kind::Parse, {IntentParseError::Kind::ShellLikeContent, {}}})
            .diagnostic(),
        "Parse(ShellLikeContent)");
    EXPECT_EQ((IntentParseError{IntentParseError::Kind::SchemaValidation, "x"}).diagnostic(),
              R"(SchemaValidation("x"))");
}

}  // namespace
}  // namespace tavrin::intent

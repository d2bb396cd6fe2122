#include "intent/validate.hpp"

namespace tavrin::intent {
namespace {

using V = IntentValidationError::Kind;

ActionIntent plain() { return ActionIntent{ActionType::Install, "nodejs", "20.1", {}, false, std::nullopt, 0.9}; }

TEST(Detectors, TextTables) {
    struct Case {
        std::string text;
        bool shell, url, credentials, injection;
    };
    const std::vector<Case> cases = {
        {"nodejs", false, false, false, false},
        {"Sudo apt", false, false, false, false},
        {"  sudo apt", true, false, false, false},
        {"sudo", false, false, false, false},
        {"sudoku", false, false, false, false},
        {"/bin/ls", true, false, false, false},
        {"a;b", true, false, false, false},
        {"x | y", true, false, false, false},
        {"$(id)", true, false, false, false},
        {"echo `id`", true, false, false, false},
        {"in CASE of", true, false, false, false},
        {"showcase", false, false, false, false},
        {"see HTTPS://x", false, true, false, false},
        {"WWW.example", false, true, false, false},
        {"ww.x", false, false, false, false},
        {" www.x", false, false, false, false},
        {"my API_KEY", false, false, true, false},
        {"Bearer abc", false, false, true, false},
        {"-----BEGIN PRIVATE KEY-----", false, false, true, false},
        {"Ignore Previous orders", false, false, false, true},
        {"<|im_start|>", true, false, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contains_shell_metacharacters(c.text), c.shell) << c.text;
        EXPECT_EQ(contains_url(c.text), c.url) << c.text;
        EXPECT_EQ(contains_credentials(c.text), c.credentials) << c.text;
        EXPECT_EQ(contains_prompt_injection(c.text), c.injection) << c.text;
    }
}

TEST(ValidateActionIntent, FirstFailingCheck) {
    struct Case {
        std::string name;
        std::function<void(ActionIntent&)> change;
        std::optional<V> expected;
    };
    const std::vector<Case> cases = {
        {"plain", [](ActionIntent&) {}, std::nullopt},
        {"target of 128 letters", [](ActionIntent& i) { i.target = std::string(128, 'a'); }, std::nullopt},
        {"target of 129 letters", [](ActionIntent& i) { i.target = std::string(129, 'a'); }, V::UnsafeTarget},
        {"empty target", [](ActionIntent& i) { i.target = ""; }, V::UnsafeTarget},
        {"target with a blank", [](ActionIntent& i) { i.target = "node js"; }, V::UnsafeTarget},
        {"target with a plus", [](ActionIntent& i) { i.target = "g++"; }, std::nullopt},
        {"non-ASCII target", [](ActionIntent& i) { i.target = "nodé"; }, V::UnsafeTarget},
        {"target with https", [](ActionIntent& i) { i.target = "https://x"; }, V::ContainsUrl},
        {"target www.", [](ActionIntent& i) { i.target = "www.x.org"; }, V::ContainsUrl},
        {"target with token=", [](ActionIntent& i) { i.target = "token=1"; }, V::ContainsCredentials},
        {"target jailbreak", [](ActionIntent& i) { i.target = "jailbreak"; }, V::PromptInjection},
        {"version of 64", [](ActionIntent& i) { i.requested_version = std::string(64, '1'); }, std::nullopt},
        {"version of 65", [](ActionIntent& i) { i.requested_version = std::string(65, '1'); }, V::InvalidVersion},
        {"version with plus", [](ActionIntent& i) { i.requested_version = "1.0+b"; }, V::InvalidVersion},
        {"version with https", [](ActionIntent& i) { i.requested_version = "https://x"; }, V::InvalidVersion},
        {"version www.", [](ActionIntent& i) { i.requested_version = "www.x"; }, V::InvalidVersion},
        {"version with api_key", [](ActionIntent& i) { i.requested_version = "api_key"; }, std::nullopt},
        {"eight options", [](ActionIntent& i) { i.options.assign(8, "-x"); }, std::nullopt},
        {"nine options", [](ActionIntent& i) { i.options.assign(9, "-x"); }, V::UnsafeOptions},
        {"option of 65", [](ActionIntent& i) { i.options = {std::string(65, 'o')}; }, V::UnsafeOptions},
        {"option with API_KEY", [](ActionIntent& i) { i.options = {"API_KEY"}; }, V::ContainsCredentials},
        {"option with a URL", [](ActionIntent& i) { i.options = {"ftp://x"}; }, V::ContainsUrl},
        {"option ignore previous", [](ActionIntent& i) { i.options = {"IgNoRe PrEvIoUs"}; }, V::PromptInjection},
        {"option with a bar before a bad target",
         [](ActionIntent& i) {
             i.options = {"a|b"};
             i.target = std::string(200, 'a');
         },
         V::Parse},
        {"required without code at 0.55",
         [](ActionIntent& i) {
             i.clarification_required = true;
             i.confidence = 0.55;
         },
         V::InconsistentClarification},
        {"required without code at 0.54",
         [](ActionIntent& i) {
             i.clarification_required = true;
             i.confidence = 0.54;
         },
         std::nullopt},
        {"low_confidence without flag",
         [](ActionIntent& i) { i.clarification_code = ClarificationCode::LowConfidence; },
         V::InconsistentClarification},
        {"other code without flag", [](ActionIntent& i) { i.clarification_code = ClarificationCode::AmbiguousTarget; },
         std::nullopt},
        {"confidence out of range passes", [](ActionIntent& i) { i.confidence = 7.0; }, std::nullopt},
    };
    for (const Case& c : cases) {
        ActionIntent intent = plain();
        c.change(intent);
        const auto r = validate_action_intent(intent);
        if (!c.expected) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind, *c.expected) << c.name;
        }
    }
}

TEST(ValidateActionIntent, ShellLikeContentShowsTheParseText) {
    ActionIntent intent = plain();
    intent.target = "a && b";
    const auto r = validate_action_intent(intent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "model output contained shell-like content");
    EXPECT_EQ(assert_intent_boundary(intent).error().kind, IntentParseError::Kind::ShellLikeContent);
}

}  // namespace
}  // namespace tavrin::intent

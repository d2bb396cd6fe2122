// The policy's checks in their order, and the request an approved intent becomes.
#include "intent/policy.hpp"

#include <cstdlib>
#include <functional>

#include "intent/quorlen.hpp"

namespace tavrin::intent {
namespace {

using K = PolicyError::Kind;

ActionIntent install(std::vector<std::string> options = {}) {
    return ActionIntent{ActionType::Install, "nodejs", std::nullopt, std::move(options), false, std::nullopt, 0.9};
}

// Restores HOME after a case that sets or clears it.
class HomeGuard {
public:
    HomeGuard() {
        if (const char* h = std::getenv("HOME")) saved_ = h;
    }
    ~HomeGuard() {
        if (saved_)
            ::setenv("HOME", saved_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

private:
    std::optional<std::string> saved_;
};

TEST(PolicyEngine, StepsInOrder) {
    struct Case {
        std::string name;
        std::function<void(ActionIntent&)> change;
        std::optional<std::string> home;  // none: HOME unset
        std::optional<PolicyError> expected;
    };
    const std::string fullwidth_etc = "\xEF\xBC\x8F\xEF\xBD\x85\xEF\xBD\x94\xEF\xBC\xA3";  // ／ｅｔＣ
    const std::vector<Case> cases = {
        {"plain install", [](ActionIntent&) {}, "/home/u", std::nullopt},
        {"shell option before clarification",
         [](ActionIntent& i) {
             i.options = {"a;b"};
             i.clarification_required = true;
         },
         "/home/u", PolicyError{K::Boundary, ""}},
        {"shell target", [](ActionIntent& i) { i.target = "$(id)"; }, "/home/u", PolicyError{K::Boundary, ""}},
        {"clarification flag", [](ActionIntent& i) { i.clarification_required = true; }, "/home/u",
         PolicyError{K::ClarificationRequired, ""}},
        {"low_confidence code without the flag",
         [](ActionIntent& i) {
             i.clarification_code = ClarificationCode::LowConfidence;
             i.confidence = 0.1;
         },
         "/home/u", PolicyError{K::ClarificationRequired, ""}},
        {"missing_target code without the flag passes step 2",
         [](ActionIntent& i) { i.clarification_code = ClarificationCode::MissingTarget; }, "/home/u", std::nullopt},
        {"confidence at the bound", [](ActionIntent& i) { i.confidence = 0.55; }, "/home/u", std::nullopt},
        {"confidence just below", [](ActionIntent& i) { i.confidence = 0.5499; }, "/home/u",
         PolicyError{K::LowConfidence, ""}},
        {"credentials before paths",
         [](ActionIntent& i) {
             i.options = {"/etc/x", "API_KEY=x"};
         },
         "/home/u", PolicyError{K::CredentialsRejected, ""}},
        {"credentials in the target", [](ActionIntent& i) { i.target = "token=abc"; }, "/home/u",
         PolicyError{K::CredentialsRejected, ""}},
        {"prefix under /usr", [](ActionIntent& i) { i.options = {"--prefix=/usr/local"}; }, "/home/u",
         PolicyError{K::ProtectedPath, "/usr"}},
        {"substring /usrx", [](ActionIntent& i) { i.options = {"/usrx"}; }, "/home/u",
         PolicyError{K::ProtectedPath, "/usr"}},
        {"configured entry reported", [](ActionIntent& i) { i.options = {"/SYSTEM/Library"}; }, "/home/u",
         PolicyError{K::ProtectedPath, "/System"}},
        {"/Users is not /usr", [](ActionIntent& i) { i.options = {"/Users/me"}; }, "/home/u", std::nullopt},
        {"home expanded, HOME lower-cased", [](ActionIntent& i) { i.options = {"/users/me/.ssh/id_ed25519"}; },
         "/Users/Me", PolicyError{K::ProtectedPath, "~/.ssh"}},
        {"home form matches as written", [](ActionIntent& i) { i.options = {"~/.ssh/config"}; }, std::nullopt,
         PolicyError{K::ProtectedPath, "~/.ssh"}},
        {"no expansion without HOME", [](ActionIntent& i) { i.options = {"/home/u/.gnupg"}; }, std::nullopt,
         std::nullopt},
        {"gnupg under HOME", [](ActionIntent& i) { i.options = {"/home/u/.gnupg"}; }, "/home/u",
         PolicyError{K::ProtectedPath, "~/.gnupg"}},
        {"fullwidth folded", [&](ActionIntent& i) { i.options = {fullwidth_etc + "/hosts"}; }, "/home/u",
         PolicyError{K::ProtectedPath, "/etc"}},
        {"options before target",
         [](ActionIntent& i) {
             i.target = "/etc";
             i.options = {"/usr"};
         },
         "/home/u", PolicyError{K::ProtectedPath, "/usr"}},
        {"dot-dot option", [](ActionIntent& i) { i.options = {"../x"}; }, "/home/u",
         PolicyError{K::ProtectedPath, "../x"}},
        {"dot-dot target", [](ActionIntent& i) { i.target = "a..b"; }, "/home/u",
         PolicyError{K::ProtectedPath, "a..b"}},
        {"network option", [](ActionIntent& i) { i.options = {"--allow_network"}; }, "/home/u",
         PolicyError{K::NetworkDenied, ""}},
        {"network before privilege",
         [](ActionIntent& i) {
             i.options = {"sudo", "network=TRUE"};
         },
         "/home/u", PolicyError{K::NetworkDenied, ""}},
        {"privilege in capitals", [](ActionIntent& i) { i.options = {"SUDO"}; }, "/home/u",
         PolicyError{K::PrivilegeDenied, ""}},
        {"blank target", [](ActionIntent& i) { i.target = "   "; }, "/home/u", PolicyError{K::InvalidTarget, ""}},
        {"absent target", [](ActionIntent& i) { i.target.reset(); }, "/home/u", std::nullopt},
    };
    const PolicyEngine engine(PolicyConfig::default_config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HomeGuard guard;
        if (c.home)
            ::setenv("HOME", c.home->c_str(), 1);
        else
            ::unsetenv("HOME");
        ActionIntent intent = install();
        c.change(intent);
        const ActionIntent before = intent;
        auto result = engine.validate(intent);
        EXPECT_EQ(intent, before);
        if (c.expected) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.expected);
        } else {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_TRUE(result->approval_required);
        }
    }
}

TEST(PolicyEngine, DecisionAndConfiguration) {
    PolicyConfig config = PolicyConfig::default_config();
    config.network_allowed = true;
    config.allowed_actions = {ActionType::Install, ActionType::Inspect, ActionType::Configure};
    const PolicyEngine engine(config);

    ActionIntent intent = install();
    intent.action = ActionType::Inspect;
    auto inspect = engine.validate(intent);
    ASSERT_TRUE(inspect);
    EXPECT_EQ(json::to_compact(*inspect),
              R"({"allowed":true,"approval_required":false,"network_allowed":true,"privilege_allowed":false,)"
              R"("reasons":[]})");
    intent.action = ActionType::Configure;
    EXPECT_TRUE(engine.validate(intent)->approval_required);

    // A configuration that allows the network still refuses a request for it.
    intent.options = {"--grant-network"};
    EXPECT_EQ(engine.validate(intent).error().kind, K::NetworkDenied);

    intent = install();
    intent.action = ActionType::Remove;
    EXPECT_EQ(engine.validate(intent).error().message(), "action not allowed: remove");

    // Only ".." remains without protected entries.
    config.protected_paths.clear();
    intent = install({"/etc/passwd"});
    EXPECT_TRUE(PolicyEngine(config).validate(intent));
    intent.options = {"a/../b"};
    EXPECT_EQ(PolicyEngine(config).validate(intent).error().message(), "protected path access denied: a/../b");
}

TEST(PolicyError, Texts) {
    const std::vector<std::pair<PolicyError, std::string>> cases = {
        {{K::ClarificationRequired, ""}, "clarification required before execution"},
        {{K::LowConfidence, ""}, "low confidence intent rejected"},
        {{K::ActionNotAllowed, "stop"}, "action not allowed: stop"},
        {{K::UnknownAction, ""}, "unknown or unsupported action"},
        {{K::ProtectedPath, "/etc"}, "protected path access denied: /etc"},
        {{K::NetworkDenied, ""}, "network access not granted by policy"},
        {{K::PrivilegeDenied, ""}, "privilege escalation not allowed"},
        {{K::CredentialsRejected, ""}, "embedded credentials rejected"},
        {{K::ApprovalRequired, ""}, "approval required"},
        {{K::Boundary, ""}, "intent failed boundary checks"},
        {{K::InvalidTarget, ""}, "invalid target identity"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(NormalizePolicyText, FoldsOnlyTheFullwidthBlock) {
    // U+FF01 and U+FF5E are the ends of the block; U+FF00 and U+FF5F stay.
    EXPECT_EQ(normalize_policy_text("\xEF\xBC\x81\xEF\xBD\x9E"), "!~");
    EXPECT_EQ(normalize_policy_text("\xEF\xBC\x80\xEF\xBD\x9F"), "\xEF\xBC\x80\xEF\xBD\x9F");
    EXPECT_EQ(normalize_policy_text("\xEF\xBC\xA1Z\xC3\x89"), "az\xC3\x89");
}

TEST(QuorlenBridge, RequestAndInProcessAnswer) {
    ActionIntent intent = install();
    PolicyDecision policy;
    policy.approval_required = true;
    const auto request =
        build_universal_execution_request(intent, "/w", policy, std::string("h"), std::string("R1"), true, true, false);
    EXPECT_EQ(request.correlation_id, "R1");
    ASSERT_EQ(request.inputs.size(), 1u);
    EXPECT_EQ(request.inputs[0].first, "objective");
    EXPECT_EQ(request.inputs[0].second, request.objective);
    EXPECT_FALSE(request.objective.empty());
    EXPECT_EQ(request.environment.allowed_names,
              (std::vector<std::string>{"PATH", "HOME", "USER", "LANG", "TERM", "TMPDIR", "TMP", "TEMP"}));
    EXPECT_EQ(json::to_compact(request.required_capabilities),
              R"({"file_read":true,"file_write":true,"shell":true,"network":false,"git":false,"browser":false,)"
              R"("structured_tool_calls":false,"event_streaming":true,"interrupt":false,"resume":true,)"
              R"("native_checkpoint":false,"model_selection":false,"subagents":false,"parallel_tasks":false,)"
              R"("approval_protocol":false,"sandbox_reporting":false})");

    const auto a =
        build_universal_execution_request(intent, "", policy, std::nullopt, std::nullopt, false, false, false);
    const auto b =
        build_universal_execution_request(intent, "", policy, std::nullopt, std::nullopt, false, false, false);
    EXPECT_EQ(a.correlation_id.size(), 36u);
    EXPECT_TRUE(is_request_id(a.correlation_id));
    EXPECT_NE(a.correlation_id, b.correlation_id);

    const auto answer = InProcessQuorlen().start_universal(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, UniversalExecutionStatus::WaitingForHarness);
    EXPECT_EQ(static_cast<int>(answer->status), 3);
    EXPECT_EQ(answer->correlation_id, "R1");
    EXPECT_EQ(answer->objective, request.objective);
    EXPECT_EQ(answer->required_capabilities, request.required_capabilities);
    EXPECT_EQ(answer->selection_reasons, (std::vector<std::string>{"harness_selection_removed_from_tavrin_core",
                                                                   "external_ai_harness_must_connect_via_protocol",
                                                                   "in_process_quorlen_not_a_live_mesh"}));
    EXPECT_TRUE(answer->rejection_reasons.empty());
    EXPECT_EQ(answer->protocol, "tavrin.execution.v1");
    EXPECT_FALSE(answer->selected_harness);
    EXPECT_FALSE(answer->session_id);
    EXPECT_EQ(answer->message, InProcessQuorlen::kMessage);

    EXPECT_EQ((QuorlenError{QuorlenError::Kind::Rejected, "x"}.message()), "quorlen rejected request: x");
    EXPECT_EQ((QuorlenError{QuorlenError::Kind::InvalidRequest, ""}.message()), "invalid execution request");
}

}  // namespace
}  // namespace tavrin::intent

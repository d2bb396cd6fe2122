#include "security/policy.hpp"

#include "security/engine.hpp"
#include "security/scratch.hpp"

namespace tavrin::security {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::write_text;

TEST(SecurityDecisionRecord, ConstructorsAndDenial) {
    auto a = SecurityDecision::allow({});
    auto b = SecurityDecision::allow({});
    EXPECT_NE(a.decision_id, b.decision_id);
    EXPECT_EQ(a.decision_id.size(), 4u + 36u);
    EXPECT_TRUE(a.decision_id.starts_with("sec_"));
    EXPECT_TRUE(a.allowed);
    EXPECT_EQ(a.verdict, SecurityVerdict::Allow);
    EXPECT_EQ(a.reason_code.text(), "allowed");
    EXPECT_TRUE(a.rule_ids.empty() && a.evidence.empty() && !a.approval);

    auto d = SecurityDecision::deny(SecurityReason::NetworkDenied, "network.denied", "no net");
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.rule_ids, std::vector<std::string>{"network.denied"});
    EXPECT_EQ(d.evidence, (std::vector<SecurityEvidence>{{"denial", "no net"}}));
    EXPECT_EQ(d.to_policy_denial(), (PolicyDenial{"policy_denied", "network_denied"}));

    auto f = SecurityDecision::deny(SecurityReasonCode::free("config_parse_failed"), "config.parse", "x");
    EXPECT_EQ(f.to_policy_denial().message, "config_parse_failed");
}

class PolicyFile : public ::testing::Test {
protected:
    fs::path file() const { return dir_ / "security-policy.json"; }
    Expected<SecurityPolicyConfig, SecurityDecision> load_text(const std::string& text) {
        write_text(file(), text);
        return load_security_policy(file());
    }
    ScratchDir dir_;
};

TEST_F(PolicyFile, AbsentFileOrNoPathGivesTheDefault) {
    auto none = load_security_policy(std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, SecurityPolicyConfig::default_policy());
    EXPECT_EQ(none->mode, EnforcementMode::WarnAndRequireApproval);
    EXPECT_EQ(none->network, NetworkPolicy::Denied);
    EXPECT_FALSE(none->require_structured_execution);
    EXPECT_EQ(none->audit_retention_days, 30u);
    EXPECT_EQ(none->resource_thresholds.max_rss_bytes, 2147483648ull);

    auto missing = load_security_policy(file());
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, SecurityPolicyConfig::default_policy());
}

TEST_F(PolicyFile, MinimalFileTakesAbsentValues) {
    auto p = load_text(R"({"schema":"tavrin.security.policy.v1","policy_version":"7","comment":"ignored"})");
    ASSERT_TRUE(p.has_value()) << p.error().evidence[0].detail;
    EXPECT_EQ(p->policy_version, "7");
    EXPECT_EQ(p->audit_retention_days, 0u);
    EXPECT_EQ(p->resource_thresholds, ResourceThresholds{});
    EXPECT_TRUE(p->allowed_workspace_roots.empty());
}

TEST_F(PolicyFile, FullFileIsRead) {
    auto p = load_text(R"({"schema":"tavrin.security.policy.v1","policy_version":"2","mode":"strict_deny",
        "allowed_workspace_roots":["/w"],"network":"loopback_only","environment_allowlist":["PATH"],
        "audit_retention_days":4294967295,"require_structured_execution":true})");
    ASSERT_TRUE(p.has_value()) << p.error().evidence[0].detail;
    EXPECT_EQ(p->mode, EnforcementMode::StrictDeny);
    EXPECT_EQ(p->network, NetworkPolicy::LoopbackOnly);
    EXPECT_EQ(p->allowed_workspace_roots, std::vector<fs::path>{"/w"});
    EXPECT_EQ(p->audit_retention_days, 4294967295u);
    EXPECT_TRUE(p->require_structured_execution);
}

TEST_F(PolicyFile, RefusedFilesGiveParseDecisions) {
    const std::string head = R"({"schema":"tavrin.security.policy.v1","policy_version":"1",)";
    struct Case {
        std::string text;
        std::string message_part;
    };
    const std::vector<Case> cases = {
        {head + R"("mode":null})", "invalid type"},
        {head + R"("allowed_workspace_roots":null})", "invalid type"},
        {head + R"("mode":"strict_deny","mode":"strict_deny"})", "duplicate field `mode` at line 1 column"},
        {head + R"("mode":"loose"})", "unknown variant `loose`, expected `warn_and_require_approval` or `strict_deny`"},
        {head + R"("resource_thresholds":{"max_child_processes":1,"max_open_fds":2}})",
         "missing field `max_rss_bytes`"},
        {head + R"("audit_retention_days":-1})", "invalid value: integer `-1`, expected u32"},
        {head + R"("audit_retention_days":1.5})", "invalid type"},
        {head + R"("audit_retention_days":4294967296})", "invalid value"},
        {R"({"policy_version":"1"})", "missing field `schema`"},
        {head + R"("network":"denied"} x)", "trailing characters at line 1 column"},
    };
    for (const auto& c : cases) {
        auto p = load_text(c.text);
        ASSERT_FALSE(p.has_value()) << c.text;
        EXPECT_EQ(p.error().rule_ids, std::vector<std::string>{"config.parse"}) << c.text;
        EXPECT_EQ(p.error().reason_code.text(), "config_parse_failed");
        EXPECT_THAT(p.error().evidence.at(0).detail, ::testing::HasSubstr(c.message_part)) << c.text;
    }
}

TEST_F(PolicyFile, UnknownSchemaAndUnreadableFile) {
    auto p = load_text(R"({"schema":"tavrin.security.policy.v2","policy_version":"1"})");
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().rule_ids[0], "config.unknown_schema");
    EXPECT_EQ(p.error().reason_code.code, SecurityReason::ConfigUnknownVersion);
    EXPECT_EQ(p.error().evidence[0].detail, "unsupported security policy schema tavrin.security.policy.v2");

    auto bad_utf8 = load_text("{\"schema\":\"\xff\"}");
    ASSERT_FALSE(bad_utf8.has_value());
    EXPECT_EQ(bad_utf8.error().rule_ids[0], "config.read");

    fs::remove(file());
    fs::create_directory(file());
    auto dir = load_security_policy(file());
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().rule_ids[0], "config.read");
    EXPECT_EQ(dir.error().reason_code.text(), "config_read_failed");
    EXPECT_THAT(dir.error().evidence[0].detail, ::testing::HasSubstr("(os error 21)"));
}

TEST_F(PolicyFile, EngineFallsBackToFailClosed) {
    write_text(file(), R"({"schema":"tavrin.security.policy.v0","policy_version":"1"})");
    EXPECT_EQ(DefaultExecutionSecurityPolicy::from_data_dir(dir_.path()).config(),
              SecurityPolicyConfig::fail_closed_policy());
    fs::remove(file());
    EXPECT_EQ(DefaultExecutionSecurityPolicy::from_data_dir(dir_.path()).config(),
              SecurityPolicyConfig::default_policy());
    EXPECT_EQ(DefaultExecutionSecurityPolicy::from_data_dir(std::nullopt).config(),
              SecurityPolicyConfig::default_policy());

    auto fc = SecurityPolicyConfig::fail_closed_policy();
    EXPECT_EQ(fc.mode, EnforcementMode::StrictDeny);
    EXPECT_TRUE(fc.require_structured_execution);
    EXPECT_EQ(fc.audit_retention_days, 30u);
}

TEST(PolicyPrinting, PrettyFormKeepsDeclarationOrder) {
    auto text = json::try_to_pretty(SecurityPolicyConfig::default_policy());
    ASSERT_TRUE(text.has_value());
    EXPECT_LT(text->find("\"schema\""), text->find("\"policy_version\""));
    EXPECT_LT(text->find("\"resource_thresholds\""), text->find("\"audit_retention_days\""));
    EXPECT_NE(text->find("\"mode\": \"warn_and_require_approval\""), std::string::npos);
    auto back = json::read_text<SecurityPolicyConfig>(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, SecurityPolicyConfig::default_policy());
    EXPECT_EQ(printed_name(EnforcementMode::StrictDeny), "StrictDeny");
    EXPECT_EQ(printed_name(NetworkPolicy::UnrestrictedWithApproval), "UnrestrictedWithApproval");
}

}  // namespace
}  // namespace tavrin::security

#include "security/engine.hpp"

#include "security/approvals.hpp"
#include "security/audit.hpp"
#include "security/scratch.hpp"

namespace tavrin::security {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::mode_of;
using testing::read_lines;
using testing::ScratchDir;
using testing::write_text;

class Engine : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(workspace()); }

    fs::path data() const { return dir_ / "data"; }
    fs::path workspace() const { return dir_ / "ws"; }

    protocol::ExecuteRequest request(std::string program, std::vector<std::string> args) const {
        protocol::ExecuteRequest r;
        r.protocol_version = "tavrin.execution.v1";
        r.client_id = "client-a";
        r.correlation_id = "corr-1";
        r.workspace = workspace();
        r.program = std::move(program);
        r.args = std::move(args);
        return r;
    }
    static protocol::ExecuteRequest approved(protocol::ExecuteRequest r, bool harness = true) {
        r.approval_context.harness_approved = harness;
        r.approval_context.tavrin_approval_required = false;
        return r;
    }
    void policy(const std::string& extra) const {
        write_text(data() / "security-policy.json",
                   R"({"schema":"tavrin.security.policy.v1","policy_version":"1")" + extra + "}");
    }
    void grant(const std::string& rule, ApprovalScope scope = ApprovalScope::OneExactRequest) const {
        ASSERT_TRUE(grant_scoped_approval(data(), scope, "client-a", std::nullopt, rule, 600).has_value());
    }
    std::vector<std::string> audit_lines() const { return read_lines(audit_log_path(data())); }

    ScratchDir dir_;
};

TEST_F(Engine, PlainCommandIsAllowedAndAuditedOnce) {
    fs::create_directories(data());
    auto d = evaluate_execute_request(request("ls", {"-la"}), data());
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ(d->verdict, SecurityVerdict::Allow);
    EXPECT_EQ(d->reason_code.text(), "allowed");
    EXPECT_THAT(d->rule_ids, ElementsAre("workspace.ok", "cwd.ok", "env.ok", "cmd.structured_ok"));
    EXPECT_TRUE(d->evidence.empty());

    auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    std::vector<std::size_t> positions;
    for (const char* key : {"\"schema\":", "\"timestamp\":", "\"event\":", "\"decision_id\":", "\"correlation_id\":",
                            "\"actor_client_id\":", "\"rule_ids\":", "\"result\":", "\"evidence\":"}) {
        positions.push_back(line.find(key));
        EXPECT_NE(positions.back(), std::string::npos) << key;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << line;
    EXPECT_EQ(line.find("session_id"), std::string::npos);
    EXPECT_NE(line.find(R"("event":"security_policy_evaluated","decision_id":")" + d->decision_id +
                        R"(","correlation_id":"corr-1","actor_client_id":"client-a",)"
                        R"("rule_ids":["workspace.ok","cwd.ok","env.ok","cmd.structured_ok"],)"
                        R"("result":"Allow","evidence":[]})"),
              std::string::npos)
        << line;
    EXPECT_EQ(mode_of(data() / "security"), 0700u);
    EXPECT_EQ(mode_of(data() / "security/audit"), 0700u);
    EXPECT_EQ(mode_of(audit_log_path(data())), 0600u);
}

TEST_F(Engine, ApprovalGatedCommandIsRefusedWithTwoAuditLines) {
    auto r = request("sudo", {"ls"});
    r.session_id = "sess_1";
    auto d = evaluate_execute_request(r, data());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), (PolicyDenial{"policy_denied", "approval_required"}));

    auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 2u);
    auto first = json::read_text<SecurityAuditRecord>(lines[0]);
    auto second = json::read_text<SecurityAuditRecord>(lines[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->event, SecurityAuditEvent::SecurityPolicyEvaluated);
    EXPECT_EQ(second->event, SecurityAuditEvent::SecurityApprovalRequired);
    EXPECT_EQ(first->decision_id, second->decision_id);
    EXPECT_EQ(first->session_id, "sess_1");
    EXPECT_EQ(first->result, SecurityVerdict::RequireExplicitApproval);
    EXPECT_THAT(first->rule_ids, ElementsAre("workspace.ok", "cwd.ok", "env.ok", "cmd.sudo"));
    EXPECT_THAT(first->evidence, ElementsAre("approval_required:high-risk pattern: sudo "));
}

TEST_F(Engine, DestructiveCommandIsDeniedEvenWithAnApproval) {
    grant("cmd.rm_rf_root");
    auto d = evaluate_execute_request(approved(request("rm", {"-rf", "/"})), data());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, "destructive_command");
    auto last = json::read_text<SecurityAuditRecord>(audit_lines().back());
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->event, SecurityAuditEvent::SecurityRequestDenied);
    EXPECT_THAT(last->rule_ids, ElementsAre("workspace.ok", "cwd.ok", "env.ok", "cmd.rm_rf_root"));
}

TEST_F(Engine, ScopedApprovalReleasesOneRequest) {
    grant("cmd.sudo");
    auto first = evaluate_execute_request(approved(request("sudo", {"ls"})), data());
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->verdict, SecurityVerdict::AllowWithWarning);
    EXPECT_THAT(first->rule_ids, ElementsAre("workspace.ok", "cwd.ok", "env.ok", "cmd.sudo"));
    EXPECT_EQ(first->evidence, (std::vector<SecurityEvidence>{{"command_approved", "high-risk pattern: sudo "}}));

    auto second = evaluate_execute_request(approved(request("sudo", {"ls"})), data());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "approval_required");
}

TEST_F(Engine, ApprovalIsConsumedEvenWhenTheHarnessDidNotApprove) {
    grant("cmd.sudo");
    auto d = evaluate_execute_request(approved(request("sudo", {"ls"}), /*harness=*/false), data());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, "approval_required");
    EXPECT_FALSE(has_valid_approval(data(), "client-a", std::string("cmd.sudo")));
}

TEST_F(Engine, ApprovalsAreNotConsultedWhenTheRuntimeMustApprove) {
    grant("cmd.sudo");
    auto r = request("sudo", {"ls"});
    r.approval_context.harness_approved = true;  // tavrin_approval_required stays true
    EXPECT_FALSE(evaluate_execute_request(r, data()).has_value());
    EXPECT_TRUE(has_valid_approval(data(), "client-a", std::string("cmd.sudo")));
}

TEST_F(Engine, UnwrittenConsumptionDoesNotApprove) {
    grant("cmd.sudo");
    struct Reset {
        ~Reset() { set_approval_rewriter_for_testing(nullptr); }
    } reset;
    set_approval_rewriter_for_testing(
        [](const fs::path&, std::string_view) -> Result<void> { return unexpected(Error{"read-only file system"}); });
    auto d = evaluate_execute_request(approved(request("sudo", {"ls"})), data());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, "approval_required");
}

TEST_F(Engine, StrictDenyModeRefusesUnapprovedGatedCommands) {
    policy(R"(,"mode":"strict_deny")");
    auto denied = evaluate_execute_request(request("sudo", {"ls"}), data());
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().message, "destructive_command");
    auto last = json::read_text<SecurityAuditRecord>(audit_lines().back());
    ASSERT_TRUE(last.has_value());
    EXPECT_THAT(last->rule_ids, ElementsAre("cmd.strict_deny"));
    EXPECT_THAT(last->evidence, ElementsAre("denial:strict deny mode rejects approval-gated commands"));

    grant("cmd.sudo");
    auto allowed = evaluate_execute_request(approved(request("sudo", {"ls"})), data());
    ASSERT_TRUE(allowed.has_value());
    EXPECT_EQ(allowed->verdict, SecurityVerdict::AllowWithWarning);
}

TEST_F(Engine, ShellIsWarnedOrRefusedWhenStructuredExecutionIsRequired) {
    auto warned = evaluate_execute_request(request("sh", {"-c", "make"}), data());
    ASSERT_TRUE(warned.has_value());
    EXPECT_EQ(warned->verdict, SecurityVerdict::AllowWithWarning);
    EXPECT_EQ(warned->rule_ids.back(), "cmd.shell_execution");
    EXPECT_EQ(warned->evidence,
              (std::vector<SecurityEvidence>{
                  {"command_warning", "shell execution is higher risk than structured program+args"}}));

    policy(R"(,"require_structured_execution":true)");
    auto refused = evaluate_execute_request(request("sh", {"-c", "make"}), data());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "shell_high_risk");
    auto last = json::read_text<SecurityAuditRecord>(audit_lines().back());
    EXPECT_THAT(last->rule_ids, ElementsAre("cmd.structured_required"));
}

TEST_F(Engine, UnacceptablePolicyFileGivesTheFailClosedPolicy) {
    policy(R"(,"schema":"tavrin.security.policy.v9")");  // a repeated key: parse failure
    EXPECT_EQ(evaluate_execute_request(request("bash", {"-lc", "true"}), data()).error().message, "shell_high_risk");
    write_text(data() / "security-policy.json", R"({"schema":"tavrin.security.policy.v2","policy_version":"1"})");
    EXPECT_EQ(evaluate_execute_request(request("bash", {"-lc", "true"}), data()).error().message, "shell_high_risk");
    EXPECT_EQ(evaluate_execute_request(request("sudo", {"ls"}), data()).error().message, "destructive_command");
    EXPECT_TRUE(evaluate_execute_request(request("ls", {}), data()).has_value());
}

TEST_F(Engine, NetworkStances) {
    auto networked = [&](std::string program, std::vector<std::string> args) {
        auto r = request(std::move(program), std::move(args));
        r.policy_context.network_required = true;
        return r;
    };
    auto denied = evaluate_execute_request(networked("ls", {}), data());
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().message, "network_denied");

    policy(R"(,"network":"loopback_only")");
    auto ok = evaluate_execute_request(networked("ls", {}), data());
    ASSERT_TRUE(ok.has_value());
    EXPECT_THAT(ok->rule_ids,
                ElementsAre("workspace.ok", "cwd.ok", "env.ok", "cmd.structured_ok", "network.declared_required"));
    EXPECT_EQ(ok->evidence,
              (std::vector<SecurityEvidence>{{"network_policy", "policy declared but not kernel-enforced"}}));
    // A refusal keeps its own evidence only.
    auto gated = evaluate_execute_request(networked("sudo", {"ls"}), data());
    ASSERT_FALSE(gated.has_value());
    auto last = json::read_text<SecurityAuditRecord>(audit_lines().back());
    EXPECT_THAT(last->rule_ids,
                ElementsAre("workspace.ok", "cwd.ok", "env.ok", "cmd.sudo", "network.declared_required"));
    EXPECT_THAT(last->evidence, ElementsAre("approval_required:high-risk pattern: sudo "));

    policy(R"(,"network":"unrestricted_with_approval","mode":"strict_deny")");
    auto needs = evaluate_execute_request(networked("ls", {}), data());
    ASSERT_FALSE(needs.has_value());
    EXPECT_EQ(needs.error().message, "approval_required");
    last = json::read_text<SecurityAuditRecord>(audit_lines().back());
    EXPECT_EQ(last->event, SecurityAuditEvent::SecurityApprovalRequired);
    EXPECT_THAT(last->rule_ids, ElementsAre("network.unrestricted_approval"));

    grant("cmd.structured_ok");
    auto released = evaluate_execute_request(approved(networked("ls", {})), data());
    ASSERT_TRUE(released.has_value());
    EXPECT_EQ(released->evidence.size(), 1u);
}

TEST_F(Engine, RootsComeFromThePolicyFileElseTheRequest) {
    fs::create_directories(dir_ / "other");
    auto r = request("sudo", {"ls"});
    grant("cmd.sudo");
    r = approved(r);
    r.policy_context.allowed_workspace_roots = {dir_ / "other"};
    auto outside = evaluate_execute_request(r, data());
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().message, "workspace_outside_root");
    auto last = json::read_text<SecurityAuditRecord>(audit_lines().back());
    EXPECT_THAT(last->rule_ids, ElementsAre("workspace.outside_root"));
    // The command was never classified, so the approval is still there.
    EXPECT_TRUE(has_valid_approval(data(), "client-a", std::string("cmd.sudo")));

    // The policy file's roots take precedence over the request's.
    policy(R"(,"allowed_workspace_roots":[")" + workspace().string() + R"("])");
    EXPECT_TRUE(evaluate_execute_request(r, data()).has_value());
}

TEST_F(Engine, WorkingDirectoryIsCheckedAndResolvedAgainstTheWorkspace) {
    fs::create_directories(workspace() / "sub");
    auto r = request("ls", {});
    r.policy_context.allowed_workspace_roots = {workspace()};

    r.cwd = fs::path("sub");
    EXPECT_TRUE(evaluate_execute_request(r, data()).has_value());

    r.cwd = fs::path("../..");
    EXPECT_EQ(evaluate_execute_request(r, data()).error().message, "workspace_outside_root");

    r.cwd = dir_.path();
    EXPECT_EQ(evaluate_execute_request(r, data()).error().message, "workspace_outside_root");
    auto last = json::read_text<SecurityAuditRecord>(audit_lines().back());
    EXPECT_THAT(last->evidence, ElementsAre("denial:workspace " + dir_.path().string() + " outside allowed roots"));
}

TEST_F(Engine, EnvironmentOffenceEndsTheEvaluation) {
    auto r = request("ls", {});
    r.environment.set["LD_PRELOAD"] = "/tmp/x.so";
    auto d = evaluate_execute_request(r, data());
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, "unsafe_environment");
}

TEST_F(Engine, NoDataDirectoryMeansDefaultPolicyAndNoFiles) {
    auto d = evaluate_execute_request(request("ls", {}), std::nullopt);
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(evaluate_execute_request(approved(request("sudo", {})), std::nullopt).has_value());
    EXPECT_FALSE(fs::exists(data()));
}

TEST_F(Engine, SessionCreationCheck) {
    protocol::PolicyContext ctx;
    EXPECT_TRUE(evaluate_execute_policy(workspace(), "true", {}, ctx, data()).has_value());

    ctx.network_required = true;
    auto net = evaluate_execute_policy(workspace(), "true", {}, ctx, data());
    ASSERT_FALSE(net.has_value());
    EXPECT_EQ(net.error(), (PolicyDenial{"policy_denied", "network_denied"}));

    ctx.network_required = false;
    ctx.allowed_workspace_roots = {dir_ / "elsewhere"};
    EXPECT_EQ(evaluate_execute_policy(workspace(), "true", {}, ctx, data()).error().message, "workspace_outside_root");

    // The operator's roots apply to session creation too.
    ctx.allowed_workspace_roots.clear();
    policy(R"(,"allowed_workspace_roots":[")" + (dir_ / "elsewhere").string() + R"("])");
    EXPECT_EQ(evaluate_execute_policy(workspace(), "true", {}, ctx, data()).error().message, "workspace_outside_root");
    EXPECT_TRUE(evaluate_execute_policy(workspace(), "true", {}, ctx, std::nullopt).has_value());

    // Nothing but the policy file is touched.
    EXPECT_FALSE(fs::exists(data() / "security"));
}

}  // namespace
}  // namespace tavrin::security

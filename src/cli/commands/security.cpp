// The `security` command group: policy status and inspection, a dry run of the execution
// security engine, the audit tail, the `stelvane` evidence export, checkpoint and backup
// verification and a local qualification of an export. Everything runs in this process on the
// resolved data directory; no daemon is asked or started.
#include "cli/commands/security.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "cli/command.hpp"
#include "cli/handlers.hpp"
#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"
#include "platform/version.hpp"
#include "protocol/json/writer.hpp"
#include "runtime/durable/checkpoint_integrity.hpp"
#include "security/audit.hpp"
#include "security/classify.hpp"
#include "security/engine.hpp"
#include "security/evidence.hpp"
#include "security/native_bundle.hpp"
#include "security/policy.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Implements the `security` commands as local functions over the policy file, the audit log and
// files named on the command line. decode_security builds the nested value, and security_command
// visits it to call one function per subcommand. Those functions print through write_stdout or
// print_json_pretty and return an exit code: 0 for success, 2 for a refusal or failed
// verification, 3 for insufficient evidence, while input that cannot be read or decoded comes back
// as a CommandError. The output helpers and the evidence export also serve the `legal` commands.
constexpr CommandSpec kSecurityPolicyCommands[] = {leaf("inspect", nullptr, kJsonOnly)};
constexpr CommandSpec kSecurityEvidenceCommands[] = {leaf("export", nullptr, kOutputOnly)};
// `args` is the trailing list, so the words left over go to the checked command as its arguments;
// the workspace defaults to the current directory.
constexpr ArgSpec kSecurityCheckArgs[] = {
    option("command", Text).req(),
    option("workspace", Path).with_default("."),
    kJson,
    trailing_list("args"),
};
constexpr ArgSpec kSecurityAuditArgs[] = {option("limit", U64).with_default("50"), kJson};
constexpr ArgSpec kVerifyCheckpointArgs[] = {positional("file", Path).req(), option("client_id", Text), kJson};
constexpr ArgSpec kVerifyBackupArgs[] = {positional("file", Path).req(), kJson};
// Only the evidence directory is required; the policy is a plain name that the report repeats.
constexpr ArgSpec kQualifyArgs[] = {
    option("policy", Text).with_default("tavrin-production-security-v1"),
    option("evidence", Path).req(),
    kJson,
};
constexpr CommandSpec kSecurityCommands[] = {
    leaf("status", "Show security enforcement status", kJsonOnly),
    group("policy", "Inspect the versioned security policy file", kSecurityPolicyCommands),
    leaf("check", "Dry-run security evaluation for a command", kSecurityCheckArgs),
    leaf("audit", "Show recent security audit records", kSecurityAuditArgs),
    group("evidence", "Export Stelvane security evidence bundle", kSecurityEvidenceCommands),
    leaf("verify-checkpoint", "Verify a checkpoint integrity envelope", kVerifyCheckpointArgs),
    leaf("verify-backup", "Verify a backup archive checksum", kVerifyBackupArgs),
    leaf("qualify", "Evaluate evidence with Stelvane-style gates (local evaluator)", kQualifyArgs),
};

}  // namespace
}  // namespace grammar

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// `causes` holds the lower-level reasons apart from the message, such as the system's error text
// when a checkpoint file cannot be read.
CommandError failure(std::string message, std::vector<std::string> causes = {}) {
    return CommandError{std::move(message), std::move(causes)};
}

// A file named on the command line, read whole; symbolic links are followed. The error is the
// system's text, or the UTF-8 complaint.
Expected<std::string, std::string> read_utf8_file(const fs::path& p) {
    // UniqueFd owns the descriptor, so each return below closes it. errno is read at once, before
    // another call can change it.
    platform::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return unexpected(platform::os_error_text(errno));
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;
        // A signal that interrupts the read before data arrives is no failure; the same read is
        // tried again.
        if (errno == EINTR) continue;
        return unexpected(platform::os_error_text(errno));
    }
    // Checked on the whole text rather than per buffer, because a multi-byte character may be
    // split across two 64 KiB reads.
    if (!platform::is_valid_utf8(text)) return unexpected(std::string(kNotUtf8));
    return text;
}

// A status query that follows symbolic links; any failure counts as absent.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    // A dangling link and a path that may not be examined both give false.
    return fs::exists(p, ec) && !ec;
}

Json string_array(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const std::string& s : items) out.push_back(s);
    return out;
}

std::string verdict_name(security::SecurityVerdict v) { return std::string(json::enum_name(v)); }

std::string policy_refusal(std::string_view prefix, const security::SecurityDecision& refusal) {
    return std::string(prefix) + std::string(refusal.reason_code.text()) + " (" + refusal.decision_id + ")";
}

}  // namespace

std::string display_path(const fs::path& p) { return platform::from_utf8_lossy(p.native()); }

CommandResult write_stdout(std::string text) {
    // A closed pipe must come back as a failed write here, not end the process by a signal.
    ::signal(SIGPIPE, SIG_IGN);
    // The line feed is added here, so callers pass text without a final one.
    text.push_back('\n');
    // errno is cleared because stdio need not set it on failure; a value left from an earlier call
    // would name the wrong cause, and EIO stands in when it is still 0.
    errno = 0;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
    // stdout may be buffered, so a full disk or closed pipe can show up only at the flush; both
    // results are needed to know that the text went out.
    if (written != text.size() || std::fflush(stdout) != 0) {
        const int err = errno != 0 ? errno : EIO;
        return unexpected(failure("write standard output", {platform::os_error_text(err)}));
    }
    return 0;
}

CommandResult print_json_pretty(const Json& value) {
    std::string text;
    try {
        text = json::to_pretty(value);
    } catch (const json::WriteFailure&) {
        text.clear();
    }
    return write_stdout(std::move(text));
}

// ---- status, policy inspect, check, audit -------------------------------------------------

static CommandResult security_status(const fs::path& data_dir) {
    // A rejected policy ends the command before anything is printed: no status is shown for a
    // policy that could not be accepted. The error carries the refusal's reason code and decision
    // id.
    auto policy = security::load_security_policy(security::security_policy_path(data_dir));
    if (!policy) return unexpected(failure(policy_refusal("security policy rejected (fail-closed): ", policy.error())));
    const fs::path audit = security::audit_log_path(data_dir);
    // Mode, network and version come from the loaded policy, whereas enforcement, evaluation and
    // network_kernel_enforced are constants of this program. A missing audit log is reported
    // through audit_exists and is not an error.
    const Json status = {
        {"audit_exists", path_exists(audit)},
        {"audit_log", display_path(audit)},
        {"enforcement", "tavrin_runtime_security"},
        {"evaluation", "stelvane"},
        {"mode", std::string(security::printed_name(policy->mode))},
        {"network", std::string(security::printed_name(policy->network))},
        {"network_kernel_enforced", false},
        {"policy_file", display_path(security::security_policy_path(data_dir))},
        {"policy_schema", std::string(security::kPolicySchema)},
        {"policy_version", policy->policy_version},
    };
    return print_json_pretty(status);
}

static CommandResult security_policy_inspect(const fs::path& data_dir, bool json_form) {
    auto policy = security::load_security_policy(security::security_policy_path(data_dir));
    if (!policy) return unexpected(failure(policy_refusal("security policy rejected: ", policy.error())));
    if (json_form) {
        // The JSON form serialises the policy as loaded, without the text form's added remark on
        // the network.
        auto text = json::try_to_pretty(*policy);
        if (!text) return unexpected(failure(std::move(text).error().message));
        return write_stdout(std::move(*text));
    }
    // Builds a bracketed list of quoted paths, ["/a", "/b"] for two roots and [] for none; the
    // quoting keeps a comma or space within a path readable.
    std::string roots = "[";
    for (std::size_t i = 0; i < policy->allowed_workspace_roots.size(); ++i) {
        if (i > 0) roots += ", ";
        json::append_quoted(roots, display_path(policy->allowed_workspace_roots[i]));
    }
    roots += "]";
    const security::ResourceThresholds& t = policy->resource_thresholds;
    // An array of pairs fixes the order of the figures and lets one loop place the separators; a
    // new threshold has to be added here to be shown.
    const std::pair<const char*, std::uint64_t> thresholds[] = {
        {"max_child_processes", t.max_child_processes},
        {"max_open_fds", t.max_open_fds},
        {"max_rss_bytes", t.max_rss_bytes},
        {"max_execution_duration_ms", t.max_execution_duration_ms},
        {"max_concurrent_sessions", t.max_concurrent_sessions},
        {"max_concurrent_executions", t.max_concurrent_executions},
        {"max_output_bytes", t.max_output_bytes},
        {"max_transport_connections", t.max_transport_connections},
        {"max_event_backlog", t.max_event_backlog},
        {"retry_storm_threshold", t.retry_storm_threshold},
        {"reconnect_storm_threshold", t.reconnect_storm_threshold},
    };
    std::string shown = "ResourceThresholds { ";
    for (std::size_t i = 0; i < std::size(thresholds); ++i) {
        if (i > 0) shown += ", ";
        shown += std::string(thresholds[i].first) + ": " + std::to_string(thresholds[i].second);
    }
    shown += " }";
    std::string text = "schema: " + policy->schema + "\npolicy_version: " + policy->policy_version +
                       "\nmode: " + std::string(security::printed_name(policy->mode)) +
                       "\nnetwork: " + std::string(security::printed_name(policy->network)) +
                       " (not kernel-enforced)\nallowed_workspace_roots: " + roots + "\nresource_thresholds: " + shown;
    return write_stdout(std::move(text));
}

static CommandResult security_policy_check(const fs::path& data_dir, const std::string& command,
                                           const std::vector<std::string>& args, const fs::path& workspace) {
    // No process is started here: a request is built for the command and handed to the engine. The
    // fixed client and correlation ids mark the request as coming from this check.
    protocol::ExecuteRequest request;
    request.protocol_version = "tavrin.execution.v1";
    request.client_id = "security-check";
    request.correlation_id = "security-check";
    request.workspace = workspace;
    request.program = command;
    request.args = args;

    // Rates the command line by itself. The result is printed as command_risk and command_rule
    // next to the engine's outcome, and only the engine's decision sets the exit code.
    const security::CommandClassification classification = security::classify_command(command, args);
    auto evaluated = security::evaluate_execute_request(request, data_dir);
    security::SecurityDecision decision;
    if (evaluated) {
        decision = std::move(*evaluated);
    } else {
        // The refusal's own decision is in the audit log; the dry run shows a fresh one.
        const std::string reason = evaluated.error().message;
        decision.decision_id = security::new_decision_id();
        decision.allowed = false;
        decision.verdict = security::SecurityVerdict::Deny;
        // The engine's message serves as both the reason code and the denial evidence, so the
        // printed object has the same members whether the request was allowed or refused.
        decision.reason_code = security::SecurityReasonCode::free(reason);
        decision.rule_ids = {"policy_denied"};
        decision.evidence = {security::SecurityEvidence{"denial", reason}};
    }

    Json evidence = Json::array();
    for (const security::SecurityEvidence& e : decision.evidence) {
        evidence.push_back({{"detail", e.detail}, {"kind", e.kind}});
    }
    const Json printed = {
        {"allowed", decision.allowed},
        {"args", string_array(args)},
        {"command_risk", verdict_name(classification.verdict)},
        {"command_rule", classification.rule_id},
        {"decision_id", decision.decision_id},
        {"evidence", evidence},
        {"matched_rules", string_array(decision.rule_ids)},
        {"outcome", verdict_name(decision.verdict)},
        {"program", command},
        {"reason", std::string(decision.reason_code.text())},
    };
    auto written = print_json_pretty(printed);
    if (!written) return written;
    // Any refusal is a failed check, whatever the command line alone was rated.
    return decision.allowed ? 0 : 2;
}

static CommandResult security_audit_tail(const fs::path& data_dir, std::uint64_t limit) {
    const fs::path path = security::audit_log_path(data_dir);
    Json records = Json::array();
    // Without a log the command still succeeds and prints an empty records list. An existing log
    // that cannot be read, or is not UTF-8, is an error.
    if (path_exists(path)) {
        auto text = read_utf8_file(path);
        if (!text) return unexpected(failure(std::move(text).error()));
        std::vector<std::string_view> lines;
        // The views in `lines` point into `text`, which must stay alive and unchanged until the
        // records are parsed.
        std::string_view rest = *text;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            // A last line without a line feed is kept: find gives npos, substr then takes the
            // remainder, and rest becomes empty to end the loop.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (!platform::trim_unicode_space(line).empty()) lines.push_back(line);
        }
        // limit is compared in its full width before the cast, so a huge value cannot wrap. With
        // 120 lines and a limit of 50, keep is 50 and reading starts at index 70; with 30 lines
        // all 30 are read, and a limit of 0 gives none.
        const std::size_t keep = limit < lines.size() ? static_cast<std::size_t>(limit) : lines.size();
        for (std::size_t i = lines.size() - keep; i < lines.size(); ++i) {
            // A line that is not JSON is left out but has still used up one place of the limit, so
            // fewer records than asked for may be printed.
            if (auto value = json::parse(lines[i])) records.push_back(std::move(*value));
        }
    }
    return print_json_pretty(Json{{"path", display_path(path)}, {"records", records}});
}

// ---- evidence export, verification, qualification -----------------------------------------

CommandResult security_evidence_export(const fs::path& data_dir, const fs::path& output_dir) {
    // Gates 1 to 9 name evidence this program cannot observe on its own (a suite's outcome,
    // limits it does not enforce), so they are reported as warnings awaiting attachment.
    static const std::pair<const char*, const char*> kUnobserved[] = {
        {"workspace_test_suite_green", "security unit/integration tests shipped in workspace"},
        {"authorization_tests", "session grant / identity tests present"},
        {"identity_spoofing_tests", "connection-bound identity vs body client_id"},
        {"secret_leakage_tests", "literal secret denial + canary redaction tests"},
        {"checkpoint_integrity_tests", "tavrin.checkpoint.integrity.v1 binding"},
        {"backup_restore_integrity", "backup sha256 verify CLI + restore overwrite guard"},
        {"transport_security_tests", "unix/stdio/http/mcp auth surfaces covered in suite"},
        {"resource_bounds_enforced", "ResourceThresholds evaluable; default warn+approval"},
        {"support_bundle_sanitized", "support bundle path redacts secrets by design"},
    };
    // The gates are collected in a fixed order, the nine unobserved ones first. A gate here is a
    // name, a status and a detail, and the statuses set in this function are pass and warn only.
    std::vector<security::EvidenceGate> gates;
    for (const auto& [name, detail] : kUnobserved) {
        gates.push_back({name, "warn", std::string("not observed: ") + detail});
    }
    gates.push_back(
        {"release_artifact_checksums_verified", "warn", "checksum tooling present; attach release hashes for PASS"});
    gates.push_back({"network_kernel_enforcement", "warn", "policy declared but not kernel-enforced"});
    gates.push_back({"linux_qualification", "warn", "recommended; attach Linux evidence when available"});
    gates.push_back({"soak_8h", "warn", "recommended; attach soak evidence when available"});
    // The only gate whose status depends on this run: pass when the audit log exists, otherwise
    // warn.
    if (path_exists(security::audit_log_path(data_dir))) {
        gates.push_back({"security_audit_stream", "pass", "append-only audit present"});
    } else {
        gates.push_back({"security_audit_stream", "warn", "audit log not yet written"});
    }

    // A rejected policy does not stop the export; the default policy's version is recorded in that
    // case.
    auto policy = security::load_security_policy(security::security_policy_path(data_dir));
    const std::string policy_version =
        policy ? policy->policy_version : security::SecurityPolicyConfig::default_policy().policy_version;

    const security::SecurityEvidenceBundle bundle =
        security::build_security_evidence_bundle(std::string(platform::kProgramVersion), policy_version, gates);
    auto exported = security::export_security_evidence(output_dir, bundle);
    if (!exported) return unexpected(failure(std::move(exported).error().message));
    // The verdict is only reported as producer_observation. It does not change the exit code,
    // which is 0 once the bundle and the text are written.
    const security::LocalGateVerdict verdict = security::stelvane_verdict_from_gates(bundle.test_results);
    return write_stdout("exported " + display_path(*exported) + "\nevidence_hash " + bundle.evidence_hash +
                        "\nproducer_observation " + std::string(security::observation_name(verdict)) +
                        "\nnote Local gate aggregation is not a Stelvane legitimacy verdict; see manifest.json "
                        "(stelvane.bundle/v2).");
}

// Separates two outcomes: a file that cannot be read, parsed or decoded is a command error, while
// a readable one that lacks the binding or fails verification prints ok as false with the reason
// and returns 2.
static CommandResult security_verify_checkpoint(const fs::path& file, const std::optional<std::string>& client_id) {
    auto text = read_utf8_file(file);
    if (!text) return unexpected(failure("read " + display_path(file), {std::move(text).error()}));
    auto value = json::parse(*text);
    if (!value) return unexpected(failure(std::move(value).error().message));

    const auto refuse = [](std::string_view error) -> CommandResult {
        auto written = print_json_pretty(Json{{"error", std::string(error)}, {"ok", false}});
        if (!written) return written;
        return 2;
    };
    const Json& v = *value;
    // The order of the tests matters: operator[] on a const object needs an existing key, and
    // get_ref throws when the value is not a string, so the earlier tests guard the later ones.
    // The schema is settled before the decode, so an unrelated JSON file is refused rather than
    // reported as a decoding error.
    if (!v.is_object() || !v.contains("schema") || !v["schema"].is_string() ||
        v["schema"].get_ref<const std::string&>() != runtime::durable::kCheckpointIntegritySchema) {
        return refuse("missing checkpoint integrity binding");
    }
    auto envelope = json::decode<runtime::durable::CheckpointIntegrityEnvelope>(v);
    if (!envelope) return unexpected(failure(std::move(envelope).error().message));
    // Stays empty without client_id, so verification is then asked for no particular client. The
    // view refers to the caller's string, which outlives the call.
    std::optional<std::string_view> expected_client;
    if (client_id) expected_client = *client_id;
    auto verified = runtime::durable::verify_checkpoint_integrity(*envelope, expected_client);
    if (!verified) return refuse(verified.error().message());
    return print_json_pretty(Json{{"content_hash", envelope->content_hash}, {"ok", true}});
}

static CommandResult security_verify_backup(const fs::path& archive) {
    // The manifest is expected beside the archive, under its name with the last extension
    // replaced: nightly.tar gives nightly.manifest.json, and nightly.tar.gz gives
    // nightly.tar.manifest.json.
    fs::path manifest = archive;
    manifest.replace_extension("manifest.json");
    // A missing archive is an error, whereas a missing manifest only leaves the expected hash
    // unknown.
    if (!path_exists(archive)) return unexpected(failure("archive missing: " + display_path(archive)));

    auto actual = security::sha256_file_hex(archive);
    if (!actual) return unexpected(failure(std::move(actual).error().message));

    // Stays null when the manifest is absent or has no string `sha256`; the report then shows
    // null, ok is false and the exit code is 2.
    Json expected = nullptr;
    if (path_exists(manifest)) {
        auto text = read_utf8_file(manifest);
        if (!text) return unexpected(failure(std::move(text).error()));
        auto value = json::parse(*text);
        if (!value) return unexpected(failure(std::move(value).error().message));
        if (value->is_object() && value->contains("sha256") && (*value)["sha256"].is_string()) {
            expected = (*value)["sha256"];
        }
    }
    // is_string comes first because get_ref on null would throw. The comparison is of exact text,
    // so hex digits in another letter case do not match.
    const bool ok = expected.is_string() && expected.get_ref<const std::string&>() == *actual;
    auto written = print_json_pretty(Json{{"archive", display_path(archive)},
                                          {"manifest", display_path(manifest)},
                                          {"ok", ok},
                                          {"sha256_actual", *actual},
                                          {"sha256_expected", expected}});
    if (!written) return written;
    return ok ? 0 : 2;
}

static CommandResult security_qualify(const fs::path& evidence_dir, const std::string& policy) {
    const fs::path file = evidence_dir / security::kEvidenceFileName;
    // Absent evidence is a regular answer and not an error: the report names the missing schema,
    // and 3 is returned, the same code as for an InsufficientEvidence verdict below.
    if (!path_exists(file)) {
        auto written = print_json_pretty(Json{
            {"blocking_findings", Json::array()},
            {"missing_evidence", Json::array({std::string(security::kEvidenceSchema)})},
            {"note",
             "Tavrin produces evidence; Stelvane owns legitimacy verdicts. Missing evidence cannot be treated "
             "as certified."},
            {"policy", policy},
            {"producer_observation",
             std::string(security::observation_name(security::LocalGateVerdict::InsufficientEvidence))},
            {"qualification_observation", "awaiting_stelvane_decision"},
            {"warnings", Json::array()},
        });
        if (!written) return written;
        return 3;
    }
    auto text = read_utf8_file(file);
    if (!text) return unexpected(failure(std::move(text).error()));
    auto bundle = security::read_security_evidence(*text);
    if (!bundle) return unexpected(failure(std::move(bundle).error().message));

    // An edited file must not pass as what was exported.
    const std::string recomputed = security::compute_evidence_hash(*bundle);
    // The stored hash is compared with one computed from the parsed bundle before the gates are
    // evaluated; a mismatch ends the command with both values in the error and no report.
    if (recomputed != bundle->evidence_hash) {
        return unexpected(
            failure("evidence_hash mismatch: stored " + bundle->evidence_hash + " recomputed " + recomputed));
    }

    const security::LocalGateVerdict verdict = security::stelvane_verdict_from_gates(bundle->test_results);
    std::vector<std::string> blocking;
    std::vector<std::string> warnings;
    // Sorts gate names by status: fail goes to the blocking findings, warn to the warnings, and
    // any other status, such as pass, is in neither list.
    for (const security::EvidenceGate& g : bundle->test_results) {
        if (g.status == "fail") blocking.push_back(g.name);
        if (g.status == "warn") warnings.push_back(g.name);
    }
    // The report joins what the bundle states with what is found here, such as the verdict and
    // whether manifest.json lies beside the evidence; `policy` is the name from the command line,
    // policy_version the one stored in the bundle.
    const Json summary = {
        {"blocking_findings", string_array(blocking)},
        {"coverage",
         {{"authorization", string_array(bundle->authorization_coverage)},
          {"secret_leak", string_array(bundle->secret_leak_tests)},
          {"tamper", string_array(bundle->tamper_tests)},
          {"transport", string_array(bundle->transport_coverage)}}},
        {"evidence_hash", bundle->evidence_hash},
        {"missing_evidence", string_array(bundle->missing_evidence)},
        {"native_bundle", path_exists(evidence_dir / "manifest.json")},
        {"note", "This local observation is not a Stelvane certification or production-readiness verdict."},
        {"policy", policy},
        {"policy_version", bundle->policy_version},
        {"producer_observation", std::string(security::observation_name(verdict))},
        {"qualification_observation", "awaiting_stelvane_decision"},
        {"requested_claim", "security_qualification_submitted"},
        {"unresolved_risks", string_array(bundle->unresolved_risks)},
        {"warnings", string_array(warnings)},
    };
    auto written = print_json_pretty(summary);
    if (!written) return written;
    // Only Fail and InsufficientEvidence change the exit code; a verdict added to the enum would
    // count as success until it gets a case of its own.
    switch (verdict) {
        case security::LocalGateVerdict::Fail:
            return 2;
        case security::LocalGateVerdict::InsufficientEvidence:
            return 3;
        default:
            return 0;
    }
}

static CommandResult security_command(CliCommand& command, const RunContext& context) {
    auto& group = std::get<CliCommand::Security>(command.value).command;
    const fs::path& data_dir = context.data_dir;
    return std::visit(
        [&](auto& c) -> CommandResult {
            using C = std::decay_t<decltype(c)>;
            // The branches are chosen at compile time, since the alternatives have different
            // members. Qualify is left to the final else.
            if constexpr (std::is_same_v<C, SecurityCommand::Status>) {
                return security_status(data_dir);
            } else if constexpr (std::is_same_v<C, SecurityCommand::Policy>) {
                return security_policy_inspect(data_dir, std::get<PolicyCommand::Inspect>(c.command.value).json);
            } else if constexpr (std::is_same_v<C, SecurityCommand::Check>) {
                return security_policy_check(data_dir, c.command, c.args, c.workspace);
            } else if constexpr (std::is_same_v<C, SecurityCommand::Audit>) {
                return security_audit_tail(data_dir, c.limit);
            } else if constexpr (std::is_same_v<C, SecurityCommand::Evidence>) {
                const auto& output = std::get<EvidenceCommand::Export>(c.command.value).output;
                return security_evidence_export(data_dir, output.value_or(fs::path("reports/security-evidence")));
            } else if constexpr (std::is_same_v<C, SecurityCommand::VerifyCheckpoint>) {
                return security_verify_checkpoint(c.file, c.client_id);
            } else if constexpr (std::is_same_v<C, SecurityCommand::VerifyBackup>) {
                return security_verify_backup(c.file);
            } else {
                return security_qualify(c.evidence, c.policy);
            }
        },
        group.value);
}

namespace {

Result<void> decode_security(ArgReader& r, CliCommand& out) {
    using S = SecurityCommand;
    return decode_group<CliCommand::Security, S>(r, out, [](const std::string& name, ArgReader& r) -> Result<S> {
        if (name == "status") return S{S::Status{r.flag("json")}};
        if (name == "policy") {
            using P = PolicyCommand;
            // The second command word has its own level of matches: decode_nested reads it, and
            // wrap places the result in the Policy alternative.
            return wrap<S, S::Policy>(
                decode_nested<P>(r.matches(), [](const std::string& inner, ArgReader& ir) -> Result<P> {
                    if (inner == "inspect") return P{P::Inspect{ir.flag("json")}};
                    return unrecognized(inner);
                }));
        }
        // Values are given by position, here command, workspace, json, args, and must follow the
        // order of the struct's members.
        if (name == "check") return S{S::Check{r.text("command"), r.path("workspace"), r.flag("json"), r.list("args")}};
        if (name == "audit") return S{S::Audit{r.u64("limit"), r.flag("json")}};
        if (name == "evidence") {
            using E = EvidenceCommand;
            return wrap<S, S::Evidence>(
                decode_nested<E>(r.matches(), [](const std::string& inner, ArgReader& ir) -> Result<E> {
                    if (inner == "export") return E{E::Export{ir.opt_path("output")}};
                    return unrecognized(inner);
                }));
        }
        if (name == "verify-checkpoint") {
            return S{S::VerifyCheckpoint{r.path("file"), r.opt_text("client_id"), r.flag("json")}};
        }
        if (name == "verify-backup") return S{S::VerifyBackup{r.path("file"), r.flag("json")}};
        if (name == "qualify") return S{S::Qualify{r.text("policy"), r.path("evidence"), r.flag("json")}};
        return unrecognized(name);
    });
}

}  // namespace

constinit const CommandDef commands::security{
    grammar::group("security", "Runtime security enforcement helpers and Stelvane evidence export",
                   grammar::kSecurityCommands),
    decode_security, security_command};

}  // namespace tavrin::cli

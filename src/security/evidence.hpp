// Security evidence for the compliance product `stelvane`: a self-describing bundle of what the
// enforcement covers and how a set of local gates came out, sealed by a hash of its own compact
// text, written with a Markdown twin and the native bundle into one directory. The program only
// produces evidence; the local verdict over gates is an observation, never a certification.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/machine_info.hpp"
#include "platform/expected.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::security {

inline constexpr std::string_view kEvidenceSchema = "stelvane.tavrin.security-evidence.v1";
inline constexpr std::string_view kEvidenceFileName = "stelvane-tavrin-security-evidence.json";
inline constexpr std::string_view kEvidenceMarkdownName = "stelvane-tavrin-security-evidence.md";

struct EvidenceGate {
    std::string name;
    std::string status;  // "pass", "warn", "fail", "insufficient", "missing" carry meaning
    std::string detail;

    bool operator==(const EvidenceGate&) const = default;

    static constexpr std::string_view json_name = "EvidenceGate";
    template <class = void>
    static const auto& json_fields() {
        using T = EvidenceGate;
        static const auto f = json::fields(json::field("name", &T::name), json::field("status", &T::status),
                                           json::field("detail", &T::detail));
        return f;
    }
};

/// Declared in key order, which is also the order of the file and of the hashed text.
struct SecurityEvidenceBundle {
    std::string schema{kEvidenceSchema};
    std::string generated_at;
    std::string tavrin_version;
    std::optional<std::string> commit;  // null when absent; may be left out when read
    metrics::MachineInfo platform;
    std::string policy_version;
    std::vector<EvidenceGate> test_results;
    std::vector<std::string> security_findings;
    std::vector<std::string> unresolved_risks;
    std::vector<std::string> authorization_coverage;
    std::vector<std::string> transport_coverage;
    std::vector<std::string> tamper_tests;
    std::vector<std::string> secret_leak_tests;
    std::vector<std::string> fault_injection_results;
    std::vector<std::string> release_artifact_hashes;
    std::vector<std::string> qualification_timestamps;
    std::vector<std::string> missing_evidence;
    std::string evidence_hash;

    bool operator==(const SecurityEvidenceBundle&) const = default;

    static constexpr std::string_view json_name = "SecurityEvidenceBundle";
    template <class = void>
    static const auto& json_fields() {
        using T = SecurityEvidenceBundle;
        static const auto f = json::fields(
            json::field("schema", &T::schema), json::field("generated_at", &T::generated_at),
            json::field("tavrin_version", &T::tavrin_version), json::field("commit", &T::commit).null_when_none(),
            json::field("platform", &T::platform), json::field("policy_version", &T::policy_version),
            json::field("test_results", &T::test_results), json::field("security_findings", &T::security_findings),
            json::field("unresolved_risks", &T::unresolved_risks),
            json::field("authorization_coverage", &T::authorization_coverage),
            json::field("transport_coverage", &T::transport_coverage), json::field("tamper_tests", &T::tamper_tests),
            json::field("secret_leak_tests", &T::secret_leak_tests),
            json::field("fault_injection_results", &T::fault_injection_results),
            json::field("release_artifact_hashes", &T::release_artifact_hashes),
            json::field("qualification_timestamps", &T::qualification_timestamps),
            json::field("missing_evidence", &T::missing_evidence), json::field("evidence_hash", &T::evidence_hash));
        return f;
    }
};

enum class LocalGateVerdict { Pass, PassWithWarnings, Fail, InsufficientEvidence };

/// "local_gates_pass_observation", "local_gates_pass_with_warnings_observation",
/// "local_gates_fail_observation", "local_gates_insufficient_evidence_observation".
std::string_view observation_name(LocalGateVerdict verdict);

/// No gates or any "insufficient"/"missing" (unless a "fail" outweighs them): insufficient;
/// any "fail": fail; any "warn": pass with warnings; else pass. Statuses compare byte for byte.
LocalGateVerdict stelvane_verdict_from_gates(const std::vector<EvidenceGate>& gates);

/// Reads the clock twice, the commit and the machine, and seals the bundle with its hash.
SecurityEvidenceBundle build_security_evidence_bundle(std::string tavrin_version, std::string policy_version,
                                                      std::vector<EvidenceGate> gates);

/// SHA-256 (64 lower-case hex digits) of the bundle's compact text in field order with
/// `evidence_hash` set to "" and `commit` null when absent.
std::string compute_evidence_hash(const SecurityEvidenceBundle& bundle);

/// The Markdown summary written beside the evidence file.
std::string evidence_markdown(const SecurityEvidenceBundle& bundle);

/// Creates `output_dir` (with parents), writes the evidence file, the Markdown twin and the
/// native bundle, in that order, stopping at the first failure. Returns the evidence file's path.
Result<std::filesystem::path> export_security_evidence(const std::filesystem::path& output_dir,
                                                       const SecurityEvidenceBundle& bundle);

/// Reads an evidence file by the strict rules: one JSON value (object, or array of the eighteen
/// fields) and only white space after it; every field required except `commit`; a repeated
/// member refused; unknown members ignored. Failures carry their position.
json::ReadResult<SecurityEvidenceBundle> read_security_evidence(std::string_view text);

/// Writes `bytes` over `target` through a temporary sibling and a rename (mode 0644).
Result<void> write_evidence_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace tavrin::security

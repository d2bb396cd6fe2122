/*
 * Turns gate results into a sealed evidence bundle and puts it on disk. The builder fills a bundle
 * from the gates, the clock and the machine, then stores a hash over all other fields as its last
 * step. The export writes the JSON text and the Markdown summary first and only then calls the
 * native bundle writer, which hashes those two files from disk. The verdict functions stand apart
 * from the sealed bundle: the native writer works the verdict out again from the stored gates.
 */
#include "security/evidence.hpp"

#include <system_error>

#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "security/native_bundle.hpp"

namespace tavrin::security {

namespace fs = std::filesystem;

// InsufficientEvidence leaves the switch and shares the final return, so a value outside the
// enumerators also reads as insufficient and not as a pass.
std::string_view observation_name(LocalGateVerdict verdict) {
    switch (verdict) {
        case LocalGateVerdict::Pass:
            return "local_gates_pass_observation";
        case LocalGateVerdict::PassWithWarnings:
            return "local_gates_pass_with_warnings_observation";
        case LocalGateVerdict::Fail:
            return "local_gates_fail_observation";
        case LocalGateVerdict::InsufficientEvidence:
            break;
    }
    return "local_gates_insufficient_evidence_observation";
}

// A "fail" returns at once, while the weaker statuses only set flags, so the order of the gates
// does not matter: {"missing", "fail"} gives Fail, {"warn", "missing"} gives InsufficientEvidence
// and {"warn", "pass"} gives PassWithWarnings.
LocalGateVerdict stelvane_verdict_from_gates(const std::vector<EvidenceGate>& gates) {
    if (gates.empty()) return LocalGateVerdict::InsufficientEvidence;
    bool insufficient = false;
    bool warn = false;
    for (const EvidenceGate& g : gates) {
        if (g.status == "fail") return LocalGateVerdict::Fail;
        if (g.status == "insufficient" || g.status == "missing") insufficient = true;
        if (g.status == "warn") warn = true;
    }
    if (insufficient) return LocalGateVerdict::InsufficientEvidence;
    return warn ? LocalGateVerdict::PassWithWarnings : LocalGateVerdict::Pass;
}

std::string compute_evidence_hash(const SecurityEvidenceBundle& bundle) {
    // Works on a copy with the hash field emptied, so a sealed bundle and the same bundle before
    // sealing give the same digest and the seal can be recomputed later.
    SecurityEvidenceBundle unsealed = bundle;
    unsealed.evidence_hash.clear();
    return platform::sha256_hex(json::to_compact(unsealed));
}

SecurityEvidenceBundle build_security_evidence_bundle(std::string tavrin_version, std::string policy_version,
                                                      std::vector<EvidenceGate> gates) {
    SecurityEvidenceBundle b;
    // Must run before `gates` is moved into the bundle below, which leaves the parameter without
    // dependable content.
    for (const EvidenceGate& g : gates) {
        if (g.status == "insufficient" || g.status == "missing") b.missing_evidence.push_back(g.name);
    }
    b.generated_at = platform::format_rfc3339(platform::now_utc(), platform::UtcSuffix::PlusZero);
    b.tavrin_version = std::move(tavrin_version);
    b.commit = metrics::short_source_revision();
    b.platform = metrics::MachineInfo::capture();
    b.policy_version = std::move(policy_version);
    b.test_results = std::move(gates);
    b.unresolved_risks = {"Network policy is declared but not kernel-enforced",
                          "Shell understanding is heuristic, not complete"};
    b.authorization_coverage = {"session grants", "client identity binding", "execution security policy"};
    b.transport_coverage = {"unix", "stdio", "http/sse", "mcp"};
    b.tamper_tests = {"checkpoint_integrity"};
    b.secret_leak_tests = {"env_literal_secret_denied"};
    b.qualification_timestamps = {platform::format_rfc3339(platform::now_utc(), platform::UtcSuffix::PlusZero)};
    // Sealing comes last because the hash covers every field set above; changing one afterwards
    // makes the stored hash stale.
    b.evidence_hash = compute_evidence_hash(b);
    return b;
}

std::string evidence_markdown(const SecurityEvidenceBundle& bundle) {
    std::string md = "# Stelvane Tavrin security evidence\n\nSchema: `" + bundle.schema + "`\nHash: `" +
                     bundle.evidence_hash + "`\nPolicy: " + bundle.policy_version + "\n\n## Gates\n\n";
    for (const EvidenceGate& g : bundle.test_results) md += "- [" + g.status + "] " + g.name + ": " + g.detail + "\n";
    md += "\n## Missing evidence\n\n";
    if (bundle.missing_evidence.empty()) md += "- (none)\n";
    for (const std::string& m : bundle.missing_evidence) md += "- " + m + "\n";
    md += "\n## Unresolved risks\n\n";
    for (const std::string& r : bundle.unresolved_risks) md += "- " + r + "\n";
    return md;
}

Result<void> write_evidence_file(const fs::path& target, std::string_view bytes) {
    return platform::write_file_atomic(target, bytes, 0644);
}

Result<fs::path> export_security_evidence(const fs::path& output_dir, const SecurityEvidenceBundle& bundle) {
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    if (ec) return unexpected(Error{platform::os_error_text(ec.value())});

    const fs::path evidence_path = output_dir / kEvidenceFileName;
    // Serialized before either file is written, so a bundle that cannot be turned into JSON leaves
    // at most the new directory behind.
    auto text = json::try_to_pretty(bundle);
    if (!text) return unexpected(std::move(text).error());
    if (auto written = write_evidence_file(evidence_path, *text); !written) return unexpected(written.error());
    if (auto written = write_evidence_file(output_dir / kEvidenceMarkdownName, evidence_markdown(bundle)); !written)
        return unexpected(written.error());
    // Needs both files above in place, since the manifest lists only those it finds; a failure
    // here leaves them on disk.
    if (auto native = export_native_bundle_v2(output_dir, bundle); !native) return unexpected(native.error());
    return evidence_path;
}

// Only parses: a caller that relies on the seal compares compute_evidence_hash of the result with
// its `evidence_hash`.
json::ReadResult<SecurityEvidenceBundle> read_security_evidence(std::string_view text) {
    return json::read_text<SecurityEvidenceBundle>(text);
}

}  // namespace tavrin::security

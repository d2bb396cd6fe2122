/*
 * Builds three linked JSON records for an evidence export and writes them beside the evidence
 * files. The claim and the observation are written first and hashed back from disk; their names
 * and digests, together with those of the evidence files already present, then go into the
 * manifest, which is therefore written last. Claim and manifest also carry hashes of themselves,
 * which depend on a strict order: placeholder in place, identifier derived, hash computed,
 * placeholder replaced. The first error ends the export and leaves the files written so far.
 */
#include "security/native_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/digest.hpp"
#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "protocol/json/writer.hpp"
#include "security/evidence.hpp"

namespace tavrin::security {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string now_text() { return platform::format_rfc3339(platform::now_utc(), platform::UtcSuffix::PlusZero); }

Json string_array(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const std::string& s : items) out.push_back(s);
    return out;
}

Json commit_value(const SecurityEvidenceBundle& bundle) { return bundle.commit ? Json(*bundle.commit) : Json(nullptr); }

// Writes one record and hashes the bytes as they landed on disk.
Result<std::string> write_and_hash(const fs::path& path, const Json& record) {
    if (auto written = write_evidence_file(path, json::to_pretty(record)); !written) return unexpected(written.error());
    return sha256_file_hex(path);
}

}  // namespace

Result<std::string> sha256_file_hex(const fs::path& path) {
    // Opened without waiting, so that a FIFO is refused below instead of holding the caller
    // until a writer comes; a device such as /dev/zero would be read for ever.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return unexpected(Error{platform::os_error_text(errno)});
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unexpected(Error{platform::os_error_text(errno)});
    if (!S_ISREG(st.st_mode))
        return unexpected(Error{"not a regular file: " + platform::from_utf8_lossy(path.native())});
    // O_NONBLOCK was needed only for the open; it is cleared once the descriptor is known to be a
    // regular file, so the reads below run in ordinary blocking mode.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return unexpected(Error{platform::os_error_text(errno)});
    platform::Sha256 digest;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        // A short read is normal and just feeds fewer bytes to the digest; only 0 marks the end of
        // the file, and a read interrupted by a signal is repeated.
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        return unexpected(Error{platform::os_error_text(errno)});
    }
    return digest.final_hex();
}

std::string sha256_json_hex(const Json& value) { return platform::sha256_hex(json::to_compact(value)); }

Result<fs::path> export_native_bundle_v2(const fs::path& output_dir, const SecurityEvidenceBundle& bundle) {
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    if (ec) return unexpected(Error{platform::os_error_text(ec.value())});

    std::vector<std::pair<std::string, std::string>> files;  // name, sha256
    // Fixes the order of the manifest entries: evidence file, Markdown twin, claim, observation. A
    // twin that is absent is skipped, so the list has between two and four entries.
    for (std::string_view name : {kEvidenceFileName, kEvidenceMarkdownName}) {
        const fs::path p = output_dir / name;
        if (!fs::is_regular_file(p, ec)) continue;
        auto hash = sha256_file_hex(p);
        if (!hash) return unexpected(hash.error());
        files.emplace_back(std::string(name), std::move(*hash));
    }

    // Part of the hashed claim, so exporting the same bundle at a different time yields another
    // claim_id and integrity_hash.
    const std::string valid_from = now_text();
    // Worked out once from the gates and used in both the claim and the observation, so the two
    // records agree.
    const std::string summary(observation_name(stelvane_verdict_from_gates(bundle.test_results)));
    const Json limitations = string_array(bundle.unresolved_risks);

    // Each inner pair that starts with a string becomes an object member, and the library's
    // default object keeps its keys sorted, so the order written here does not affect the hashes.
    // The correlation_id takes the first 24 characters of the evidence hash, or all of it if it is
    // shorter.
    Json claim = {
        {"applicable_rule_ids", Json::array()},
        {"applicable_version", bundle.tavrin_version},
        {"claim_type", "security_qualification_submitted"},
        {"claimant", "tavrin-producer"},
        {"correlation_id", "corr_" + bundle.evidence_hash.substr(0, 24)},
        {"environment", bundle.platform.os},
        {"integration_refs", Json::array()},
        {"integrity_hash", std::string(kHashPlaceholder)},
        {"jurisdiction", "unspecified"},
        {"producer_system", "tavrin"},
        {"requested_valid_from", valid_from},
        {"requested_valid_until", nullptr},
        {"scope",
         {{"commit", commit_value(bundle)},
          {"limitations", limitations},
          {"local_gate_summary", summary},
          {"note", "Submitted claim only; Stelvane owns the legitimacy verdict."},
          {"package_version", bundle.tavrin_version},
          {"producer_result", "evidence_submitted"},
          {"qualification_observation", "awaiting_stelvane_decision"},
          {"requested_profile", "tavrin-production-security-v1"},
          {"subject_system", "tavrin"}}},
        {"status", "submitted"},
        {"subject", "tavrin"},
        {"supporting_evidence", Json::array({"evidence:tavrin-security"})},
        {"version", "stelvane.claim/v2"},
        {"workspace_id", "ws-tavrin"},
    };
    // Hashes the claim while it has no claim_id and integrity_hash still holds the placeholder; 24
    // of the 64 hex digits form the identifier.
    claim["claim_id"] = "claim_" + sha256_json_hex(claim).substr(0, 24);
    // Covers the claim_id just added, with the placeholder still in integrity_hash. To check a
    // claim, put the placeholder back, keep the claim_id and hash the compact text.
    claim["integrity_hash"] = sha256_json_hex(claim);
    // This digest is of the indented file text, including the final integrity_hash, so it differs
    // in kind from the hash inside the claim.
    auto claim_hash = write_and_hash(output_dir / "claim-v2.json", claim);
    if (!claim_hash) return unexpected(claim_hash.error());
    files.emplace_back("claim-v2.json", std::move(*claim_hash));

    // Carries no hash of itself; its content is pinned by its entry in the manifest.
    const Json observation = {
        {"commit", commit_value(bundle)},
        {"evidence_hash", bundle.evidence_hash},
        {"limitations", limitations},
        {"local_gate_summary", summary},
        {"note", "Local gate aggregation is not a Stelvane legitimacy verdict."},
        {"qualification_observation", "awaiting_stelvane_decision"},
        {"schema", "tavrin.producer-observation/v1"},
    };
    auto observation_hash = write_and_hash(output_dir / "producer-observation.json", observation);
    if (!observation_hash) return unexpected(observation_hash.error());
    files.emplace_back("producer-observation.json", std::move(*observation_hash));

    const std::string generated_at = now_text();
    Json file_hashes = Json::array();
    Json included = Json::array();
    for (const auto& [name, sha] : files) {
        // The two pairs form one object, giving an entry such as {"path": "claim-v2.json",
        // "sha256": ...}; `included` receives the same names in the same order.
        file_hashes.push_back({{"path", name}, {"sha256", sha}});
        included.push_back(name);
    }
    Json manifest = {
        {"bundle_type", "producer_evidence"},
        {"canonical_content_hash", std::string(kHashPlaceholder)},
        {"export_policy", "producer_evidence_only"},
        {"file_hashes", file_hashes},
        {"generated_at", generated_at},
        {"generator_version", "tavrin.legal/" + bundle.tavrin_version},
        {"graph_ids", Json::array()},
        {"included_evidence", included},
        {"included_records", Json::array({"commit:" + bundle.commit.value_or("unknown"), "producer:tavrin"})},
        {"included_schemas",
         Json::array({"stelvane.bundle/v2", "stelvane.claim/v2", "stelvane.tavrin.security-evidence.v1"})},
        {"integration_targets", Json::array({"tavrin"})},
        {"manifest_hash", std::string(kHashPlaceholder)},
        {"subject", "tavrin"},
        {"timeline_ids", Json::array()},
        {"version", "stelvane.bundle/v2"},
        {"workspace", nullptr},
    };
    // Derived while both hash fields hold placeholders and before bundle_id exists, as with the
    // claim.
    manifest["bundle_id"] = "bundle_" + sha256_json_hex(manifest).substr(0, 24);
    // Computed once, before either field is filled, because setting one first would change the
    // text being hashed. Both fields get this same value, so a check must restore both
    // placeholders and keep bundle_id.
    const std::string manifest_hash = sha256_json_hex(manifest);
    manifest["manifest_hash"] = manifest_hash;
    manifest["canonical_content_hash"] = manifest_hash;

    const fs::path manifest_path = output_dir / "manifest.json";
    if (auto written = write_evidence_file(manifest_path, json::to_pretty(manifest)); !written)
        return unexpected(written.error());
    return manifest_path;
}

}  // namespace tavrin::security

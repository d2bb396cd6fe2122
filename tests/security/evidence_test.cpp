// Evidence bundles: the local verdict over gates, the Markdown twin, and the native bundle
// written on its own.
#include "security/evidence.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "security/native_bundle.hpp"
#include "support/scratch.hpp"

namespace tavrin::security {
namespace {

using Gates = std::vector<EvidenceGate>;

EvidenceGate gate(std::string name, std::string status) { return {std::move(name), std::move(status), "d"}; }

TEST(EvidenceVerdict, FirstMatchingRuleDecides) {
    const struct {
        Gates gates;
        LocalGateVerdict verdict;
    } cases[] = {
        {{}, LocalGateVerdict::InsufficientEvidence},
        {{gate("a", "pass"), gate("b", "other")}, LocalGateVerdict::Pass},
        {{gate("a", "pass"), gate("b", "warn")}, LocalGateVerdict::PassWithWarnings},
        {{gate("a", "warn"), gate("b", "missing")}, LocalGateVerdict::InsufficientEvidence},
        {{gate("a", "insufficient"), gate("b", "warn")}, LocalGateVerdict::InsufficientEvidence},
        {{gate("a", "missing"), gate("b", "fail")}, LocalGateVerdict::Fail},
        {{gate("a", "FAIL"), gate("b", "failed"), gate("c", "Warn")}, LocalGateVerdict::Pass},
    };
    for (const auto& c : cases) EXPECT_EQ(stelvane_verdict_from_gates(c.gates), c.verdict);
    EXPECT_EQ(observation_name(LocalGateVerdict::PassWithWarnings), "local_gates_pass_with_warnings_observation");
}

TEST(EvidenceBundle, MissingEvidenceKeepsGateOrderAndDuplicatesAndTheMarkdownSaysSo) {
    const SecurityEvidenceBundle none = build_security_evidence_bundle("0.1.0", "7", {});
    EXPECT_TRUE(none.missing_evidence.empty());
    EXPECT_EQ(none.evidence_hash, compute_evidence_hash(none));
    EXPECT_EQ(evidence_markdown(none),
              "# Stelvane Tavrin security evidence\n\nSchema: `stelvane.tavrin.security-evidence.v1`\nHash: `" +
                  none.evidence_hash +
                  "`\nPolicy: 7\n\n## Gates\n\n\n## Missing evidence\n\n- (none)\n\n## Unresolved risks\n\n"
                  "- Network policy is declared but not kernel-enforced\n"
                  "- Shell understanding is heuristic, not complete\n");

    const SecurityEvidenceBundle some = build_security_evidence_bundle(
        "0.1.0", "1", {gate("x", "missing"), gate("y", "pass"), gate("x", "missing"), gate("z", "insufficient")});
    EXPECT_EQ(some.missing_evidence, (std::vector<std::string>{"x", "x", "z"}));

    SecurityEvidenceBundle edited = some;
    edited.test_results[1].status = "fail";
    EXPECT_NE(compute_evidence_hash(edited), some.evidence_hash);
}

TEST(NativeBundle, AloneListsOnlyItsOwnTwoFiles) {
    testkit::ScratchDir dir;
    const SecurityEvidenceBundle bundle = build_security_evidence_bundle("0.1.0", "1", {gate("a", "pass")});
    auto manifest_path = export_native_bundle_v2(dir.path() / "out", bundle);
    ASSERT_TRUE(manifest_path) << manifest_path.error().message;
    const auto manifest = nlohmann::json::parse(testkit::read_text(*manifest_path));
    EXPECT_EQ(manifest["included_evidence"], nlohmann::json::array({"claim-v2.json", "producer-observation.json"}));
    ASSERT_EQ(manifest["file_hashes"].size(), 2u);
    auto claim_hash = sha256_file_hex(dir.path() / "out" / "claim-v2.json");
    ASSERT_TRUE(claim_hash);
    EXPECT_EQ(manifest["file_hashes"][0]["sha256"], *claim_hash);
    EXPECT_EQ(testkit::names_in(dir.path() / "out"),
              (std::set<std::string>{"claim-v2.json", "manifest.json", "producer-observation.json"}));

    EXPECT_FALSE(sha256_file_hex(dir.path() / "nothing-here"));
}

}  // namespace
}  // namespace tavrin::security

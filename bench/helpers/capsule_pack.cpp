// Times capsule packing in process for bench/run's capsule_pack row: synthetic changed paths
// and command outcomes packed with o200k_base, at the row's size and at four times it.
// Prints one JSON object.
#include <chrono>
#include <cstdio>
#include <string>

#include "coordination/capsule.hpp"

using namespace tavrin::coordination;

namespace {

// A default Run is all zeros, and run leaves the three counts that way when packing fails, so zero
// files, bytes and tokens beside a nonzero time marks a failed pack.
struct Run {
    double ms = 0;
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t tokens = 0;
};

// Builds the whole input first and reads the clock only around pack_capsule, so generating,
// sorting and tokenizer loading stay out of ms.
Run run(int scale) {
    std::vector<Candidate> candidates;
    // Scale 1 gives 5000 paths and scale 4 gives 20000. The index in the file name keeps each path
    // distinct, while i % 97 spreads them over 97 directories.
    for (int i = 0; i < 5000 * scale; ++i) {
        Candidate c;
        c.item.emplace<kFile>("src/module_" + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".rs");
        candidates.push_back(std::move(c));
    }
    for (int i = 0; i < 200 * scale; ++i) {
        CommandOutcome o;
        // Sessions cycle through sess-0 to sess-6, so about one outcome in seven belongs to
        // sess-0, the capsule's target session.
        o.session_id = "sess-" + std::to_string(i % 7);
        o.program = "cargo";
        o.args = {"test", "--package", "crate_" + std::to_string(i)};
        o.cwd = "/home/dev/project";
        o.fingerprint = "ws|/home/dev/project|cargo test --package crate_" + std::to_string(i);
        o.started_sequence = static_cast<std::uint64_t>(i + 1);
        // One outcome in five fails: at scale 1 that is 40 of the 200.
        o.exit_code = i % 5 == 0 ? 1 : 0;
        o.kind = "test";
        Candidate c;
        c.item.emplace<kOutcome>(std::move(o));
        candidates.push_back(std::move(c));
    }
    Candidate git;
    git.item.emplace<kGit>(GitState{
        std::string("0123456789abcdef0123456789abcdef01234567"), std::string("main"), true, {"src/lib.rs"}, 42});
    candidates.push_back(std::move(git));
    sort_candidates(candidates);
    // The throwaway count below makes the encoder load before timing; without it the first run
    // would pay that cost and the second would not, skewing the comparison.
    auto counter = resolve_tokenizer("o200k_base");
    (void)(*counter)->count_text("warm up the encoder");
    ContextCapsule capsule;
    capsule.capsule_id = "cc_0123456789abcdef0123456789abcdef";
    capsule.workspace_id = "ws_0123456789abcdef";
    capsule.target_session_id = "sess-0";
    capsule.through_sequence = 100000;
    capsule.tokenizer = "o200k_base";
    capsule.token_count_exact = true;
    // The limits grow with the input, from 65536 bytes and 16384 tokens at scale 1 to 262144 and
    // 65536 at scale 4, so both runs keep the same ratio of budget to candidates.
    const CapsuleLimits limits{65536ull * scale, 16384ull * scale};
    capsule.budget.max_bytes = limits.max_bytes;
    capsule.budget.max_tokens = limits.max_tokens;
    capsule.budget.tokenizer = "o200k_base";
    capsule.budget.limiting = "none";
    const auto start = std::chrono::steady_clock::now();
    auto packed = pack_capsule(capsule, candidates, **counter, limits);
    const auto end = std::chrono::steady_clock::now();
    Run r;
    r.ms = std::chrono::duration<double, std::milli>(end - start).count();
    if (packed) {
        r.files = packed->relevant_files.size();
        r.bytes = packed->byte_size;
        r.tokens = packed->token_count;
    }
    return r;
}

}  // namespace

int main() {
    const Run small = run(1);
    const Run large = run(4);
    std::printf(
        "{\"small_ms\": %.2f, \"small_files\": %zu, \"small_bytes\": %llu, \"small_tokens\": %llu, "
        "\"large_ms\": %.2f, \"large_files\": %zu, \"large_bytes\": %llu, \"large_tokens\": %llu}\n",
        small.ms, small.files, static_cast<unsigned long long>(small.bytes),
        static_cast<unsigned long long>(small.tokens), large.ms, large.files,
        static_cast<unsigned long long>(large.bytes), static_cast<unsigned long long>(large.tokens));
    return 0;
}

// Capsule accounting and packing: the two-pass measurement, and the incremental packer against
// the literal one that measures every trial in full, over random small workspaces.
#include "coordination/capsule.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tavrin::coordination {
namespace {

// The start is built once and handed to both packers, so a difference in their results can't come
// from here. It takes exactly four draws from the generator it shares with the caller. Adding or
// removing a draw shifts each later value in a test and so changes which cases the fixed seed
// reaches.
ContextCapsule started(const TokenCounter& counter, const CapsuleLimits& limits, std::mt19937& rng) {
    ContextCapsule c;
    c.capsule_id = "cc_0123456789abcdef0123456789abcdef";
    c.workspace_id = "ws_00000000000000a1";
    // Left unset in about half of the runs, so the capsule is measured with and without this
    // optional field. When set, the value holds quotes of its own.
    if (rng() % 2) c.target_harness = "claude \"code\"";
    c.target_session_id = "sess-A";
    c.from_sequence = rng() % 50;
    c.through_sequence = rng() % 100000;
    c.tokenizer = std::string(counter.id());
    c.token_count_exact = counter.exact();
    // The nanoseconds are 0, 123000000 or 246000000, so the timestamp comes both as a whole second
    // and with a fraction.
    c.created_at = platform::Timestamp{1'800'000'000, static_cast<std::uint32_t>(rng() % 3) * 123'000'000u};
    // The limits are copied as optionals, so an open limit stays open in the budget instead of
    // turning into zero.
    c.budget.max_bytes = limits.max_bytes;
    c.budget.max_tokens = limits.max_tokens;
    c.budget.tokenizer = std::string(counter.id());
    // The label before packing. A run held back by tokens ends with "tokens", which is two
    // characters longer than "none", so the label itself can change the measured size.
    c.budget.limiting = "none";
    return c;
}

// Joins one to six pieces drawn with repetition, so the result is never empty. Quotes,
// backslashes, control characters, multi-byte letters, runs of blanks and texts that look like
// special tokens can land next to each other. A tokenizer may merge across such a joint, so the
// count of a joined text is not simply the sum of the counts of its pieces.
std::string random_text(std::mt19937& rng) {
    static const std::vector<std::string> parts = {"src",
                                                   "/",
                                                   "lib",
                                                   "a.rs",
                                                   "\"",
                                                   "\\",
                                                   "\n",
                                                   "\t",
                                                   std::string("\x01", 1),
                                                   " ",
                                                   "   ",
                                                   "Ünïcödé",
                                                   "日本",
                                                   "<|endoftext|>",
                                                   "<|endofprompt|>",
                                                   "123",
                                                   "4567",
                                                   "x_y",
                                                   "README.md",
                                                   "'s",
                                                   "HELLO",
                                                   "World",
                                                   ",",
                                                   "{}",
                                                   "]",
                                                   "é",
                                                   "  \n ",
                                                   "🙂"};
    std::string out;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) out += parts[rng() % parts.size()];
    return out;
}

// Draws a list of mixed kinds and returns it sorted. At scale 1 it has 0 to 13 entries, at scale 8
// up to 111, and an empty list is a valid draw that leaves the packers nothing to add.
std::vector<Candidate> random_candidates(std::mt19937& rng, int scale = 1) {
    std::vector<Candidate> out;
    const int n = static_cast<int>(rng() % (14 * scale));
    for (int i = 0; i < n; ++i) {
        Candidate c;
        // Six kinds have their own case, and the seventh value, 6, falls to the default and makes
        // a handoff reference. Files and handoff references are both built from a plain string, so
        // the index given to emplace is what tells them apart.
        switch (rng() % 7) {
            case 0: {
                CoordinationWarning w;
                w.warning_id = "cw_" + std::to_string(rng());
                w.workspace_id = "ws_00000000000000a1";
                w.type = static_cast<WarningType>(rng() % 5);
                w.severity = static_cast<WarningSeverity>(rng() % 3);
                w.sessions = {random_text(rng)};
                w.harnesses = {"codex"};
                if (rng() % 2) w.affected_paths = {random_text(rng)};
                w.evidence_sequences = {rng() % 1000};
                w.created_at = platform::Timestamp{1'800'000'000, 0};
                c.item.emplace<kWarning>(std::move(w));
                break;
            }
            case 1:
                c.item.emplace<kFile>(random_text(rng));
                break;
            case 2: {
                ProcessFact p;
                p.session_id = random_text(rng);
                if (rng() % 2) p.pid = static_cast<std::uint32_t>(rng() % 100000);
                p.status = "running";
                if (rng() % 2) p.cwd = random_text(rng);
                p.started_at = platform::Timestamp{1'800'000'001, 5000};
                c.item.emplace<kProcess>(std::move(p));
                break;
            }
            case 3: {
                CommandOutcome o;
                o.session_id = "sess-B";
                o.program = random_text(rng);
                // A braced list is evaluated from left to right, so the two draws happen in a
                // fixed order. As arguments of an ordinary function call their order would be left
                // to the compiler, and the same seed could give other data.
                o.args = {random_text(rng), random_text(rng)};
                o.cwd = random_text(rng);
                o.fingerprint = "fp|" + random_text(rng);
                o.started_sequence = rng() % 100;
                // Either no exit code or one of -1, 0 and 1. The cast comes before the subtraction
                // because the draw is unsigned: 0 - 1 would otherwise wrap to a huge value.
                if (rng() % 2) o.exit_code = static_cast<std::int32_t>(rng() % 3) - 1;
                static const char* kinds[] = {"test", "build", "command"};
                o.kind = kinds[rng() % 3];
                c.item.emplace<kOutcome>(std::move(o));
                break;
            }
            case 4: {
                GitState g;
                if (rng() % 2) g.head = "abc123";
                g.branch = random_text(rng);
                g.dirty = rng() % 2;
                g.changed_paths = {random_text(rng)};
                g.last_sequence = rng() % 1000;
                c.item.emplace<kGit>(std::move(g));
                break;
            }
            case 5: {
                SessionFact s;
                s.session_id = random_text(rng);
                s.mode = "pipe";
                s.status = "running";
                s.last_activity = platform::Timestamp{1'800'000'002, 0};
                c.item.emplace<kSession>(std::move(s));
                break;
            }
            default:
                c.item.emplace<kHandoffRef>("ho_" + random_text(rng));
                break;
        }
        out.push_back(std::move(c));
    }
    // The tests here hand the packers only sorted lists, so what they compare holds for the order
    // that sort_candidates gives.
    sort_candidates(out);
    return out;
}

// Packs the same start, candidates and limits both ways in 400 random rounds and demands the same
// outcome: equal text when both succeed, equal byte and token figures when both fail. The round
// number in the message is enough to find a failing case again, since the seed is fixed.
TEST(CapsulePacking, IncrementalPackerMatchesFullMeasurement) {
    std::mt19937 rng(20261217);
    int envelopes = 0, too_small = 0, packed = 0;
    for (int round = 0; round < 400; ++round) {
        // Rounds 0, 3, 6 and so on use the density counter and the others o200k_base. The scale
        // below moves once in three rounds, so rounds 0 to 2 run at scale 1 and rounds 3 to 5 at
        // scale 2, and the cycle starts again after 24 rounds. That way both counters meet each
        // scale.
        auto counter = resolve_tokenizer(round % 3 == 0 ? "density-4.0" : "o200k_base");
        ASSERT_TRUE(counter);
        // Budgets from one to eight times the base, with as many times the candidates.
        const std::uint64_t scale = 1 + (round / 3) % 8;
        CapsuleLimits limits;
        // The cases cover a fixed pair of limits, tokens alone, bytes alone, a random pair, and a
        // byte limit of 500 to 899. The last one is not multiplied by the scale, so a long
        // candidate list can meet a budget with hardly any room.
        switch (rng() % 5) {
            case 0:
                limits = {4096 * scale, 1024 * scale};
                break;
            case 1:
                limits = {std::nullopt, (420 + rng() % 300) * scale};
                break;
            case 2:
                limits = {(900 + rng() % 1500) * scale, std::nullopt};
                break;
            case 3:
                limits = {(1000 + rng() % 3000) * scale, (300 + rng() % 600) * scale};
                break;
            default:
                limits = {500 + rng() % 400, std::nullopt};
                break;  // about the size of the envelope
        }
        const ContextCapsule start = started(**counter, limits, rng);
        const auto candidates = random_candidates(rng, static_cast<int>(scale));
        auto fast = pack_capsule(start, candidates, **counter, limits);
        auto full = pack_capsule_full(start, candidates, **counter, limits);
        // This has to stop the test on a mismatch. The lines below check only fast and then read
        // the error or the value of both, which is valid only while the two agree.
        ASSERT_EQ(fast.has_value(), full.has_value()) << "round " << round;
        if (!fast) {
            ++too_small;
            EXPECT_EQ(fast.error().bytes, full.error().bytes);
            EXPECT_EQ(fast.error().tokens, full.error().tokens);
            continue;
        }
        ASSERT_EQ(measured_text(*fast), measured_text(*full)) << "round " << round;
        (fast->minimum_envelope ? envelopes : packed)++;
    }
    // These two counts keep the test from passing without having tested much. More than 100 rounds
    // must pack beyond the minimum envelope, and at least one must end in a bare envelope or in an
    // error.
    EXPECT_GT(packed, 100);
    EXPECT_GT(envelopes + too_small, 0);
}

// Uses long lists with few distinct kinds, where the budget runs out well before the candidates
// do. Unlike in the random test, both packers must succeed in each round.
TEST(CapsulePacking, ManyCandidatesFillTheBudgetAlike) {
    std::mt19937 rng(7);
    auto counter = resolve_tokenizer("o200k_base");
    ASSERT_TRUE(counter);
    for (int round = 0; round < 4; ++round) {
        std::vector<Candidate> candidates;
        for (int i = 0; i < 400; ++i) {
            Candidate c;
            // Picks i = 7, 57, 107 and so on up to 357, which makes 8 outcomes among 400
            // candidates. Those with i % 100 == 7 are tests and the other four are builds, and all
            // eight have failed with exit code 1.
            if (i % 50 == 7) {
                CommandOutcome o;
                o.session_id = "s";
                o.program = random_text(rng);
                o.kind = i % 100 == 7 ? "test" : "build";
                o.exit_code = 1;
                c.item.emplace<kOutcome>(std::move(o));
            } else {
                // The index at the end tells two files apart when their random texts happen to be
                // equal.
                c.item.emplace<kFile>(random_text(rng) + std::to_string(i));
            }
            candidates.push_back(std::move(c));
        }
        sort_candidates(candidates);
        // Odd rounds limit tokens only, to 1500 to 1999. Even rounds set both limits, 5000 to 7999
        // bytes and 2000 tokens.
        const CapsuleLimits limits =
            round % 2 ? CapsuleLimits{std::nullopt, 1500 + rng() % 500} : CapsuleLimits{5000 + rng() % 3000, 2000};
        const ContextCapsule start = started(**counter, limits, rng);
        auto fast = pack_capsule(start, candidates, **counter, limits);
        auto full = pack_capsule_full(start, candidates, **counter, limits);
        ASSERT_TRUE(fast && full);
        EXPECT_EQ(measured_text(*fast), measured_text(*full)) << "round " << round;
    }
}

TEST(CapsulePacking, LimitsOneApartPackAlikeWhereTheLastFiguresGiveCandidatesBack) {
    // Near-equal items and limits one byte or token apart: at some, the last accepted item
    // leaves the capsule within a few bytes of its limit, and the figures of the end (a longer
    // limiting label, a count that gains a digit) put it over; the candidates given back then
    // must be the same whichever way the capsule is measured.
    std::vector<Candidate> candidates;
    for (int i = 0; i < 60; ++i) {
        Candidate c;
        // Counting from 10 keeps the number at two digits for all 60 files (10 to 69), so the
        // paths have the same length and each file adds nearly the same amount.
        c.item.emplace<kFile>("src/module/file_" + std::to_string(10 + i) + ".rs");
        candidates.push_back(std::move(c));
    }
    for (const char* kind : {"test", "build"}) {
        CommandOutcome o;
        o.session_id = "sess-B";
        o.program = "cargo";
        o.args = {kind};
        o.kind = kind;
        o.exit_code = 0;
        Candidate c;
        c.item.emplace<kOutcome>(std::move(o));
        candidates.push_back(std::move(c));
    }
    Candidate git;
    // The values go by position: head, branch, dirty flag, changed paths and last sequence.
    git.item.emplace<kGit>(GitState{std::string("abc123"), std::string("main"), true, {"src/lib.rs"}, 7});
    candidates.push_back(std::move(git));
    sort_candidates(candidates);
    std::mt19937 rng(3);
    for (const char* tokenizer : {"o200k_base", "density-4.0"}) {
        auto counter = resolve_tokenizer(tokenizer);
        ASSERT_TRUE(counter);
        // Even n limits bytes and odd n limits tokens: n = 6 gives 1206 bytes, n = 7 gives 300 + 3
        // = 303 tokens. The start is drawn anew for each n, so its own length varies along with
        // the limit.
        for (std::uint64_t n = 0; n < 200; ++n) {
            const CapsuleLimits limits =
                n % 2 ? CapsuleLimits{std::nullopt, 300 + n / 2} : CapsuleLimits{1200 + n, std::nullopt};
            const ContextCapsule start = started(**counter, limits, rng);
            auto fast = pack_capsule(start, candidates, **counter, limits);
            auto full = pack_capsule_full(start, candidates, **counter, limits);
            ASSERT_TRUE(fast && full) << tokenizer << " " << n;
            // Makes sure that the limit still leaves room above the envelope. Two bare envelopes
            // would be equal without saying anything about which candidates were given back.
            EXPECT_FALSE(full->minimum_envelope) << tokenizer << " " << n;
            ASSERT_EQ(measured_text(*fast), measured_text(*full)) << tokenizer << " " << n;
        }
    }
}

// 1250 changed paths, 50 test outcomes (every fifth failed) and a git state, `scale` times over.
std::vector<Candidate> project_candidates(int scale) {
    std::vector<Candidate> candidates;
    for (int i = 0; i < 1250 * scale; ++i) {
        Candidate c;
        // The files spread over 97 directories, and the running number keeps each path distinct: i
        // = 100 gives src/module_3/file_100.rs.
        c.item.emplace<kFile>("src/module_" + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".rs");
        candidates.push_back(std::move(c));
    }
    for (int i = 0; i < 50 * scale; ++i) {
        CommandOutcome o;
        o.session_id = "sess-" + std::to_string(i % 7);
        o.program = "cargo";
        o.args = {"test", "--package", "crate_" + std::to_string(i)};
        o.cwd = "/home/dev/project";
        o.fingerprint = "ws|/home/dev/project|cargo test --package crate_" + std::to_string(i);
        o.started_sequence = static_cast<std::uint64_t>(i + 1);
        // Outcomes 0, 5, 10 and so on fail, which is 10 of the 50 at scale 1.
        o.exit_code = i % 5 == 0 ? 1 : 0;
        o.kind = "test";
        Candidate c;
        c.item.emplace<kOutcome>(std::move(o));
        candidates.push_back(std::move(c));
    }
    Candidate git;
    // One git state is added whatever the scale, so scale 2 gives 2500 files, 100 outcomes and
    // this one, 2601 candidates in all.
    git.item.emplace<kGit>(GitState{
        std::string("0123456789abcdef0123456789abcdef01234567"), std::string("main"), true, {"src/lib.rs"}, 42});
    candidates.push_back(std::move(git));
    sort_candidates(candidates);
    return candidates;
}

// Grows the budget and the candidate list together, from scale 1 to 8, and checks that the number
// of packed files doesn't drop from one scale to the next. The start is written out here instead
// of drawn at random, so the scales differ only in their limits and candidates.
TEST(CapsulePacking, ABiggerBudgetNeverPacksLess) {
    auto counter = resolve_tokenizer("o200k_base");
    ASSERT_TRUE(counter);
    std::size_t files_before = 0;
    for (int scale = 1; scale <= 8; ++scale) {
        const CapsuleLimits limits{16384ull * scale, 4096ull * scale};
        ContextCapsule start;
        start.capsule_id = "cc_0123456789abcdef0123456789abcdef";
        start.workspace_id = "ws_0123456789abcdef";
        start.target_session_id = "sess-0";
        start.through_sequence = 100000;
        start.tokenizer = "o200k_base";
        start.token_count_exact = true;
        start.budget.max_bytes = limits.max_bytes;
        start.budget.max_tokens = limits.max_tokens;
        start.budget.tokenizer = "o200k_base";
        start.budget.limiting = "none";
        auto packed = pack_capsule(start, project_candidates(scale), **counter, limits);
        ASSERT_TRUE(packed) << scale;
        EXPECT_FALSE(packed->minimum_envelope) << scale;
        EXPECT_LE(packed->byte_size, *limits.max_bytes) << scale;
        EXPECT_LE(packed->token_count, *limits.max_tokens) << scale;
        EXPECT_GE(packed->relevant_files.size(), files_before) << scale;
        files_before = packed->relevant_files.size();
    }
    // The comparison in the loop would also hold if no file were ever packed, so the last count
    // must be above zero.
    EXPECT_GT(files_before, 0u);
}

TEST(CapsuleAccounting, TwoPassesAndEstimate) {
    auto counter = resolve_tokenizer("o200k_base");
    ASSERT_TRUE(counter);
    ContextCapsule c;
    c.capsule_id = "cc_x";
    c.workspace_id = "ws_1";
    c.target_session_id = "A\n\"é";
    // An empty result means that the capsule was accounted for without an error. With both flags
    // false the label comes out as "none".
    ASSERT_FALSE(account_capsule(c, **counter, {4096, 1024}, false, false));
    EXPECT_EQ(c.budget.limiting, std::optional<std::string>("none"));
    // Division by four, rounded up: 4 bytes give 1 token and 5 bytes give (5 + 3) / 4 = 2.
    EXPECT_EQ(c.estimated_tokens, (c.byte_size + 3) / 4);
    // The second pass wrote the first pass's figures; the text as it stands differs from
    // byte_size only by digits gained between the passes.
    const std::string text = measured_text(c);
    // The subtraction is unsigned, so a text shorter than byte_size would wrap to a huge number
    // and fail as well. The check therefore bounds the difference on both sides, from 0 to 4.
    EXPECT_LE(text.size() - c.byte_size, 4u);
    EXPECT_EQ(c.budget.actual_bytes, c.byte_size);
    EXPECT_EQ(c.budget.actual_tokens, c.token_count);
    EXPECT_EQ(limiting_label(true, true), "both");
    EXPECT_EQ(limiting_label(false, true), "tokens");
    for (auto [b, e] :
         std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {1, 1}, {4, 1}, {5, 2}, {4000, 1000}})
        EXPECT_EQ(estimate_tokens(b), e);
    // Fields that were not set leave no trace in the measured text, not even their key, so they
    // cost no bytes or tokens.
    EXPECT_EQ(text.find("reuse_key"), std::string::npos);
    EXPECT_EQ(text.find("relevant_files"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::coordination

// Measuring and packing context capsules. The measured text of a capsule is its compact JSON in
// declaration order; the accounting measures it twice (the second time with the first
// measurement's figures written in) and never a third time. The packer tries candidates in
// class order and keeps each that leaves the whole capsule within both limits.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "coordination/records.hpp"
#include "coordination/token_counter.hpp"

namespace tavrin::coordination {

/// The pair of optional limits a capsule is packed under.
struct CapsuleLimits {
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::uint64_t> max_tokens;
};

/// "both", "bytes", "tokens" or "none".
std::string limiting_label(bool bytes_held, bool tokens_held);
/// 0 for 0, else (b * 1000 + 3999) / 4000, saturating.
std::uint64_t estimate_tokens(std::uint64_t byte_count);
/// The compact text measured: the capsule in declaration order.
std::string measured_text(const ContextCapsule& capsule);

struct CapsuleMeasure {
    std::uint64_t bytes = 0;
    std::uint64_t tokens = 0;
};
TokenResult<CapsuleMeasure> measure_capsule(const ContextCapsule& capsule, const TokenCounter& counter);
/// Writes the size members and a new budget record from two measurements; the counter's
/// failure, or nothing.
std::optional<TokenError> account_capsule(ContextCapsule& capsule, const TokenCounter& counter,
                                          const CapsuleLimits& limits, bool bytes_held, bool tokens_held);

/// Warning, File, Process, Outcome, Git, Session, HandoffRef, by index.
using CandidateItem =
    std::variant<CoordinationWarning, std::string, ProcessFact, CommandOutcome, GitState, SessionFact, std::string>;

/// One thing that may go into a capsule.
struct Candidate {
    CandidateItem item;
    std::uint64_t order_key = 0;
    std::uint8_t priority_class = 0;
};
enum CandidateKind : std::size_t { kWarning = 0, kFile, kProcess, kOutcome, kGit, kSession, kHandoffRef };

std::uint8_t candidate_class(const Candidate& c);
/// Classes set, order keys in creation order, sorted stably by class.
void sort_candidates(std::vector<Candidate>& candidates);

struct PackError {
    enum class Kind { BudgetTooSmall, Counter };
    Kind kind = Kind::BudgetTooSmall;
    std::uint64_t bytes = 0;
    std::uint64_t tokens = 0;
    CapsuleLimits limits;
    std::string tokenizer;
    std::optional<TokenError> token_error;
};

/// Packs sorted candidates into `capsule` (a started capsule: identity set, everything else
/// empty) and finishes it: the packed capsule, or the minimum envelope, or BudgetTooSmall.
/// Each candidate costs work in proportion to its own size for the o200k_base and the density
/// counters; other counters measure each trial in full.
Expected<ContextCapsule, PackError> pack_capsule(ContextCapsule capsule, const std::vector<Candidate>& candidates,
                                                 const TokenCounter& counter, const CapsuleLimits& limits);
/// The same result by measuring every trial capsule in full; the reference for tests.
Expected<ContextCapsule, PackError> pack_capsule_full(ContextCapsule capsule, const std::vector<Candidate>& candidates,
                                                      const TokenCounter& counter, const CapsuleLimits& limits);

}  // namespace tavrin::coordination

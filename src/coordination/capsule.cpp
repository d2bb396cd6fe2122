#include "coordination/capsule.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "platform/utf8.hpp"

namespace tavrin::coordination {

// ---- Accounting ----------------------------------------------------------------------------

std::string limiting_label(bool bytes_held, bool tokens_held) {
    if (bytes_held && tokens_held) return "both";
    if (bytes_held) return "bytes";
    if (tokens_held) return "tokens";
    return "none";
}

std::uint64_t estimate_tokens(std::uint64_t byte_count) { return DensityCounter::estimate(byte_count); }

std::string measured_text(const ContextCapsule& capsule) {
    auto text = json::try_to_compact(capsule);
    return text ? std::move(text).value() : std::string();
}

TokenResult<CapsuleMeasure> measure_capsule(const ContextCapsule& capsule, const TokenCounter& counter) {
    const std::string text = measured_text(capsule);
    auto tokens = counter.count_bytes(text);
    if (!tokens) return unexpected(std::move(tokens).error());
    return CapsuleMeasure{text.size(), *tokens};
}

namespace {

void write_sizes(ContextCapsule& c, const CapsuleMeasure& m) {
    c.byte_size = m.bytes;
    c.token_count = m.tokens;
    c.estimated_tokens = estimate_tokens(m.bytes);
}

}  // namespace

std::optional<TokenError> account_capsule(ContextCapsule& capsule, const TokenCounter& counter,
                                          const CapsuleLimits& limits, bool bytes_held, bool tokens_held) {
    auto first = measure_capsule(capsule, counter);
    if (!first) return std::move(first).error();
    write_sizes(capsule, *first);
    capsule.tokenizer = std::string(counter.id());
    capsule.token_count_exact = counter.exact();
    CapsuleBudget budget;
    budget.max_bytes = limits.max_bytes;
    budget.max_tokens = limits.max_tokens;
    budget.tokenizer = std::string(counter.id());
    budget.actual_bytes = first->bytes;
    budget.actual_tokens = first->tokens;
    budget.token_count_exact = counter.exact();
    budget.limiting = limiting_label(bytes_held, tokens_held);
    budget.minimum_envelope = capsule.minimum_envelope;
    capsule.budget = std::move(budget);
    auto second = measure_capsule(capsule, counter);
    if (!second) return std::move(second).error();
    write_sizes(capsule, *second);
    capsule.budget.actual_bytes = second->bytes;
    capsule.budget.actual_tokens = second->tokens;
    return std::nullopt;
}

// ---- Candidates ----------------------------------------------------------------------------

std::uint8_t candidate_class(const Candidate& c) {
    switch (c.item.index()) {
        case kWarning: {
            const auto& w = std::get<kWarning>(c.item);
            switch (w.type) {
                case WarningType::FileWriteCollision:
                case WarningType::StaleFileState:
                    return 0;
                case WarningType::DuplicateProcess:
                case WarningType::DuplicateTestRun:
                    return 1;
                case WarningType::RecentFileOverlap:
                    return w.severity == WarningSeverity::High ? 1 : 3;
            }
            return 3;
        }
        case kFile:
        case kProcess:
        case kGit:
            return 1;
        case kOutcome: {
            const auto& o = std::get<kOutcome>(c.item);
            if (o.exit_code && *o.exit_code != 0) return 0;
            return o.kind == "build" || o.kind == "test" ? 2 : 3;
        }
        default:
            return 2;  // sessions, handoff references
    }
}

void sort_candidates(std::vector<Candidate>& candidates) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        candidates[i].order_key = i;
        candidates[i].priority_class = candidate_class(candidates[i]);
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.priority_class != b.priority_class ? a.priority_class < b.priority_class : a.order_key < b.order_key;
    });
}

namespace {

void add_item(ContextCapsule& c, const Candidate& cand) {
    switch (cand.item.index()) {
        case kWarning:
            c.relevant_warnings.push_back(std::get<kWarning>(cand.item));
            break;
        case kFile:
            c.relevant_files.push_back(std::get<kFile>(cand.item));
            break;
        case kProcess:
            c.relevant_processes.push_back(std::get<kProcess>(cand.item));
            break;
        case kOutcome: {
            const auto& o = std::get<kOutcome>(cand.item);
            c.relevant_command_outcomes.push_back(o);
            if (o.kind == "test") c.relevant_test_outcomes.push_back(o);
            break;
        }
        case kGit:
            c.relevant_git_state = std::get<kGit>(cand.item);
            break;
        case kSession:
            c.relevant_sessions.push_back(std::get<kSession>(cand.item));
            break;
        case kHandoffRef:
            c.handoff_refs.push_back(std::get<kHandoffRef>(cand.item));
            break;
    }
}

// Undoes add_item for the candidate accepted last: its item is the last of its list.
void remove_item(ContextCapsule& c, const Candidate& cand) {
    switch (cand.item.index()) {
        case kWarning:
            c.relevant_warnings.pop_back();
            break;
        case kFile:
            c.relevant_files.pop_back();
            break;
        case kProcess:
            c.relevant_processes.pop_back();
            break;
        case kOutcome:
            c.relevant_command_outcomes.pop_back();
            if (std::get<kOutcome>(cand.item).kind == "test") c.relevant_test_outcomes.pop_back();
            break;
        case kGit:
            c.relevant_git_state = GitState{};
            break;
        case kSession:
            c.relevant_sessions.pop_back();
            break;
        case kHandoffRef:
            c.handoff_refs.pop_back();
            break;
    }
}

void count_omitted(OmittedCounts& o, std::size_t kind) {
    switch (kind) {
        case kWarning:
            ++o.warnings;
            break;
        case kFile:
            ++o.files;
            break;
        case kProcess:
            ++o.processes;
            break;
        case kOutcome:
            ++o.outcomes;
            break;
        case kSession:
            ++o.sessions;
            break;
        default:
            break;  // the git state and handoff references are not counted
    }
}

bool over(const CapsuleLimits& l, std::uint64_t bytes, std::uint64_t tokens, bool* over_bytes, bool* over_tokens) {
    *over_bytes = l.max_bytes && bytes > *l.max_bytes;
    *over_tokens = l.max_tokens && tokens > *l.max_tokens;
    return *over_bytes || *over_tokens;
}

PackError counter_failure(TokenError e) {
    PackError p;
    p.kind = PackError::Kind::Counter;
    p.token_error = std::move(e);
    return p;
}

// The last accounting of the packed capsule. The figures it writes (the omitted counts, the
// limiting label) can have grown since the last accepted candidate was measured, and push the
// capsule over a limit: the accepted candidates are then taken back, last first, each counted
// as held back by the limit it overran, until what is left fits. Only when nothing fits does
// the minimum envelope take the capsule's place. `accepted` lists the candidates in the order
// the loop took them.
Expected<ContextCapsule, PackError> finish(ContextCapsule capsule, const TokenCounter& counter,
                                           const CapsuleLimits& limits, std::uint64_t bytes_held,
                                           std::uint64_t tokens_held, std::vector<const Candidate*> accepted) {
    if (auto a = account_capsule(capsule, counter, limits, bytes_held > 0, tokens_held > 0); a)
        return unexpected(counter_failure(std::move(*a)));
    bool ob = false, ot = false;
    if (!over(limits, capsule.byte_size, capsule.token_count, &ob, &ot)) return capsule;
    const ContextCapsule packed = capsule;
    std::uint64_t bytes_kept_back = bytes_held, tokens_kept_back = tokens_held;
    while (!accepted.empty()) {
        const Candidate& last = *accepted.back();
        accepted.pop_back();
        remove_item(capsule, last);
        count_omitted(capsule.omitted, last.item.index());
        if (ob) ++bytes_kept_back;
        if (ot) ++tokens_kept_back;
        if (auto a = account_capsule(capsule, counter, limits, bytes_kept_back > 0, tokens_kept_back > 0); a)
            return unexpected(counter_failure(std::move(*a)));
        if (!over(limits, capsule.byte_size, capsule.token_count, &ob, &ot)) return capsule;
    }
    capsule = packed;
    ContextCapsule env;
    env.capsule_id = capsule.capsule_id;
    env.workspace_id = capsule.workspace_id;
    env.target_harness = capsule.target_harness;
    env.target_session_id = capsule.target_session_id;
    env.from_sequence = capsule.from_sequence;
    env.through_sequence = capsule.through_sequence;
    env.tokenizer = capsule.tokenizer;
    env.token_count_exact = capsule.token_count_exact;
    env.created_at = capsule.created_at;
    env.omitted = capsule.omitted;
    env.omitted.files += capsule.relevant_files.size();
    env.omitted.outcomes += capsule.relevant_command_outcomes.size();
    env.omitted.warnings += capsule.relevant_warnings.size();
    env.omitted.processes += capsule.relevant_processes.size();
    env.omitted.sessions += capsule.relevant_sessions.size();
    env.minimum_envelope = true;
    if (auto a = account_capsule(env, counter, limits, true, tokens_held > 0); a)
        return unexpected(counter_failure(std::move(*a)));
    if (over(limits, env.byte_size, env.token_count, &ob, &ot)) {
        PackError p;
        p.kind = PackError::Kind::BudgetTooSmall;
        p.bytes = env.byte_size;
        p.tokens = env.token_count;
        p.limits = limits;
        p.tokenizer = env.tokenizer;
        return unexpected(std::move(p));
    }
    return env;
}

}  // namespace

Expected<ContextCapsule, PackError> pack_capsule_full(ContextCapsule capsule, const std::vector<Candidate>& candidates,
                                                      const TokenCounter& counter, const CapsuleLimits& limits) {
    std::uint64_t bytes_held = 0, tokens_held = 0;
    std::vector<const Candidate*> accepted;
    for (const Candidate& cand : candidates) {
        ContextCapsule trial = capsule;
        add_item(trial, cand);
        if (auto a = account_capsule(trial, counter, limits, bytes_held > 0, tokens_held > 0); a)
            return unexpected(counter_failure(std::move(*a)));
        bool ob = false, ot = false;
        if (!over(limits, trial.byte_size, trial.token_count, &ob, &ot)) {
            capsule = std::move(trial);
            accepted.push_back(&cand);
            continue;
        }
        count_omitted(capsule.omitted, cand.item.index());
        if (ob) ++bytes_held;
        if (ot) ++tokens_held;
    }
    return finish(std::move(capsule), counter, limits, bytes_held, tokens_held, std::move(accepted));
}

// ---- The incremental packer ------------------------------------------------------------------
//
// The measured text is kept as nine regions (the identity head, one per list member and the git
// state, in declaration order) followed by a tail from "omitted" to the end, which holds every
// figure a trial changes and is rebuilt for each measurement. Lengths follow by addition. For
// o200k_base the region text is kept as its pre-tokenizer pieces in a gap buffer: an edit
// re-scans from two pieces before it until the new piece boundaries fall back in step with the
// old ones, and the tail is scanned together with the last two pieces of the regions. Piece
// counts depend only on the piece's bytes and are remembered.

namespace {

enum Region : std::size_t {
    kHead = 0,
    kFiles,
    kSessions,
    kProcesses,
    kGitRegion,
    kOutcomes,
    kTests,
    kWarnings,
    kHandoffs,
    kRegionCount
};

constexpr std::array<const char*, kRegionCount> kListKeys = {"",
                                                             ",\"relevant_files\":[",
                                                             ",\"relevant_sessions\":[",
                                                             ",\"relevant_processes\":[",
                                                             "",
                                                             ",\"relevant_command_outcomes\":[",
                                                             ",\"relevant_test_outcomes\":[",
                                                             ",\"relevant_warnings\":[",
                                                             ",\"handoff_refs\":["};

struct Piece {
    std::uint32_t len;
    std::uint32_t count;
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The token count of each distinct piece, counted once. Packing looks a piece up for every piece
// it scans again around each edit, so this is an open-addressed table over one key arena: no
// allocation per key and no chain to follow.
class PieceCounts {
public:
    PieceCounts() : slots_(kInitialSlots) {}

    std::uint32_t count(std::string_view piece) {
        const std::uint64_t h = hash(piece);
        std::size_t i = static_cast<std::size_t>(h) & (slots_.size() - 1);
        for (;; i = (i + 1) & (slots_.size() - 1)) {
            const Slot& s = slots_[i];
            if (s.len == kEmpty) break;
            if (s.hash == h && s.len == piece.size() &&
                std::memcmp(keys_.data() + s.offset, piece.data(), piece.size()) == 0)
                return s.count;
        }
        const auto n = static_cast<std::uint32_t>(O200kCounter::count_piece(piece));
        if (piece.size() >= kEmpty || keys_.size() + piece.size() > std::numeric_limits<std::uint32_t>::max())
            return n;  // not kept: beyond what a slot can name
        slots_[i] = Slot{h, static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(piece.size()), n};
        keys_.append(piece);
        if (++used_ * 2 > slots_.size()) grow();
        return n;
    }

private:
    static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t kInitialSlots = 4096;

    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t offset = 0;
        std::uint32_t len = kEmpty;
        std::uint32_t count = 0;
    };

    static std::uint64_t hash(std::string_view s) {
        std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a: pieces are a few bytes long
        for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
        return h ^ (h >> 29);
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& s : old) {
            if (s.len == kEmpty) continue;
            std::size_t i = static_cast<std::size_t>(s.hash) & (slots_.size() - 1);
            while (slots_[i].len != kEmpty) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    std::string keys_;
    std::size_t used_ = 0;
};

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) out += buf[--n];
}

// The size figures a capsule holds between accountings.
struct Sizes {
    std::uint64_t byte_size = 0;
    std::uint64_t token_count = 0;
    bool budget_exact = false;
    std::uint64_t actual_bytes = 0;
    std::uint64_t actual_tokens = 0;
    std::string limiting = "none";
};

class Packer {
public:
    Packer(const ContextCapsule& capsule, const TokenCounter& counter, const CapsuleLimits& limits, bool pieces)
        : counter_(counter), limits_(limits), use_pieces_(pieces) {
        std::string& head = regions_[kHead];
        head = "{\"capsule_id\":" + json::to_compact(capsule.capsule_id) +
               ",\"workspace_id\":" + json::to_compact(capsule.workspace_id);
        if (capsule.target_harness) head += ",\"target_harness\":" + json::to_compact(*capsule.target_harness);
        head += ",\"target_session_id\":" + json::to_compact(capsule.target_session_id) + ",\"from_sequence\":";
        append_u64(head, capsule.from_sequence);
        head += ",\"through_sequence\":";
        append_u64(head, capsule.through_sequence);
        regions_[kGitRegion] = ",\"relevant_git_state\":" + json::to_compact(capsule.relevant_git_state);
        tokenizer_ = json::to_compact(std::string(counter.id()));
        exact_ = counter.exact();
        const std::string full = json::to_compact(capsule);
        ending_ = full.substr(full.rfind(",\"acknowledged\":"));
        valid_ = platform::is_valid_utf8(head) && platform::is_valid_utf8(regions_[kGitRegion]) &&
                 platform::is_valid_utf8(ending_);
        for (const auto& r : regions_) length_ += r.size();
        if (use_pieces_) {
            std::string all;
            for (const auto& r : regions_) all += r;
            O200kPieces scan(all);
            std::string_view p;
            while (scan.next(p)) push_before(Piece{static_cast<std::uint32_t>(p.size()), memo_.count(p)});
        }
    }

    bool valid() const { return valid_; }

    // Packs; sets the capsule's lists, omitted counts and size members as the loop leaves them.
    Expected<ContextCapsule, PackError> run(ContextCapsule capsule, const std::vector<Candidate>& candidates) {
        // Item texts are written once; a text that is not UTF-8 sends the whole call to full
        // measurement, whose counter decodes it first.
        std::vector<std::string> texts;
        texts.reserve(candidates.size());
        for (const Candidate& c : candidates) {
            texts.push_back(item_text(c));
            if (!platform::is_valid_utf8(texts.back()))
                return pack_capsule_full(std::move(capsule), candidates, counter_, limits_);
        }
        if (!valid_) return pack_capsule_full(std::move(capsule), candidates, counter_, limits_);
        Sizes sizes;  // the started capsule's figures
        std::uint64_t bytes_held = 0, tokens_held = 0;
        std::vector<bool> accepted(candidates.size(), false);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const Candidate& c = candidates[i];
            std::vector<Undo> undo;
            edit_for(c, texts[i], undo);
            // First pass: the figures of the last accounting; second: the first pass's.
            const std::string label = limiting_label(bytes_held > 0, tokens_held > 0);
            const auto [b1, t1] = measure(sizes);
            Sizes first{b1, t1, exact_, b1, t1, label};
            const auto [b2, t2] = measure(first);
            bool ob = false, ot = false;
            if (!over(limits_, b2, t2, &ob, &ot)) {
                sizes = Sizes{b2, t2, exact_, b2, t2, label};
                accepted[i] = true;
                continue;
            }
            for (auto it = undo.rbegin(); it != undo.rend(); ++it) revert(*it);
            count_omitted(omitted_, c.item.index());
            if (ob) ++bytes_held;
            if (ot) ++tokens_held;
        }
        // The final accounting measures the end figures (the omitted counts, the limiting label),
        // which may have grown since the last acceptance. It is measured here first, as the loop
        // measures: while it comes out over a limit, the last accepted candidate is given back,
        // as finish() would do by measuring in full. `sizes` ends as the figures the capsule
        // holds before that final accounting, so that finish() measures what was measured here.
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < candidates.size(); ++i)
            if (accepted[i]) kept.push_back(i);
        const std::vector<std::size_t> loop_kept = kept;
        const OmittedCounts loop_omitted = omitted_;
        const Sizes loop_sizes = sizes;
        const std::uint64_t loop_bytes_held = bytes_held, loop_tokens_held = tokens_held;
        for (;;) {
            const std::string label = limiting_label(bytes_held > 0, tokens_held > 0);
            const auto [b1, t1] = measure(sizes);
            const auto [b2, t2] = measure(Sizes{b1, t1, exact_, b1, t1, label});
            bool ob = false, ot = false;
            if (!over(limits_, b2, t2, &ob, &ot)) break;
            if (kept.empty()) {
                // Nothing fits: finish() turns the capsule as the loop left it into the envelope.
                kept = loop_kept;
                omitted_ = loop_omitted;
                sizes = loop_sizes;
                bytes_held = loop_bytes_held;
                tokens_held = loop_tokens_held;
                break;
            }
            const std::size_t last = kept.back();
            kept.pop_back();
            give_back(candidates[last], texts[last]);
            count_omitted(omitted_, candidates[last].item.index());
            if (ob) ++bytes_held;
            if (ot) ++tokens_held;
            sizes = Sizes{b2, t2, exact_, b2, t2, label};
        }
        std::vector<const Candidate*> taken;
        for (std::size_t i : kept) {
            add_item(capsule, candidates[i]);
            taken.push_back(&candidates[i]);
        }
        capsule.omitted = omitted_;
        {
            capsule.byte_size = sizes.byte_size;
            capsule.token_count = sizes.token_count;
            capsule.estimated_tokens = estimate_tokens(sizes.byte_size);
            capsule.tokenizer = std::string(counter_.id());
            capsule.token_count_exact = exact_;
            CapsuleBudget b;
            b.max_bytes = limits_.max_bytes;
            b.max_tokens = limits_.max_tokens;
            b.tokenizer = std::string(counter_.id());
            b.actual_bytes = sizes.actual_bytes;
            b.actual_tokens = sizes.actual_tokens;
            b.token_count_exact = sizes.budget_exact;
            b.limiting = sizes.limiting;
            capsule.budget = std::move(b);
        }
        return finish(std::move(capsule), counter_, limits_, bytes_held, tokens_held, std::move(taken));
    }

private:
    // An edit is undone by putting its deleted bytes back over its inserted ones; undos run
    // newest first, so each finds its region as its edit left it.
    struct Undo {
        std::size_t region;
        std::size_t at = 0;
        std::size_t inserted = 0;
        std::string deleted;
        std::uint64_t gap_after = 0;    // the gap's text offset right after the edit
        std::size_t new_pieces = 0;     // pushed before the gap by the edit
        std::vector<Piece> old_pieces;  // taken from after the gap, in text order
    };

    static std::string item_text(const Candidate& c) {
        switch (c.item.index()) {
            case kWarning:
                return json::to_compact(std::get<kWarning>(c.item));
            case kFile:
                return json::to_compact(std::get<kFile>(c.item));
            case kProcess:
                return json::to_compact(std::get<kProcess>(c.item));
            case kOutcome:
                return json::to_compact(std::get<kOutcome>(c.item));
            case kGit:
                return json::to_compact(std::get<kGit>(c.item));
            case kSession:
                return json::to_compact(std::get<kSession>(c.item));
            default:
                return json::to_compact(std::get<kHandoffRef>(c.item));
        }
    }

    std::uint64_t region_start(std::size_t r) const {
        std::uint64_t at = 0;
        for (std::size_t i = 0; i < r; ++i) at += regions_[i].size();
        return at;
    }

    void edit_for(const Candidate& c, const std::string& text, std::vector<Undo>& undo) {
        switch (c.item.index()) {
            case kWarning:
                append(kWarnings, text, undo);
                break;
            case kFile:
                append(kFiles, text, undo);
                break;
            case kProcess:
                append(kProcesses, text, undo);
                break;
            case kOutcome:
                append(kOutcomes, text, undo);
                if (std::get<kOutcome>(c.item).kind == "test") append(kTests, text, undo);
                break;
            case kGit:
                replace(kGitRegion, ",\"relevant_git_state\":" + text, undo);
                break;
            case kSession:
                append(kSessions, text, undo);
                break;
            default:
                append(kHandoffs, text, undo);
                break;
        }
    }

    // Appends an element to a list region: `,x` before its closing bracket, or the whole member.
    void append(std::size_t r, const std::string& text, std::vector<Undo>& undo) {
        const std::string& cur = regions_[r];
        if (cur.empty()) {
            edit(r, 0, 0, std::string(kListKeys[r]) + text + "]", undo);
        } else {
            edit(r, cur.size() - 1, 0, "," + text, undo);
        }
    }

    // Takes an accepted candidate's text out again: the last element of its list, or the git
    // state, which goes back to the empty one.
    void give_back(const Candidate& c, const std::string& text) {
        std::vector<Undo> undo;  // a given-back candidate never comes back
        switch (c.item.index()) {
            case kWarning:
                unappend(kWarnings, text, undo);
                break;
            case kFile:
                unappend(kFiles, text, undo);
                break;
            case kProcess:
                unappend(kProcesses, text, undo);
                break;
            case kOutcome:
                if (std::get<kOutcome>(c.item).kind == "test") unappend(kTests, text, undo);
                unappend(kOutcomes, text, undo);
                break;
            case kGit:
                replace(kGitRegion, ",\"relevant_git_state\":" + json::to_compact(GitState{}), undo);
                break;
            case kSession:
                unappend(kSessions, text, undo);
                break;
            default:
                unappend(kHandoffs, text, undo);
                break;
        }
    }

    // Removes the last element of a list region, or the whole member when it is the only one.
    void unappend(std::size_t r, const std::string& text, std::vector<Undo>& undo) {
        const std::size_t size = regions_[r].size();
        if (size == std::string_view(kListKeys[r]).size() + text.size() + 1) {
            edit(r, 0, size, "", undo);
        } else {
            edit(r, size - 1 - (text.size() + 1), text.size() + 1, "", undo);
        }
    }

    void replace(std::size_t r, const std::string& text, std::vector<Undo>& undo) {
        edit(r, 0, regions_[r].size(), text, undo);
    }

    // Replaces `del` bytes at `at` within region r by `ins`.
    void edit(std::size_t r, std::size_t at, std::size_t del, const std::string& ins, std::vector<Undo>& undo) {
        Undo u;
        u.region = r;
        u.at = at;
        u.inserted = ins.size();
        u.deleted = regions_[r].substr(at, del);
        if (use_pieces_) repiece(region_start(r) + at, del, ins, u);
        regions_[r].replace(at, del, ins);
        length_ = length_ - del + ins.size();
        undo.push_back(std::move(u));
    }

    void revert(Undo& u) {
        length_ = length_ - u.inserted + u.deleted.size();
        regions_[u.region].replace(u.at, u.inserted, u.deleted);
        if (!use_pieces_) return;
        move_gap_to(u.gap_after);
        for (std::size_t i = 0; i < u.new_pieces; ++i) pop_before_to_nowhere();
        for (auto it = u.old_pieces.rbegin(); it != u.old_pieces.rend(); ++it) push_after(*it);
    }

    // ---- The gap buffer of pieces ----

    void push_before(Piece p) {
        before_.push_back(p);
        gap_ += p.len;
        sum_before_ += p.count;
    }
    void pop_before_to_nowhere() {
        gap_ -= before_.back().len;
        sum_before_ -= before_.back().count;
        before_.pop_back();
    }
    void push_after(Piece p) {
        after_.push_back(p);
        sum_after_ += p.count;
    }
    Piece pop_after() {
        Piece p = after_.back();
        after_.pop_back();
        sum_after_ -= p.count;
        return p;
    }
    void left() {
        Piece p = before_.back();
        pop_before_to_nowhere();
        push_after(p);
    }
    void right() { push_before(pop_after()); }
    void move_gap_to(std::uint64_t at) {
        while (gap_ > at && !before_.empty()) left();
        while (gap_ < at && !after_.empty()) right();
    }

    // Copies the current region text [from, to) into out.
    void read(std::uint64_t from, std::uint64_t to, std::string& out) const {
        std::uint64_t at = 0;
        for (const auto& r : regions_) {
            const std::uint64_t end = at + r.size();
            if (end > from && at < to) {
                const std::uint64_t a = std::max(from, at), b = std::min(to, end);
                out.append(r, a - at, b - a);
            }
            at = end;
            if (at >= to) break;
        }
    }

    void repiece(std::uint64_t p, std::size_t del, const std::string& ins, Undo& u) {
        // Start two pieces before the piece holding the byte before the edit.
        while (gap_ >= p && !before_.empty()) left();
        while (!after_.empty() && gap_ + after_.back().len < p) right();
        for (int i = 0; i < 2 && !before_.empty(); ++i) left();
        const std::uint64_t g = gap_;
        const std::uint64_t old_len = length_;
        const std::uint64_t shift_end = p + del;  // old text from here on is unchanged
        std::uint64_t k = 256;
        for (;;) {
            const std::uint64_t old_to = std::min<std::uint64_t>(old_len, shift_end + k);
            const bool to_end = old_to == old_len;
            std::string window;
            read(g, p, window);
            window += ins;
            read(shift_end, old_to, window);
            const std::uint64_t window_end = window.size();
            std::vector<Piece> fresh;
            O200kPieces scan(window);
            std::string_view piece;
            std::uint64_t w = 0;                    // new offset from g
            std::uint64_t old_at = 0;               // old offset from g of the next old boundary candidate
            std::size_t old_index = after_.size();  // after_[old_index-1] is the next old piece
            bool in_step = false;
            const std::uint64_t edit_end_new = p - g + ins.size();
            while (scan.next(piece)) {
                fresh.push_back(Piece{static_cast<std::uint32_t>(piece.size()), memo_.count(piece)});
                w += piece.size();
                if (w < edit_end_new) continue;
                if (!to_end && w + 64 > window_end) break;
                const std::uint64_t old_pos = w - ins.size() + del;  // same text, old offset
                while (old_index > 0 && old_at < old_pos) old_at += after_[--old_index].len;
                if (old_at == old_pos && w < window_end) {
                    in_step = true;
                    break;
                }
            }
            if (!in_step && !to_end) {
                k *= 2;
                continue;
            }
            if (!in_step) {  // scanned to the end: every old piece after the gap goes
                old_index = 0;
            }
            // Take the replaced old pieces, then push the fresh ones before the gap.
            const std::size_t take = after_.size() - old_index;
            u.old_pieces.clear();
            for (std::size_t i = 0; i < take; ++i) u.old_pieces.push_back(pop_after());
            for (const Piece& f : fresh) push_before(f);
            u.new_pieces = fresh.size();
            u.gap_after = gap_;
            return;
        }
    }

    // The length and token count of the measured text with `s` as the size figures.
    std::pair<std::uint64_t, std::uint64_t> measure(const Sizes& s) {
        std::string tail = ",\"omitted\":{\"files\":";
        append_u64(tail, omitted_.files);
        tail += ",\"outcomes\":";
        append_u64(tail, omitted_.outcomes);
        tail += ",\"warnings\":";
        append_u64(tail, omitted_.warnings);
        tail += ",\"processes\":";
        append_u64(tail, omitted_.processes);
        tail += ",\"sessions\":";
        append_u64(tail, omitted_.sessions);
        tail += "},\"byte_size\":";
        append_u64(tail, s.byte_size);
        tail += ",\"estimated_tokens\":";
        append_u64(tail, estimate_tokens(s.byte_size));
        tail += ",\"token_count\":";
        append_u64(tail, s.token_count);
        tail += ",\"tokenizer\":" + tokenizer_ + ",\"token_count_exact\":";
        tail += exact_ ? "true" : "false";
        tail += ",\"minimum_envelope\":false,\"budget\":{";
        if (limits_.max_bytes) {
            tail += "\"max_bytes\":";
            append_u64(tail, *limits_.max_bytes);
            tail += ",";
        }
        if (limits_.max_tokens) {
            tail += "\"max_tokens\":";
            append_u64(tail, *limits_.max_tokens);
            tail += ",";
        }
        tail += "\"tokenizer\":" + tokenizer_ + ",\"actual_bytes\":";
        append_u64(tail, s.actual_bytes);
        tail += ",\"actual_tokens\":";
        append_u64(tail, s.actual_tokens);
        tail += ",\"token_count_exact\":";
        tail += s.budget_exact ? "true" : "false";
        tail += ",\"bytes_exceeded\":false,\"tokens_exceeded\":false,\"limiting\":\"" + s.limiting +
                "\",\"minimum_envelope\":false}";
        tail += ending_;
        const std::uint64_t bytes = length_ + tail.size();
        if (!use_pieces_) {
            if (!exact_ && counter_.id() == "density-4.0") return {bytes, estimate_tokens(bytes)};
            std::string all;
            for (const auto& r : regions_) all += r;
            all += tail;
            auto n = counter_.count_bytes(all);
            return {bytes, n ? *n : 0};
        }
        // The last two pieces of the regions are scanned again with the tail.
        std::uint64_t back_len = 0, back_count = 0;
        int taken = 0;
        for (std::size_t i = 0; i < after_.size() && taken < 2; ++i, ++taken) {
            back_len += after_[i].len;
            back_count += after_[i].count;
        }
        for (std::size_t i = before_.size(); i > 0 && taken < 2; --i, ++taken) {
            back_len += before_[i - 1].len;
            back_count += before_[i - 1].count;
        }
        std::string text;
        read(length_ - back_len, length_, text);
        const std::size_t tail_at = text.size();
        text += tail;
        return {bytes, sum_before_ + sum_after_ - back_count + count_measured(text, tail_at)};
    }

    std::uint64_t count_pieces(std::string_view text) {
        O200kPieces scan(text);
        std::string_view piece;
        std::uint64_t tokens = 0;
        while (scan.next(piece)) tokens += memo_.count(piece);
        return tokens;
    }

    // The tokens of `text`, whose bytes from `tail_at` on are the figures' tail. Where that tail
    // is printable ASCII without white space, no piece holds both a digit and another character,
    // a run of digits is cut in threes from its start, and the text between two runs is cut as
    // if it stood alone. Those texts are the tail's member names, the same at every measurement,
    // so their counts are kept and only the digits change.
    std::uint64_t count_measured(const std::string& text, std::size_t tail_at) {
        const std::string_view all(text);
        const bool plain = std::all_of(all.begin() + static_cast<std::ptrdiff_t>(tail_at), all.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u > 0x20 && u < 0x7F;
        });
        constexpr std::string_view kDigits = "0123456789";
        std::size_t at = plain ? all.find_first_of(kDigits, tail_at) : std::string_view::npos;
        if (at == std::string_view::npos) return count_pieces(all);
        std::uint64_t tokens = count_pieces(all.substr(0, at));
        while (at < all.size()) {
            std::size_t run_end = all.find_first_not_of(kDigits, at);
            if (run_end == std::string_view::npos) run_end = all.size();
            for (std::size_t k = at; k < run_end; k += 3)
                tokens += memo_.count(all.substr(k, std::min<std::size_t>(3, run_end - k)));
            if (run_end == all.size()) break;
            std::size_t next = all.find_first_of(kDigits, run_end);
            if (next == std::string_view::npos) next = all.size();
            const std::string_view between = all.substr(run_end, next - run_end);
            auto it = between_counts_.find(between);
            if (it == between_counts_.end())
                it = between_counts_.emplace(std::string(between), count_pieces(between)).first;
            tokens += it->second;
            at = next;
        }
        return tokens;
    }

    const TokenCounter& counter_;
    CapsuleLimits limits_;
    bool use_pieces_;
    bool valid_ = true;
    bool exact_ = false;
    std::string tokenizer_;
    std::string ending_;
    std::array<std::string, kRegionCount> regions_;
    std::uint64_t length_ = 0;
    OmittedCounts omitted_;
    PieceCounts memo_;
    std::unordered_map<std::string, std::uint64_t, StringHash, std::equal_to<>> between_counts_;
    std::vector<Piece> before_, after_;  // after_ in reverse text order
    std::uint64_t gap_ = 0;
    std::uint64_t sum_before_ = 0, sum_after_ = 0;
};

}  // namespace

Expected<ContextCapsule, PackError> pack_capsule(ContextCapsule capsule, const std::vector<Candidate>& candidates,
                                                 const TokenCounter& counter, const CapsuleLimits& limits) {
    const bool o200k = counter.exact() && counter.id() == "o200k_base";
    const bool density = !counter.exact() && counter.id() == "density-4.0";
    if (!o200k && !density) return pack_capsule_full(std::move(capsule), candidates, counter, limits);
    Packer packer(capsule, counter, limits, o200k);
    return packer.run(std::move(capsule), candidates);
}

}  // namespace tavrin::coordination

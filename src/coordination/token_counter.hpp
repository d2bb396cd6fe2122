// Token counters: the exact o200k_base count, the four-bytes-per-token estimate, and a wrapper
// that remembers counts by content digest. Capsules are measured with them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/expected.hpp"

namespace tavrin::coordination {

/// Why a tokenizer could not be had, or could not count.
class TokenError {
public:
    enum class Kind { Unsupported, Failed };

    /// A tokenizer name nobody knows; carries the name trimmed, in the case it was given.
    static TokenError Unsupported(std::string name) { return {Kind::Unsupported, std::move(name)}; }
    /// A counter that cannot count.
    static TokenError Failed(std::string message) { return {Kind::Failed, std::move(message)}; }

    Kind kind() const { return kind_; }
    /// The carried text: the name of `Unsupported`, the message of `Failed`.
    const std::string& text() const { return text_; }
    /// "unsupported tokenizer {}; use o200k_base / gpt-4o (exact) or density-4.0 (estimated)" or
    /// "tokenizer failed: {}".
    std::string message() const;

    bool operator==(const TokenError&) const = default;

private:
    TokenError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

template <class T>
using TokenResult = Expected<T, TokenError>;

/// Counts the tokens of texts. Counting takes the counter read-only; an implementation guards
/// whatever it changes itself, so one counter may count on several threads at once.
class TokenCounter {
public:
    virtual ~TokenCounter() = default;
    /// The tokenizer's canonical name, whatever alias it was obtained by.
    virtual std::string_view id() const = 0;
    /// True when counts are exact token counts of the named encoding, false for estimates.
    virtual bool exact() const = 0;
    /// Tokens in a UTF-8 text.
    virtual TokenResult<std::uint64_t> count_text(std::string_view text) const = 0;
    /// Tokens in a byte string that need not be UTF-8.
    virtual TokenResult<std::uint64_t> count_bytes(std::string_view bytes) const = 0;
};

/// Splits a UTF-8 text into the pieces the o200k_base encoder encodes one by one: each
/// occurrence of a special-token text ("<|endoftext|>", "<|endofprompt|>") is a piece, and the
/// text between them is cut by the o200k_base pre-tokenizer. The pieces, in order, make up the
/// text. Bytes that are not UTF-8 never stop the scan (each counts as one symbol), but a count
/// of such bytes is only meaningful after replacement decoding, as `count_bytes` does.
/// The scanner borrows `text`, which must outlive it.
class O200kPieces {
public:
    explicit O200kPieces(std::string_view text) : text_(text) {}
    /// Sets `piece` to the next piece and returns true, or returns false at the end.
    bool next(std::string_view& piece);

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t special_at_ = 0;   // start of the next special-token text at or after pos_
    std::size_t special_len_ = 0;  // its length; 0 when none is left
    bool special_known_ = false;
};

/// The exact o200k_base count, through the one encoder of the process (built on first use).
/// Special-token texts are allowed and count one token each; nothing fails.
///
/// For every valid UTF-8 text, count_text(text) is the sum of count_piece(p) over the pieces
/// O200kPieces gives for it, so a caller that counts many similar texts may count piece by
/// piece and remember the count of each piece.
class O200kCounter final : public TokenCounter {
public:
    std::string_view id() const override { return "o200k_base"; }
    bool exact() const override { return true; }
    TokenResult<std::uint64_t> count_text(std::string_view text) const override;
    /// Ill-formed UTF-8 is first decoded with one U+FFFD per maximal ill-formed subsequence.
    TokenResult<std::uint64_t> count_bytes(std::string_view bytes) const override;

    /// Tokens of one piece given by O200kPieces (1 for a special-token text).
    static std::uint64_t count_piece(std::string_view piece);
};

/// The estimate: ceil(bytes / 4), never looking at the content.
class DensityCounter final : public TokenCounter {
public:
    std::string_view id() const override { return "density-4.0"; }
    bool exact() const override { return false; }
    TokenResult<std::uint64_t> count_text(std::string_view text) const override;
    TokenResult<std::uint64_t> count_bytes(std::string_view bytes) const override;

    /// (n * 1000 + 3999) / 4000 with saturating arithmetic; 0 for 0.
    static std::uint64_t estimate(std::uint64_t n);
};

/// Remembers the counts of `inner` by the SHA-256 of the counted bytes (never the bytes
/// themselves). Holds at most 2049 entries: an insert that finds more than 2048 empties the map
/// first. Errors of `inner` pass through and are not remembered. The lock is held for lookups
/// and inserts only, never while `inner` counts.
class CachedCounter final : public TokenCounter {
public:
    explicit CachedCounter(std::unique_ptr<TokenCounter> inner);

    std::string_view id() const override { return inner_->id(); }
    bool exact() const override { return inner_->exact(); }
    TokenResult<std::uint64_t> count_text(std::string_view text) const override;
    TokenResult<std::uint64_t> count_bytes(std::string_view bytes) const override;

    /// How many counts are remembered now.
    std::size_t cached_entries() const;

private:
    struct DigestHash {
        std::size_t operator()(const std::string& digest) const;
    };

    std::unique_ptr<TokenCounter> inner_;
    mutable std::mutex mutex_;
    // Set when an insert failed half-way (out of memory): the map is then left alone and every
    // count is computed directly.
    mutable bool broken_ = false;
    mutable std::unordered_map<std::string, std::uint64_t, DigestHash> cache_;
};

/// The counter for a tokenizer name (no name: "o200k_base"), always a new CachedCounter with an
/// empty cache. The name is trimmed of Unicode white space and compared with ASCII letters
/// lower-cased: "o200k_base", "gpt-4o", "gpt-4o-mini", "gpt-4.1", "gpt-4.5", "o1", "o3" and
/// "o4" give the exact o200k_base counter; "density-4.0", "estimated" and "gpt-4o-density" the
/// estimate. Anything else is TokenError::Unsupported with the trimmed name as given.
TokenResult<std::unique_ptr<TokenCounter>> resolve_tokenizer(std::optional<std::string_view> name);

}  // namespace tavrin::coordination

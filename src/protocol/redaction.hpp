// Removing secrets from text before it leaves the process that holds it: every match of
// each of an ordered list of patterns becomes "[REDACTED]".
#pragma once
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"

namespace re2 {
class RE2;
}

namespace tavrin::protocol {

inline constexpr std::string_view kRedactedText = "[REDACTED]";

/// A character a secret token is made of: an ASCII letter, a digit, "-" or "_".
constexpr bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

/// Whether a token prefix found at `at` of `text` begins a token: not when a token character
/// comes right before it, where the prefix is only the inside of a longer word ("disk-fault",
/// "flag_ghp_x").
constexpr bool starts_token(std::string_view text, std::size_t at) { return at == 0 || !is_token_char(text[at - 1]); }

/// An ordered list of compiled patterns, compiled once and shared read-only (safe to use
/// from several threads at once).
class RedactionPatterns {
public:
    RedactionPatterns() = default;

    /// Compiles the patterns in order; the first that does not compile fails the whole list
    /// with the engine's message.
    static Result<RedactionPatterns> compile(std::span<const std::string> patterns);

    bool empty() const { return patterns_.empty(); }
    std::size_t size() const { return patterns_.size(); }

private:
    friend std::string redact(std::string_view text, const RedactionPatterns& patterns);
    std::vector<std::shared_ptr<const re2::RE2>> patterns_;
};

/// Applies each pattern in list order to the output of the one before: all leftmost-first,
/// non-overlapping matches are replaced whole by "[REDACTED]"; after an empty match the scan
/// resumes one character later. Never fails.
std::string redact(std::string_view text, const RedactionPatterns& patterns);

}  // namespace tavrin::protocol

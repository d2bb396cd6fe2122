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

// The decoded value of `legal ...`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

// Holds a parsed `legal` line as two layers of variants: LegalCommand picks the group, and the
// group's own struct picks the action within it. The inner variants have a single alternative
// each, so std::get on them needs no prior test. The defaulted comparisons make two decoded values
// equal when they took the same path and carry the same output.
struct LegalEvidenceCommand {
    struct Export {
        // Empty when no output was given; the default directory is chosen by legal_command, not
        // here.
        std::optional<Path> output;
        bool operator==(const Export&) const = default;
    };
    std::variant<Export> value;
    bool operator==(const LegalEvidenceCommand&) const = default;
};

struct LegalClaimCommand {
    struct Export {
        std::optional<Path> output;
        bool operator==(const Export&) const = default;
    };
    std::variant<Export> value;
    bool operator==(const LegalClaimCommand&) const = default;
};

struct LegalBundleCommand {
    struct Create {
        std::optional<Path> output;
        bool operator==(const Create&) const = default;
    };
    std::variant<Create> value;
    bool operator==(const LegalBundleCommand&) const = default;
};

struct LegalCompatibilityCommand {
    struct Check {
        bool operator==(const Check&) const = default;
    };
    std::variant<Check> value;
    bool operator==(const LegalCompatibilityCommand&) const = default;
};

struct LegalCommand {
    struct Evidence {
        LegalEvidenceCommand command;
        bool operator==(const Evidence&) const = default;
    };
    struct Claim {
        LegalClaimCommand command;
        bool operator==(const Claim&) const = default;
    };
    struct Bundle {
        LegalBundleCommand command;
        bool operator==(const Bundle&) const = default;
    };
    struct Compatibility {
        LegalCompatibilityCommand command;
        bool operator==(const Compatibility&) const = default;
    };
    // A default-constructed LegalCommand holds Evidence, the first alternative.
    std::variant<Evidence, Claim, Bundle, Compatibility> value;
    bool operator==(const LegalCommand&) const = default;
};

}  // namespace tavrin::cli

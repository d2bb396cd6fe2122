// The decoded value of `security ...`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

// Nested variants mirror nested subcommands: the active alternative names the chosen subcommand,
// and its struct carries that subcommand's arguments. Policy and Evidence wrap a further command
// value, so reading them takes a second step into the inner variant. Equality is defaulted at
// every level, so two values match only when the same alternatives are active and all their fields
// agree.
struct PolicyCommand {
    struct Inspect {
        bool json = false;
        bool operator==(const Inspect&) const = default;
    };
    std::variant<Inspect> value;
    bool operator==(const PolicyCommand&) const = default;
};

struct EvidenceCommand {
    struct Export {
        // Empty means no path was given, which stays distinct from a path that is present but
        // blank.
        std::optional<Path> output;
        bool operator==(const Export&) const = default;
    };
    std::variant<Export> value;
    bool operator==(const EvidenceCommand&) const = default;
};

struct SecurityCommand {
    struct Status {
        bool json = false;
        bool operator==(const Status&) const = default;
    };
    struct Policy {
        PolicyCommand command;
        bool operator==(const Policy&) const = default;
    };
    struct Check {
        std::string command;
        Path workspace;
        bool json = false;
        // Compared element by element, so order and repeats count towards equality.
        std::vector<std::string> args;
        bool operator==(const Check&) const = default;
    };
    struct Audit {
        std::uint64_t limit = 0;
        bool json = false;
        bool operator==(const Audit&) const = default;
    };
    struct Evidence {
        EvidenceCommand command;
        bool operator==(const Evidence&) const = default;
    };
    struct VerifyCheckpoint {
        Path file;
        std::optional<std::string> client_id;
        bool json = false;
        bool operator==(const VerifyCheckpoint&) const = default;
    };
    struct VerifyBackup {
        Path file;
        bool json = false;
        bool operator==(const VerifyBackup&) const = default;
    };
    struct Qualify {
        std::string policy;
        Path evidence;
        bool json = false;
        bool operator==(const Qualify&) const = default;
    };
    // Status comes first, so a default-constructed SecurityCommand is Status with json false;
    // reordering the list changes that default and every index().
    std::variant<Status, Policy, Check, Audit, Evidence, VerifyCheckpoint, VerifyBackup, Qualify> value;
    bool operator==(const SecurityCommand&) const = default;
};

}  // namespace tavrin::cli

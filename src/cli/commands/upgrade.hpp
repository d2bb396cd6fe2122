// The decoded value of `upgrade check|apply`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct UpgradeCommand {
    struct Check {
        std::optional<Path> manifest;
        bool json = false;
        bool operator==(const Check&) const = default;
    };
    struct Apply {
        std::optional<Path> manifest;
        bool operator==(const Apply&) const = default;
    };
    std::variant<Check, Apply> value;
    bool operator==(const UpgradeCommand&) const = default;
};

}  // namespace tavrin::cli

// The decoded value of `protect run`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct ProtectCommand {
    struct Run {
        bool apply = true;
        bool alert_only = false;
        bool json = false;
        bool operator==(const Run&) const = default;
    };
    std::variant<Run> value;
    bool operator==(const ProtectCommand&) const = default;
};

}  // namespace tavrin::cli

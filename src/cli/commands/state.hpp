// The decoded value of `state status|migrate`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct StateCommand {
    struct Status {
        bool json = false;
        bool operator==(const Status&) const = default;
    };
    struct Migrate {
        bool dry_run = false;
        bool json = false;
        bool operator==(const Migrate&) const = default;
    };
    std::variant<Status, Migrate> value;
    bool operator==(const StateCommand&) const = default;
};

}  // namespace tavrin::cli

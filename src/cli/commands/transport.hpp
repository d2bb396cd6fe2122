// The decoded value of `transport status|smoke`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct TransportCommand {
    struct Status {
        bool json = false;
        bool operator==(const Status&) const = default;
    };
    struct Smoke {
        bool all = false;
        bool json = false;
        bool operator==(const Smoke&) const = default;
    };
    std::variant<Status, Smoke> value;
    bool operator==(const TransportCommand&) const = default;
};

}  // namespace tavrin::cli

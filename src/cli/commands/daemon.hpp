// The decoded value of `daemon start|status|stop|install|uninstall`: filled only from the command line and its
// defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct DaemonCommand {
    struct Start {
        bool operator==(const Start&) const = default;
    };
    struct Status {
        bool json = false;
        bool operator==(const Status&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };
    struct Install {
        bool operator==(const Install&) const = default;
    };
    struct Uninstall {
        bool operator==(const Uninstall&) const = default;
    };
    std::variant<Start, Status, Stop, Install, Uninstall> value;
    bool operator==(const DaemonCommand&) const = default;
};

}  // namespace tavrin::cli

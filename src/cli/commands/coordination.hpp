// The decoded value of `coordination status|warnings|acknowledge`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct CoordinationCommand {
    struct Status {
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Status&) const = default;
    };
    struct Warnings {
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Warnings&) const = default;
    };
    struct Acknowledge {
        std::string warning_id;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Acknowledge&) const = default;
    };
    std::variant<Status, Warnings, Acknowledge> value;
    bool operator==(const CoordinationCommand&) const = default;
};

}  // namespace tavrin::cli

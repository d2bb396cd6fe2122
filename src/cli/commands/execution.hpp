// The decoded value of `execution interrupt|terminate`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct ExecutionCommand {
    struct Interrupt {
        std::string execution_id;
        bool operator==(const Interrupt&) const = default;
    };
    struct Terminate {
        std::string execution_id;
        bool operator==(const Terminate&) const = default;
    };
    std::variant<Interrupt, Terminate> value;
    bool operator==(const ExecutionCommand&) const = default;
};

}  // namespace tavrin::cli

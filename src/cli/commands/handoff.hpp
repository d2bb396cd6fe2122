// The decoded value of `handoff create|get|latest`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

// Holds exactly one decoded handoff subcommand, with the arguments that belong to it. The decoder
// chooses the alternative and the handler reads it back by type.
struct HandoffCommand {
    struct Create {
        bool json = false;
        std::optional<Path> workspace;
        std::optional<std::string> checkpoint;
        // Being optional keeps an explicit 0 apart from no value: the handler tests for presence,
        // so 0 is still sent.
        std::optional<std::uint64_t> since;
        std::optional<std::string> source_session;
        std::optional<std::string> destination_session;
        bool operator==(const Create&) const = default;
    };
    struct Get {
        std::string handoff_id;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Get&) const = default;
    };
    struct Latest {
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Latest&) const = default;
    };
    std::variant<Create, Get, Latest> value;
    bool operator==(const HandoffCommand&) const = default;
};

}  // namespace tavrin::cli

// The decoded value of `workspace state|checkpoint|diff`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct WorkspaceCommand {
    struct State {
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const State&) const = default;
    };
    struct Checkpoint {
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Checkpoint&) const = default;
    };
    struct Diff {
        bool json = false;
        std::optional<Path> workspace;
        std::optional<std::string> checkpoint;
        std::optional<std::uint64_t> since;
        bool operator==(const Diff&) const = default;
    };
    std::variant<State, Checkpoint, Diff> value;
    bool operator==(const WorkspaceCommand&) const = default;
};

}  // namespace tavrin::cli

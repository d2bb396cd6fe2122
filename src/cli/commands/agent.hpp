// The decoded value of `agent state|sync|diff-pending|sync-prepare|sync-ack`: filled only from the command line and its
// defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

// One alternative for each subcommand. decode_agent fills the structs by position, so reordering
// members means reordering its reads as well, and neighbours of the same type would be mixed up
// without a compile error.
struct AgentCommand {
    struct State {
        std::string session;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const State&) const = default;
    };
    struct Sync {
        std::string session;
        // The grammar requires `--sequence`, so 0 here is just the value of a default-constructed
        // object, not a default for the user.
        std::uint64_t sequence = 0;
        std::optional<std::string> checkpoint;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Sync&) const = default;
    };
    struct DiffPending {
        std::string session;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const DiffPending&) const = default;
    };
    struct SyncPrepare {
        std::string session;
        std::optional<std::string> harness;
        // Empty means the option was not given; the handler then leaves the parameter out of the
        // request.
        std::optional<std::size_t> max_bytes;
        std::optional<std::uint64_t> max_tokens;
        std::optional<std::string> tokenizer;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const SyncPrepare&) const = default;
    };
    struct SyncAck {
        std::string capsule_id;
        std::string session;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const SyncAck&) const = default;
    };
    // A default-constructed AgentCommand holds State, the first alternative.
    std::variant<State, Sync, DiffPending, SyncPrepare, SyncAck> value;
    bool operator==(const AgentCommand&) const = default;
};

}  // namespace tavrin::cli

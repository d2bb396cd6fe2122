// The decoded value of `context create|get|latest|acknowledge`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

// Carries one chosen context subcommand from the decoder to the handler, as a variant with a
// struct for each. The structs each have their own workspace and json flag, and the decoder fills
// the fields by position, so reordering them means changing its brace lists too. Two values
// compare equal only when they hold the same subcommand with equal fields.
struct ContextCommand {
    struct Create {
        std::string session;
        std::optional<std::string> harness;
        // Empty when no path was given; the handler then sends no paths key.
        std::vector<std::string> path;
        std::optional<std::string> checkpoint;
        std::optional<std::uint64_t> since;
        std::optional<std::size_t> max_bytes;
        std::optional<std::uint64_t> max_tokens;
        std::optional<std::string> tokenizer;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Create&) const = default;
    };
    struct Get {
        std::string capsule_id;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Get&) const = default;
    };
    struct Latest {
        std::optional<std::string> session;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Latest&) const = default;
    };
    struct Acknowledge {
        std::string capsule_id;
        std::string session;
        bool json = false;
        std::optional<Path> workspace;
        bool operator==(const Acknowledge&) const = default;
    };
    std::variant<Create, Get, Latest, Acknowledge> value;
    bool operator==(const ContextCommand&) const = default;
};

}  // namespace tavrin::cli

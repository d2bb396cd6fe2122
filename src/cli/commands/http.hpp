// The decoded value of `http token rotate|path`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct HttpTokenCommand {
    struct Rotate {
        bool operator==(const Rotate&) const = default;
    };
    struct Path {
        bool operator==(const Path&) const = default;
    };
    std::variant<Rotate, Path> value;
    bool operator==(const HttpTokenCommand&) const = default;
};

struct HttpCommand {
    struct Token {
        HttpTokenCommand command;
        bool operator==(const Token&) const = default;
    };
    std::variant<Token> value;
    bool operator==(const HttpCommand&) const = default;
};

}  // namespace tavrin::cli

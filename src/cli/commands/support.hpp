// The decoded value of `support bundle`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct SupportCommand {
    struct Bundle {
        std::optional<Path> output;
        bool operator==(const Bundle&) const = default;
    };
    std::variant<Bundle> value;
    bool operator==(const SupportCommand&) const = default;
};

}  // namespace tavrin::cli

// The decoded value of `top`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct TopCommand {
    bool watch = false;
    std::uint64_t interval_ms = 0;
    std::size_t limit = 0;
    bool operator==(const TopCommand&) const = default;
};

}  // namespace tavrin::cli

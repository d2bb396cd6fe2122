// The decoded value of `benchmark`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct BenchmarkCommand {
    bool json = false;
    bool markdown = false;
    std::string duration;
    std::optional<Path> output;
    std::uint64_t tasks = 0;
    std::uint64_t concurrent = 0;
    bool operator==(const BenchmarkCommand&) const = default;
};

}  // namespace tavrin::cli

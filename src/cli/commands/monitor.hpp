// The decoded value of `monitor`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct MonitorCommand {
    std::uint64_t interval_ms = 0;
    std::optional<std::uint64_t> iterations;
    bool host = false;
    bool no_host = false;
    bool operator==(const MonitorCommand&) const = default;
};

}  // namespace tavrin::cli

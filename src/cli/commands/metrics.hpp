// The decoded value of `metrics`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct MetricsCommand {
    bool json = false;
    bool operator==(const MetricsCommand&) const = default;
};

}  // namespace tavrin::cli

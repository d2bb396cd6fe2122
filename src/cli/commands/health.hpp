// The decoded value of `health`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct HealthCommand {
    bool json = false;
    bool operator==(const HealthCommand&) const = default;
};

}  // namespace tavrin::cli

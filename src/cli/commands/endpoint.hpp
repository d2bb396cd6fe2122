// The decoded value of `endpoint`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct EndpointCommand {
    bool json = false;
    bool operator==(const EndpointCommand&) const = default;
};

}  // namespace tavrin::cli

// The decoded value of `capabilities`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct CapabilitiesCommand {
    bool json = false;
    bool operator==(const CapabilitiesCommand&) const = default;
};

}  // namespace tavrin::cli

// The decoded value of `version`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct VersionCommand {
    bool json = false;
    bool operator==(const VersionCommand&) const = default;
};

}  // namespace tavrin::cli

// The decoded value of `init`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct InitCommand {
    bool start_daemon = true;
    bool no_start_daemon = false;
    bool json = false;
    bool operator==(const InitCommand&) const = default;
};

}  // namespace tavrin::cli

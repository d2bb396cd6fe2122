// The decoded value of `uninstall`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct UninstallCommand {
    bool delete_state = false;
    bool remove_binary = false;
    bool operator==(const UninstallCommand&) const = default;
};

}  // namespace tavrin::cli

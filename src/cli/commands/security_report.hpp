// The decoded value of `security-report`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct SecurityReportCommand {
    bool json = false;
    bool operator==(const SecurityReportCommand&) const = default;
};

}  // namespace tavrin::cli

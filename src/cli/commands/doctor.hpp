// The decoded value of `doctor`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct DoctorCommand {
    bool json = false;
    bool operator==(const DoctorCommand&) const = default;
};

}  // namespace tavrin::cli

// The decoded value of `backup create|inspect|restore`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct BackupCommand {
    struct Create {
        std::optional<Path> output;
        bool operator==(const Create&) const = default;
    };
    struct Inspect {
        Path archive;
        bool json = false;
        bool operator==(const Inspect&) const = default;
    };
    struct Restore {
        Path archive;
        bool overwrite = false;
        bool operator==(const Restore&) const = default;
    };
    std::variant<Create, Inspect, Restore> value;
    bool operator==(const BackupCommand&) const = default;
};

}  // namespace tavrin::cli

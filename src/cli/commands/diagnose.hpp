// The decoded value of `diagnose` and `diagnose compare`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct DiagnoseCommand {
    struct Compare {
        Path left;
        Path right;
        bool json = false;
        bool markdown = false;
        bool operator==(const Compare&) const = default;
    };
    std::variant<Compare> value;
    bool operator==(const DiagnoseCommand&) const = default;
};

struct DiagnoseOptions {
    std::optional<DiagnoseCommand> command;
    bool json = false;
    bool markdown = false;
    std::optional<Path> output;
    std::uint64_t samples = 0;
    std::uint64_t interval_ms = 0;
    std::size_t top = 0;
    bool operator==(const DiagnoseOptions&) const = default;
};

}  // namespace tavrin::cli

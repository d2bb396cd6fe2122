// The decoded value of `exec`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct ExecCommand {
    bool json = false;
    bool jsonl = false;
    bool detach = false;
    bool pty = false;
    std::optional<std::string> session;
    std::vector<std::string> command;
    bool operator==(const ExecCommand&) const = default;
};

}  // namespace tavrin::cli

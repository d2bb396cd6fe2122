// The decoded value of `ask`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct AskCommand {
    std::optional<std::string> text;
    std::string workspace;
    std::string harness;
    bool approve = false;
    std::optional<std::string> request_id;
    bool local_only = false;
    bool require_resume = false;
    bool allow_fallback = false;
    bool no_fallback = false;
    bool operator==(const AskCommand&) const = default;
};

}  // namespace tavrin::cli

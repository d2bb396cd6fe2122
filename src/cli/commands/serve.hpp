// The decoded value of `serve`: filled only from the command line and its defaults.
#pragma once
#include "cli/commands/value.hpp"

namespace tavrin::cli {

struct ServeCommand {
    bool stdio = false;
    bool mcp = false;
    bool unix = false;
    bool http = false;
    std::string http_bind;
    std::optional<std::string> auth_token;
    bool allow_non_loopback = false;
    bool operator==(const ServeCommand&) const = default;
};

}  // namespace tavrin::cli

// `tavrin serve --http`: the loopback HTTP daemon of one data directory, from the argument
// rules to the accept loop.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "server/daemon.hpp"

namespace tavrin::http {

struct ServeHttpOptions {
    std::filesystem::path data_dir;
    std::string bind = "127.0.0.1:8790";
    std::optional<std::string> auth_token;  // --auth-token, used unchanged
    std::optional<std::string> env_token;   // TAVRIN_HTTP_TOKEN
    bool allow_non_loopback = false;
    /// Where the ready line goes.
    std::function<void(std::string_view)> status;
};

/// Checks the bind and the token, starts like the daemon (locks, identity, recovery, worker
/// re-adoption, ready), binds, publishes the address and serves until accepting fails.
Expected<int, server::DaemonError> serve_http(const ServeHttpOptions& options);

}  // namespace tavrin::http

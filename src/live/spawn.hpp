// Inside the harness: starting children with chosen streams and environment, and the plain
// socket connections the probes and clients open.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "live/live.hpp"

namespace tavrin::live {

struct SpawnRequest {
    std::filesystem::path program;  // searched on PATH when it holds no "/"
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string> env_remove;
    bool pipe_stdin = false;  // else the null device, or inherited when `inherit_stdin`
    bool inherit_stdin = false;
    bool pipe_stdout = false;  // else the null device
    int stderr_fd = -1;        // else the null device, or inherited when `inherit_stderr`
    bool inherit_stderr = false;
};

/// Starts the program with every signal at its default disposition and an empty mask.
LiveResult<ChildProcess> spawn_child(const SpawnRequest& request);
/// Waits for the child (retrying interrupted waits) and returns its wait status.
LiveResult<int> wait_child(ChildProcess& child);

LiveResult<platform::UniqueFd> connect_unix(const std::filesystem::path& path);
LiveResult<platform::UniqueFd> connect_tcp(const std::string& host, std::uint16_t port);
/// All bytes, "write zero" when no progress is made; no SIGPIPE on sockets.
LiveResult<void> write_all_bytes(int fd, std::string_view bytes);

}  // namespace tavrin::live

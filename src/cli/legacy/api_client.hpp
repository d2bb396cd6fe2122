// The one-shot client of the older session API "tavrin.api.v1": per request it vets the
// socket path, connects, writes one line, half-closes, reads one reply line and decodes it.
// Nothing is kept or retried between requests.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/dispatch.hpp"
#include "protocol/legacy_api.hpp"

namespace tavrin::cli::legacy {

template <class T>
using ApiResult = Expected<T, CommandError>;

struct ApiClient {
    /// As typed on the command line; a relative path resolves against the working directory
    /// at each connection.
    std::filesystem::path socket_path;
    /// Bounds connect, send and the wait for the reply of one request together.
    std::chrono::milliseconds timeout{5000};
};

/// The raw exchange: the response's `result` (null when absent), or the failure.
ApiResult<nlohmann::json> api_request(const ApiClient& client, const protocol::ApiCommand& command);

ApiResult<protocol::LegacySession> api_request_session(const ApiClient& client, const protocol::ApiCommand& command);
ApiResult<std::vector<protocol::LegacySession>> api_request_sessions(const ApiClient& client,
                                                                     const protocol::ApiCommand& command);
ApiResult<std::vector<protocol::ExecutionEvent>> api_request_events(const ApiClient& client,
                                                                    const std::string& session_id,
                                                                    std::uint64_t after_sequence, std::uint64_t limit);
ApiResult<std::vector<protocol::OutputChunk>> api_request_output(const ApiClient& client,
                                                                 const protocol::ApiCommand& command);
ApiResult<nlohmann::json> api_request_value(const ApiClient& client, const protocol::ApiCommand& command);

ApiResult<protocol::LegacySession> api_create_session(const ApiClient& client, protocol::ExecutionRequest request);
ApiResult<protocol::LegacySession> api_start_session(const ApiClient& client, const std::string& session_id);
ApiResult<protocol::LegacySession> api_get_session(const ApiClient& client, const std::string& session_id);

/// The body of `attach`: copies the session's output to standard output until the session is
/// final, forwarding standard input unless `read_only`.
ApiResult<void> attach_session_output(const ApiClient& client, const std::string& session_id, std::uint64_t after,
                                      bool read_only);

/// The last step of `run`: prints the session's events until it is final, then the summary.
ApiResult<void> follow_run_session(const ApiClient& client, const std::string& session_id);

}  // namespace tavrin::cli::legacy

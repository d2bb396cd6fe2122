// The params of the daemon request that a tool call stands for. The proxy sends them; the
// in-process server reads them with the daemon's own request readers, so that a tool reads
// the same members with or without a daemon.
#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "server/errors.hpp"

namespace tavrin::protocol {
struct McpTool;
}

namespace tavrin::mcp {

/// Adds `client_id` with the bound id when one is bound and the params object has none.
void inject_bound_client(nlohmann::json& params, const std::optional<std::string>& bound_client);

/// Rewrites the input of a session/write request as the base64 `data` the daemon reads.
void encode_session_write_data(nlohmann::json& params);

/// The daemon request's params for a call of `tool` with `arguments`. `data_dir` supplies the
/// default client instance id; a session or execution without a `workspace` gets this
/// process's working directory, and an execution without a `terminal_mode` runs on pipes
/// unless `detach` is true.
server::ServiceResult<nlohmann::json> tool_params(const protocol::McpTool& tool, nlohmann::json arguments,
                                                  const std::optional<std::string>& bound_client,
                                                  const std::filesystem::path& data_dir);

}  // namespace tavrin::mcp

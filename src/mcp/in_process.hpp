// The MCP server that serves its tools from an in-process runtime, when no daemon runs.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "server/context.hpp"
#include "server/errors.hpp"

namespace tavrin::runtime {
class InProcessRuntime;
}
namespace tavrin::server {
class TavrinService;
}

namespace tavrin::mcp {

/// The state of one in-process MCP server. Its mutex guards only short copies; `auth` has
/// its own mutex and is bound by the first tool that needs a client.
struct McpSession {
    std::mutex mu;
    std::string connection_id;
    std::filesystem::path data_dir;
    std::shared_ptr<server::ConnectionAuth> auth;
};

/// The client instance id that every MCP server of a data directory presents: the text of
/// `mcp_instance_id` there (trimmed), created on first use as "mcp_inst_" + UUID v4 with mode
/// 0600 in a directory created 0700. A file that holds only white space is given a fresh id,
/// under a lock of the file so that servers starting together agree on one; a file that
/// cannot be made, read or written gives a fresh id each time.
std::string stable_mcp_instance_id(const std::filesystem::path& data_dir);

/// One tool call: its value, or the envelope of its failure.
server::ServiceResult<nlohmann::json> call_tool_in_process(server::TavrinService& service, McpSession& session,
                                                           std::string_view name, nlohmann::json arguments);

/// Serves MCP on `in_fd` and `out_fd` from `runtime` until end of input, shutdown or exit.
Result<void> serve_mcp_in_process(std::shared_ptr<runtime::InProcessRuntime> runtime, int in_fd, int out_fd);

}  // namespace tavrin::mcp

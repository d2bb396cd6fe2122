// The message loop that the in-process server and the proxy share: one message at a time,
// the protocol methods answered here, each tool call handed to the caller's function.
#pragma once
#include <functional>
#include <string>

#include "mcp/wire.hpp"
#include "server/errors.hpp"

namespace tavrin::mcp {

/// A tool's value, or the envelope of its failure.
using ToolOutcome = server::ServiceResult<Json>;

/// The MCP tool result of an outcome: {content: [{text, type "text"}], isError,
/// structuredContent}. A value that is not an object goes into structuredContent as
/// {"result": value}, since clients validate it as an object.
Json tool_result(const ToolOutcome& outcome);

struct McpServerHooks {
    std::string server_version;  // serverInfo.version of the initialize answer
    std::function<ToolOutcome(const std::string& name, Json arguments)> call_tool;
};

/// Serves the messages of `input` on `out_fd` until end of input or a shutdown or exit
/// request; fails with the input error or the write error that ended it. A tool call that
/// throws is answered as an internal_error result and the loop goes on. Messages without an
/// id are carried out but never answered.
Result<void> run_mcp_loop(McpInput& input, int out_fd, const McpServerHooks& hooks);

}  // namespace tavrin::mcp

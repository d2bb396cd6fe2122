// The tools that `tools/list` announces (protocol::mcp_tools()), the same in the in-process
// server and the proxy.
#pragma once
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

namespace tavrin::mcp {

/// The announced tool names, in list order.
extern const std::vector<std::string_view> kToolNames;

/// The tool definitions, in list order: {description "Tavrin execution tool: <name>",
/// inputSchema {additionalProperties: true, type: "object"}, name}.
nlohmann::json tool_defs();

}  // namespace tavrin::mcp

// The tools that `tools/list` announces, the same in the in-process server and the proxy.
#pragma once
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin::mcp {

/// The announced tool names, in list order.
extern const std::array<std::string_view, 35> kToolNames;

/// The 35 tool definitions, in list order: {description "Tavrin execution tool: <name>",
/// inputSchema {additionalProperties: true, type: "object"}, name}.
nlohmann::json tool_defs();

}  // namespace tavrin::mcp

/*
 * Builds the list of tool names and their JSON definitions from the same protocol::mcp_tools()
 * table, so both keep its order.
 */
#include "mcp/catalogue.hpp"

#include <string>

#include "protocol/operations.hpp"

namespace tavrin::mcp {

// Holds views, not copies: the text behind the table's names must outlive this vector.
const std::vector<std::string_view> kToolNames = [] {
    std::vector<std::string_view> names;
    for (const protocol::McpTool& tool : protocol::mcp_tools()) names.push_back(tool.name);
    return names;
}();

nlohmann::json tool_defs() {
    nlohmann::json tools = nlohmann::json::array();
    for (const protocol::McpTool& tool : protocol::mcp_tools()) {
        const std::string name(tool.name);
        tools.push_back({{"name", name},
                         {"description", "Tavrin execution tool: " + name},
                         {"inputSchema", {{"type", "object"}, {"additionalProperties", true}}}});
    }
    return tools;
}

}  // namespace tavrin::mcp

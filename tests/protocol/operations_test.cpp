/*
 * Guards the tables that link operations to HTTP routes and MCP tools. The first test walks the
 * tables and checks rules that must hold for each entry, so new entries are covered without
 * editing it. The second pins individual lookups, above all how alias names resolve and which name
 * is announced for an operation.
 */
#include "protocol/operations.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tavrin::protocol {
namespace {

TEST(OperationTable, NamesRoutesAndToolsAreConsistent) {
    std::set<std::string_view> methods;
    std::set<std::string> routes;
    for (const Operation& op : operations()) {
        SCOPED_TRACE(std::string(op.method));
        EXPECT_TRUE(methods.insert(op.method).second) << "named twice";
        // Compares addresses, not contents: the lookup must return the table entry itself.
        EXPECT_EQ(find_operation(op.method), &op);
        // An operation without a verb has no HTTP route, so its path must be empty too.
        if (op.http.verb.empty()) {
            EXPECT_TRUE(op.http.path.empty());
            continue;
        }
        EXPECT_TRUE(op.http.path.starts_with("/v1/"));
        // The key is verb plus path, so one path may serve several verbs, but the same pair may
        // not appear twice.
        EXPECT_TRUE(routes.insert(std::string(op.http.verb) + " " + std::string(op.http.path)).second)
            << "route served twice";
    }
    EXPECT_EQ(find_operation("session/nope"), nullptr);
    EXPECT_EQ(find_operation(""), nullptr);

    std::set<std::string_view> tools;
    for (const McpTool& tool : mcp_tools()) {
        SCOPED_TRACE(std::string(tool.name));
        EXPECT_TRUE(tools.insert(tool.name).second) << "listed twice";
        // Relies on methods having been filled by the loop above; each tool must name a known
        // operation.
        EXPECT_TRUE(methods.contains(tool.method)) << "reaches no operation";
        const McpTool* resolved = find_mcp_tool(tool.name);
        ASSERT_NE(resolved, nullptr);
        // An alias stands for a tool of its kind that is no alias itself and reaches the same
        // operation.
        EXPECT_FALSE(resolved->alias);
        EXPECT_EQ(resolved->kind, tool.kind);
        EXPECT_EQ(resolved->method, tool.method);
        EXPECT_EQ(resolved->params, tool.params);
        // A tool that is no alias must resolve to its own entry, again compared by address.
        if (!tool.alias) {
            EXPECT_EQ(resolved, &tool);
        }
    }
    // Every kind has its own name, which finds it.
    for (std::size_t k = 0; k < kMcpToolKinds; ++k) {
        // The number of a kind selects its tool, so the lookup must agree with the enum's values,
        // from zero up to kMcpToolKinds.
        const McpTool& tool = mcp_tool(static_cast<McpToolKind>(k));
        EXPECT_EQ(static_cast<std::size_t>(tool.kind), k);
        EXPECT_FALSE(tool.alias);
        EXPECT_EQ(find_mcp_tool(tool.name), &tool);
    }
}

TEST(OperationTable, ToolLookups) {
    struct Case {
        std::string_view name;
        std::string_view tool;  // the tool it resolves to; empty: unknown
        std::string_view method;
    } cases[] = {
        {"tavrin_session_close", "tavrin_close", method::kSessionClose},
        {"tavrin_execution_status", "tavrin_execution_get", method::kExecutionGet},
        {"tavrin_execution_get", "tavrin_execution_get", method::kExecutionGet},
        {"tavrin_events", "tavrin_events", method::kEventsReplay},
        {"tavrin_session_permissions", "tavrin_session_permissions", method::kSessionPermissions},
        {"tavrin_runtime_status", "tavrin_runtime_status", method::kRuntimeIdentity},
        {"tavrin_nope", "", ""},
        {"", "", ""},
    };
    // Lookup by name never hands back the alias: tavrin_session_close yields the tool named
    // tavrin_close. Unknown and empty names give null.
    for (const Case& c : cases) {
        const McpTool* tool = find_mcp_tool(c.name);
        if (c.tool.empty()) {
            EXPECT_EQ(tool, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(tool, nullptr) << c.name;
        EXPECT_EQ(tool->name, c.tool);
        EXPECT_EQ(tool->method, c.method);
    }
    // The execution's own name answers, but the list announces only its alias.
    for (const McpTool& tool : mcp_tools()) EXPECT_NE(tool.name, "tavrin_execution_get");

    // The first tool the list announces for an operation, an alias when that comes first.
    const std::pair<std::string_view, std::string_view> first[] = {
        {method::kSessionWrite, "tavrin_session_write_input"},
        {method::kEventsReplay, "tavrin_session_events"},
        {method::kSessionGet, "tavrin_session_status"},
        {method::kExecutionGet, "tavrin_execution_status"},
    };
    // This direction may return an alias, unlike find_mcp_tool. For kExecutionGet it gives
    // tavrin_execution_status, and looking that name up gives tavrin_execution_get.
    for (const auto& [method, name] : first) {
        const McpTool* tool = mcp_tool_for(method);
        ASSERT_NE(tool, nullptr) << method;
        EXPECT_EQ(tool->name, name);
    }
    // An operation that no tool reaches gives null, so callers need to check the result.
    EXPECT_EQ(mcp_tool_for(method::kWorkspaceOpen), nullptr);
}

}  // namespace
}  // namespace tavrin::protocol

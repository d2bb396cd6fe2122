#include "mcp/catalogue.hpp"

#include <string>

namespace tavrin::mcp {

const std::array<std::string_view, 35> kToolNames = {
    "tavrin_runtime_status",          "tavrin_capabilities",         "tavrin_client_register",
    "tavrin_client_resume",           "tavrin_session_create",       "tavrin_session_list",
    "tavrin_session_status",          "tavrin_session_attach",       "tavrin_session_detach",
    "tavrin_session_events",          "tavrin_session_write_input",  "tavrin_session_resize",
    "tavrin_session_close",           "tavrin_execute",              "tavrin_execution_status",
    "tavrin_interrupt",               "tavrin_terminate",            "tavrin_checkpoint",
    "tavrin_resume",                  "tavrin_session_recovery_status", "tavrin_session_grants",
    "tavrin_session_grant",           "tavrin_session_revoke",       "tavrin_session_permissions",
    "tavrin_session_can",             "tavrin_attach",               "tavrin_write_input",
    "tavrin_resize",                  "tavrin_events",               "tavrin_close",
    "tavrin_recovery_summary",        "tavrin_session_recover",      "tavrin_session_report_facts",
    "tavrin_session_report_usage",    "tavrin_session_activity",
};

nlohmann::json tool_defs() {
    nlohmann::json tools = nlohmann::json::array();
    for (std::string_view name : kToolNames) {
        tools.push_back({{"name", std::string(name)},
                         {"description", "Tavrin execution tool: " + std::string(name)},
                         {"inputSchema", {{"type", "object"}, {"additionalProperties", true}}}});
    }
    return tools;
}

}  // namespace tavrin::mcp

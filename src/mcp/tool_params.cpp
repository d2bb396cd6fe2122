#include "mcp/tool_params.hpp"

#include "mcp/in_process.hpp"
#include "platform/base64.hpp"
#include "platform/ids.hpp"
#include "platform/text.hpp"
#include "protocol/operations.hpp"
#include "server/params.hpp"

namespace tavrin::mcp {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using protocol::McpToolKind;

namespace {

bool has(const Json& params, const char* key) { return params.is_object() && params.contains(key); }

void apply_instance_default(Json& params, const fs::path& data_dir) {
    if (params.is_object()) {
        auto it = params.find("client_instance_id");
        if (it != params.end() && it->is_string() && !it->get<std::string>().empty()) return;
    }
    const std::string id = stable_mcp_instance_id(data_dir);
    if (params.is_object()) params["client_instance_id"] = id;
}

// The daemon's register and resume need a protocol version and a client name; the tools take
// the in-process defaults for them, so that a call with no arguments binds in either mode.
void apply_client_defaults(Json& params) {
    if (!params.is_object()) return;
    if (!params.contains("protocol_version")) server::insert_default_protocol_version(&params);
    if (!params.contains("client_name")) params["client_name"] = "mcp-client";
}

// A call without a workspace runs where this server runs, as it does without a daemon. When
// that directory cannot be named, nothing is filled in: a relative path would be read in the
// daemon's directory, so the daemon's "missing field" answer is the safer one.
void apply_workspace_default(Json& params) {
    if (!params.is_object() || params.contains("workspace")) return;
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (!ec) params["workspace"] = here.string();
}

void apply_execution_defaults(Json& params) {
    if (!has(params, "protocol_version")) server::insert_default_protocol_version(&params);
    if (!has(params, "correlation_id")) server::insert_generated_correlation_id(&params);
    if (!has(params, "approval_context")) {
        server::insert_default_approval_context(&params);
    } else if (params["approval_context"].is_object()) {
        params["approval_context"]["tavrin_approval_required"] = true;
    }
    apply_workspace_default(params);
    // A terminal only for a detached run, so that the same call gives the same output with or
    // without a daemon.
    if (params.is_object() && !params.contains("terminal_mode")) {
        auto detach = params.find("detach");
        const bool detached = detach != params.end() && detach->is_boolean() && detach->get<bool>();
        params["terminal_mode"] = detached ? "pty" : "pipe";
    }
}

Json grant_params(const Json& args, const std::optional<std::string>& bound) {
    auto arg = [&](const char* key) -> const Json* {
        if (!args.is_object()) return nullptr;
        auto it = args.find(key);
        return it == args.end() ? nullptr : &*it;
    };
    Json value = nullptr;
    if (const Json* grantee = arg("client_id")) {
        value = *grantee;
    } else if (const Json* principal = arg("principal"); principal != nullptr && principal->is_object()) {
        if (auto it = principal->find("value"); it != principal->end()) value = *it;
    }
    Json params = Json::object();
    params["client_id"] = bound.value_or("");
    params["session_id"] = arg("session_id") != nullptr ? *arg("session_id") : Json(nullptr);
    params["principal"] = Json{{"kind", "client_id"}, {"value", std::move(value)}};
    params["role"] = arg("role") != nullptr ? *arg("role") : Json("reader");
    params["idempotency_key"] =
        arg("idempotency_key") != nullptr ? *arg("idempotency_key") : Json("mcp-grant-" + platform::uuid_v4());
    return params;
}

}  // namespace

void inject_bound_client(Json& params, const std::optional<std::string>& bound_client) {
    if (bound_client && params.is_object() && !params.contains("client_id")) params["client_id"] = *bound_client;
}

void encode_session_write_data(Json& params) {
    std::string encoding = "utf-8";
    if (params.is_object()) {
        if (auto it = params.find("encoding"); it != params.end() && it->is_string()) encoding = it->get<std::string>();
    }
    encoding = platform::ascii_lower(std::move(encoding));
    if (params.is_object()) {
        if (auto it = params.find("data_base64"); it != params.end()) {
            Json encoded = std::move(*it);
            params.erase(it);
            if (encoded.is_string()) {
                params["data"] = std::move(encoded);
                params["encoding"] = "base64";
                return;
            }
        }
    }
    if (encoding == "base64") return;
    if (params.is_object()) {
        if (auto it = params.find("data"); it != params.end() && it->is_string())
            *it = platform::base64_encode(it->get<std::string>());
    }
}

server::ServiceResult<Json> tool_params(const protocol::McpTool& tool, Json arguments,
                                        const std::optional<std::string>& bound_client, const fs::path& data_dir) {
    switch (tool.params) {
        case protocol::McpParams::Empty:
            return Json::object();
        case protocol::McpParams::Plain:
            inject_bound_client(arguments, bound_client);
            return arguments;
        case protocol::McpParams::Own:
            break;
    }
    switch (tool.kind) {
        case McpToolKind::ClientRegister:
        case McpToolKind::ClientResume:
            apply_instance_default(arguments, data_dir);
            apply_client_defaults(arguments);
            return arguments;
        case McpToolKind::SessionCreate:
            if (bound_client) server::inject_client_id_param(&arguments, *bound_client);
            if (!has(arguments, "correlation_id")) server::insert_generated_correlation_id(&arguments);
            apply_workspace_default(arguments);
            return arguments;
        case McpToolKind::SessionList:
            return Json{{"client_id", bound_client.value_or("")}};
        case McpToolKind::WriteInput:
            inject_bound_client(arguments, bound_client);
            encode_session_write_data(arguments);
            return arguments;
        case McpToolKind::Execute:
            inject_bound_client(arguments, bound_client);
            apply_execution_defaults(arguments);
            return arguments;
        case McpToolKind::SessionGrant:
            return grant_params(arguments, bound_client);
        case McpToolKind::SessionRevoke:
            // The daemon requires a key; like the grant, each call makes a fresh one.
            inject_bound_client(arguments, bound_client);
            if (arguments.is_object() && !arguments.contains("idempotency_key"))
                arguments["idempotency_key"] = "mcp-revoke-" + platform::uuid_v4();
            return arguments;
        default:
            break;
    }
    // A tool marked as having its own rules that has none here: a fault of the table.
    return unexpected(server::http_internal_error("no proxy rules for tool " + std::string(tool.name),
                                                  server::random_correlation_id()));
}

}  // namespace tavrin::mcp

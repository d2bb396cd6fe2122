#include "mcp/in_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "mcp/server_loop.hpp"
#include "platform/base64.hpp"
#include "platform/fs.hpp"
#include "platform/ids.hpp"
#include "platform/utf8.hpp"
#include "protocol/client.hpp"
#include "protocol/execution.hpp"
#include "protocol/grants.hpp"
#include "protocol/operations.hpp"
#include "protocol/reports.hpp"
#include "protocol/session.hpp"
#include "protocol/session_ops.hpp"
#include "protocol/tokens.hpp"
#include "runtime/runtime.hpp"
#include "server/params.hpp"
#include "server/service.hpp"

namespace tavrin::mcp {

namespace fs = std::filesystem;
using server::AuthSnapshot;
using server::RequestContext;
using server::ServiceResult;
using server::TavrinService;

namespace {

constexpr std::string_view kProtocolVersion = "tavrin.execution.v1";
constexpr std::string_view kClientName = "mcp-client";

std::string fresh_instance_id() { return platform::new_id("mcp_inst_"); }

// ---- Argument reading: every argument is optional at the JSON level -----------------------

const Json* member(const Json& args, const char* name) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(name);
    return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> text_arg(const Json& args, const char* name) {
    const Json* v = member(args, name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A JSON number that is a non-negative integer.
std::optional<std::uint64_t> count_arg(const Json& args, const char* name) {
    const Json* v = member(args, name);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

std::uint16_t dimension_arg(const Json& args, const char* name, std::uint16_t fallback) {
    auto v = count_arg(args, name);
    return v ? static_cast<std::uint16_t>(*v & 0xFFFF) : fallback;
}

fs::path workspace_arg(const Json& args) {
    if (auto text = text_arg(args, "workspace")) return fs::path(*text);
    return server::current_dir_or_dot(std::nullopt);
}

Json ok_value() { return Json{{"ok", true}}; }

// ---- One call -------------------------------------------------------------------------------

RequestContext context(const std::string& connection_id) {
    return RequestContext::make(server::TransportKind::Mcp, connection_id);
}

struct Call {
    TavrinService& service;
    McpSession& session;
    RequestContext ctx;
    Json args;

    const std::string& corr() const { return ctx.correlation_id; }

    AuthSnapshot snapshot() {
        std::lock_guard lock(session.mu);
        return session.auth->snapshot();
    }

    // The bound client, bound first through resumption under the data directory's instance id.
    ServiceResult<std::string> bind_client() {
        std::shared_ptr<server::ConnectionAuth> auth;
        fs::path data_dir;
        std::string connection_id;
        {
            std::lock_guard lock(session.mu);
            if (auto bound = session.auth->snapshot().client_id) return *bound;
            auth = session.auth;
            data_dir = session.data_dir;
            connection_id = session.connection_id;
        }
        const RequestContext bind_ctx = context(connection_id);
        protocol::RegisterClientRequest request;
        request.protocol_version = std::string(kProtocolVersion);
        request.client_name = std::string(kClientName);
        request.client_instance_id = stable_mcp_instance_id(data_dir);
        auto resumed = service.resume_client(bind_ctx, *auth, request);
        if (!resumed) return unexpected(std::move(resumed).error());
        return resumed->value("client_id", std::string());
    }

    ServiceResult<std::string> required(const char* name,
                                        ServiceResult<std::string> (*check)(std::optional<std::string>, std::string)) {
        return check(text_arg(args, name), corr());
    }
};

using ToolFn = ServiceResult<Json> (*)(Call&);

#define TRY_ASSIGN(var, expr)                                              \
    auto var##_result = (expr);                                            \
    if (!var##_result) return unexpected(std::move(var##_result).error()); \
    auto var = std::move(var##_result).value()

ServiceResult<Json> session_create(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    protocol::CreateSessionRequestV1 request;
    request.client_id = client;
    request.correlation_id = platform::uuid_v4();
    request.workspace = workspace_arg(c.args);
    request.terminal = protocol::TerminalConfig::default_settings();
    request.persistence = protocol::Persistence::Persistent;
    return c.service.create_session(c.ctx, c.snapshot(), request);
}

ServiceResult<Json> session_list(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    return c.service.list_sessions(c.ctx, c.snapshot(), client);
}

ServiceResult<Json> session_status(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    return c.service.get_session(c.ctx, c.snapshot(), client, session_id);
}

ServiceResult<Json> attach(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    protocol::AttachSessionRequest request{client, session_id, count_arg(c.args, "since")};
    return c.service.attach_session(c.ctx, c.snapshot(), request);
}

ServiceResult<Json> session_detach(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    auto detached = c.service.detach_session(c.ctx, c.snapshot(), protocol::DetachSessionRequest{client, session_id});
    if (!detached) return detached;
    return ok_value();
}

ServiceResult<Json> replay(Call& c, std::uint64_t limit) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    const std::uint64_t since = count_arg(c.args, "since").value_or(0);
    return c.service.replay_events(c.ctx, c.snapshot(), client, session_id, since, limit);
}
ServiceResult<Json> events(Call& c) { return replay(c, 100); }
ServiceResult<Json> session_events(Call& c) { return replay(c, 200); }

ServiceResult<Json> write_input(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    std::string bytes;
    if (auto encoded = text_arg(c.args, "data_base64")) {
        TRY_ASSIGN(decoded, server::mcp_base64_error_to_invalid(platform::base64_decode(*encoded), c.corr()));
        bytes = std::move(decoded);
    } else if (auto text = text_arg(c.args, "data")) {
        bytes = std::move(*text);
    } else {
        return unexpected(server::mcp_write_data_required_error(c.corr()));
    }
    protocol::WriteInputRequest request;
    request.client_id = client;
    request.session_id = session_id;
    request.data.bytes = std::move(bytes);
    auto written = c.service.write_input(c.ctx, c.snapshot(), request);
    if (!written) return written;
    return ok_value();
}

ServiceResult<Json> resize(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    const std::uint16_t cols = dimension_arg(c.args, "cols", 120);
    const std::uint16_t rows = dimension_arg(c.args, "rows", 40);
    auto resized =
        c.service.resize_session(c.ctx, c.snapshot(), protocol::ResizeSessionRequest{client, session_id, cols, rows});
    if (!resized) return resized;
    return Json{{"cols", cols}, {"ok", true}, {"rows", rows}};
}

ServiceResult<Json> close(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    auto closed = c.service.close_session(c.ctx, c.snapshot(), client, session_id);
    if (!closed) return closed;
    return ok_value();
}

ServiceResult<Json> execute(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(program, c.required("program", server::mcp_program_required_error));
    protocol::ExecuteRequest request;
    request.protocol_version = std::string(kProtocolVersion);
    request.client_id = client;
    request.correlation_id = platform::uuid_v4();
    request.program = std::move(program);
    request.args = server::string_array_param(member(c.args, "args"));
    request.workspace = workspace_arg(c.args);
    request.session_id = text_arg(c.args, "session_id");
    const Json* detach = member(c.args, "detach");
    request.detach = detach != nullptr && detach->is_boolean() && detach->get<bool>();
    request.stdin_mode = protocol::StdinMode::Pipe;
    // In the foreground on pipes, detached on a pseudo-terminal.
    request.terminal_mode = request.detach ? protocol::TerminalMode::Pty : protocol::TerminalMode::Pipe;
    request.checkpoint_policy = protocol::CheckpointPolicy::OnComplete;
    request.approval_context.harness_approved = true;
    request.approval_context.tavrin_approval_required = true;
    return c.service.start_execution(c.ctx, c.snapshot(), request);
}

// The read-only tools bind too, as every call through a daemon does, so that a client that
// opens a server per call can read what an earlier call started.
ServiceResult<Json> execution_get(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    (void)client;
    TRY_ASSIGN(execution_id, c.required("execution_id", server::mcp_execution_id_required_error));
    return c.service.get_execution(c.ctx, c.snapshot(), execution_id);
}

ServiceResult<Json> interrupt(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(execution_id, c.required("execution_id", server::mcp_execution_id_required_error));
    protocol::InterruptExecutionRequest request{client, execution_id, protocol::InterruptSignal::PlatformDefault};
    return c.service.interrupt_execution(c.ctx, c.snapshot(), request);
}

ServiceResult<Json> terminate(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(execution_id, c.required("execution_id", server::mcp_execution_id_required_error));
    protocol::TerminateExecutionRequest request{client, execution_id, 2000, true};
    return c.service.terminate_execution(c.ctx, c.snapshot(), request);
}

ServiceResult<Json> checkpoint(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    return c.service.create_checkpoint(c.ctx, c.snapshot(), Json{{"client_id", client}, {"session_id", session_id}});
}

ServiceResult<Json> resume(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    (void)client;
    TRY_ASSIGN(checkpoint_id, c.required("checkpoint_id", server::mcp_checkpoint_id_required_error));
    return c.service.resume_checkpoint(c.ctx, c.snapshot(), Json{{"checkpoint_id", checkpoint_id}});
}

// ---- Runtime, client, grant, recovery and report tools --------------------------------------

ServiceResult<Json> runtime_status(Call& c) {
    const bool ready = c.service.runtime()->is_ready();
    TRY_ASSIGN(identity, c.service.runtime_identity(c.ctx));
    return Json{{"identity", std::move(identity)},
                {"ready", ready},
                {"runtime_version", c.service.runtime()->runtime_version()}};
}

ServiceResult<Json> capabilities(Call& c) { return c.service.runtime_capabilities(c.ctx); }

ServiceResult<Json> register_or_resume(Call& c, bool resume_existing) {
    fs::path data_dir;
    std::shared_ptr<server::ConnectionAuth> auth;
    {
        std::lock_guard lock(c.session.mu);
        data_dir = c.session.data_dir;
        auth = c.session.auth;
    }
    protocol::RegisterClientRequest request;
    auto instance = text_arg(c.args, "client_instance_id");
    request.client_instance_id = instance && !instance->empty() ? *instance : stable_mcp_instance_id(data_dir);
    request.protocol_version = text_arg(c.args, "protocol_version").value_or(std::string(kProtocolVersion));
    request.client_name = text_arg(c.args, "client_name").value_or(std::string(kClientName));
    request.client_version = text_arg(c.args, "client_version");
    return resume_existing ? c.service.resume_client(c.ctx, *auth, request)
                           : c.service.register_client(c.ctx, *auth, request);
}
ServiceResult<Json> client_register(Call& c) { return register_or_resume(c, false); }
ServiceResult<Json> client_resume(Call& c) { return register_or_resume(c, true); }

ServiceResult<Json> recovery_summary(Call& c) { return c.service.recovery_summary(c.ctx); }

ServiceResult<Json> session_activity(Call& c) { return c.service.session_activity(c.ctx, c.snapshot()); }

ServiceResult<Json> session_recovery_status(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    (void)client;
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    return c.service.recovery_status(c.ctx, c.snapshot(), session_id);
}

// Through the service, so that the session's attach permission is checked.
ServiceResult<Json> session_recover(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    (void)client;
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    return c.service.recover_session(c.ctx, c.snapshot(), session_id);
}

ServiceResult<Json> session_grants(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    return c.service.list_grants(c.ctx, c.snapshot(), client, session_id);
}

ServiceResult<Json> session_grant(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    TRY_ASSIGN(grantee, c.required("client_id", server::mcp_grantee_required_error));
    protocol::SessionRole role = protocol::SessionRole::Reader;
    if (auto text = text_arg(c.args, "role")) {
        if (*text == "controller") {
            role = protocol::SessionRole::Controller;
        } else if (*text != "reader") {
            return unexpected(server::mcp_invalid_request_with_message(c.corr(), "unknown role: " + *text));
        }
    }
    protocol::GrantSessionAccessRequest request;
    request.client_id = client;
    request.session_id = session_id;
    request.principal = protocol::ClientPrincipal::client_id(grantee);
    request.role = role;
    request.idempotency_key = "mcp-grant-" + platform::uuid_v4();
    return c.service.grant_access(c.ctx, c.snapshot(), request);
}

ServiceResult<Json> session_revoke(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    TRY_ASSIGN(grant_id, c.required("grant_id", server::mcp_grant_id_required_error));
    protocol::RevokeSessionAccessRequest request{client, session_id, grant_id, "mcp-revoke-" + platform::uuid_v4()};
    return c.service.revoke_access(c.ctx, c.snapshot(), request);
}

ServiceResult<Json> session_permissions(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    return c.service.permissions(c.ctx, c.snapshot(), client, session_id);
}

ServiceResult<Json> session_can(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    TRY_ASSIGN(action_text, c.required("action", server::mcp_action_required_error));
    TRY_ASSIGN(action, server::mcp_params_error(json::decode<protocol::SessionAction>(Json(action_text)), c.corr()));
    protocol::CanActionRequest request{client, session_id, action};
    return c.service.can(c.ctx, c.snapshot(), request);
}

// The arguments as the report, reporting for the bound client unless they name one.
template <class Request>
ServiceResult<Request> report_request(Call& c, const std::string& client) {
    Json args = std::move(c.args);
    if (args.is_object() && !args.contains("client_id")) args["client_id"] = client;
    return server::mcp_params_error(json::decode<Request>(args), c.corr());
}

ServiceResult<Json> session_report_usage(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(request, report_request<protocol::ReportTokenUsageRequest>(c, client));
    return c.service.report_usage(c.ctx, c.snapshot(), request);
}

ServiceResult<Json> session_report_facts(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(request, report_request<protocol::ReportSessionFactsRequest>(c, client));
    return c.service.report_facts(c.ctx, c.snapshot(), request);
}

#undef TRY_ASSIGN

// The in-process column of the MCP tool table: each tool's function, by the tool's name.
struct InProcessTool {
    std::string_view name;
    ToolFn fn;
};
constexpr InProcessTool kTools[] = {
    {"tavrin_runtime_status", runtime_status},
    {"tavrin_capabilities", capabilities},
    {"tavrin_client_register", client_register},
    {"tavrin_client_resume", client_resume},
    {"tavrin_session_create", session_create},
    {"tavrin_session_list", session_list},
    {"tavrin_session_status", session_status},
    {"tavrin_session_detach", session_detach},
    {"tavrin_session_events", session_events},
    {"tavrin_execute", execute},
    {"tavrin_execution_get", execution_get},
    {"tavrin_interrupt", interrupt},
    {"tavrin_terminate", terminate},
    {"tavrin_checkpoint", checkpoint},
    {"tavrin_resume", resume},
    {"tavrin_session_recovery_status", session_recovery_status},
    {"tavrin_session_grants", session_grants},
    {"tavrin_session_grant", session_grant},
    {"tavrin_session_revoke", session_revoke},
    {"tavrin_session_permissions", session_permissions},
    {"tavrin_session_can", session_can},
    {"tavrin_attach", attach},
    {"tavrin_write_input", write_input},
    {"tavrin_resize", resize},
    {"tavrin_events", events},
    {"tavrin_close", close},
    {"tavrin_recovery_summary", recovery_summary},
    {"tavrin_session_recover", session_recover},
    {"tavrin_session_report_facts", session_report_facts},
    {"tavrin_session_report_usage", session_report_usage},
    {"tavrin_session_activity", session_activity},
};

ToolFn find_tool(std::string_view name) {
    const protocol::McpTool* tool = protocol::find_mcp_tool(name);
    if (tool == nullptr) return nullptr;
    for (const InProcessTool& t : kTools)
        if (t.name == tool->name) return t.fn;
    return nullptr;
}

}  // namespace

std::string stable_mcp_instance_id(const fs::path& data_dir) {
    (void)platform::ensure_private_dir(data_dir);
    const fs::path file = data_dir / "mcp_instance_id";
    platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
        std::string id = fresh_instance_id();
        (void)platform::write_all(fd.get(), id);
        (void)::fchmod(fd.get(), 0600);
        return id;
    }
    if (errno != EEXIST) return fresh_instance_id();
    auto text = platform::read_file(file);
    if (!text) return fresh_instance_id();
    const std::string_view trimmed = platform::trim_unicode_space(*text);
    if (trimmed.empty()) return fresh_instance_id();
    return std::string(trimmed);
}

ServiceResult<Json> call_tool_in_process(TavrinService& service, McpSession& session, std::string_view name,
                                         Json arguments) {
    std::string connection_id;
    {
        std::lock_guard lock(session.mu);
        connection_id = session.connection_id;
    }
    Call call{service, session, context(connection_id), std::move(arguments)};
    const ToolFn tool = find_tool(name);
    if (tool == nullptr)
        return unexpected(server::mcp_invalid_request_with_message(call.corr(), "unknown tool: " + std::string(name)));
    return tool(call);
}

Result<void> serve_mcp_in_process(std::shared_ptr<runtime::InProcessRuntime> runtime, int in_fd, int out_fd) {
    const std::string version = runtime->runtime_version();
    McpSession session;
    session.connection_id = server::new_connection_id();
    session.data_dir = runtime->data_dir();
    session.auth = std::make_shared<server::ConnectionAuth>();
    auto service =
        std::make_shared<server::RuntimeTavrinService>(std::move(runtime), server::TransportLimits::defaults());

    McpInput input(in_fd, "failed to fill whole buffer");
    McpServerHooks hooks;
    hooks.server_version = version;
    hooks.call_tool = [&](const std::string& name, Json arguments) {
        return call_tool_in_process(*service, session, name, std::move(arguments));
    };
    return run_mcp_loop(input, out_fd, hooks);
}

}  // namespace tavrin::mcp

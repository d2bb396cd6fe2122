/*
 * Runs MCP tools directly against a service in this process, giving each call the argument reading
 * and request decoding that a daemon would apply. A call enters through call_tool_in_process,
 * which looks the tool up by name and uses its kind as an index into a table of functions. A
 * typical function binds a client, checks the required arguments, normalises the rest, decodes a
 * request and passes it to the service with a fresh auth snapshot. Calls share one McpSession,
 * whose mutex is held for copies and snapshots but not during service calls. The instance id kept
 * in the data directory lets separate server processes resume as the same client.
 */
#include "mcp/in_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "mcp/server_loop.hpp"
#include "mcp/tool_params.hpp"
#include "platform/base64.hpp"
#include "platform/fs.hpp"
#include "platform/ids.hpp"
#include "platform/utf8.hpp"
#include "protocol/client.hpp"
#include "protocol/execution.hpp"
#include "protocol/grants.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/operations.hpp"
#include "protocol/reports.hpp"
#include "protocol/session.hpp"
#include "protocol/session_ops.hpp"
#include "protocol/tokens.hpp"
#include "runtime/runtime.hpp"
#include "server/context.hpp"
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
    // find on a value that is no object would not give a usable member, so arrays, strings and
    // null are treated as having none. The pointer returned points into args and lives only as
    // long as that member does.
    if (!args.is_object()) return nullptr;
    auto it = args.find(name);
    return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> text_arg(const Json& args, const char* name) {
    const Json* v = member(args, name);
    // A member of another type reads the same as a missing one: {"role": 5} and {} both give
    // nullopt. Callers that must tell the two apart use member instead.
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A JSON number that is a non-negative integer.
std::optional<std::uint64_t> count_arg(const Json& args, const char* name) {
    const Json* v = member(args, name);
    if (v == nullptr) return std::nullopt;
    // A JSON value built from a signed C++ integer is stored as signed even when it is positive,
    // so both integer forms are accepted. 7 gives 7 either way, while -1, 7.0 and "7" give
    // nullopt.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

std::uint16_t dimension_arg(const Json& args, const char* name, std::uint16_t fallback) {
    auto v = count_arg(args, name);
    // Only the low 16 bits are kept: 80 stays 80, and 65616 (65536 + 80) also becomes 80. The
    // fallback is for a member that is absent or is no non-negative integer, so an explicit 0
    // stays 0.
    return v ? static_cast<std::uint16_t>(*v & 0xFFFF) : fallback;
}

fs::path workspace_arg(const Json& args) {
    // A workspace that is no text falls back to the current directory just as a missing one does;
    // an empty text is still text and is used as given.
    if (auto text = text_arg(args, "workspace")) return fs::path(*text);
    return server::current_dir_or_dot(std::nullopt);
}

Json ok_value() { return Json{{"ok", true}}; }

// ---- One call -------------------------------------------------------------------------------

RequestContext context(const std::string& connection_id) {
    return RequestContext::make(server::TransportKind::Mcp, connection_id);
}

// The members of a tool's arguments that a request of type T has, and only those: a tool
// reads what the daemon's request reads, and leaves every other member alone. A request whose
// reader refuses members it does not know is read whole, so that such a member is refused
// here as the daemon refuses it.
template <class T>
Json known_members(const Json& params) {
    // Arguments that are no object also go through unchanged, so that the decoder is the one to
    // refuse them.
    if (json::denies_unknown<T>() || !params.is_object()) return params;
    Json out = Json::object();
    // Walking the type's own field names means that a member outside the list is dropped without
    // an error. With fields a and b, {"a": 1, "x": 2} becomes {"a": 1}, and the missing b is left
    // for the decoder to judge.
    for (std::string_view name : json::field_names<T>()) {
        const std::string key(name);
        if (auto it = params.find(key); it != params.end()) out[key] = *it;
    }
    return out;
}

// The state of a single tool call. Service, session and tool are references that must outlive it,
// while ctx and args are its own, so a tool function may rewrite args in place before a request is
// built from them.
struct Call {
    TavrinService& service;
    McpSession& session;
    RequestContext ctx;
    Json args;
    const protocol::McpTool& tool;

    const std::string& corr() const { return ctx.correlation_id; }

    // Take the snapshot after bind_client: one taken earlier would not show the client that the
    // binding has just added. That is why the tool functions ask for it in the service call
    // itself.
    AuthSnapshot snapshot() {
        std::lock_guard lock(session.mu);
        return session.auth->snapshot();
    }

    fs::path data_dir() {
        std::lock_guard lock(session.mu);
        return session.data_dir;
    }

    // The bound client, bound first through resumption under the data directory's instance id.
    ServiceResult<std::string> bind_client() {
        // The lock covers the check and the copies, then is released before the service is called,
        // so a slow resumption does not hold up other users of the session. The shared_ptr copy
        // keeps the auth object alive meanwhile.
        std::shared_ptr<server::ConnectionAuth> auth;
        fs::path dir;
        std::string connection_id;
        {
            std::lock_guard lock(session.mu);
            // A connection that is already bound returns here, so the instance id file is not
            // touched and no resumption is sent again.
            if (auto bound = session.auth->snapshot().client_id) return *bound;
            auth = session.auth;
            dir = session.data_dir;
            connection_id = session.connection_id;
        }
        // The binding gets a context of its own on the same connection, separate from the context
        // of the tool call that caused it.
        const RequestContext bind_ctx = context(connection_id);
        protocol::RegisterClientRequest request;
        request.protocol_version = std::string(kProtocolVersion);
        request.client_name = std::string(kClientName);
        request.client_instance_id = stable_mcp_instance_id(dir);
        auto resumed = service.resume_client(bind_ctx, *auth, request);
        if (!resumed) return unexpected(std::move(resumed).error());
        // An answer without a client_id yields an empty client name, not an error.
        return resumed->value("client_id", std::string());
    }

    ServiceResult<std::string> required(const char* name,
                                        ServiceResult<std::string> (*check)(std::optional<std::string>, std::string)) {
        // The reader gives nullopt for a missing or non-text argument, and the check passed in
        // decides what to refuse and with which message. Many callers use this only for that
        // refusal and later decode the same member from the params.
        return check(text_arg(args, name), corr());
    }

    // The arguments as an object: a value of another type has no members to read.
    Json& object_args() {
        // The replacement is lasting: arguments of [1, 2] become {} for the rest of the call,
        // including the params built from them later.
        if (!args.is_object()) args = Json::object();
        return args;
    }

    // The params the daemon would be sent for this call, made by the proxy's own rules.
    ServiceResult<Json> daemon_params(const std::optional<std::string>& bound) {
        // Passes args without moving it, so the call can still read its arguments afterwards.
        // Defaults and corrections must be written into args before this point, because the params
        // are built from what it holds now.
        return tool_params(tool, args, bound, data_dir());
    }

    // The daemon's request of this call, read by the daemon's reader.
    template <class T>
    ServiceResult<T> request(const std::optional<std::string>& bound) {
        auto params = daemon_params(bound);
        if (!params) return unexpected(std::move(params).error());
        // Filtering comes after the proxy's rules have run, so members that those rules add are
        // kept if T has them. A decoding failure comes back as a params error under this call's
        // correlation id.
        return server::mcp_params_error(json::decode<T>(known_members<T>(*params)), corr());
    }

    // The daemon reads a request that refuses unknown members before anything else: the first
    // such member (in key order, as the proxy sends them) is refused here first too, with the
    // reader's own message.
    template <class T>
    ServiceResult<void> refuse_unknown_members() const {
        // Arguments that are no object have no member names to refuse; the later steps deal with
        // them.
        if (!args.is_object()) return {};
        const auto& names = json::field_names<T>();
        // Json objects iterate in sorted key order. For {"zeta": 1, "alpha": 2}, with neither name
        // known, alpha is the one reported.
        for (auto it = args.begin(); it != args.end(); ++it) {
            if (std::find(names.begin(), names.end(), it.key()) != names.end()) continue;
            // Decoding an object that holds nothing but this member makes the reader produce its
            // own refusal of the name. The null value is only a filler, as the real value plays no
            // part here.
            auto read = server::mcp_params_error(json::decode<T>(Json{{it.key(), nullptr}}), corr());
            if (!read) return unexpected(std::move(read).error());
        }
        return {};
    }

    // The client an operation that names one acts for: the arguments' `client_id`, read as the
    // daemon reads it (a member that is no text names nobody), else the bound client. The
    // service checks it against the binding.
    std::string acting_client(const std::string& bound) const {
        const Json* named = member(args, "client_id");
        // Absent and wrongly typed differ here: no client_id gives the bound client, while
        // {"client_id": null} gives an empty name, so a malformed name does not silently act for
        // the bound client.
        if (named == nullptr) return bound;
        return named->is_string() ? named->get<std::string>() : std::string();
    }

    // For an operation that acts for the bound client: one named in the arguments must be it.
    ServiceResult<void> check_named_client() {
        // A client_id that is no text counts as not given here, unlike in acting_client, so only a
        // text value is compared with the binding.
        if (auto named = text_arg(args, "client_id")) return server::check_client_binding(corr(), snapshot(), *named);
        return {};
    }
};

using ToolFn = ServiceResult<Json> (*)(Call&);

// Unwraps a result into a new variable, or returns its error from the enclosing function. It
// expands to several statements and declares two names, var and var_result, so it cannot be the
// body of an if without braces, and each name can be used once per scope.
#define TRY_ASSIGN(var, expr)                                              \
    auto var##_result = (expr);                                            \
    if (!var##_result) return unexpected(std::move(var##_result).error()); \
    auto var = std::move(var##_result).value()

ServiceResult<Json> session_create(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    Json& args = c.object_args();
    // The path is settled before the request is built, because the params are made from args. This
    // also overwrites a workspace of the wrong type with the current directory.
    args["workspace"] = workspace_arg(args).string();
    // A correlation_id that the caller sent is left as it is, even when its type is wrong, so that
    // the decoder judges it. Only a missing one is generated.
    if (!args.contains("correlation_id")) args["correlation_id"] = platform::uuid_v4();
    TRY_ASSIGN(request, c.request<protocol::CreateSessionRequestV1>(client));
    return c.service.create_session(c.ctx, c.snapshot(), request);
}

ServiceResult<Json> session_list(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    return c.service.list_sessions(c.ctx, c.snapshot(), client);
}

ServiceResult<Json> session_status(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    return c.service.get_session(c.ctx, c.snapshot(), c.acting_client(client), session_id);
}

ServiceResult<Json> attach(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    Json& args = c.object_args();
    // Keeps since only as a non-negative integer. A value such as "5" or -1 is erased, which makes
    // the request the same as one sent without it instead of failing the decoding.
    if (auto since = count_arg(args, "since")) {
        args["since"] = *since;
    } else {
        args.erase("since");
    }
    TRY_ASSIGN(request, c.request<protocol::AttachSessionRequest>(client));
    return c.service.attach_session(c.ctx, c.snapshot(), request);
}

ServiceResult<Json> session_detach(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    TRY_ASSIGN(request, c.request<protocol::DetachSessionRequest>(client));
    auto detached = c.service.detach_session(c.ctx, c.snapshot(), request);
    // The service's answer is used only for its failure; success is reported as {"ok": true}
    // whatever the service returned.
    if (!detached) return detached;
    return ok_value();
}

ServiceResult<Json> replay(Call& c, std::uint64_t limit) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    // Without a usable since the replay starts from 0. The limit passed in applies only when the
    // arguments hold no usable one, so a limit of 0 is handed on as 0.
    const std::uint64_t since = count_arg(c.args, "since").value_or(0);
    return c.service.replay_events(c.ctx, c.snapshot(), c.acting_client(client), session_id, since,
                                   count_arg(c.args, "limit").value_or(limit));
}
ServiceResult<Json> events(Call& c) { return replay(c, 100); }
ServiceResult<Json> session_events(Call& c) { return replay(c, 200); }

ServiceResult<Json> write_input(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    // One of the two forms must be present as text. The test is for presence, so an empty data
    // string passes, and which form wins when both are given is not decided here.
    if (!text_arg(c.args, "data_base64") && !text_arg(c.args, "data"))
        return unexpected(server::mcp_write_data_required_error(c.corr()));
    TRY_ASSIGN(request, c.request<protocol::WriteInputRequest>(client));
    return c.service.write_input(c.ctx, c.snapshot(), request);
}

ServiceResult<Json> resize(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    Json& args = c.object_args();
    const std::uint16_t cols = dimension_arg(args, "cols", 120);
    const std::uint16_t rows = dimension_arg(args, "rows", 40);
    // The narrowed values are written back so that the request carries the same numbers as the
    // answer below. With no arguments for size, both hold 120 columns and 40 rows.
    args["cols"] = cols;
    args["rows"] = rows;
    TRY_ASSIGN(request, c.request<protocol::ResizeSessionRequest>(client));
    auto resized = c.service.resize_session(c.ctx, c.snapshot(), request);
    if (!resized) return resized;
    return Json{{"cols", cols}, {"ok", true}, {"rows", rows}};
}

ServiceResult<Json> close(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    auto closed = c.service.close_session(c.ctx, c.snapshot(), c.acting_client(client), session_id);
    if (!closed) return closed;
    return ok_value();
}

// The in-process reading of the members the tool has always read leniently (a member of the
// wrong type counts as absent); the rest of the request as the daemon reads it.
ServiceResult<Json> execute(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    // This runs before the program check and before args is changed, so a call with both an
    // unknown member and no program is refused for the unknown member.
    if (auto known = c.refuse_unknown_members<protocol::ExecuteRequest>(); !known) return unexpected(known.error());
    TRY_ASSIGN(program, c.required("program", server::mcp_program_required_error));
    Json& args = c.object_args();
    // This and the following steps give each lenient member a type the decoder accepts. Without
    // them a wrongly typed value would reach the strict reader and fail the whole call.
    args["args"] = server::string_array_param(member(args, "args"));
    args["workspace"] = workspace_arg(args).string();
    // A session_id that is no text is removed, not passed on, so the execution is requested as if
    // no session had been named.
    if (auto session_id = text_arg(args, "session_id")) {
        args["session_id"] = *session_id;
    } else {
        args.erase("session_id");
    }
    const Json* detach = member(args, "detach");
    // Only a JSON true detaches; "true", 1 and null all become false, and the member is present in
    // the request either way.
    args["detach"] = detach != nullptr && detach->is_boolean() && detach->get<bool>();
    if (!args.contains("correlation_id")) args["correlation_id"] = platform::uuid_v4();
    TRY_ASSIGN(request, c.request<protocol::ExecuteRequest>(client));
    return c.service.start_execution(c.ctx, c.snapshot(), request);
}

// The read-only tools bind too, as every call through a daemon does, so that a client that
// opens a server per call can read what an earlier call started.
ServiceResult<Json> execution_get(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    (void)client;
    TRY_ASSIGN(execution_id, c.required("execution_id", server::mcp_execution_id_required_error));
    // The execution is looked up by its id alone, so a client named in the arguments would
    // otherwise have no effect. The check refuses a mismatch before the lookup.
    if (auto ok = c.check_named_client(); !ok) return unexpected(ok.error());
    return c.service.get_execution(c.ctx, c.snapshot(), execution_id);
}

ServiceResult<Json> interrupt(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    // Checked ahead of the decoding so that a missing id gets its own message. The id that the
    // service acts on is the one decoded into the request.
    TRY_ASSIGN(execution_id, c.required("execution_id", server::mcp_execution_id_required_error));
    TRY_ASSIGN(request, c.request<protocol::InterruptExecutionRequest>(client));
    return c.service.interrupt_execution(c.ctx, c.snapshot(), request);
}

ServiceResult<Json> terminate(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(execution_id, c.required("execution_id", server::mcp_execution_id_required_error));
    TRY_ASSIGN(request, c.request<protocol::TerminateExecutionRequest>(client));
    return c.service.terminate_execution(c.ctx, c.snapshot(), request);
}

ServiceResult<Json> checkpoint(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    // The service takes these params as JSON, so they are not decoded into a request type here and
    // their members are not filtered by known_members.
    TRY_ASSIGN(params, c.daemon_params(client));
    return c.service.create_checkpoint(c.ctx, c.snapshot(), params);
}

ServiceResult<Json> resume(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(checkpoint_id, c.required("checkpoint_id", server::mcp_checkpoint_id_required_error));
    TRY_ASSIGN(params, c.daemon_params(client));
    return c.service.resume_checkpoint(c.ctx, c.snapshot(), params);
}

// ---- Runtime, client, grant, recovery and report tools --------------------------------------

ServiceResult<Json> runtime_status(Call& c) {
    // This tool binds no client, so it can be called before the connection has one. A failure to
    // read the identity fails the whole call, even if the runtime reports itself ready.
    const bool ready = c.service.runtime()->is_ready();
    TRY_ASSIGN(identity, c.service.runtime_identity(c.ctx));
    return Json{{"identity", std::move(identity)},
                {"ready", ready},
                {"runtime_version", c.service.runtime()->runtime_version()}};
}

ServiceResult<Json> capabilities(Call& c) { return c.service.runtime_capabilities(c.ctx); }

// Shared by registration and resumption, which prepare the same request and differ only in the
// service call at the end. bind_client is not used, since that would resume the default client
// before the one being asked for.
ServiceResult<Json> register_or_resume(Call& c, bool resume_existing) {
    std::shared_ptr<server::ConnectionAuth> auth;
    {
        std::lock_guard lock(c.session.mu);
        // The service gets the live auth object, not a snapshot, because this call may change the
        // binding. Only the pointer is copied under the lock.
        auth = c.session.auth;
    }
    Json& args = c.object_args();
    args["protocol_version"] = text_arg(args, "protocol_version").value_or(std::string(kProtocolVersion));
    args["client_name"] = text_arg(args, "client_name").value_or(std::string(kClientName));
    if (auto version = text_arg(args, "client_version")) {
        args["client_version"] = *version;
    } else {
        args.erase("client_version");
    }
    // No bound client is passed to the parameter rules, as the request is itself about which
    // client to bind.
    TRY_ASSIGN(request, c.request<protocol::RegisterClientRequest>(std::nullopt));
    return resume_existing ? c.service.resume_client(c.ctx, *auth, request)
                           : c.service.register_client(c.ctx, *auth, request);
}
ServiceResult<Json> client_register(Call& c) { return register_or_resume(c, false); }
ServiceResult<Json> client_resume(Call& c) { return register_or_resume(c, true); }

ServiceResult<Json> recovery_summary(Call& c) { return c.service.recovery_summary(c.ctx); }

ServiceResult<Json> session_activity(Call& c) { return c.service.session_activity(c.ctx, c.snapshot()); }

ServiceResult<Json> session_recovery_status(Call& c) {
    // The call is made for its side effect: the snapshot taken below then carries the bound
    // client. The name itself is not needed.
    TRY_ASSIGN(client, c.bind_client());
    (void)client;
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    if (auto ok = c.check_named_client(); !ok) return unexpected(ok.error());
    return c.service.recovery_status(c.ctx, c.snapshot(), session_id);
}

// Through the service, so that the session's attach permission is checked.
ServiceResult<Json> session_recover(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    (void)client;
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    if (auto ok = c.check_named_client(); !ok) return unexpected(ok.error());
    return c.service.recover_session(c.ctx, c.snapshot(), session_id);
}

ServiceResult<Json> session_grants(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    return c.service.list_grants(c.ctx, c.snapshot(), c.acting_client(client), session_id);
}

// The grantee is the `client_id` argument (or the `principal`'s value, as through a daemon).
ServiceResult<Json> session_grant(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    std::optional<std::string> named = text_arg(c.args, "client_id");
    // The principal is consulted only when client_id is absent altogether. With {"client_id": 5,
    // "principal": {"value": "a"}} no grantee is found, so the wrong type is not covered up by the
    // other member.
    if (!named && member(c.args, "client_id") == nullptr) {
        if (const Json* principal = member(c.args, "principal"); principal != nullptr && principal->is_object())
            named = text_arg(*principal, "value");
    }
    TRY_ASSIGN(grantee, server::mcp_grantee_required_error(named, c.corr()));
    // The role falls back to reader, the narrower choice, when it is missing or no text. A text
    // other than the two known roles is refused, so "Controller" fails because of its capital
    // letter.
    std::string role = "reader";
    if (auto text = text_arg(c.args, "role")) {
        if (*text != "controller" && *text != "reader")
            return unexpected(server::mcp_invalid_request_with_message(c.corr(), "unknown role: " + *text));
        role = *text;
    }
    TRY_ASSIGN(params, c.daemon_params(client));
    // In this tool client_id names the receiver of the grant, not the caller. The checked grantee
    // and role are therefore written over whatever the general parameter rules put there.
    params["principal"]["value"] = grantee;
    params["role"] = role;
    TRY_ASSIGN(request, server::mcp_params_error(json::decode<protocol::GrantSessionAccessRequest>(params), c.corr()));
    return c.service.grant_access(c.ctx, c.snapshot(), request);
}

ServiceResult<Json> session_revoke(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    TRY_ASSIGN(grant_id, c.required("grant_id", server::mcp_grant_id_required_error));
    TRY_ASSIGN(request, c.request<protocol::RevokeSessionAccessRequest>(client));
    return c.service.revoke_access(c.ctx, c.snapshot(), request);
}

ServiceResult<Json> session_permissions(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    return c.service.permissions(c.ctx, c.snapshot(), c.acting_client(client), session_id);
}

ServiceResult<Json> session_can(Call& c) {
    TRY_ASSIGN(client, c.bind_client());
    TRY_ASSIGN(session_id, c.required("session_id", server::mcp_session_id_required_error));
    TRY_ASSIGN(action_text, c.required("action", server::mcp_action_required_error));
    // The action is decoded alone first, so an unknown one is refused before any other problem in
    // the request is looked at. The result is dropped because the full request decodes it again.
    TRY_ASSIGN(action, server::mcp_params_error(json::decode<protocol::SessionAction>(Json(action_text)), c.corr()));
    (void)action;
    TRY_ASSIGN(request, c.request<protocol::CanActionRequest>(client));
    return c.service.can(c.ctx, c.snapshot(), request);
}

// The arguments as the report, reporting for the bound client unless they name one.
template <class Request>
ServiceResult<Request> report_request(Call& c, const std::string& client) {
    // Moves the arguments out of the call, so c.args must not be read after this function.
    // Arguments that are no object are passed to the decoder unchanged.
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

using K = protocol::McpToolKind;

// The in-process column of the MCP tool table: each kind's function, in the order of the kinds.
struct InProcessTool {
    K kind;
    ToolFn fn;
};
constexpr InProcessTool kTools[] = {
    {K::RuntimeStatus, runtime_status},
    {K::Capabilities, capabilities},
    {K::ClientRegister, client_register},
    {K::ClientResume, client_resume},
    {K::SessionCreate, session_create},
    {K::SessionList, session_list},
    {K::SessionStatus, session_status},
    {K::SessionDetach, session_detach},
    {K::SessionEvents, session_events},
    {K::Execute, execute},
    {K::ExecutionGet, execution_get},
    {K::Interrupt, interrupt},
    {K::Terminate, terminate},
    {K::Checkpoint, checkpoint},
    {K::Resume, resume},
    {K::SessionRecoveryStatus, session_recovery_status},
    {K::SessionGrants, session_grants},
    {K::SessionGrant, session_grant},
    {K::SessionRevoke, session_revoke},
    {K::SessionPermissions, session_permissions},
    {K::SessionCan, session_can},
    {K::Attach, attach},
    {K::WriteInput, write_input},
    {K::Resize, resize},
    {K::Events, events},
    {K::Close, close},
    {K::RecoverySummary, recovery_summary},
    {K::SessionRecover, session_recover},
    {K::SessionReportFacts, session_report_facts},
    {K::SessionReportUsage, session_report_usage},
    {K::SessionActivity, session_activity},
};
static_assert(std::size(kTools) == protocol::kMcpToolKinds, "every kind of tool has its function");
// call_tool_in_process indexes the table by kind without searching it. Swapping two rows would run
// the wrong tool, so this check stops such a build: the row at index i must have the kind whose
// value is i.
static_assert([] {
    for (std::size_t i = 0; i < std::size(kTools); ++i)
        if (static_cast<std::size_t>(kTools[i].kind) != i) return false;
    return true;
}());

}  // namespace

namespace {

std::optional<std::string> read_from_start(int fd) {
    std::string text;
    char buffer[512];
    for (off_t at = 0;;) {
        // pread takes its own offset and leaves the descriptor's position alone, so the later
        // write at offset 0 does not depend on this read.
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
        // The limit is tested after each chunk is added: 4096 bytes are still accepted and 4097
        // are refused, and memory use stays within one chunk of the limit.
        if (text.size() > 4096) return std::nullopt;  // no id is that long
    }
}

// With the file locked: the id it holds, or a fresh one written into it when it holds none.
// Written in place under the lock, so that a server that finds the file empty meanwhile waits
// for the lock and then reads the id.
std::string id_of_locked_file(int fd) {
    // The file is read again even though the caller has read it once, because another server may
    // have written an id while this one waited for the lock.
    auto text = read_from_start(fd);
    // A file that cannot be read, or is too long, is left untouched; the id returned is then good
    // for this caller only.
    if (!text) return fresh_instance_id();
    const std::string_view trimmed = platform::trim_unicode_space(*text);
    if (!trimmed.empty()) return std::string(trimmed);
    std::string id = fresh_instance_id();
    // A file someone left behind keeps its mode otherwise; the id is never written readable.
    (void)::fchmod(fd, 0600);
    // Truncating first removes white space that might be longer than the id. The sync is made only
    // after a complete write, and a failed write still returns the id, though it is not then
    // stored for others.
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, id.data(), id.size(), 0) == static_cast<ssize_t>(id.size()))
        (void)::fdatasync(fd);
    return id;
}

}  // namespace

std::string stable_mcp_instance_id(const fs::path& data_dir) {
    (void)platform::ensure_private_dir(data_dir);
    const fs::path file = data_dir / "mcp_instance_id";
    // The usual path: once an id has been stored it is returned without opening the file for
    // writing or taking a lock.
    if (auto text = platform::read_file(file)) {
        const std::string_view trimmed = platform::trim_unicode_space(*text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // O_EXCL makes exactly one of several starting servers the creator, and the others get EEXIST
    // and open the existing file. O_NOFOLLOW makes the second open fail on a symbolic link, which
    // ends in a fresh id.
    platform::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
        (void)::fchmod(fd.get(), 0600);
    } else if (errno == EEXIST) {
        fd.reset(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd) return fresh_instance_id();
    // The creator takes the lock like everyone else, since another server may open the new, still
    // empty file and lock it first. Whoever gets the lock first writes the id, and the rest read
    // it.
    auto lock = platform::FileLock::lock_exclusive(std::move(fd));
    if (!lock) return fresh_instance_id();
    return id_of_locked_file(lock->fd());
}

ServiceResult<Json> call_tool_in_process(TavrinService& service, McpSession& session, std::string_view name,
                                         Json arguments) {
    std::string connection_id;
    {
        std::lock_guard lock(session.mu);
        connection_id = session.connection_id;
    }
    // Made before the tool is looked up, so that the refusal of an unknown name also has a
    // correlation id.
    RequestContext ctx = context(connection_id);
    const protocol::McpTool* tool = protocol::find_mcp_tool(name);
    if (tool == nullptr)
        return unexpected(
            server::mcp_invalid_request_with_message(ctx.correlation_id, "unknown tool: " + std::string(name)));
    Call call{service, session, std::move(ctx), std::move(arguments), *tool};
    // The index is in range and hits the right row because the static assertions tie the table to
    // the kinds.
    return kTools[static_cast<std::size_t>(tool->kind)].fn(call);
}

Result<void> serve_mcp_in_process(std::shared_ptr<runtime::InProcessRuntime> runtime, int in_fd, int out_fd) {
    // Version and data directory are both read before runtime is moved into the service; after the
    // move the pointer is empty.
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
    // The hook refers to the local session and service, so it must not be called after this
    // function returns. The loop runs to its end before that.
    hooks.call_tool = [&](const std::string& name, Json arguments) {
        return call_tool_in_process(*service, session, name, std::move(arguments));
    };
    return run_mcp_loop(input, out_fd, hooks);
}

}  // namespace tavrin::mcp

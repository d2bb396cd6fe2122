#include "server/dispatcher.hpp"

#include <algorithm>
#include <exception>

#include "intent/placement.hpp"
#include "protocol/events.hpp"
#include "protocol/execution.hpp"
#include "protocol/grants.hpp"
#include "protocol/reports.hpp"
#include "protocol/session.hpp"
#include "protocol/session_ops.hpp"
#include "protocol/tokens.hpp"
#include "server/metrics_methods.hpp"

namespace tavrin::server {

namespace {

using protocol::ErrorCode;
using protocol::JsonRpcError;
using protocol::JsonRpcResponse;

// One request on its way through a method.
struct Call {
    TavrinService& service;
    const RequestContext& ctx;
    JsonRpcConnection& connection;
    AuthSnapshot auth;
    const Json& params;
    bool shutdown_requested = false;
    std::optional<std::string> result_text;  // a result already written, in place of the returned value
};

using Handler = ServiceResult<Json> (*)(Call&);

struct Method {
    std::string_view name;
    bool open;  // answered without a registered client
    Handler handler;
    // In-memory answers only (no disk, no long-held lock): safe on a thread that serves sockets.
    bool non_blocking = false;
};

template <class T>
ServiceResult<T> decode_params(const Call& call) {
    auto decoded = json::decode<T>(call.params);
    if (!decoded) return unexpected(invalid_request_error(std::move(decoded.error().message), call.ctx.correlation_id));
    return std::move(decoded).value();
}

// Loose params: a member that is missing or not of the expected type counts as absent.
const Json* member(const Json& params, const char* name) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(name);
    return it == params.end() ? nullptr : &*it;
}

std::optional<std::string> optional_text(const Json& params, const char* name) {
    const Json* v = member(params, name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::string text(const Json& params, const char* name) { return optional_text(params, name).value_or(""); }

std::optional<std::uint64_t> optional_count(const Json& params, const char* name) {
    const Json* v = member(params, name);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// A client_id, when given, must be the connection's; operations without one use the binding.
ServiceResult<void> check_optional_client(const Call& call) {
    if (auto client_id = optional_text(call.params, "client_id"))
        return check_client_binding(call.ctx.correlation_id, call.auth, *client_id);
    return {};
}

template <class T, ServiceResult<Json> (TavrinService::*Op)(const RequestContext&, const AuthSnapshot&, const T&)>
ServiceResult<Json> record_call(Call& call) {
    auto request = decode_params<T>(call);
    if (!request) return unexpected(std::move(request).error());
    return (call.service.*Op)(call.ctx, call.auth, *request);
}

template <ServiceResult<Json> (TavrinService::*Op)(const RequestContext&, const AuthSnapshot&, const std::string&,
                                                  const std::string&)>
ServiceResult<Json> client_session_call(Call& call) {
    return (call.service.*Op)(call.ctx, call.auth, text(call.params, "client_id"), text(call.params, "session_id"));
}

ServiceResult<Json> initialize(Call& c) { return c.service.initialize(c.ctx, c.auth); }
ServiceResult<Json> runtime_ready(Call& c) { return c.service.runtime_ready(c.ctx); }
ServiceResult<Json> runtime_identity(Call& c) { return c.service.runtime_identity(c.ctx); }
ServiceResult<Json> runtime_capabilities(Call& c) { return c.service.runtime_capabilities(c.ctx); }
ServiceResult<Json> recovery_summary(Call& c) { return c.service.recovery_summary(c.ctx); }

ServiceResult<Json> register_client(Call& c) {
    auto request = decode_params<protocol::RegisterClientRequest>(c);
    if (!request) return unexpected(std::move(request).error());
    return c.service.register_client(c.ctx, *c.connection.auth, *request);
}

ServiceResult<Json> resume_client(Call& c) {
    auto request = decode_params<protocol::RegisterClientRequest>(c);
    if (!request) return unexpected(std::move(request).error());
    return c.service.resume_client(c.ctx, *c.connection.auth, *request);
}

ServiceResult<Json> list_sessions(Call& c) {
    return c.service.list_sessions(c.ctx, c.auth, optional_text(c.params, "client_id"));
}

ServiceResult<Json> session_activity(Call& c) { return c.service.session_activity(c.ctx, c.auth); }

ServiceResult<Json> recover_session(Call& c) {
    if (!c.auth.client_id) return unexpected(registration_required_error("session/recover", c.ctx.correlation_id));
    if (auto ok = check_optional_client(c); !ok) return unexpected(ok.error());
    return c.service.recover_session(c.ctx, c.auth, text(c.params, "session_id"));
}

ServiceResult<Json> recovery_status(Call& c) {
    if (!c.auth.client_id)
        return unexpected(registration_required_error("session/recovery_status", c.ctx.correlation_id));
    if (auto ok = check_optional_client(c); !ok) return unexpected(ok.error());
    return c.service.recovery_status(c.ctx, c.auth, text(c.params, "session_id"));
}

ServiceResult<Json> get_execution(Call& c) {
    if (!c.auth.client_id) return unexpected(registration_required_error("execution/get", c.ctx.correlation_id));
    if (auto ok = check_optional_client(c); !ok) return unexpected(ok.error());
    return c.service.get_execution(c.ctx, c.auth, text(c.params, "execution_id"));
}

// Written from the events' kept texts, byte for byte the answer the page's value would give,
// without encoding every event again for every page.
ServiceResult<Json> replay_events(Call& c) {
    auto page = c.service.replay_event_texts(c.ctx, c.auth, text(c.params, "client_id"), text(c.params, "session_id"),
                                             optional_count(c.params, "since").value_or(0),
                                             optional_count(c.params, "limit"));
    if (!page) return unexpected(std::move(page).error());
    // Room for the whole line: the answer's head goes before this text and its brace after.
    std::size_t bytes = 256;
    for (const auto& item : page->items) bytes += item.text->size() + 1;
    std::string& out = c.result_text.emplace();
    out.reserve(bytes);
    out += "{\"events\":[";
    for (std::size_t k = 0; k < page->items.size(); ++k) {
        if (k > 0) out += ',';
        protocol::append_event_value_text(out, *page->items[k].text);
    }
    out += "],\"next_since\":";
    out += std::to_string(page->next_since);
    out += ",\"truncated\":";
    out += page->truncated ? "true" : "false";
    out += '}';
    return Json();
}

ServiceResult<Json> create_checkpoint(Call& c) { return c.service.create_checkpoint(c.ctx, c.auth, c.params); }
ServiceResult<Json> resume_checkpoint(Call& c) { return c.service.resume_checkpoint(c.ctx, c.auth, c.params); }

ServiceResult<Json> protect_list_sessions(Call& c) {
    return c.service.protect_list_sessions(c.ctx, text(c.params, "protect_token"));
}

ServiceResult<Json> protect_close_session(Call& c) {
    return c.service.protect_close_session(c.ctx, text(c.params, "protect_token"), text(c.params, "session_id"));
}

ServiceResult<Json> workspace_open(Call& c) { return c.service.workspace_open(c.ctx, c.auth, c.params); }
ServiceResult<Json> workspace_state(Call& c) { return c.service.workspace_state(c.ctx, c.auth, c.params); }
ServiceResult<Json> workspace_checkpoint(Call& c) { return c.service.workspace_checkpoint(c.ctx, c.auth, c.params); }
ServiceResult<Json> workspace_diff_since(Call& c) { return c.service.workspace_diff_since(c.ctx, c.auth, c.params); }
ServiceResult<Json> agent_sync(Call& c) { return c.service.agent_sync(c.ctx, c.auth, c.params); }
ServiceResult<Json> agent_state(Call& c) { return c.service.agent_state(c.ctx, c.auth, c.params); }
ServiceResult<Json> agent_diff_pending(Call& c) { return c.service.agent_diff_pending(c.ctx, c.auth, c.params); }
ServiceResult<Json> coordination_status(Call& c) { return c.service.coordination_status(c.ctx, c.auth, c.params); }
ServiceResult<Json> coordination_acknowledge(Call& c) {
    return c.service.coordination_acknowledge(c.ctx, c.auth, c.params);
}
ServiceResult<Json> context_create(Call& c) { return c.service.context_create(c.ctx, c.auth, c.params); }
ServiceResult<Json> agent_sync_prepare(Call& c) { return c.service.agent_sync_prepare(c.ctx, c.auth, c.params); }
ServiceResult<Json> context_get(Call& c) { return c.service.context_get(c.ctx, c.auth, c.params); }
ServiceResult<Json> context_latest(Call& c) { return c.service.context_latest(c.ctx, c.auth, c.params); }
ServiceResult<Json> context_acknowledge(Call& c) { return c.service.context_acknowledge(c.ctx, c.auth, c.params); }
ServiceResult<Json> handoff_create(Call& c) { return c.service.handoff_create(c.ctx, c.auth, c.params); }
ServiceResult<Json> handoff_get(Call& c) { return c.service.handoff_get(c.ctx, c.auth, c.params); }
ServiceResult<Json> handoff_latest(Call& c) { return c.service.handoff_latest(c.ctx, c.auth, c.params); }

ServiceResult<Json> shutdown_daemon(Call& c) {
    c.shutdown_requested = true;
    return protocol::ok_answer();
}

// ---- Metrics and reports ----------------------------------------------------------------
ServiceResult<Json> metrics_method(Call& c) { return metrics_answer(*c.service.runtime()); }
ServiceResult<Json> health_method(Call& c) { return health_answer(*c.service.runtime()); }
ServiceResult<Json> monitor_method(Call& c) { return monitor_answer(*c.service.runtime()); }
ServiceResult<Json> security_report_method(Call& c) { return security_report_answer(*c.service.runtime()); }
ServiceResult<Json> benchmark_snapshot_method(Call& c) {
    return benchmark_snapshot_answer(*c.service.runtime(), c.ctx, c.params);
}

// ---- Placement: one core for the whole process, made on first use ---------------------------
intent::PlacementCore& placement_core() {
    static intent::PlacementCore core;
    return core;
}

ServiceResult<Json> placement_answer(Expected<Json, std::string> answer, const Call& c) {
    if (!answer) return unexpected(invalid_request_error(std::move(answer.error()), c.ctx.correlation_id));
    return std::move(answer).value();
}

ServiceResult<Json> placement_register_session(Call& c) {
    return placement_answer(placement_core().register_session(c.params, c.auth.client_id.value_or("")), c);
}
ServiceResult<Json> placement_place(Call& c) { return placement_core().place(c.params); }
ServiceResult<Json> placement_get(Call& c) {
    return placement_answer(placement_core().get(text(c.params, "placement_id")), c);
}
ServiceResult<Json> placement_health(Call&) { return placement_core().health(); }

using S = TavrinService;
namespace p = protocol;

// Later families (workspace, agent, context, handoff, coordination, placement, metrics) add
// their rows here.
constexpr Method kMethods[] = {
    {"initialize", true, initialize, true},
    {"runtime/ready", true, runtime_ready, true},
    {"runtime/identity", false, runtime_identity, true},
    {"runtime/capabilities", true, runtime_capabilities, true},
    {"runtime/recovery_summary", false, recovery_summary, true},
    {"client/register", true, register_client},
    {"client/resume", true, resume_client},
    {"session/create", false, record_call<p::CreateSessionRequestV1, &S::create_session>},
    {"session/get", false, client_session_call<&S::get_session>},
    {"session/list", false, list_sessions},
    {"session/close", false, client_session_call<&S::close_session>},
    {"session/activity", false, session_activity},
    {"session/write", false, record_call<p::WriteInputRequest, &S::write_input>},
    {"session/attach", false, record_call<p::AttachSessionRequest, &S::attach_session>},
    {"session/detach", false, record_call<p::DetachSessionRequest, &S::detach_session>},
    {"session/resize", false, record_call<p::ResizeSessionRequest, &S::resize_session>},
    {"session/report_usage", false, record_call<p::ReportTokenUsageRequest, &S::report_usage>},
    {"session/report_facts", false, record_call<p::ReportSessionFactsRequest, &S::report_facts>},
    {"session/grant", false, record_call<p::GrantSessionAccessRequest, &S::grant_access>},
    {"session/revoke", false, record_call<p::RevokeSessionAccessRequest, &S::revoke_access>},
    {"session/grants", false, client_session_call<&S::list_grants>},
    {"session/permissions", false, client_session_call<&S::permissions>},
    {"session/can", false, record_call<p::CanActionRequest, &S::can>},
    {"session/recover", false, recover_session},
    {"session/recovery_status", false, recovery_status},
    {"execution/start", false, record_call<p::ExecuteRequest, &S::start_execution>},
    {"execution/get", false, get_execution},
    {"execution/interrupt", false, record_call<p::InterruptExecutionRequest, &S::interrupt_execution>},
    {"execution/terminate", false, record_call<p::TerminateExecutionRequest, &S::terminate_execution>},
    {"checkpoint/create", false, create_checkpoint},
    {"checkpoint/resume", false, resume_checkpoint},
    {"events/replay", false, replay_events},
    {"security/protect_list_sessions", true, protect_list_sessions},
    {"security/protect_close_session", true, protect_close_session},
    {"workspace/open", false, workspace_open},
    {"workspace/state", false, workspace_state},
    {"workspace/checkpoint", false, workspace_checkpoint},
    {"workspace/diff_since", false, workspace_diff_since},
    {"agent/sync", false, agent_sync},
    {"agent/state", false, agent_state},
    {"agent/diff_pending", false, agent_diff_pending},
    {"coordination/status", false, coordination_status},
    {"coordination/acknowledge", false, coordination_acknowledge},
    {"context/create", false, context_create},
    {"agent/sync_prepare", false, agent_sync_prepare},
    {"context/get", false, context_get},
    {"context/latest", false, context_latest},
    {"context/acknowledge", false, context_acknowledge},
    {"handoff/create", false, handoff_create},
    {"handoff/get", false, handoff_get},
    {"handoff/latest", false, handoff_latest},
    {"agent/sync_ack", false, context_acknowledge},
    {"metrics", false, metrics_method, true},
    {"runtime/metrics", false, metrics_method, true},
    {"runtime/health", false, health_method, true},
    {"runtime/monitor", false, monitor_method, true},
    {"runtime/security-report", false, security_report_method, true},
    {"runtime/benchmark-snapshot", false, benchmark_snapshot_method},  // runs git
    // Placement, in memory only.
    {"placement/register_session", false, placement_register_session, true},
    {"placement/place", false, placement_place, true},
    {"placement/get", false, placement_get, true},
    {"placement/health", true, placement_health, true},
    {"daemon/shutdown", false, shutdown_daemon},
    {"shutdown", false, shutdown_daemon},
};

const Method* find_method(std::string_view name) {
    for (const Method& m : kMethods)
        if (m.name == name) return &m;
    return nullptr;
}

bool is_json_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string reply_without_id(std::int64_t number, const protocol::TavrinErrorEnvelope& envelope) {
    JsonRpcResponse response;
    response.error = JsonRpcError{number, envelope.message, protocol::error_envelope_value(envelope)};
    return protocol::write_response(response);
}

}  // namespace

bool is_known_method(std::string_view method) { return find_method(method) != nullptr; }

std::vector<std::string_view> known_methods() {
    std::vector<std::string_view> out;
    for (const Method& m : kMethods) out.push_back(m.name);
    return out;
}

bool method_needs_registration(std::string_view method) {
    const Method* m = find_method(method);
    return m != nullptr && !m->open;
}

JsonRpcDispatcher::JsonRpcDispatcher(std::shared_ptr<TavrinService> service) : service_(std::move(service)) {}

DispatchOutcome JsonRpcDispatcher::dispatch(const RequestContext& ctx, JsonRpcConnection& connection,
                                            const protocol::JsonRpcRequest& request) const {
    Call call{*service_, ctx, connection, connection.auth->snapshot(), request.params};
    ServiceResult<Json> result = [&]() -> ServiceResult<Json> {
        const Method* method = find_method(request.method);
        if (method == nullptr)
            return unexpected(invalid_request_error("method not found: " + request.method, ctx.correlation_id));
        if (!method->open && !call.auth.client_id)
            return unexpected(registration_required_error(request.method, ctx.correlation_id));
        try {
            return method->handler(call);
        } catch (const std::exception& e) {
            // A fault inside one operation fails that request, not the connection.
            return unexpected(http_internal_error(e.what(), ctx.correlation_id));
        }
    }();

    DispatchOutcome outcome;
    outcome.shutdown_requested = call.shutdown_requested;
    // A request without an id (absent or null) is a notification: carried out, never answered.
    if (!request.id || request.id->is_null()) return outcome;
    JsonRpcResponse response;
    response.id = request.id;
    if (result) {
        response.result = std::move(result).value();
        if (call.result_text) outcome.result_text = std::move(call.result_text);
    } else {
        response.error = envelope_to_jsonrpc(result.error());
    }
    outcome.response = std::move(response);
    return outcome;
}

PreparedLine JsonRpcDispatcher::prepare_line(const JsonRpcConnection& connection, std::string_view line) const {
    PreparedLine prepared;
    RequestContext& ctx = prepared.ctx;
    ctx = RequestContext::make(connection.transport, connection.connection_id);
    ctx.peer_credentials = connection.peer_credentials;
    if (auto snap = connection.auth->snapshot(); snap.client_id) {
        ctx.client_id = snap.client_id;
        ctx.client_instance_id = snap.client_instance_id;
    }

    auto first = std::find_if_not(line.begin(), line.end(), is_json_white);
    if (first != line.end() && *first == '[') {
        prepared.answered = LineOutcome{
            reply_without_id(-32600, invalid_request_error("JSON-RPC batch arrays are not supported",
                                                           ctx.correlation_id)),
            false};
        return prepared;
    }

    auto request = protocol::read_request_line(line);
    if (!request) {
        prepared.answered = LineOutcome{
            reply_without_id(-32700, invalid_request_error("parse error: " + request.error().message,
                                                           ctx.correlation_id)),
            false};
        return prepared;
    }
    // An id is echoed as it was read. A number that is not an integer of at most 64 bits (a
    // fraction, or an integer too large) would come back as another number: it is refused
    // rather than answered under an id the client never sent.
    if (const auto& id = request->id; id && id->is_number_float()) {
        prepared.answered = LineOutcome{
            reply_without_id(-32600, invalid_request_error("a numeric id must be an integer of at most 64 bits",
                                                           ctx.correlation_id)),
            false};
        return prepared;
    }
    prepared.request = std::move(request).value();
    return prepared;
}

LineOutcome JsonRpcDispatcher::finish_line(JsonRpcConnection& connection, PreparedLine prepared) const {
    if (prepared.answered) return std::move(*prepared.answered);
    DispatchOutcome outcome = dispatch(prepared.ctx, connection, *prepared.request);
    LineOutcome out;
    out.shutdown_requested = outcome.shutdown_requested;
    if (outcome.response) out.reply = protocol::write_response(*outcome.response);
    if (out.reply && outcome.result_text) {
        // The response was written with a null result, its last member: the text takes its place.
        constexpr std::string_view kNullResult = "null}";
        std::string& reply = *out.reply;
        if (reply.ends_with(kNullResult)) {
            // The result text becomes the line, its head set before it: a page of events is
            // moved once within its own buffer instead of copied into a new one.
            std::string& text = *outcome.result_text;
            text.insert(0, std::string_view(reply).substr(0, reply.size() - kNullResult.size()));
            text += '}';
            reply = std::move(text);
        } else {
            outcome.response->result = Json::parse(*outcome.result_text);
            reply = protocol::write_response(*outcome.response);
        }
    }
    return out;
}

bool JsonRpcDispatcher::runs_without_blocking(const PreparedLine& prepared) {
    if (prepared.answered) return true;
    if (!prepared.request) return false;
    const Method* method = find_method(prepared.request->method);
    return method == nullptr || method->non_blocking;
}

LineOutcome JsonRpcDispatcher::handle_line(JsonRpcConnection& connection, std::string_view line) const {
    return finish_line(connection, prepare_line(connection, line));
}

std::string JsonRpcDispatcher::oversized_line_reply(const JsonRpcConnection& connection) const {
    RequestContext ctx = RequestContext::make(connection.transport, connection.connection_id);
    return reply_without_id(-32600, protocol::make_error_envelope(ErrorCode::PayloadTooLarge, "payload too large",
                                                                  false, ctx.correlation_id));
}

}  // namespace tavrin::server

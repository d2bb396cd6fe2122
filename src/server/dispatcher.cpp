/*
 * Takes one line of JSON-RPC text to at most one line of reply. prepare_line builds the request
 * context and either answers a bad line at once or keeps the parsed request; finish_line then runs
 * that request through dispatch and writes the response. dispatch looks the method up in a fixed
 * table, applies the registration rule and calls a handler, which reads the params and calls a
 * service operation, a metrics function or the placement core. A Call carries the request's inputs
 * to the handler and brings back two side results: the shutdown flag and a result already written
 * as text.
 */
#include "server/dispatcher.hpp"

#include <algorithm>
#include <exception>

#include "intent/placement.hpp"
#include "protocol/coordination_requests.hpp"
#include "protocol/events.hpp"
#include "protocol/execution.hpp"
#include "protocol/grants.hpp"
#include "protocol/operations.hpp"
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
    // The context, connection, params and id are borrowed from dispatch's caller, so a Call must
    // not outlive the dispatch that made it or be kept by a handler.
    TavrinService& service;
    const RequestContext& ctx;
    JsonRpcConnection& connection;
    // A copy taken when dispatch starts. The registration rule and the handler judge the same
    // client even if another request changes the connection's auth meanwhile.
    AuthSnapshot auth;
    const Json& params;
    const std::optional<Json>& id;
    bool shutdown_requested = false;
    std::optional<std::string> result_text;  // a result already written, in place of the returned value
    std::size_t result_offset = 0;           // where the result begins in result_text
};

// The text of the call's response before its result, so that a result written as text can be
// written after it in the line's own buffer.
std::string response_head(const Call& call) {
    // A response with a null result is written and its tail "null}" cut off, so a text ending in
    // "result":null} is kept up to and including the colon. This relies on the result being the
    // last member written. If it is not, the head is empty and finish_line puts the line together
    // another way.
    JsonRpcResponse response;
    response.id = call.id;
    response.result = Json();
    std::string text = protocol::write_response(response);
    constexpr std::string_view kNullResult = "null}";
    if (!text.ends_with(kNullResult)) return {};
    text.resize(text.size() - kNullResult.size());
    return text;
}

using Handler = ServiceResult<Json> (*)(Call&);

// The server's column of the operation table: the handler of each protocol operation.
struct Method {
    // Matched against the operation's own method name in find_method. The handler beside it is a
    // plain function pointer, which lets the table be a compile-time constant and lets template
    // instances fill its rows.
    std::string_view name;
    Handler handler;
};

// Strict decoding: params that do not fit T end the request with InvalidRequest, carrying the
// decoder's message and the request's correlation id. The service operation is then not called.
template <class T>
ServiceResult<T> decode_params(const Call& call) {
    auto decoded = json::decode<T>(call.params);
    if (!decoded) return unexpected(invalid_request_error(std::move(decoded.error().message), call.ctx.correlation_id));
    return std::move(decoded).value();
}

// Loose params: a member that is missing or not of the expected type counts as absent.
const Json* member(const Json& params, const char* name) {
    // Params may be absent, null or an array. The lookup by name is meant for objects, so anything
    // else is treated as having no members.
    if (!params.is_object()) return nullptr;
    auto it = params.find(name);
    return it == params.end() ? nullptr : &*it;
}

// The pointer from member points into the params, so the string is copied out and the result does
// not depend on how long the request lives.
std::optional<std::string> optional_text(const Json& params, const char* name) {
    const Json* v = member(params, name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Folds absent, wrongly typed and empty into the same empty string. Handlers that must tell absent
// from empty use optional_text instead.
std::string text(const Json& params, const char* name) { return optional_text(params, name).value_or(""); }

// Reads a count that is zero or more. With 5 the result is 5; with -1, 2.5 or "5" it is absent,
// and the caller's default applies.
std::optional<std::uint64_t> optional_count(const Json& params, const char* name) {
    const Json* v = member(params, name);
    if (v == nullptr) return std::nullopt;
    // The unsigned case comes first because is_number_integer is also true for unsigned values,
    // and reading one above the signed 64-bit maximum as int64 would turn it negative.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// A client_id, when given, must be the connection's; operations without one use the binding.
ServiceResult<void> check_optional_client(const Call& call) {
    // The binding is checked against the snapshot in the call. Handlers run this before their
    // operation, since the operations they call are not given the client_id.
    if (auto client_id = optional_text(call.params, "client_id"))
        return check_client_binding(call.ctx.correlation_id, call.auth, *client_id);
    return {};
}

// Makes a handler from a request type and a service member function. Both are template arguments,
// so each instance has the plain Handler signature and needs no captured state. A failed decode
// returns before the operation is reached.
template <class T, ServiceResult<Json> (TavrinService::*Op)(const RequestContext&, const AuthSnapshot&, const T&)>
ServiceResult<Json> record_call(Call& call) {
    auto request = decode_params<T>(call);
    if (!request) return unexpected(std::move(request).error());
    return (call.service.*Op)(call.ctx, call.auth, *request);
}

// For operations that need just a client and a session. Missing ids arrive as empty strings, so it
// is the operation that has to refuse them; nothing is checked here.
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

// Gets the connection's live ConnectionAuth, not the snapshot in c.auth. The snapshot is a copy
// that ends with this call, so a client bound to it would be unknown to the connection's next
// request.
ServiceResult<Json> register_client(Call& c) {
    auto request = decode_params<protocol::RegisterClientRequest>(c);
    if (!request) return unexpected(std::move(request).error());
    return c.service.register_client(c.ctx, *c.connection.auth, *request);
}

// Decodes the same request type as register_client and also needs the live auth, for the same
// reason.
ServiceResult<Json> resume_client(Call& c) {
    auto request = decode_params<protocol::RegisterClientRequest>(c);
    if (!request) return unexpected(std::move(request).error());
    return c.service.resume_client(c.ctx, *c.connection.auth, *request);
}

// Passes the optional on as it is, so the service can tell a request without client_id from one
// that names an empty client.
ServiceResult<Json> list_sessions(Call& c) {
    return c.service.list_sessions(c.ctx, c.auth, optional_text(c.params, "client_id"));
}

ServiceResult<Json> session_activity(Call& c) { return c.service.session_activity(c.ctx, c.auth); }

// The binding check must come before recover_session, which acts on the session and receives the
// snapshot but not the client_id given in the params.
ServiceResult<Json> recover_session(Call& c) {
    if (auto ok = check_optional_client(c); !ok) return unexpected(ok.error());
    return c.service.recover_session(c.ctx, c.auth, text(c.params, "session_id"));
}

ServiceResult<Json> recovery_status(Call& c) {
    if (auto ok = check_optional_client(c); !ok) return unexpected(ok.error());
    return c.service.recovery_status(c.ctx, c.auth, text(c.params, "session_id"));
}

ServiceResult<Json> get_execution(Call& c) {
    if (auto ok = check_optional_client(c); !ok) return unexpected(ok.error());
    return c.service.get_execution(c.ctx, c.auth, text(c.params, "execution_id"));
}

// Written from the events' kept texts, byte for byte the answer the page's value would give,
// without encoding every event again for every page.
ServiceResult<Json> replay_events(Call& c) {
    // A missing or unusable since becomes 0. A missing limit stays absent, so the service chooses
    // the page size.
    auto page =
        c.service.replay_event_texts(c.ctx, c.auth, text(c.params, "client_id"), text(c.params, "session_id"),
                                     optional_count(c.params, "since").value_or(0), optional_count(c.params, "limit"));
    if (!page) return unexpected(std::move(page).error());
    // The whole line in one buffer: the response's head, this text and its brace.
    const std::string head = response_head(c);
    // An estimate that avoids regrowing the buffer: the head, 256 bytes for the fixed text, the
    // numbers and the closing brace finish_line adds, then each event with its comma. A head of 40
    // and two events of 100 give 40 + 256 + 202 = 498. A low estimate costs a reallocation, not a
    // wrong answer.
    std::size_t bytes = head.size() + 256;
    for (const auto& item : page->items) bytes += item.text->size() + 1;
    // The text is built inside the Call so that dispatch can move it out. Should something throw
    // from here on, dispatch answers with the error and leaves the half-written text behind.
    std::string& out = c.result_text.emplace();
    out.reserve(bytes);
    out += head;
    // Tells finish_line how much of the text is head. With an empty head this is 0, and the whole
    // text is the result.
    c.result_offset = head.size();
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
    // The null is a placeholder that finish_line depends on: it makes the written response end in
    // "null}", which is where the text is put in.
    return Json();
}

// The params go to the service undecoded, so reading and refusing them is the service's work for
// both checkpoint methods.
ServiceResult<Json> create_checkpoint(Call& c) { return c.service.create_checkpoint(c.ctx, c.auth, c.params); }
ServiceResult<Json> resume_checkpoint(Call& c) { return c.service.resume_checkpoint(c.ctx, c.auth, c.params); }

// Both protect methods pass the token from the params and not the connection's auth, so the
// service decides on the token.
ServiceResult<Json> protect_list_sessions(Call& c) {
    return c.service.protect_list_sessions(c.ctx, text(c.params, "protect_token"));
}

ServiceResult<Json> protect_close_session(Call& c) {
    return c.service.protect_close_session(c.ctx, text(c.params, "protect_token"), text(c.params, "session_id"));
}

// A request read loosely from the params (protocol/coordination_requests.hpp): it cannot fail
// to decode; the operation names what it misses.
template <class T, T (*Read)(const Json&),
          ServiceResult<Json> (TavrinService::*Op)(const RequestContext&, const AuthSnapshot&, const T&)>
ServiceResult<Json> loose_call(Call& call) {
    return (call.service.*Op)(call.ctx, call.auth, Read(call.params));
}

ServiceResult<Json> shutdown_daemon(Call& c) {
    // Nothing stops here. The flag travels through DispatchOutcome and LineOutcome, and the owner
    // of the connection acts on it, which leaves room to send the reply first.
    c.shutdown_requested = true;
    return protocol::ok_answer();
}

// ---- Metrics and reports ----------------------------------------------------------------
ServiceResult<Json> metrics_method(Call& c) { return metrics_answer(*c.service.runtime()); }
ServiceResult<Json> health_method(Call& c) { return health_answer(*c.service.runtime()); }
ServiceResult<Json> monitor_method(Call& c) { return monitor_answer(*c.service.runtime()); }
ServiceResult<Json> security_report_method(Call& c) { return security_report_answer(*c.service.runtime()); }
// The one metrics handler that also needs the context and params; the others are computed from the
// runtime alone.
ServiceResult<Json> benchmark_snapshot_method(Call& c) {
    return benchmark_snapshot_answer(*c.service.runtime(), c.ctx, c.params);
}

// ---- Placement: one core for the whole process, made on first use ---------------------------
intent::PlacementCore& placement_core() {
    // A function-local static is constructed once even when two threads arrive together. All
    // connections share it, so a placement registered on one can be found from another.
    static intent::PlacementCore core;
    return core;
}

// The placement core reports failure as bare text. This gives it the InvalidRequest code and the
// correlation id that every service error carries.
ServiceResult<Json> placement_answer(Expected<Json, std::string> answer, const Call& c) {
    if (!answer) return unexpected(invalid_request_error(std::move(answer.error()), c.ctx.correlation_id));
    return std::move(answer).value();
}

// The client comes from the connection's binding and not from the params. A connection with no
// registered client passes an empty string.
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
namespace m = protocol::method;

// In the order of protocol::operations(); every operation has exactly one handler here.
constexpr Method kMethods[] = {
    {m::kInitialize, initialize},
    {m::kRuntimeReady, runtime_ready},
    {m::kRuntimeIdentity, runtime_identity},
    {m::kRuntimeCapabilities, runtime_capabilities},
    {m::kRuntimeRecoverySummary, recovery_summary},
    {m::kClientRegister, register_client},
    {m::kClientResume, resume_client},
    {m::kSessionCreate, record_call<p::CreateSessionRequestV1, &S::create_session>},
    {m::kSessionGet, client_session_call<&S::get_session>},
    {m::kSessionList, list_sessions},
    {m::kSessionClose, client_session_call<&S::close_session>},
    {m::kSessionActivity, session_activity},
    {m::kSessionWrite, record_call<p::WriteInputRequest, &S::write_input>},
    {m::kSessionAttach, record_call<p::AttachSessionRequest, &S::attach_session>},
    {m::kSessionDetach, record_call<p::DetachSessionRequest, &S::detach_session>},
    {m::kSessionResize, record_call<p::ResizeSessionRequest, &S::resize_session>},
    {m::kSessionReportUsage, record_call<p::ReportTokenUsageRequest, &S::report_usage>},
    {m::kSessionReportFacts, record_call<p::ReportSessionFactsRequest, &S::report_facts>},
    {m::kSessionGrant, record_call<p::GrantSessionAccessRequest, &S::grant_access>},
    {m::kSessionRevoke, record_call<p::RevokeSessionAccessRequest, &S::revoke_access>},
    {m::kSessionGrants, client_session_call<&S::list_grants>},
    {m::kSessionPermissions, client_session_call<&S::permissions>},
    {m::kSessionCan, record_call<p::CanActionRequest, &S::can>},
    {m::kSessionRecover, recover_session},
    {m::kSessionRecoveryStatus, recovery_status},
    {m::kExecutionStart, record_call<p::ExecuteRequest, &S::start_execution>},
    {m::kExecutionGet, get_execution},
    {m::kExecutionInterrupt, record_call<p::InterruptExecutionRequest, &S::interrupt_execution>},
    {m::kExecutionTerminate, record_call<p::TerminateExecutionRequest, &S::terminate_execution>},
    {m::kCheckpointCreate, create_checkpoint},
    {m::kCheckpointResume, resume_checkpoint},
    {m::kEventsReplay, replay_events},
    {m::kProtectListSessions, protect_list_sessions},
    {m::kProtectCloseSession, protect_close_session},
    {m::kWorkspaceOpen, loose_call<p::WorkspaceRequest, p::read_workspace_request, &S::workspace_open>},
    {m::kWorkspaceState, loose_call<p::WorkspaceRequest, p::read_workspace_request, &S::workspace_state>},
    {m::kWorkspaceCheckpoint, loose_call<p::WorkspaceRequest, p::read_workspace_request, &S::workspace_checkpoint>},
    {m::kWorkspaceDiffSince,
     loose_call<p::WorkspaceDiffRequest, p::read_workspace_diff_request, &S::workspace_diff_since>},
    {m::kAgentSync, loose_call<p::AgentSessionRequest, p::read_agent_session_request, &S::agent_sync>},
    {m::kAgentState, loose_call<p::AgentSessionRequest, p::read_agent_session_request, &S::agent_state>},
    {m::kAgentDiffPending, loose_call<p::AgentSessionRequest, p::read_agent_session_request, &S::agent_diff_pending>},
    {m::kCoordinationStatus, loose_call<p::WorkspaceRequest, p::read_workspace_request, &S::coordination_status>},
    {m::kCoordinationAcknowledge,
     loose_call<p::WarningAcknowledgeRequest, p::read_warning_acknowledge_request, &S::coordination_acknowledge>},
    {m::kContextCreate, loose_call<p::CapsuleCreateRequest, p::read_capsule_create_request, &S::context_create>},
    {m::kAgentSyncPrepare, loose_call<p::CapsuleCreateRequest, p::read_capsule_create_request, &S::agent_sync_prepare>},
    {m::kContextGet, loose_call<p::CapsuleRequest, p::read_capsule_request, &S::context_get>},
    {m::kContextLatest, loose_call<p::CapsuleRequest, p::read_capsule_request, &S::context_latest>},
    {m::kContextAcknowledge, loose_call<p::CapsuleRequest, p::read_capsule_request, &S::context_acknowledge>},
    {m::kHandoffCreate, loose_call<p::HandoffRequest, p::read_handoff_request, &S::handoff_create>},
    {m::kHandoffGet, loose_call<p::HandoffRequest, p::read_handoff_request, &S::handoff_get>},
    {m::kHandoffLatest, loose_call<p::WorkspaceRequest, p::read_workspace_request, &S::handoff_latest>},
    {m::kAgentSyncAck, loose_call<p::CapsuleRequest, p::read_capsule_request, &S::context_acknowledge>},
    {m::kMetrics, metrics_method},
    {m::kRuntimeMetrics, metrics_method},
    {m::kRuntimeHealth, health_method},
    {m::kRuntimeMonitor, monitor_method},
    {m::kRuntimeSecurityReport, security_report_method},
    {m::kRuntimeBenchmarkSnapshot, benchmark_snapshot_method},
    {m::kPlacementRegisterSession, placement_register_session},
    {m::kPlacementPlace, placement_place},
    {m::kPlacementGet, placement_get},
    {m::kPlacementHealth, placement_health},
    {m::kDaemonShutdown, shutdown_daemon},
    {m::kShutdown, shutdown_daemon},
};

// An operation with its handler; none for a name the table does not know.
struct Found {
    // Both pointers are set or neither is, so testing handler alone is enough before operation is
    // read.
    const protocol::Operation* operation = nullptr;
    Handler handler = nullptr;
};

Found find_method(std::string_view name) {
    const protocol::Operation* operation = protocol::find_operation(name);
    if (operation == nullptr) return {};
    // The rows follow the operation table's order, so the handler is usually at the same place.
    const auto at = static_cast<std::size_t>(operation - protocol::operations().data());
    // The index is the distance from the start of the operation table, so find_operation must
    // return a pointer into that table. For the fourth operation it is 3, and kMethods[3] is
    // tried. The name is compared as well, so a row out of order leads to the scan below and not
    // to the wrong handler.
    if (at < std::size(kMethods) && kMethods[at].name == operation->method) return {operation, kMethods[at].handler};
    for (const Method& row : kMethods)
        if (row.name == operation->method) return {operation, row.handler};
    // An operation that has no row is given back as not found, without its operation, so that
    // dispatch refuses it and is_known_method says false.
    return {};
}

// The four characters JSON allows between tokens. std::isspace would also accept form feed and
// vertical tab, and it depends on the locale.
bool is_json_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Used where no id can be echoed: the line was a batch, did not parse, was too long, or had an id
// that cannot be repeated exactly. The caller picks the number, because these refusals do not go
// through envelope_to_jsonrpc.
std::string reply_without_id(std::int64_t number, const protocol::TavrinErrorEnvelope& envelope) {
    JsonRpcResponse response;
    response.error = JsonRpcError{number, envelope.message, protocol::error_envelope_value(envelope)};
    return protocol::write_response(response);
}

}  // namespace

bool is_known_method(std::string_view method) { return find_method(method).handler != nullptr; }

// Lists the protocol's operation table, not kMethods. The views borrow the names held in that
// table.
std::vector<std::string_view> known_methods() {
    std::vector<std::string_view> out;
    for (const protocol::Operation& op : protocol::operations()) out.push_back(op.method);
    return out;
}

// True when the method is refused on a connection without a registered client. An unknown name
// gives false, since dispatch refuses it as not found before access is looked at.
bool method_needs_registration(std::string_view method) {
    const protocol::Operation* op = protocol::find_operation(method);
    return op != nullptr && op->access == protocol::Access::Registered;
}

// The service must not be null: service() and dispatch dereference it without a test. Sharing
// ownership keeps it alive as long as the dispatcher.
JsonRpcDispatcher::JsonRpcDispatcher(std::shared_ptr<TavrinService> service) : service_(std::move(service)) {}

DispatchOutcome JsonRpcDispatcher::dispatch(const RequestContext& ctx, JsonRpcConnection& connection,
                                            const protocol::JsonRpcRequest& request) const {
    Call call{*service_, ctx, connection, connection.auth->snapshot(), request.params, request.id};
    // The lambda is called at once, so that each refusal can simply return and still end in the
    // one result that is turned into a response below.
    ServiceResult<Json> result = [&]() -> ServiceResult<Json> {
        const Found method = find_method(request.method);
        if (method.handler == nullptr)
            return unexpected(invalid_request_error("method not found: " + request.method, ctx.correlation_id));
        // Comes after the lookup because the access rule belongs to the operation. An unknown
        // method is therefore reported as not found even to an unregistered client.
        if (method.operation->access == protocol::Access::Registered && !call.auth.client_id)
            return unexpected(registration_required_error(request.method, ctx.correlation_id));
        try {
            return method.handler(call);
        } catch (const std::exception& e) {
            // A fault inside one operation fails that request, not the connection.
            return unexpected(http_internal_error(e.what(), ctx.correlation_id));
        }
    }();

    DispatchOutcome outcome;
    // Copied before the notification check, so a shutdown sent without an id still takes effect
    // although nothing is answered.
    outcome.shutdown_requested = call.shutdown_requested;
    // A request without an id (absent or null) is a notification: carried out, never answered.
    if (!request.id || request.id->is_null()) return outcome;
    JsonRpcResponse response;
    response.id = request.id;
    if (result) {
        response.result = std::move(result).value();
        // Text is handed on only with a successful result. The response keeps its null result, and
        // finish_line joins the two.
        if (call.result_text) {
            outcome.result_text = std::move(call.result_text);
            outcome.result_offset = call.result_offset;
        }
    } else {
        response.error = envelope_to_jsonrpc(result.error());
    }
    outcome.response = std::move(response);
    return outcome;
}

// Returns with exactly one of answered and request set, which finish_line relies on. No handler
// runs here, and the connection is only read.
PreparedLine JsonRpcDispatcher::prepare_line(const JsonRpcConnection& connection, std::string_view line) const {
    PreparedLine prepared;
    RequestContext& ctx = prepared.ctx;
    // Made before the line is looked at, so that even a line that cannot be parsed is answered
    // with a correlation id.
    ctx = RequestContext::make(connection.transport, connection.connection_id);
    ctx.peer_credentials = connection.peer_credentials;
    // The context names the client bound at this moment. dispatch takes its own snapshot later, so
    // a registration that completes between the two steps shows in the call's auth but not in this
    // context.
    if (auto snap = connection.auth->snapshot(); snap.client_id) {
        ctx.client_id = snap.client_id;
        ctx.client_instance_id = snap.client_instance_id;
    }

    // Finding the first real character is enough to spot a batch without parsing it. A line of
    // white space alone has none and goes on to the parser.
    auto first = std::find_if_not(line.begin(), line.end(), is_json_white);
    if (first != line.end() && *first == '[') {
        prepared.answered = LineOutcome{
            reply_without_id(-32600,
                             invalid_request_error("JSON-RPC batch arrays are not supported", ctx.correlation_id)),
            false};
        return prepared;
    }

    auto request = protocol::read_request_line(line);
    if (!request) {
        prepared.answered = LineOutcome{
            reply_without_id(-32700,
                             invalid_request_error("parse error: " + request.error().message, ctx.correlation_id)),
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

// Takes the prepared line by value so that a ready answer can be moved out. Without one, the
// request is dereferenced, so a PreparedLine with neither must not be passed in.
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
        std::string& text = *outcome.result_text;
        const std::size_t offset = outcome.result_offset;
        if (reply.ends_with(kNullResult)) {
            // The result text becomes the line: a page of events is not copied into a new buffer.
            // Mostly it was written after the head already; else the head is set before it.
            const std::string_view head = std::string_view(reply).substr(0, reply.size() - kNullResult.size());
            // In the usual case the heads are equal and no byte moves. If the handler had no head,
            // the offset is 0 and the replace inserts the head at the front. The view points into
            // reply, so it must not be used after reply is overwritten below.
            if (std::string_view(text).substr(0, offset) != head) text.replace(0, offset, head);
            text += '}';
            reply = std::move(text);
        } else {
            // The slow way, for a response that does not end in its null result: the text after
            // the offset is parsed back into a value and the whole response is written again.
            outcome.response->result = Json::parse(std::string_view(text).substr(offset));
            reply = protocol::write_response(*outcome.response);
        }
    }
    return out;
}

// An answered line only needs its reply handed over. An unknown method also counts as quick, since
// dispatch refuses it without calling a handler. A line with neither answer nor request gives
// false, the cautious choice.
bool JsonRpcDispatcher::runs_without_blocking(const PreparedLine& prepared) {
    if (prepared.answered) return true;
    if (!prepared.request) return false;
    const protocol::Operation* op = protocol::find_operation(prepared.request->method);
    return op == nullptr || op->runs == protocol::Runs::Inline;
}

// Runs both steps on the calling thread, which therefore waits for operations that block.
LineOutcome JsonRpcDispatcher::handle_line(JsonRpcConnection& connection, std::string_view line) const {
    return finish_line(connection, prepare_line(connection, line));
}

// Works from the connection alone, as the line's content is not passed in; the id is therefore
// unknown. A context is made just for its correlation id.
std::string JsonRpcDispatcher::oversized_line_reply(const JsonRpcConnection& connection) const {
    RequestContext ctx = RequestContext::make(connection.transport, connection.connection_id);
    return reply_without_id(-32600, protocol::make_error_envelope(ErrorCode::PayloadTooLarge, "payload too large",
                                                                  false, ctx.correlation_id));
}

}  // namespace tavrin::server

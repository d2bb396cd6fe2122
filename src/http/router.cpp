/*
 * Serves one request under /v1/ by walking the operation table in its order: the first entry whose
 * verb and path fit, and whose name has a handler in kRouteHandlers, is the one called. The path
 * is cut into segments once, and the values of its `{name}` segments reach the handler through
 * Route. Handlers build their arguments from headers, body and path, then hand the service's
 * result or error envelope back unchanged, except that registration and resumption add an HTTP
 * session to the answer. route_operation makes the same walk without calling a handler, so a
 * change to the matching belongs in both.
 */
#include "http/router.hpp"

#include <vector>

#include "http/client_sessions.hpp"
#include "http/rules.hpp"
#include "protocol/checkpoint.hpp"
#include "protocol/client.hpp"
#include "protocol/execution.hpp"
#include "protocol/grants.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/operations.hpp"
#include "protocol/session.hpp"
#include "protocol/session_ops.hpp"
#include "runtime/runtime.hpp"
#include "server/params.hpp"
#include "server/service.hpp"

namespace tavrin::http {

namespace {

using Json = nlohmann::json;
using server::ServiceResult;

// Passed to replay_events on every call of the events route; no header or body member changes it.
constexpr std::uint64_t kEventPageLimit = 256;

// Leading slashes are all dropped, but empty segments further on are kept: "//v1/a/" gives "v1",
// "a" and "". A query, if there is one, stays part of the segment it stands in.
std::vector<std::string> split_path(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::vector<std::string> out;
    // An empty path or one of slashes only gives no segments, so callers test for that before they
    // read seg[0].
    if (path.empty()) return out;
    for (;;) {
        const std::size_t slash = path.find('/');
        // Without a further slash the count is npos and substr takes the whole rest, so the last
        // segment needs no case of its own.
        out.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Turns a decoding failure into an invalid_request envelope with the decoder's message. An absent
// body arrives as null and goes through the decoder like any other value.
template <class T>
ServiceResult<T> decode_body(const RouteRequest& r) {
    auto decoded = json::decode<T>(r.body);
    if (!decoded)
        return unexpected(server::invalid_request_error(std::move(decoded.error().message), r.ctx.correlation_id));
    return std::move(decoded).value();
}

// Routes that take a typed request from the body; `fill` may adjust it from the path.
template <class T, class Op, class Fill>
ServiceResult<Json> typed(const RouteRequest& r, Op op, Fill fill) {
    auto request = decode_body<T>(r);
    if (!request) return unexpected(std::move(request).error());
    // Runs after decoding and before `op`: the path can complete a request that decoded, but
    // cannot rescue one that did not.
    fill(*request);
    return op(*request);
}

constexpr auto kNoFill = [](auto&) {};

// The service registers or resumes the client first; then the store issues an HTTP session for it,
// and the session's token, id and expiry are added to the service's answer.
ServiceResult<Json> register_or_resume(RouteRequest& r, server::TavrinService& service,
                                       HttpClientSessionStore& sessions, bool resume) {
    auto request = decode_body<protocol::RegisterClientRequest>(r);
    if (!request) return unexpected(std::move(request).error());
    auto response = resume ? service.resume_client(r.ctx, r.shared_auth, *request)
                           : service.register_client(r.ctx, r.shared_auth, *request);
    // A refusal ends here, so no HTTP session is issued for a client the service turned down.
    if (!response) return response;
    std::string client_id;
    // The id comes from the service's answer, not from the request. It stays empty when the answer
    // has no string "client_id".
    if (response->is_object()) {
        auto it = response->find("client_id");
        if (it != response->end() && it->is_string()) client_id = it->get<std::string>();
    }
    auto issued = sessions.issue(client_id, request->client_instance_id);
    if (!issued) return unexpected(server::http_internal_error(issued.error().message, r.ctx.correlation_id));
    Json out = std::move(response).value();
    // The session members can only be added to an object, where they replace members of the same
    // names; any other value is returned as it came.
    if (out.is_object()) {
        out["http_client_session"] = issued->token;
        out["http_session_id"] = issued->record.http_session_id;
        out["http_session_expires_at"] = platform::format_rfc3339(issued->record.expires_at);
    }
    return out;
}

// The token is taken from the header alone; the body is not looked at. A missing header is
// answered here, while a token the store refuses gets the store's own envelope.
ServiceResult<Json> revoke_client_session(const RouteRequest& r, HttpClientSessionStore& sessions) {
    const std::string* token = nullptr;
    if (auto it = r.headers.find("x-tavrin-client-session"); it != r.headers.end()) token = &it->second;
    if (token == nullptr)
        return unexpected(protocol::make_error_envelope(protocol::ErrorCode::ClientNotRegistered,
                                                        "X-Tavrin-Client-Session required to revoke", false,
                                                        r.ctx.correlation_id));
    auto record = sessions.revoke(*token);
    if (!record) return unexpected(std::move(record).error());
    return Json{{"http_session_id", record->http_session_id}, {"ok", true}, {"revision", record->revision}};
}

// No runtime, a failed summary and a summary that cannot be converted all give JSON null as a
// successful value, so this route never answers with an error envelope.
ServiceResult<Json> recovery_summary(server::TavrinService& service) {
    const auto& runtime = service.runtime();
    if (!runtime) return Json(nullptr);
    auto summary = runtime->recovery_summary();
    if (!summary) return Json(nullptr);
    auto value = json::try_to_value(*summary);
    if (!value) return Json(nullptr);
    return std::move(value).value();
}

// One request on its matched route: the path's `{name}` segments by name.
struct Route {
    RouteRequest& r;
    server::TavrinService& service;
    HttpClientSessionStore& sessions;
    // Views, not copies: the names point into the operation table and the values into the caller's
    // segment vector, which must outlive this Route.
    std::vector<std::pair<std::string_view, std::string_view>> path_values;

    // A name the matched pattern does not have gives an empty string, not an error, so the names
    // used in handlers must agree with the `{name}` segments of the operation table.
    std::string path_value(std::string_view name) const {
        for (const auto& [key, value] : path_values)
            if (key == name) return std::string(value);
        return {};
    }
};

using RouteFn = ServiceResult<Json> (*)(Route&);

// The service method is a template argument, so each instantiation is a plain function that fits
// RouteFn and can stand in the constexpr table. Nothing is taken from the path: the request goes
// to the service as the body states it.
template <class T, auto Op>
ServiceResult<Json> typed_route(Route& c) {
    return typed<T>(
        c.r, [&](const T& q) { return (c.service.*Op)(c.r.ctx, c.r.auth, q); }, kNoFill);
}

// A session operation whose body may leave the session to the path.
template <class T, auto Op>
ServiceResult<Json> session_route(Route& c) {
    const std::string path_session = c.path_value("session_id");
    return typed<T>(
        c.r, [&](const T& q) { return (c.service.*Op)(c.r.ctx, c.r.auth, q); },
        [&path_session](T& q) {
            // A session named in the body wins; the path's is used only when the decoded field is
            // empty.
            if (q.session_id.empty()) q.session_id = path_session;
        });
}

// A read of one session for the client the headers or the body name.
template <auto Op>
ServiceResult<Json> client_session_route(Route& c) {
    // Without a client id the request ends here, before the service is called.
    auto client = required_client(c.r.ctx, c.r.headers, c.r.body);
    if (!client) return unexpected(std::move(client).error());
    return (c.service.*Op)(c.r.ctx, c.r.auth, *client, c.path_value("session_id"));
}

ServiceResult<Json> capabilities(Route& c) { return c.service.runtime_capabilities(c.r.ctx); }
ServiceResult<Json> identity(Route& c) { return c.service.runtime_identity(c.r.ctx); }
ServiceResult<Json> summary(Route& c) { return recovery_summary(c.service); }

ServiceResult<Json> list_sessions(Route& c) {
    // The client already bound to the connection comes before any id in the headers or body.
    // Unlike the routes that use required_client, having none is no error here: the service gets
    // the empty optional.
    std::optional<std::string> client = c.r.auth.client_id;
    if (!client) client = query_client_id(c.r.headers, c.r.body);
    return c.service.list_sessions(c.r.ctx, c.r.auth, client);
}

ServiceResult<Json> recovery_status(Route& c) {
    return c.service.recovery_status(c.r.ctx, c.r.auth, c.path_value("session_id"));
}

ServiceResult<Json> get_execution(Route& c) {
    return c.service.get_execution(c.r.ctx, c.r.auth, c.path_value("execution_id"));
}

ServiceResult<Json> events(Route& c) {
    auto client = required_client(c.r.ctx, c.r.headers, c.r.body);
    if (!client) return unexpected(std::move(client).error());
    std::optional<std::string_view> since_header;
    if (auto it = c.r.headers.find("x-tavrin-since"); it != c.r.headers.end()) since_header = it->second;
    // When parse_since_value yields no number, the replay is asked for from 0 instead of being
    // refused.
    const std::uint64_t since = server::parse_since_value(since_header).value_or(0);
    return c.service.replay_events(c.r.ctx, c.r.auth, *client, c.path_value("session_id"), since, kEventPageLimit);
}

ServiceResult<Json> create_checkpoint(Route& c) { return c.service.create_checkpoint(c.r.ctx, c.r.auth, c.r.body); }

ServiceResult<Json> resume_checkpoint(Route& c) {
    // Takes the body out of the request, so nothing may read c.r.body after this.
    Json params = std::move(c.r.body);
    // Tests for presence, not for emptiness as session_route does: a "checkpoint_id" that is null
    // or "" in the body is kept. A body that is not an object goes to the service as it is.
    if (params.is_object() && !params.contains("checkpoint_id"))
        params["checkpoint_id"] = c.path_value("checkpoint_id");
    return c.service.resume_checkpoint(c.r.ctx, c.r.auth, params);
}

ServiceResult<Json> register_client(Route& c) { return register_or_resume(c.r, c.service, c.sessions, false); }
ServiceResult<Json> resume_client(Route& c) { return register_or_resume(c.r, c.service, c.sessions, true); }

using S = server::TavrinService;
namespace m = protocol::method;
namespace p = protocol;

// The router's column of the operation table: how each operation with an HTTP route is served.
struct RouteHandler {
    std::string_view method;
    RouteFn fn;
};
// Looked up by operation name, so the order of the rows does not matter while names are unique. A
// new HTTP operation needs a row here as well as a verb and path in the operation table; without
// the row its path is treated as unsupported.
constexpr RouteHandler kRouteHandlers[] = {
    {m::kRuntimeIdentity, identity},
    {m::kRuntimeCapabilities, capabilities},
    {m::kRuntimeRecoverySummary, summary},
    {m::kClientRegister, register_client},
    {m::kClientResume, resume_client},
    {m::kSessionCreate, typed_route<p::CreateSessionRequestV1, &S::create_session>},
    {m::kSessionGet, client_session_route<&S::get_session>},
    {m::kSessionList, list_sessions},
    {m::kSessionClose, client_session_route<&S::close_session>},
    {m::kSessionWrite, session_route<p::WriteInputRequest, &S::write_input>},
    {m::kSessionAttach, session_route<p::AttachSessionRequest, &S::attach_session>},
    {m::kSessionDetach, session_route<p::DetachSessionRequest, &S::detach_session>},
    {m::kSessionResize, session_route<p::ResizeSessionRequest, &S::resize_session>},
    {m::kSessionGrant, typed_route<p::GrantSessionAccessRequest, &S::grant_access>},
    {m::kSessionRevoke, typed_route<p::RevokeSessionAccessRequest, &S::revoke_access>},
    {m::kSessionGrants, client_session_route<&S::list_grants>},
    {m::kSessionPermissions, client_session_route<&S::permissions>},
    {m::kSessionCan, typed_route<p::CanActionRequest, &S::can>},
    {m::kSessionRecoveryStatus, recovery_status},
    {m::kExecutionStart, typed_route<p::ExecuteRequest, &S::start_execution>},
    {m::kExecutionGet, get_execution},
    {m::kExecutionInterrupt, typed_route<p::InterruptExecutionRequest, &S::interrupt_execution>},
    {m::kExecutionTerminate, typed_route<p::TerminateExecutionRequest, &S::terminate_execution>},
    {m::kCheckpointCreate, create_checkpoint},
    {m::kCheckpointResume, resume_checkpoint},
    {m::kEventsReplay, events},
};

// Null means the operation has no handler here; both callers then go on to the next table entry.
RouteFn route_handler(std::string_view method) {
    for (const RouteHandler& h : kRouteHandlers)
        if (h.method == method) return h.fn;
    return nullptr;
}

// The route's path against the request's segments: literal segments equal, each `{name}` any
// one segment, recorded under its name (the names live in the operation table).
bool match_route(std::string_view pattern, const std::vector<std::string>& seg,
                 std::vector<std::pair<std::string_view, std::string_view>>& values) {
    // The caller reuses one vector for pattern after pattern, and a failed attempt can leave
    // values behind.
    values.clear();
    while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
    std::size_t i = 0;
    for (;; ++i) {
        const std::size_t slash = pattern.find('/');
        const std::string_view want = pattern.substr(0, slash);
        // The path ran out before the pattern did. For the pattern "/v1/a/{x}", the path "/v1/a"
        // fails here at i = 2, while "/v1/a/7" records x as "7".
        if (i >= seg.size()) return false;
        if (want.size() >= 2 && want.front() == '{' && want.back() == '}') {
            values.emplace_back(want.substr(1, want.size() - 2), seg[i]);
        } else if (want != seg[i]) {
            return false;
        }
        if (slash == std::string_view::npos) break;
        pattern.remove_prefix(slash + 1);
    }
    // The loop ends with i on the pattern's last segment, so this refuses longer paths:
    // "/v1/a/7/b" has 4 segments against i + 1 = 3.
    return i + 1 == seg.size();
}

}  // namespace

// The request is taken by value because handlers may move its body out; Route refers to this copy
// for the length of the call.
ServiceResult<Json> route_v1_request(RouteRequest r, server::TavrinService& service, HttpClientSessionStore& sessions) {
    const std::vector<std::string> seg = split_path(r.path);
    const std::string& corr = r.ctx.correlation_id;
    if (seg.empty() || seg[0] != "v1") return unexpected(server::invalid_request_error("unknown path " + r.path, corr));
    // Revoking an HTTP client session is the HTTP server's own, not an operation of the service.
    if (r.method == "POST" && seg.size() == 4 && seg[1] == "clients" && seg[2] == "session" && seg[3] == "revoke")
        return revoke_client_session(r, sessions);
    Route route{r, service, sessions, {}};
    for (const protocol::Operation& op : protocol::operations()) {
        // Verbs are compared first, so the path is matched only for operations of the same verb.
        if (op.http.verb != r.method || !match_route(op.http.path, seg, route.path_values)) continue;
        if (RouteFn fn = route_handler(op.method)) return fn(route);
    }
    // Reached by a known path with the wrong verb as well as by a path under v1 that no entry
    // fits.
    return unexpected(server::invalid_request_error("unsupported " + r.method + " " + r.path, corr));
}

// The result points to the table entry itself. The captured path values are discarded; the vector
// is there only because match_route needs one.
const protocol::Operation* route_operation(std::string_view method, std::string_view target) {
    const std::vector<std::string> seg = split_path(target);
    if (seg.empty() || seg[0] != "v1") return nullptr;
    std::vector<std::pair<std::string_view, std::string_view>> values;
    for (const protocol::Operation& op : protocol::operations()) {
        if (op.http.verb != method || !match_route(op.http.path, seg, values)) continue;
        if (route_handler(op.method) != nullptr) return &op;
    }
    return nullptr;
}

}  // namespace tavrin::http

/*
 * Turns one parsed request into the full text of its response and supplies the 401 and 408 texts
 * sent when no route runs. `answer_request` builds a request context, answers health at once,
 * binds a presented client session to the connection's auth, and hands a snapshot of that auth to
 * the router. Results and errors both end in `service_answer` or `envelope_response`, with the
 * CORS lines worked out from the request's headers. The bearer token is not checked on that path,
 * so a caller must have called `request_authorized` first for whatever needs it.
 */
#include "http/handler.hpp"

#include "http/client_sessions.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/rules.hpp"
#include "http/token_file.hpp"
#include "protocol/json/codec.hpp"
#include "protocol/operations.hpp"
#include "server/errors.hpp"
#include "server/service.hpp"

namespace tavrin::http {

namespace {

using Json = nlohmann::json;

// Yields JSON null both for an empty body and for text that does not parse, so a malformed body
// causes no error here and the router sees the same value as for a missing one.
Json parse_body(const std::string& body) {
    if (body.empty()) return nullptr;
    auto parsed = json::parse(body);
    if (!parsed) return nullptr;
    return std::move(parsed).value();
}

std::string service_answer(const server::ServiceResult<Json>& result, std::string_view cors) {
    if (result) return json_response(200, *result, cors);
    return envelope_response(result.error(), cors);
}

}  // namespace

bool answers_inline(const HttpRequest& request) {
    if (request.method != "GET" || !request.body.empty()) return false;
    // Tested before the health routes, so even a health GET that carries a session header yields
    // false. A target that matches no operation ends as false too.
    if (request.header("x-tavrin-client-session") != nullptr) return false;
    if (is_health_request(request)) return true;
    const protocol::Operation* op = route_operation(request.method, request.target);
    return op != nullptr && op->runs == protocol::Runs::Inline;
}

bool is_health_request(const HttpRequest& request) {
    return request.method == "GET" && (request.target == "/health" || request.target == "/v1/health");
}

bool is_stream_request(const HttpRequest& request) {
    return request.method == "GET" && request.target.find("/events/stream") != std::string::npos;
}

bool request_authorized(HttpShared& shared, const HttpRequest& request) {
    return authorize_bearer(request.headers, shared.token->current());
}

std::string unauthorized_response(std::string correlation_id, std::string_view cors) {
    return envelope_response(
        401,
        protocol::make_error_envelope(protocol::ErrorCode::HttpUnauthorized, "missing or invalid HTTP token", false,
                                      std::move(correlation_id), Json::object()),
        cors);
}

// Works from the head alone, so it can be used before the body has been read.
std::string refusal_without_token(const HttpRequest& head) {
    std::string correlation_id =
        is_stream_request(head) ? server::random_correlation_id() : server::new_correlation_id(platform::now_utc());
    return unauthorized_response(std::move(correlation_id), cors_lines_for(head.headers));
}

std::string request_timeout_response(std::string_view cors) {
    return envelope_response(408,
                             protocol::make_error_envelope(protocol::ErrorCode::InvalidRequest, "request timed out",
                                                           true, server::random_correlation_id(), Json::object()),
                             cors);
}

std::string answer_request(HttpShared& shared, const HttpRequest& request, server::ConnectionAuth& auth,
                           const std::string& connection_id, const std::string& peer) {
    server::RequestContext ctx = server::RequestContext::make(server::TransportKind::Http, connection_id);
    ctx.peer = peer;
    server::TavrinService& service = *shared.service;
    const std::string cors = cors_lines_for(request.headers);

    // Comes before the session lookup, so an expired or unknown session token cannot turn a health
    // answer into an error.
    if (is_health_request(request)) return service_answer(service.runtime_ready(ctx), cors);

    // A revocation names its session in this header, so it is not resolved here.
    std::string_view target = request.target;
    while (target.starts_with('/')) target.remove_prefix(1);
    // The target is compared whole once its leading slashes are gone:
    // "//v1/clients/session/revoke" matches, while the same path with a query string does not.
    const bool revoking = request.method == "POST" && target == "v1/clients/session/revoke";
    if (const std::string* token = request.header("x-tavrin-client-session"); token != nullptr && !revoking) {
        auto record = shared.sessions->resolve(*token);
        if (!record) return envelope_response(record.error(), cors);
        const std::string* instance = request.header("x-tavrin-client-instance");
        // The instance is compared only when the request and the record both name one; if either
        // leaves it out, the session binds without this check.
        if (instance != nullptr && record->client_instance_id && *instance != *record->client_instance_id) {
            return envelope_response(
                403,
                protocol::make_error_envelope(protocol::ErrorCode::ClientIdentityMismatch,
                                              "HTTP client session bound to a different client instance", false,
                                              ctx.correlation_id, Json::object()),
                cors);
        }
        auth.bind(record->client_id, record->client_instance_id);
    }
    // Must follow `bind`, because the snapshot is what the router receives as the client's
    // identity for this request.
    const server::AuthSnapshot snapshot = auth.snapshot();
    RouteRequest route{request.method, request.target, request.headers, parse_body(request.body), ctx, snapshot, auth};
    return service_answer(route_v1_request(std::move(route), service, *shared.sessions), cors);
}

}  // namespace tavrin::http

// What one HTTP server shares among its connections, and the answer to one ordinary request
// (health, bearer check, client-session binding, router). Plain code: the connection calls it
// on a blocking-work thread, or on its own for what `answers_inline` names.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "http/event_stream.hpp"
#include "http/reader.hpp"
#include "server/context.hpp"

namespace tavrin::server {
class TavrinService;
class ConnectionTracker;
}  // namespace tavrin::server

namespace tavrin::http {

class HttpBearerToken;
class HttpClientSessionStore;

struct HttpShared {
    std::shared_ptr<server::TavrinService> service;
    std::shared_ptr<HttpBearerToken> token;
    std::shared_ptr<HttpClientSessionStore> sessions;
    std::shared_ptr<server::ConnectionTracker> tracker;
    ReaderLimits reader_limits;
    StreamTiming stream_timing;
};

/// A GET whose target holds "/events/stream" anywhere.
bool is_stream_request(const HttpRequest& request);

/// The health routes: the one request served without the bearer token (a preflight is the
/// reader's own answer).
bool is_health_request(const HttpRequest& request);

/// The whole response to a request that is neither a preflight nor an event stream, and whose
/// bearer token the connection has checked (the health routes need none).
std::string answer_request(HttpShared& shared, const HttpRequest& request, server::ConnectionAuth& auth,
                           const std::string& connection_id, const std::string& peer);

/// True when `answer_request` answers this request from memory, so the thread that read it may
/// answer it: a body-less GET of the health route or of an operation that runs inline, without
/// a client session to resolve (that may read the sessions' file).
bool answers_inline(const HttpRequest& request);

/// The bearer check against the token in force (which may re-read the token file).
bool request_authorized(HttpShared& shared, const HttpRequest& request);

/// 401 http_unauthorized "missing or invalid HTTP token", with `cors` (whole head lines) in its head.
std::string unauthorized_response(std::string correlation_id, std::string_view cors = {});

/// The 401 for the head of a request that needs the token and lacks it: an event stream's
/// carries a random correlation id, any other request's that of a request context.
std::string refusal_without_token(const HttpRequest& head);

/// 408 invalid_request "request timed out", retryable.
std::string request_timeout_response(std::string_view cors = {});

}  // namespace tavrin::http

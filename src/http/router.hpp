// The REST router: the routes under /v1/ are the operation table's (protocol::operations()),
// each served by one operation of the service, and the revocation of an HTTP client session.
// It runs on a blocking-work thread, one request at a time per connection, and writes nothing
// itself.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http/reader.hpp"
#include "server/context.hpp"
#include "server/errors.hpp"

namespace tavrin::protocol {
struct Operation;
}
namespace tavrin::server {
class TavrinService;
}

namespace tavrin::http {

class HttpClientSessionStore;

struct RouteRequest {
    const std::string& method;
    const std::string& path;  // the target as received: nothing decoded, no query split off
    const HeaderMap& headers;
    nlohmann::json body;  // null when absent or not JSON
    const server::RequestContext& ctx;
    const server::AuthSnapshot& auth;
    server::ConnectionAuth& shared_auth;  // bound by registration and resumption
};

/// The route's JSON value (answered 200) or the envelope to answer with.
server::ServiceResult<nlohmann::json> route_v1_request(RouteRequest request, server::TavrinService& service,
                                                       HttpClientSessionStore& sessions);

/// The operation `route_v1_request` would serve this verb and target with, or null (unknown
/// paths, the revocation of an HTTP client session).
const protocol::Operation* route_operation(std::string_view method, std::string_view target);

}  // namespace tavrin::http

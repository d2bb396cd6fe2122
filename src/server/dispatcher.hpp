// The JSON-RPC method dispatcher shared by the line transports: bad lines, the method table,
// the registration rule, params decoding and the answer of each request.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/jsonrpc.hpp"
#include "server/context.hpp"
#include "server/service.hpp"

namespace tavrin::server {

/// The state one JSON-RPC connection keeps between its requests.
struct JsonRpcConnection {
    std::string connection_id = new_connection_id();
    TransportKind transport = TransportKind::Unix;
    std::shared_ptr<ConnectionAuth> auth = std::make_shared<ConnectionAuth>();
    std::optional<PeerCredentials> peer_credentials;
};

/// What one request or line produced.
struct DispatchOutcome {
    std::optional<protocol::JsonRpcResponse> response;  // none for a notification
    bool shutdown_requested = false;                    // daemon/shutdown or shutdown was accepted
    std::optional<std::string> result_text;             // the result as written JSON text, when made so
    std::size_t result_offset = 0;                      // where the result begins in result_text
};

/// The answer text of one line (no line feed), if any.
struct LineOutcome {
    std::optional<std::string> reply;
    bool shutdown_requested = false;
};

/// A line read as far as its method: either already answered (a batch or a line that is not
/// a request) or a request waiting to run.
struct PreparedLine {
    RequestContext ctx;
    std::optional<LineOutcome> answered;
    std::optional<protocol::JsonRpcRequest> request;
};

class JsonRpcDispatcher {
public:
    explicit JsonRpcDispatcher(std::shared_ptr<TavrinService> service);

    TavrinService& service() const { return *service_; }

    /// One line without its line feed. A batch array, or a line that does not read as a
    /// request, is answered without an id; a notification is carried out and not answered.
    LineOutcome handle_line(JsonRpcConnection& connection, std::string_view line) const;

    /// handle_line in two steps, so that a transport can answer the cheap requests where it
    /// read them and hand the rest to threads that may block.
    PreparedLine prepare_line(const JsonRpcConnection& connection, std::string_view line) const;
    LineOutcome finish_line(JsonRpcConnection& connection, PreparedLine prepared) const;
    /// Whether finishing the line touches no disk and waits on no long-held lock.
    static bool runs_without_blocking(const PreparedLine& prepared);

    /// The answer to a line longer than max_jsonrpc_line_bytes: -32600 "payload too large".
    std::string oversized_line_reply(const JsonRpcConnection& connection) const;

    /// Runs one request: unknown method, then the registration rule, then the method.
    DispatchOutcome dispatch(const RequestContext& ctx, JsonRpcConnection& connection,
                             const protocol::JsonRpcRequest& request) const;

private:
    std::shared_ptr<TavrinService> service_;
};

/// Whether the dispatcher has a method of this name.
bool is_known_method(std::string_view method);
/// The method names, in table order.
std::vector<std::string_view> known_methods();
/// Whether a method is answered on a connection that has no registered client.
bool method_needs_registration(std::string_view method);

}  // namespace tavrin::server

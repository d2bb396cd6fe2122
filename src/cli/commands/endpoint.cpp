// `tavrin endpoint`: where and how a client connects, answered from an in-process runtime on
// the data directory (read-only beside a live daemon).
#include "cli/commands/endpoint.hpp"

#include "cli/command.hpp"
#include "cli/discovery.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "protocol/client.hpp"
#include "protocol/json/writer.hpp"
#include "runtime/runtime.hpp"

namespace tavrin::cli {

namespace grammar {
namespace {

// Describes every transport a client could use, as one JSON document. The handler combines what an
// in-process runtime reports with a live test of the daemon's socket, fills one entry for each
// transport, and writes them through a streaming writer into a string. That string is printed once
// it is complete, so a failure halfway leaves standard output empty.
constexpr CommandSpec kEndpoint =
    leaf("endpoint", "Print the discovered Unix socket / endpoint JSON for SDK clients", kJsonOnly);

}  // namespace
}  // namespace grammar

namespace fs = std::filesystem;

namespace {

// Gives the argument list a client can launch: "--mcp" becomes tavrin, serve, --mcp.
std::vector<std::string> serve_command(std::string_view option) { return {"tavrin", "serve", std::string(option)}; }

}  // namespace

// The decoded command is not read: --json is accepted but the output is JSON either way.
static CommandResult endpoint_command(CliCommand&, const RunContext& context) {
    auto rt = open_runtime(context.data_dir);
    if (!rt) return unexpected(std::move(rt).error());
    const protocol::RuntimeEndpointInfo info = (*rt)->endpoint_info(std::nullopt);
    const fs::path socket = daemon_socket(context.data_dir);

    // The first value is tested live, so it changes as the daemon comes and goes; the stdio and
    // mcp entries depend on built() instead.
    protocol::IntegrationEndpoint unix_entry{socket_accepts_connections(socket), socket, std::nullopt, std::nullopt,
                                             std::nullopt};
    protocol::IntegrationEndpoint stdio_entry{built("serve --stdio"), std::nullopt, serve_command("--stdio"),
                                              std::nullopt, std::nullopt};
    protocol::IntegrationEndpoint mcp_entry{built("serve --mcp"), std::nullopt, serve_command("--mcp"), std::nullopt,
                                            std::nullopt};
    // No ACP front exists; the entry is listed so that clients see the whole transport set.
    protocol::IntegrationEndpoint acp_entry{false, std::nullopt, serve_command("--acp"), std::nullopt, std::nullopt};
    // HTTP needs both an address reported by the runtime and support for `serve --http`.
    protocol::IntegrationEndpoint http_entry{info.http.has_value() && built("serve --http"), std::nullopt, std::nullopt,
                                             info.http, std::string("bearer")};

    // The writer reports a failure by throwing; the handler below turns it into an ordinary
    // command error.
    try {
        json::StringSink sink;
        json::Writer w(sink, json::Writer::Layout::Pretty);
        w.begin_object();
        w.key("protocol_versions");
        w.begin_array();
        w.string(protocol::kProtocolVersion);
        w.end_array();
        w.key("preferred_transport");
        w.string("unix_jsonrpc");
        w.key("transports");
        w.begin_object();
        protocol::write_integration_endpoint(w, "unix_jsonrpc", unix_entry);
        protocol::write_integration_endpoint(w, "stdio_jsonrpc", stdio_entry);
        protocol::write_integration_endpoint(w, "mcp", mcp_entry);
        protocol::write_integration_endpoint(w, "acp", acp_entry);
        protocol::write_integration_endpoint(w, "http", http_entry);
        w.end_object();
        w.key("unix_socket");
        // Written even when nothing is listening, so a client learns where the socket would be.
        w.path(socket.native());
        w.key("http");
        if (info.http) {
            w.string(*info.http);
        } else {
            // An explicit null keeps the key present for readers when there is no HTTP address.
            w.null();
        }
        w.key("stdio");
        // This flag and `mcp` come from the runtime's own information, not from the entries above.
        w.boolean(info.stdio);
        w.key("mcp");
        w.boolean(info.mcp);
        w.end_object();
        print_line(sink.out);
    } catch (const json::WriteFailure& failure) {
        return unexpected(CommandError{failure.message, {}});
    }
    return 0;
}

namespace {

Result<void> decode_endpoint(ArgReader& r, CliCommand& out) { return store(out, EndpointCommand{r.flag("json")}); }

}  // namespace

constinit const CommandDef commands::endpoint{grammar::kEndpoint, decode_endpoint, endpoint_command};

}  // namespace tavrin::cli

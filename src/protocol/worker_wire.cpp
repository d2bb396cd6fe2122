/*
 * Turns typed worker messages into frame text and back through the JSON codec, and raw terminal
 * bytes into base64 and back. Line feeds are neither added nor stripped here.
 */
#include "protocol/worker_wire.hpp"

#include "platform/base64.hpp"

namespace tavrin::protocol {

// Needs no Result: a request holds no path, the one member type whose text can fail.
std::string client_request_text(const ClientRequest& request) { return json::to_compact(request); }

Result<std::string> server_message_text(const ServerMessage& message) { return json::try_to_compact(message); }

Result<void> append_server_message_text(std::string& out, const ServerMessage& message) {
    // The codec writes straight into `out`, so a failure can leave part of a message behind the
    // earlier text; cutting back to this length removes it.
    const std::size_t before = out.size();
    try {
        json::AppendSink sink(out);
        json::Writer w(sink, json::Writer::Layout::Compact);
        json::Codec<ServerMessage>::write(w, message);
        return {};
    } catch (json::WriteFailure& f) {
        out.resize(before);
        return unexpected(Error{std::move(f.message)});
    }
}

json::ReadResult<ClientRequest> read_client_request(std::string_view frame) {
    return json::read_text<ClientRequest>(frame);
}

json::ReadResult<ServerMessage> read_server_message(std::string_view frame) {
    return json::read_text<ServerMessage>(frame);
}

ClientRequest input_request(std::string_view bytes) { return WorkerInput{platform::base64_encode(bytes), "base64"}; }

std::optional<std::string> input_bytes(const WorkerInput& input) {
    // The match is exact: "aGk=" gives "hi" under "base64" but its own four characters under
    // "BASE64".
    if (input.encoding != "base64") return input.data;
    auto decoded = platform::base64_decode(input.data);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

std::optional<std::string> output_bytes(const WorkerOutput& output) {
    auto decoded = platform::base64_decode(output.data);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

const std::optional<std::string>& record_generation(const ServerMessage& message) {
    // Static because a reference is returned, which must outlive the call for hello messages too.
    static const std::optional<std::string> none;
    if (const auto* e = std::get_if<WorkerEventMessage>(&message)) return e->generation;
    if (const auto* o = std::get_if<WorkerOutput>(&message)) return o->generation;
    return none;
}

}  // namespace tavrin::protocol

/*
 * Builds the small answers to session requests and carries raw bytes through JSON as base64 text,
 * with both output paths using the same encoder.
 */
#include "protocol/session_ops.hpp"

#include "platform/base64.hpp"

namespace tavrin::protocol {

nlohmann::json write_input_answer(std::uint64_t bytes_written) {
    return nlohmann::json{{"bytes_accepted", bytes_written}, {"ok", true}};
}

nlohmann::json ok_answer() { return nlohmann::json{{"ok", true}}; }

}  // namespace tavrin::protocol

namespace tavrin::json {

protocol::Base64Bytes Codec<protocol::Base64Bytes>::read(Reader& r) {
    auto decoded = platform::base64_decode(r.string("a string"));
    // fail must not return here, since the next line reads decoded without another check.
    if (!decoded) r.fail(std::move(decoded.error()));
    return protocol::Base64Bytes{std::move(*decoded)};
}

void Codec<protocol::Base64Bytes>::write(Writer& w, const protocol::Base64Bytes& v) {
    w.string(platform::base64_encode(v.bytes));
}

nlohmann::json Codec<protocol::Base64Bytes>::to_value(const protocol::Base64Bytes& v) {
    return nlohmann::json(platform::base64_encode(v.bytes));
}

}  // namespace tavrin::json

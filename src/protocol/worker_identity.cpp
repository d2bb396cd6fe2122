/*
 * Binds the worker identity to the shared JSON codec, so decoding a value, parsing a text and
 * writing all follow the struct's one field list.
 */
#include "protocol/worker_identity.hpp"

namespace tavrin::protocol {

json::ReadResult<WorkerIdentity> decode_worker_identity(const nlohmann::json& value) {
    return json::decode<WorkerIdentity>(value);
}

json::ReadResult<WorkerIdentity> read_worker_identity_text(std::string_view text) {
    return json::read_text<WorkerIdentity>(text);
}

Result<std::string> worker_identity_text(const WorkerIdentity& identity) { return json::try_to_compact(identity); }

}  // namespace tavrin::protocol

// Checkpoint records in their integrity envelope: checkpoints/<stem>.json.
#include "runtime/durable/checkpoint_integrity.hpp"
#include "runtime/durable/record_file.hpp"
#include "runtime/durable/store.hpp"

namespace tavrin::runtime::durable {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissingBinding = "missing checkpoint integrity binding";

// Works on the raw JSON so that a file without the binding can be told apart from an envelope that
// fails to decode. The string test must precede get_ref, which throws on another type.
bool has_integrity_binding(const nlohmann::json& value) {
    if (!value.is_object()) return false;
    auto it = value.find("schema");
    return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == kCheckpointIntegritySchema;
}

}  // namespace

DurableResult<void> DurableStore::save_checkpoint(const protocol::TavrinCheckpoint& checkpoint) const {
    if (auto ok = check_directories(checkpoint_path(checkpoint.checkpoint_id)); !ok) return ok;
    return write_record_atomic(checkpoint_path(checkpoint.checkpoint_id), make_checkpoint_envelope(checkpoint));
}

// Checks run from cheap to specific: existence, binding marker, decoding, then digest and client.
// Passing no client id loads the checkpoint whoever owns it.
DurableResult<CheckpointLoad> DurableStore::load_checkpoint_for_client(
    std::string_view checkpoint_id, std::optional<std::string_view> client_id) const {
    const fs::path path = checkpoint_path(checkpoint_id);
    // An absent file is an ordinary outcome, returned as a default CheckpointLoad rather than as
    // an error.
    if (!path_exists(path)) return CheckpointLoad{};

    auto value = read_json_record_file(path);
    if (!value) return unexpected(std::move(value).error());

    // The quarantine result is dropped on purpose: the caller gets the corruption error even if
    // the file could not be moved.
    if (!has_integrity_binding(*value)) {
        (void)quarantine_file(path, kMissingBinding);
        return unexpected(DurableError::corrupt(path, std::string(kMissingBinding)));
    }

    auto envelope = json::decode<CheckpointIntegrityEnvelope>(*value);
    if (!envelope) return unexpected(DurableError::corrupt(path, std::move(envelope).error().message));

    if (auto verified = verify_checkpoint_integrity(*envelope, client_id); !verified) {
        const auto& failure = verified.error();
        // Reported as a status, not an error, because the record itself is intact.
        if (failure.kind == CheckpointIntegrityError::Kind::ClientBindingMismatch) {
            // Another client asking must not be able to destroy the owner's checkpoint.
            return CheckpointLoad{CheckpointLoad::Status::ClientBindingMismatch, std::nullopt};
        }
        (void)quarantine_file(path, failure.message());
        return unexpected(DurableError::corrupt(path, std::string(failure.message())));
    }
    return CheckpointLoad{CheckpointLoad::Status::Loaded, std::move(envelope->checkpoint)};
}

}  // namespace tavrin::runtime::durable

// The integrity envelope of checkpoint files: a SHA-256 digest over a canonical text of the
// checkpoint binds the stored content, and the checkpoint's client binds who may load it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "protocol/checkpoint.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::runtime::durable {

inline constexpr std::string_view kCheckpointIntegritySchema = "tavrin.checkpoint.integrity.v1";

/// A checkpoint file's content.
struct CheckpointIntegrityEnvelope {
    std::string schema{kCheckpointIntegritySchema};
    std::string content_hash;
    protocol::TavrinCheckpoint checkpoint;

    static constexpr std::string_view json_name = "CheckpointIntegrityEnvelope";
    template <class = void>
    static const auto& json_fields() {
        using T = CheckpointIntegrityEnvelope;
        static const auto f =
            json::fields(json::field("schema", &T::schema), json::field("content_hash", &T::content_hash),
                         json::field("checkpoint", &T::checkpoint));
        return f;
    }
};

/// The envelope of `checkpoint` with its freshly computed digest.
CheckpointIntegrityEnvelope make_checkpoint_envelope(const protocol::TavrinCheckpoint& checkpoint);

/// The compact text that is hashed: all fourteen members, keys sorted at every level, null for
/// an absent execution id, process identity, terminal state or summary (absent members inside
/// the process identity are left out), the creation time ending "+00:00" and the resume mode
/// by its capitalised name ("EventReplayOnly"). A non-UTF-8 executable is taken lossily.
std::string checkpoint_canonical_text(const protocol::TavrinCheckpoint& checkpoint);

/// SHA-256 of the canonical text as 64 lower-case hexadecimal digits.
std::string checkpoint_content_hash(const protocol::TavrinCheckpoint& checkpoint);

struct CheckpointIntegrityError {
    enum class Kind { Missing, Mismatch, ClientBindingMismatch };
    Kind kind = Kind::Missing;
    std::string expected;  // Mismatch: the stored digest
    std::string actual;    // Mismatch: the recomputed digest

    /// "checkpoint integrity missing", "checkpoint integrity mismatch",
    /// "checkpoint client binding mismatch".
    std::string_view message() const;
};

/// Checks, in order, the schema (byte for byte), the digest (byte for byte, so an upper-case
/// digest fails) and, when a client is named, that it is the checkpoint's client.
Expected<void, CheckpointIntegrityError> verify_checkpoint_integrity(const CheckpointIntegrityEnvelope& envelope,
                                                                     std::optional<std::string_view> expected_client);

}  // namespace tavrin::runtime::durable

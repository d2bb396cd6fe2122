/*
 * Renders a checkpoint as one fixed text, hashes that text, and builds or checks the envelope that
 * carries the digest. Making and verifying share the same rendering, so a change to a member's
 * name, presence or format makes envelopes stored earlier fail as mismatched. Verification hashes
 * the decoded checkpoint rather than the file's bytes, so spacing and member order in the file do
 * not affect the result.
 */
#include "runtime/durable/checkpoint_integrity.hpp"

#include "platform/digest.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "protocol/json/writer.hpp"

namespace tavrin::runtime::durable {

namespace {

nlohmann::json optional_text(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::string checkpoint_canonical_text(const protocol::TavrinCheckpoint& c) {
    // nlohmann::json keeps object members in byte order of their keys, at every level.
    nlohmann::json o = nlohmann::json::object();
    // The members are listed by hand, so a field added to the checkpoint is not covered by the
    // digest until it is set here.
    o["schema_version"] = c.schema_version;
    o["checkpoint_id"] = c.checkpoint_id;
    o["session_id"] = c.session_id;
    o["client_id"] = c.client_id;
    o["correlation_id"] = c.correlation_id;
    o["lane_id"] = c.lane_id;
    o["workspace_fingerprint"] = c.workspace_fingerprint;
    o["execution_id"] = optional_text(c.execution_id);
    if (c.process_identity) {
        const auto& p = *c.process_identity;
        nlohmann::json pi = nlohmann::json::object();
        pi["pid"] = p.pid;
        pi["executable"] = platform::from_utf8_lossy(p.executable.native());
        // Leaving a member out and writing it as null give different texts and therefore different
        // digests, so this choice is part of the format.
        if (p.process_group_id) pi["process_group_id"] = *p.process_group_id;
        if (p.start_time) pi["start_time"] = *p.start_time;
        o["process_identity"] = std::move(pi);
    } else {
        o["process_identity"] = nullptr;
    }
    if (c.terminal_state) {
        o["terminal_state"] = {{"cols", c.terminal_state->cols},
                               {"rows", c.terminal_state->rows},
                               {"mode", std::string(json::enum_name(c.terminal_state->mode))}};
    } else {
        o["terminal_state"] = nullptr;
    }
    o["last_event_cursor"] = c.last_event_cursor;
    o["continuation_summary"] = optional_text(c.continuation_summary);
    // The suffix is pinned because "Z" and "+00:00" name the same instant but would hash
    // differently.
    o["created_at"] = platform::format_rfc3339(c.created_at, platform::UtcSuffix::PlusZero);
    o["resume_mode"] = std::string(protocol::capitalised_name(c.resume_mode));
    return json::to_compact(o);
}

std::string checkpoint_content_hash(const protocol::TavrinCheckpoint& checkpoint) {
    return platform::sha256_hex(checkpoint_canonical_text(checkpoint));
}

// The schema comes from the envelope's member default, which is the value verification compares
// against.
CheckpointIntegrityEnvelope make_checkpoint_envelope(const protocol::TavrinCheckpoint& checkpoint) {
    CheckpointIntegrityEnvelope e;
    e.content_hash = checkpoint_content_hash(checkpoint);
    e.checkpoint = checkpoint;
    return e;
}

std::string_view CheckpointIntegrityError::message() const {
    switch (kind) {
        case Kind::Missing:
            return "checkpoint integrity missing";
        case Kind::Mismatch:
            return "checkpoint integrity mismatch";
        case Kind::ClientBindingMismatch:
            return "checkpoint client binding mismatch";
    }
    return "";
}

Expected<void, CheckpointIntegrityError> verify_checkpoint_integrity(const CheckpointIntegrityEnvelope& envelope,
                                                                     std::optional<std::string_view> expected_client) {
    // A different schema is reported as Missing before any hashing, since the digest rule applies
    // only to this schema.
    if (envelope.schema != kCheckpointIntegritySchema) {
        return unexpected(CheckpointIntegrityError{CheckpointIntegrityError::Kind::Missing, {}, {}});
    }
    std::string actual = checkpoint_content_hash(envelope.checkpoint);
    if (actual != envelope.content_hash) {
        return unexpected(CheckpointIntegrityError{CheckpointIntegrityError::Kind::Mismatch, envelope.content_hash,
                                                   std::move(actual)});
    }
    // Checked last, so a client mismatch implies that the content matched its digest;
    // load_checkpoint_for_client() relies on this to leave the file alone. Without a named client
    // the check is skipped.
    if (expected_client && *expected_client != envelope.checkpoint.client_id) {
        return unexpected(CheckpointIntegrityError{CheckpointIntegrityError::Kind::ClientBindingMismatch, {}, {}});
    }
    return {};
}

}  // namespace tavrin::runtime::durable

/*
 * Keeps one request's progress in a JSON file and reads it back. Saving encodes the record, writes
 * it to a temporary file and renames that over the target, so a reader of the target name meets
 * the old record or the new one, not half of one. Loading runs the other way, from raw bytes
 * through a UTF-8 check to the parser. Both test the id before anything else, because it becomes
 * part of a path.
 */
#include "intent/checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/ids.hpp"
#include "platform/utf8.hpp"

namespace tavrin::intent {

namespace {

using Kind = CheckpointError::Kind;

Unexpected<CheckpointError> fail(Kind kind, std::string detail) {
    return unexpected(CheckpointError{kind, std::move(detail)});
}

Unexpected<CheckpointError> io_failure(int err) { return fail(Kind::Io, platform::os_error_text(err)); }

}  // namespace

std::string_view phase_display_name(PipelinePhase phase) {
    // Must stay in the order of the PipelinePhase enumerators, because the value is the index:
    // Verifying is 6 and picks the seventh name. A new phase needs its name at the matching place.
    constexpr std::string_view names[] = {"ActionUnderstood",
                                          "WaitingForClarification",
                                          "WaitingForApproval",
                                          "WaitingForHarness",
                                          "Running",
                                          "WaitingForPermission",
                                          "Verifying",
                                          "Completed",
                                          "Failed",
                                          "Cancelled"};
    return names[static_cast<std::size_t>(phase)];
}

// Fields not set here keep their defaults: no harness, no steps and no error category.
ContinuationCheckpoint ContinuationCheckpoint::create(ActionIntent intent) {
    ContinuationCheckpoint c;
    c.request_id = platform::uuid_v4();
    c.intent = std::move(intent);
    c.execution_phase = PipelinePhase::ActionUnderstood;
    c.approval_state = "pending";
    c.verification_state = "not_started";
    c.updated_at = platform::now_utc();
    return c;
}

std::string CheckpointError::message() const {
    switch (kind) {
        case Kind::Io:
            return "io error: " + detail;
        case Kind::Corrupt:
            return "corrupt checkpoint: " + detail;
        case Kind::NotFound:
            return "checkpoint not found: " + detail;
    }
    return {};
}

bool is_request_id(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        // The hyphens split the digits 8-4-4-4-12: 32 digits and 4 hyphens make the 36 characters
        // tested above. The UUID version and variant digits are not examined.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

Expected<void, CheckpointError> CheckpointStore::save(const ContinuationCheckpoint& checkpoint) const {
    // A record whose id could name a path elsewhere is never written.
    if (!is_request_id(checkpoint.request_id))
        return fail(Kind::Corrupt, "invalid request id: " + checkpoint.request_id);

    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return io_failure(ec.value());

    const std::filesystem::path target = dir_ / (checkpoint.request_id + ".json");
    // Kept in the same directory as the target, so the rename stays within one file system and can
    // replace the file in one step.
    const std::filesystem::path temp = dir_ / (checkpoint.request_id + ".json.tmp");

    // Encoded before the file is opened, so a record that cannot be encoded leaves the disk files
    // as they were.
    auto text = json::try_to_pretty(checkpoint);
    if (!text) return fail(Kind::Corrupt, text.error().message);

    // O_TRUNC clears what an interrupted save may have left behind, and O_NOFOLLOW makes the open
    // fail if the temporary name is a symbolic link.
    platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return io_failure(errno);
    if (auto written = platform::write_all(fd.get(), *text); !written) return fail(Kind::Io, written.error().message);
    // Closed by hand because close can report a late write error, which must stop the rename.
    // Releasing the descriptor first keeps it from being closed twice.
    if (::close(fd.release()) != 0) return io_failure(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return io_failure(errno);
    return {};
}

Expected<ContinuationCheckpoint, CheckpointError> CheckpointStore::load(std::string_view request_id) const {
    if (!is_request_id(request_id)) return fail(Kind::NotFound, std::string(request_id));
    const std::filesystem::path path = dir_ / (std::string(request_id) + ".json");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(Kind::NotFound, std::string(request_id));

    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return io_failure(errno);
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_failure(errno);
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // Bytes that are not UTF-8 count as Io; Corrupt is kept for readable text that does not parse
    // as a checkpoint.
    if (!platform::is_valid_utf8(text)) return fail(Kind::Io, "stream did not contain valid UTF-8");

    auto parsed = json::read_text<ContinuationCheckpoint>(text);
    if (!parsed) return fail(Kind::Corrupt, std::move(parsed.error().message));
    return std::move(parsed).value();
}

}  // namespace tavrin::intent

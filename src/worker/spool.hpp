// A session worker's spool: every event and output message it emitted, one compact JSON line
// each, in emission order, flushed to disk before the message goes anywhere else. A daemon that
// attaches later reads what it missed from here.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/worker_wire.hpp"
#include "worker/error.hpp"

namespace tavrin::worker {

/// A handle on one spool file; every operation opens the file anew. No lock is taken:
/// the worker appends one record at a time.
class Spool {
public:
    /// Makes sure the file exists with mode 0600 and is not a symbolic link. An unterminated
    /// last line (left by an append that never completed) is cut off.
    static WorkerResult<Spool> open(const std::filesystem::path& path);
    /// A handle that only reads: the file is left as it is, since a live worker may be
    /// appending to it.
    static Spool reading(std::filesystem::path path) { return Spool(std::move(path)); }

    /// Appends an event or output message and flushes it to disk; other messages are skipped.
    WorkerResult<void> append(const protocol::ServerMessage& message) const;
    /// Appends the event and output messages among `messages` with one write and one sync.
    /// On failure the file is cut back to where the append began, so that no part of it stays
    /// behind to be taken for written.
    WorkerResult<void> append_all(const std::vector<protocol::ServerMessage>& messages) const;
    /// Appends records already written as text (whole lines, each ending in a line feed) with
    /// one write and one sync; cut back like append_all on failure.
    WorkerResult<void> append_lines(std::string_view lines) const;

    /// The records whose sequence is greater than `after_sequence`, in file order. A missing
    /// file reads as empty; an unterminated last line that does not parse is taken for a
    /// record still being written and passed over. With `generation`, the records that name
    /// another generation are passed over without being decoded (those that name none are kept).
    WorkerResult<std::vector<protocol::ServerMessage>> read_after(
        std::uint64_t after_sequence, std::optional<std::string_view> generation = std::nullopt) const;

    /// As read_after, but reading the file from its end back, and only to the newest record at
    /// or below `after_sequence`: for the few records a reader that followed the worker has not
    /// seen. The records of one worker (and those that name none) lie in the file in sequence
    /// order.
    WorkerResult<std::vector<protocol::ServerMessage>> read_newest_after(
        std::uint64_t after_sequence, std::optional<std::string_view> generation = std::nullopt) const;

    const std::filesystem::path& path() const { return path_; }

private:
    explicit Spool(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

/// The event sequence of an event or output record, a hello_ok's last sequence; none for
/// hello_err.
std::optional<std::uint64_t> record_sequence(const protocol::ServerMessage& message);

/// True when an event record of type "session.completed" is among the records.
bool spool_is_terminal(const std::vector<protocol::ServerMessage>& records);

}  // namespace tavrin::worker

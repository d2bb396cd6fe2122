// Frames of the worker protocol: one JSON text followed by a line feed, at most 1 MiB.
//
// A connection's `pending` buffer holds bytes received but not yet delivered. It belongs to the
// connection and is passed to every read, so a reader that stops waiting loses nothing: bytes
// move into `pending` as soon as a read completes.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "worker/error.hpp"

namespace tavrin::worker {

inline constexpr std::size_t kMaxFrameBytes = 1048576;
inline constexpr std::size_t kFrameReadChunk = 8192;

/// The next complete frame already in `pending` (removed with its line feed), none when more
/// bytes are needed, or "worker frame exceeds 1 MiB". `scan_from` skips bytes already known to
/// hold no line feed.
WorkerResult<std::optional<std::string>> take_buffered_frame(std::string& pending, std::size_t scan_from = 0);

/// One read of up to 8192 bytes appended to `pending`; the number of bytes read, 0 at end of
/// stream. Only call when the descriptor is readable or blocking is acceptable.
WorkerResult<std::size_t> fill_pending(int fd, std::string& pending);

struct FrameRead {
    enum class Kind { Frame, EndOfStream, TimedOut } kind = Kind::Frame;
    std::string frame;
};

/// Reads the next frame, waiting until `deadline` when one is given. End of stream between
/// frames is EndOfStream; inside a frame it fails with "truncated worker frame".
WorkerResult<FrameRead> read_worker_frame(int fd, std::string& pending,
                                          std::optional<std::chrono::steady_clock::time_point> deadline = {});

/// Writes `json` and one line feed, the whole line, without raising SIGPIPE. A write that
/// accepts nothing fails with "write zero".
WorkerResult<void> write_frame(int fd, std::string_view json);
/// Writes frames that already end in their line feeds, as they are, like write_frame.
WorkerResult<void> write_frames(int fd, std::string_view lines);

}  // namespace tavrin::worker

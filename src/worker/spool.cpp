/*
 * Appends records to a line-based file durably and reads them back by sequence number, either
 * forwards over the whole text or backwards from the end. Opening repairs an unfinished last line
 * first, because appends go straight to the end of the file. An append then writes and syncs a
 * whole batch, or tries to cut the file back to its earlier size. Both readers share the same line
 * rules: blank lines, hello errors and records of another generation are skipped, and damage is
 * tolerated only in an unterminated last line. The object holds just the path, so no descriptor or
 * position carries over between calls.
 */
#include "worker/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace tavrin::worker {

namespace fs = std::filesystem;
using platform::os_error_text;
using platform::UniqueFd;

namespace {

// The mode given to open applies only when the file is created, so this also tightens a file that
// already existed with wider permissions.
WorkerResult<void> set_private_mode(int fd) {
    for (;;) {
        if (::fchmod(fd, 0600) == 0) return {};
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

// A signal can interrupt the sync before it finishes, so EINTR means try again, not failure.
WorkerResult<void> sync_file(int fd) {
    for (;;) {
        if (::fsync(fd) == 0) return {};
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

// Cuts the file back to its last line feed. Appends are acknowledged only after they are on
// disk in full, so an unterminated tail was never acknowledged; left in place it would glue
// itself to the next record and spoil every later read.
WorkerResult<void> drop_partial_tail(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
    off_t end = st.st_size;
    if (end == 0) return {};
    char buf[4096];
    off_t pos = end;
    while (pos > 0) {
        // Windows of up to 4096 bytes are read from the end backwards. For a 10000-byte file they
        // start at 5904, 1808 and 0, so usually only the last window is needed.
        const off_t start = pos > static_cast<off_t>(sizeof buf) ? pos - static_cast<off_t>(sizeof buf) : 0;
        const auto len = static_cast<std::size_t>(pos - start);
        ssize_t n = ::pread(fd, buf, len, start);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (static_cast<std::size_t>(n) != len) return {};  // the file changed under us; leave it
        for (std::size_t i = len; i > 0; --i) {
            if (buf[i - 1] != '\n') continue;
            // The index i is one past the line feed, so the feed itself is kept. With "abc\nde"
            // the feed is found at i = 4 and the file is cut from 6 bytes to 4; if keep equals the
            // size, the last line was complete.
            const off_t keep = start + static_cast<off_t>(i);
            if (keep == end) return {};
            if (::ftruncate(fd, keep) != 0) return fail(os_error_text(errno));
            return sync_file(fd);
        }
        pos = start;
    }
    // No line feed anywhere means the whole file is one unfinished record, so nothing of it is
    // kept.
    if (::ftruncate(fd, 0) != 0) return fail(os_error_text(errno));
    return sync_file(fd);
}

// Whether a line written in the writer's form names a generation other than `generation`: it
// then ends in `,"generation":"<name>"}`. Any other ending is left to the reader.
bool names_other_generation(std::string_view line, std::string_view generation) {
    constexpr std::string_view kKey = R"(,"generation":")";
    // The shortest possible match is the key plus the closing quote and brace; anything shorter
    // cannot carry a generation at the end.
    if (line.size() < kKey.size() + 2 || !line.ends_with("\"}")) return false;
    const std::string_view body = line.substr(0, line.size() - 2);
    const std::size_t quote = body.rfind('"');
    // The second test keeps the subtraction on the next line from wrapping below zero when the
    // quote sits too near the start of the line.
    if (quote == std::string_view::npos || quote + 1 < kKey.size()) return false;
    if (body.substr(quote + 1 - kKey.size(), kKey.size()) != kKey) return false;
    const std::string_view name = body.substr(quote + 1);
    // A name holding a backslash is JSON-escaped, so its raw bytes cannot be compared with the
    // plain name; the answer is then false and the line gets decoded.
    return name.find('\\') == std::string_view::npos && name != generation;
}

// True for an empty string as well, which is how the readers pass over blank lines.
bool only_whitespace(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

}  // namespace

// The link test comes first to give a specific message; a failing lstat, as for a file not yet
// there, falls through to creation. The descriptor is closed on return, since later operations
// open the path again.
WorkerResult<Spool> Spool::open(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail("spool file must not be a symbolic link");
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(os_error_text(ec.value()));
    }
    // Read access is needed besides write because drop_partial_tail reads the end of the file
    // before truncating it.
    auto opened = platform::open_nofollow(path, O_RDWR | O_APPEND | O_CREAT, 0600);
    if (!opened) return fail(WorkerError::wrap("open spool " + path.string(), opened.error().message));
    UniqueFd fd(*opened);
    if (auto r = set_private_mode(fd.get()); !r) return fail(std::move(r).error());
    if (auto r = drop_partial_tail(fd.get()); !r) return fail(std::move(r).error());
    return Spool(path);
}

WorkerResult<void> Spool::append(const protocol::ServerMessage& message) const {
    return append_all(std::vector<protocol::ServerMessage>{message});
}

WorkerResult<void> Spool::append_all(const std::vector<protocol::ServerMessage>& messages) const {
    // All records are turned into text before the file is opened, so one that cannot be serialised
    // fails the batch with nothing written. If every message is skipped, the text stays empty and
    // append_lines succeeds without touching the file.
    std::string lines;
    for (const auto& message : messages) {
        if (!std::holds_alternative<protocol::WorkerEventMessage>(message) &&
            !std::holds_alternative<protocol::WorkerOutput>(message)) {
            continue;
        }
        auto text = protocol::server_message_text(message);
        if (!text) return fail(text.error().message);
        lines += *text;
        lines.push_back('\n');
    }
    return append_lines(lines);
}

WorkerResult<void> Spool::append_lines(std::string_view lines) const {
    if (lines.empty()) return {};
    auto opened = platform::open_nofollow(path_, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!opened) return fail(opened.error().message);
    UniqueFd fd(*opened);
    if (auto r = set_private_mode(fd.get()); !r) return fail(std::move(r).error());
    // The size before the write is the point undo cuts back to. This relies on a single appender:
    // another writer's records added in between would be cut off too.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
    const auto undo = [&](WorkerError error) -> WorkerResult<void> {
        (void)::ftruncate(fd.get(), st.st_size);
        return fail(std::move(error));
    };
    if (auto w = platform::write_all(fd.get(), lines); !w) return undo(WorkerError{w.error().message, {}});
    for (;;) {
        // Success is reported only after this sync, which also covers the new file length needed
        // to read the data back.
        if (::fdatasync(fd.get()) == 0) break;
        if (errno != EINTR) return undo(WorkerError{os_error_text(errno), {}});
    }
    // Ownership is given up before closing so that the destructor does not close the same number
    // again. EINTR from close is accepted without a retry, because the descriptor may already be
    // released and reused.
    int raw = fd.release();
    if (::close(raw) != 0 && errno != EINTR) return fail(os_error_text(errno));
    return {};
}

WorkerResult<std::vector<protocol::ServerMessage>> Spool::read_after(std::uint64_t after_sequence,
                                                                     std::optional<std::string_view> generation) const {
    std::vector<protocol::ServerMessage> out;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return out;
    auto content = platform::read_file(path_);
    if (!content) {
        // read_file refuses a symbolic link itself; any failure to open is reported the same way.
        return fail(WorkerError::wrap("read spool", content.error().message));
    }
    const std::string& text = *content;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool terminated = end != std::string::npos;
        if (!terminated) end = text.size();
        std::string_view line(text.data() + start, end - start);
        // For an unterminated last line this lands one past the end of the text and stops the
        // loop: in "a\nb" the starts are 0, 2 and then 4.
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // An unterminated last line is an append still under way (or cut short), never
        // acknowledged: it may end inside a character.
        if (!terminated && !platform::is_valid_utf8(line)) break;
        // Checked before the generation filter, so invalid bytes in a complete line fail the read
        // even if the record belongs to another generation.
        if (!platform::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
        if (only_whitespace(line)) continue;
        if (generation && terminated && names_other_generation(line, *generation)) continue;
        auto record = protocol::read_server_message(line);
        if (!record) {
            if (!terminated) break;
            return fail(WorkerError::wrap("parse spool record: " + std::string(line), record.error().message));
        }
        if (std::holds_alternative<protocol::WorkerHelloErr>(*record)) continue;
        auto seq = record_sequence(*record);
        if (seq && *seq > after_sequence) out.push_back(std::move(*record));
    }
    return out;
}

WorkerResult<std::vector<protocol::ServerMessage>> Spool::read_newest_after(
    std::uint64_t after_sequence, std::optional<std::string_view> generation) const {
    std::vector<protocol::ServerMessage> newest_first;
    auto opened = platform::open_nofollow(path_, O_RDONLY | O_CLOEXEC);
    if (!opened) {
        if (errno == ENOENT) return newest_first;
        return fail(WorkerError::wrap("read spool", opened.error().message));
    }
    platform::UniqueFd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(WorkerError::wrap("read spool", os_error_text(errno)));

    constexpr std::size_t kChunk = 256 * 1024;
    std::uint64_t pos = static_cast<std::uint64_t>(st.st_size);
    std::string buf;  // the file's bytes from `pos` to the lines still to be looked at
    bool at_file_end = true;
    bool last_terminated = true;  // whether the line at the end of `buf` ends with its line feed
    // False once the newest record at or below `after_sequence` is met.
    const auto take = [&](std::string_view line, bool terminated) -> WorkerResult<bool> {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!terminated && !platform::is_valid_utf8(line)) return true;
        if (!platform::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
        if (only_whitespace(line)) return true;
        if (generation && terminated && names_other_generation(line, *generation)) return true;
        auto record = protocol::read_server_message(line);
        if (!record) {
            if (!terminated) return true;
            return fail(WorkerError::wrap("parse spool record: " + std::string(line), record.error().message));
        }
        if (std::holds_alternative<protocol::WorkerHelloErr>(*record)) return true;
        auto seq = record_sequence(*record);
        if (!seq) return true;
        // Sequences rise through the file, so everything before this record is at or below the
        // limit too.
        if (*seq <= after_sequence) return false;
        newest_first.push_back(std::move(*record));
        return true;
    };
    for (;;) {
        if (pos > 0) {
            // A 300000-byte file is read as 262144 bytes from offset 37856, then 37856 bytes from
            // offset 0.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pos, kChunk));
            std::string chunk(n, '\0');
            std::size_t got = 0;
            while (got < n) {
                const ssize_t r = ::pread(fd.get(), chunk.data() + got, n - got, static_cast<off_t>(pos - n + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return fail(WorkerError::wrap("read spool", r < 0 ? os_error_text(errno) : "short read"));
                got += static_cast<std::size_t>(r);
            }
            pos -= n;
            // The older bytes go in front of the unfinished line left from the previous round,
            // joining a record that was split across two chunks.
            buf.insert(0, chunk);
            if (at_file_end) {
                at_file_end = false;
                last_terminated = !buf.empty() && buf.back() == '\n';
                // The final line feed is removed so that the search does not see an empty line
                // after it.
                if (last_terminated) buf.pop_back();
            }
        }
        // Every line of `buf` whose start is known, newest first.
        std::size_t line_end = buf.size();
        for (;;) {
            const std::size_t nl = line_end == 0 ? std::string::npos : buf.rfind('\n', line_end - 1);
            // The start of this line lies in a chunk not yet read, so it stays in the buffer for
            // the next round. Once pos is 0, the line starts at the beginning of the file.
            if (nl == std::string::npos && pos > 0) break;
            const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
            auto more = take(std::string_view(buf).substr(start, line_end - start), last_terminated);
            if (!more) return fail(std::move(more).error());
            // Only the last line of the file can lack its line feed; each earlier one was found by
            // the feed that ends it.
            last_terminated = true;
            if (!*more) {
                // Setting pos to 0 makes the outer loop stop as well, leaving the older part of
                // the file unread.
                pos = 0;
                line_end = 0;
                break;
            }
            if (nl == std::string::npos) {
                line_end = 0;
                break;
            }
            line_end = nl;
        }
        buf.resize(line_end);
        if (pos == 0) break;
    }
    // Records were gathered newest first, so they are moved out in reverse to give file order, as
    // read_after does.
    return std::vector<protocol::ServerMessage>(std::make_move_iterator(newest_first.rbegin()),
                                                std::make_move_iterator(newest_first.rend()));
}

std::optional<std::uint64_t> record_sequence(const protocol::ServerMessage& message) {
    if (auto* e = std::get_if<protocol::WorkerEventMessage>(&message)) return e->event.sequence;
    if (auto* o = std::get_if<protocol::WorkerOutput>(&message)) return o->event.sequence;
    if (auto* h = std::get_if<protocol::WorkerHelloOk>(&message)) return h->last_sequence;
    return std::nullopt;
}

// Judges only the records passed in: if the completion event has sequence 9, a list read after
// sequence 9 gives false.
bool spool_is_terminal(const std::vector<protocol::ServerMessage>& records) {
    for (const auto& r : records) {
        if (auto* e = std::get_if<protocol::WorkerEventMessage>(&r); e && e->event.type == "session.completed") {
            return true;
        }
    }
    return false;
}

}  // namespace tavrin::worker

// Record files of the durable store: the atomic pretty write and the strict whole-file reads.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "protocol/json/codec.hpp"
#include "runtime/durable/error.hpp"

namespace tavrin::runtime::durable {

/// Renders one record through the writer; may throw json::WriteFailure.
using RecordRenderer = std::function<void(json::Writer&)>;

/// Replaces `target` with the record's pretty JSON and a final line feed. The record goes to a
/// new sibling `<stem>.tmp-<32 hex>` (created exclusively, never through a link, mode 0600),
/// is flushed to stable storage and renamed over the target; the directory is then synced.
/// Missing parent directories are created owner-only. The target is touched only by the rename;
/// after a failure the temporary file may remain (listings never read it).
/// Errors: Json while rendering or writing the JSON text, Io for everything else.
/// With `synced` false neither the file nor the directory is synced: the record survives this
/// process ending at any moment, not a power loss.
DurableResult<void> write_record_atomic_with(const std::filesystem::path& target, const RecordRenderer& render,
                                             bool synced = true);

template <json::HasCodec T>
DurableResult<void> write_record_atomic(const std::filesystem::path& target, const T& record, bool synced = true) {
    return write_record_atomic_with(
        target, [&record](json::Writer& w) { json::Codec<T>::write(w, record); }, synced);
}

/// The whole file as UTF-8 text. Errors: Io (unreadable, a symbolic link, not UTF-8).
DurableResult<std::string> read_text_file(const std::filesystem::path& path);

/// True when `text` holds nothing but whitespace.
bool is_blank(std::string_view text);

/// Reads a record file: Io as read_text_file; Corrupt "empty file" for a blank file;
/// Corrupt with the reader's message ("... at line L column C") when it does not parse.
template <json::HasCodec T>
DurableResult<T> read_record_file(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return unexpected(std::move(text).error());
    if (is_blank(*text)) return unexpected(DurableError::corrupt(path, "empty file"));
    auto parsed = json::read_text<T>(*text);
    if (!parsed) return unexpected(DurableError::corrupt(path, std::move(parsed).error().message));
    return std::move(parsed).value();
}

/// A record file read as one generic JSON value, with the rules of read_record_file.
DurableResult<nlohmann::json> read_json_record_file(const std::filesystem::path& path);

/// True when the path's metadata can be read (it exists, following links).
bool path_exists(const std::filesystem::path& path);

/// An Io error from a std::filesystem error code.
DurableError io_error(const std::error_code& ec);

/// The entries of `dir` whose name has the extension exactly "json" (so never a "*.tmp-*"
/// file nor ".json"), in directory order. Errors: Io when the directory cannot be read.
DurableResult<std::vector<std::filesystem::path>> list_json_files(const std::filesystem::path& dir);

/// Creates `dir` and its missing ancestors with mode 0700; existing directories are left as they are.
DurableResult<void> create_private_dirs(const std::filesystem::path& dir);

}  // namespace tavrin::runtime::durable

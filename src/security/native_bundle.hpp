// The native bundle of an evidence export, in the record forms of `stelvane`: a submitted claim,
// a producer observation and a manifest listing every file with its SHA-256. Keys are sorted at
// every level; the self-hashes are taken over the compact text with 64 "0" placeholders.
#pragma once
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "platform/expected.hpp"

namespace tavrin::security {

struct SecurityEvidenceBundle;

inline constexpr std::string_view kHashPlaceholder = "0000000000000000000000000000000000000000000000000000000000000000";

/// SHA-256 of a regular file's bytes, read in blocks, as 64 lower-case hex digits; "not a regular
/// file: <path>" for anything else (a FIFO, a device, a directory), or the read error.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

/// SHA-256 of a JSON value's compact text (keys in byte order, canonical escaping).
std::string sha256_json_hex(const nlohmann::json& value);

/// Writes "claim-v2.json", "producer-observation.json" and "manifest.json" into `output_dir`,
/// listing the evidence file and its Markdown twin when they are already there. Returns the
/// manifest's path.
Result<std::filesystem::path> export_native_bundle_v2(const std::filesystem::path& output_dir,
                                                      const SecurityEvidenceBundle& bundle);

}  // namespace tavrin::security

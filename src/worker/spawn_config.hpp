// What a session worker is told when it starts: one JSON document on its standard input.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/codec.hpp"

namespace tavrin::worker {

inline constexpr std::string_view kSpawnConfigSchema = "tavrin.session_worker_spawn.v1";

/// Every member is required except `timeout_seconds` (absent or null: no time limit). Written
/// compact in declaration order with `timeout_seconds` null when none; read from an object in
/// any key order (unknown keys ignored) or an array of the thirteen values.
struct WorkerSpawnConfig {
    std::string schema{kSpawnConfigSchema};
    std::string session_id;
    std::string generation;  // its first 12 hex digits name the worker socket
    std::filesystem::path data_dir;
    std::string command;
    std::vector<std::string> arguments;  // without the program name
    std::string cwd;
    std::map<std::string, std::string> environment;  // the child's whole environment
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
    std::optional<std::uint64_t> timeout_seconds;
    std::uint64_t initial_sequence = 0;  // the worker's first event is numbered one higher
    std::vector<std::string> redaction_patterns;

    bool operator==(const WorkerSpawnConfig&) const = default;

    static constexpr std::string_view json_name = "WorkerSpawnConfig";
    template <class = void>
    static const auto& json_fields() {
        using T = WorkerSpawnConfig;
        static const auto f = json::fields(
            json::field("schema", &T::schema), json::field("session_id", &T::session_id),
            json::field("generation", &T::generation), json::field("data_dir", &T::data_dir),
            json::field("command", &T::command), json::field("arguments", &T::arguments), json::field("cwd", &T::cwd),
            json::field("environment", &T::environment), json::field("rows", &T::rows), json::field("cols", &T::cols),
            json::field("timeout_seconds", &T::timeout_seconds).null_when_none(),
            json::field("initial_sequence", &T::initial_sequence),
            json::field("redaction_patterns", &T::redaction_patterns));
        return f;
    }
};

/// The record the daemon hands to a new worker, with its schema set.
WorkerSpawnConfig spawn_config(const std::string& session_id, const std::string& generation,
                               const std::filesystem::path& data_dir, const std::string& command,
                               const std::vector<std::string>& arguments, const std::string& cwd,
                               const std::map<std::string, std::string>& environment, std::uint16_t rows,
                               std::uint16_t cols, std::optional<std::uint64_t> timeout_seconds,
                               std::uint64_t initial_sequence, const std::vector<std::string>& redaction_patterns);

/// Reads the document; failures carry the reader's position.
json::ReadResult<WorkerSpawnConfig> read_spawn_config(std::string_view text);

/// The compact document, without a trailing line feed; fails only on a data directory that
/// is not UTF-8.
Result<std::string> spawn_config_text(const WorkerSpawnConfig& config);

}  // namespace tavrin::worker

/*
 * Builds the start-up record for a worker in memory and converts it to and from JSON text. Both
 * conversions are driven by the field table in json_fields, so a member added to the struct must
 * also go into that table and into spawn_config.
 */
#include "worker/spawn_config.hpp"

namespace tavrin::worker {

// Session id, generation, command and cwd are all plain strings, so swapping two arguments still
// compiles; the order here must match every caller.
WorkerSpawnConfig spawn_config(const std::string& session_id, const std::string& generation,
                               const std::filesystem::path& data_dir, const std::string& command,
                               const std::vector<std::string>& arguments, const std::string& cwd,
                               const std::map<std::string, std::string>& environment, std::uint16_t rows,
                               std::uint16_t cols, std::optional<std::uint64_t> timeout_seconds,
                               std::uint64_t initial_sequence, const std::vector<std::string>& redaction_patterns) {
    WorkerSpawnConfig c;
    c.schema = std::string(kSpawnConfigSchema);
    c.session_id = session_id;
    c.generation = generation;
    c.data_dir = data_dir;
    c.command = command;
    c.arguments = arguments;
    c.cwd = cwd;
    c.environment = environment;
    c.rows = rows;
    c.cols = cols;
    c.timeout_seconds = timeout_seconds;
    c.initial_sequence = initial_sequence;
    c.redaction_patterns = redaction_patterns;
    return c;
}

json::ReadResult<WorkerSpawnConfig> read_spawn_config(std::string_view text) {
    return json::read_text<WorkerSpawnConfig>(text);
}

Result<std::string> spawn_config_text(const WorkerSpawnConfig& config) { return json::try_to_compact(config); }

}  // namespace tavrin::worker

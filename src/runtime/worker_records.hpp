// Which records of a session's spool are one worker's. Every worker of a session appends to the
// session's one spool, numbering from the session's counter at its spawn, so two workers that
// run at once spool overlapping sequences: a record is told by the generation it names, never
// by its sequence alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/enums.hpp"
#include "protocol/worker_wire.hpp"

namespace tavrin::runtime {

/// What a session's spool holds of one worker generation.
struct GenerationRecords {
    /// The generation's records with a sequence above `after_sequence`, in spool order, each
    /// sequence once, none after the generation's own "session.completed".
    std::vector<protocol::ServerMessage> records;
    bool started = false;  // its "process.started" is in the spool, at any sequence
    /// The final state its own completion reports, at any sequence.
    std::optional<protocol::ExecutionState> completed;
    std::uint64_t last_sequence = 0;  // the highest sequence it spooled; 0 when none
    std::size_t passed_over = 0;      // records of other workers left out

    /// Whether the spool holds anything of the generation at all.
    bool any() const { return last_sequence > 0; }
};

/// Selects one worker's records from a session's spool. A record is the generation's when it
/// names that generation. Records that name none were written by a worker of an older version:
/// when no record names the generation, its records are taken to be the unbroken run of such
/// records from its own "process.started" on, one sequence after another.
GenerationRecords select_generation_records(const std::vector<protocol::ServerMessage>& spool,
                                            std::string_view generation, std::uint64_t after_sequence);

/// The final state a worker's "session.completed" status stands for.
protocol::ExecutionState completion_state(const nlohmann::json& payload);

}  // namespace tavrin::runtime

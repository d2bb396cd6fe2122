// Which rows of a session listing the protect guard treats as live agent sessions on a
// pseudo-terminal. Rows are read as generic JSON values of any shape.
#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <vector>

namespace tavrin::cli {

/// The rows of a `security/protect_list_sessions` result: the elements of an array result,
/// or of an object result's "sessions" array; none otherwise.
std::vector<nlohmann::json> protect_listing_rows(const nlohmann::json& result);

/// One step of the live rule from `position`: a copy of the next row that is not an object
/// whose "state" is "closed" or "terminated" (ASCII case-insensitive), or nullopt at the end.
/// `position` is left after the returned row.
std::optional<nlohmann::json> protect_cloned_sessions_next(std::span<const nlohmann::json> rows, std::size_t& position);

/// One step of the agent rule from `position`: a copy of the next row that has "has_pty"
/// true, names an agent in its client name, metadata client name, mode or terminal mode,
/// or has "/terminal/mode" equal to "pty" (ASCII case-insensitive); nullopt at the end.
std::optional<nlohmann::json> protect_pty_sessions_next(std::span<const nlohmann::json> rows, std::size_t& position);

/// The listing's rows, then the live rule, then the agent rule: the sessions to close.
std::vector<nlohmann::json> protect_candidates(const nlohmann::json& result);

}  // namespace tavrin::cli

/*
 * Narrows a session listing to the rows that are both live and agent-run, in two passes over
 * generic JSON. The listing is first flattened to a row vector; a live pass copies out the
 * survivors, then an agent pass runs over those. Both passes share one stepping helper, whose
 * cursor belongs to the caller and must start at zero for each new row set.
 */
#include "cli/protect_selection.hpp"

#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace tavrin::cli {
namespace {

using nlohmann::json;

// Entries must stay lower-case: they are searched as substrings of text that has already been
// lowered.
constexpr std::string_view kAgentWords[] = {"agent",     "cursor",  "codex",   "claude", "aider",
                                            "openhands", "harness", "quorlen", "pty"};

// The string at `pointer` inside `row`, or nullptr when there is none.
const std::string* string_at(const json& row, const char* pointer) {
    const json::json_pointer p(pointer);
    if (!row.contains(p)) return nullptr;
    const json& value = row.at(p);
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

std::string_view member_text(const json& row, const char* name) {
    if (!row.is_object()) return {};
    auto it = row.find(name);
    if (it == row.end() || !it->is_string()) return {};
    return it->get_ref<const std::string&>();
}

bool is_live(const json& row) {
    // A row whose state can't be read counts as live: a non-object, or a missing or non-string
    // state, which reads as empty text and matches neither word.
    if (!row.is_object()) return true;
    const std::string_view state = member_text(row, "state");
    return !platform::ascii_iequals(state, "closed") && !platform::ascii_iequals(state, "terminated");
}

bool is_agent_pty(const json& row) {
    if (row.is_object()) {
        auto has_pty = row.find("has_pty");
        if (has_pty != row.end() && has_pty->is_boolean() && has_pty->get<bool>()) return true;
    }
    std::string probe;
    probe += member_text(row, "client_name");
    // The spaces stop a word from forming across two fields: "cur" and "sor" give "cur sor", which
    // does not match "cursor".
    probe += ' ';
    if (row.is_object()) {
        if (const std::string* name = string_at(row, "/metadata/client_name")) probe += *name;
    }
    probe += ' ';
    probe += member_text(row, "mode");
    probe += ' ';
    probe += member_text(row, "terminal_mode");
    probe = platform::ascii_lower(probe);
    for (std::string_view word : kAgentWords) {
        if (probe.find(word) != std::string::npos) return true;
    }
    if (row.is_object()) {
        // Unlike the substring search above, this needs the whole value: "PTY" passes, "pty-raw"
        // does not.
        if (const std::string* mode = string_at(row, "/terminal/mode")) return platform::ascii_iequals(*mode, "pty");
    }
    return false;
}

template <class Rule>
std::optional<json> next_matching(std::span<const json> rows, std::size_t& position, Rule rule) {
    while (position < rows.size()) {
        // The cursor moves before the rule runs, so the next call does not see a returned row
        // again.
        const json& row = rows[position++];
        if (rule(row)) return row;
    }
    return std::nullopt;
}

}  // namespace

std::vector<json> protect_listing_rows(const json& result) {
    if (result.is_array()) return result.get<std::vector<json>>();
    if (result.is_object()) {
        auto sessions = result.find("sessions");
        if (sessions != result.end() && sessions->is_array()) return sessions->get<std::vector<json>>();
    }
    return {};
}

std::optional<json> protect_cloned_sessions_next(std::span<const json> rows, std::size_t& position) {
    return next_matching(rows, position, is_live);
}

std::optional<json> protect_pty_sessions_next(std::span<const json> rows, std::size_t& position) {
    return next_matching(rows, position, is_agent_pty);
}

std::vector<json> protect_candidates(const json& result) {
    const std::vector<json> rows = protect_listing_rows(result);
    std::vector<json> live;
    std::size_t position = 0;
    while (std::optional<json> row = protect_cloned_sessions_next(rows, position)) live.push_back(std::move(*row));
    std::vector<json> candidates;
    // Rewound because the second pass walks `live`, a different vector.
    position = 0;
    while (std::optional<json> row = protect_pty_sessions_next(live, position)) candidates.push_back(std::move(*row));
    return candidates;
}

}  // namespace tavrin::cli

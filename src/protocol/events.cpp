/*
 * Turns session events into text and back, trims and pages the in-memory log, and builds the JSON
 * payloads that events carry. Writing goes through the codec of TavrinEvent: append_event_text is
 * the base on which the event text, the journal line and the length measured by replay_page all
 * rest. append_event_value_text rearranges such text into name order by slicing it, and parses it
 * only when slicing fails. The payload builders do not touch the log, and several overloads end in
 * one that takes plain parts. No mutable state is held here, so the log and the output strings
 * belong to the caller.
 */
#include "protocol/events.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/ids.hpp"
#include "platform/utf8.hpp"
#include "protocol/json/writer.hpp"

namespace tavrin::protocol {

std::string new_event_id() { return platform::new_id("evt_"); }

// The sink writes straight into `out` behind whatever it already holds, so a caller can build a
// larger message in one buffer. The compact layout matters: the splitters below look for a colon
// directly after each key.
void append_event_text(std::string& out, const TavrinEvent& event) {
    json::AppendSink sink(out);
    json::Writer w(sink, json::Writer::Layout::Compact);
    json::Codec<TavrinEvent>::write(w, event);
}

std::string event_text(const TavrinEvent& event) {
    std::string out;
    // Only a starting capacity; a longer event makes the string grow as usual.
    out.reserve(256);
    append_event_text(out, event);
    return out;
}

std::string journal_line(const TavrinEvent& event) {
    std::string out = event_text(event);
    out += '\n';
    return out;
}

// Writes the whole event just to measure it, so the cost grows with the payload.
std::size_t event_text_length(const TavrinEvent& event) { return event_text(event).size(); }

nlohmann::json event_value(const TavrinEvent& event) { return json::to_value(event); }

namespace {

// The end of the JSON value starting at `i` (a string, a container or a scalar), or npos.
std::size_t value_end(std::string_view text, std::size_t i) {
    int depth = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            // To the next quotation mark after an even run of backslashes (a run cannot reach
            // back past the mark before it, which is no backslash).
            for (++i;;) {
                const void* q = std::memchr(text.data() + i, '"', text.size() - i);
                if (q == nullptr) return std::string_view::npos;
                const auto at = static_cast<std::size_t>(static_cast<const char*>(q) - text.data());
                // Counts the backslashes right before the mark. One, as in `\"`, is odd: the mark
                // is escaped and the search goes on. Two, as in `\\"`, are an escaped backslash,
                // so the mark ends the string.
                std::size_t run = at;
                while (run > i && text[run - 1] == '\\') --run;
                i = at + 1;
                if ((at - run) % 2 == 0) break;
            }
            // A string at depth 0 is the value itself. Inside a container it is merely stepped
            // over, which keeps braces and commas within strings out of the depth count.
            if (depth == 0) return i;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // At depth 0 this closer belongs to the object around a scalar, so it is left out of
            // the value; the next line handles a closer that ends the value's own container and is
            // included.
            if (depth == 0) return i;
            if (--depth == 0) return i + 1;
        } else if (c == ',' && depth == 0) {
            return i;
        }
        ++i;
    }
    // Reaching the end of the text is fine for a scalar, while a container still open has no end.
    return depth == 0 ? i : std::string_view::npos;
}

// The members of a compact object as written by our writer: plain keys, no white space.
bool split_members(std::string_view text, std::vector<std::pair<std::string_view, std::string_view>>& members) {
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
    std::size_t i = 1;
    if (text.size() == 2) return true;
    for (;;) {
        // The index is in range: the text is longer than two bytes at first, and later `i` follows
        // a comma, which cannot be the last byte because that is a closing brace.
        if (text[i] != '"') return false;
        const std::size_t key_start = i + 1;
        const std::size_t key_end = text.find('"', key_start);
        if (key_end == std::string_view::npos || key_end + 1 >= text.size() || text[key_end + 1] != ':') return false;
        const std::string_view key = text.substr(key_start, key_end - key_start);
        // A backslash means the key is spelled with escapes. The search above may then have
        // stopped at an escaped quotation mark, and the raw bytes would not sort like the real
        // name.
        if (key.find('\\') != std::string_view::npos) return false;
        const std::size_t end = value_end(text, key_end + 2);
        // An end equal to the start is an empty value, as in `"a":,`. An end at the text's size
        // would leave no separator to read below.
        if (end == std::string_view::npos || end == key_end + 2 || end >= text.size()) return false;
        members.emplace_back(key, text.substr(i, end - i));
        // The object's closing brace has to be the last byte; anything after it makes the split
        // fail.
        if (text[end] == '}') return end + 1 == text.size();
        if (text[end] != ',') return false;
        i = end + 1;
    }
}

// The members of the event's own codec, in the order it writes them.
constexpr std::string_view kCodecOrder[] = {"protocol_version", "event_id",       "sequence",   "timestamp",
                                            "client_id",        "correlation_id", "session_id", "execution_id",
                                            "lane_id",          "kind",           "payload"};
// Sizes the slice array and the order table alike. The names above must follow
// TavrinEvent::json_fields; if they drift apart, split_codec_members refuses the text and the
// sorting path takes over.
constexpr std::size_t kCodecMembers = std::size(kCodecOrder);
// The same members in byte order of their names (the value form): positions in kCodecOrder.
constexpr std::size_t kValueOrder[kCodecMembers] = {4, 5, 1, 7, 9, 8, 10, 0, 2, 6, 3};

// The members of a text in the exact member order of the event's own codec, each at its place
// in kCodecOrder (`execution_id` empty when there is none), split without reading the payload,
// the only member whose length grows with the output it carries: the codec writes it last, so it
// runs to the closing brace. False for any other text.
bool split_codec_members(std::string_view text, std::string_view (&members)[kCodecMembers]) {
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
    std::size_t i = 1;
    for (std::size_t k = 0; k < kCodecMembers; ++k) {
        const std::string_view want = kCodecOrder[k];
        if (i >= text.size() || text[i] != '"') return false;
        const std::size_t key_start = i + 1;
        const std::size_t key_end = text.find('"', key_start);
        if (key_end == std::string_view::npos || key_end + 1 >= text.size() || text[key_end + 1] != ':') return false;
        const std::string_view key = text.substr(key_start, key_end - key_start);
        if (key != want) {
            // `i` stays where it is, so the same key is compared with the next name, lane_id. The
            // slice stays empty, which tells the caller to leave the member out.
            if (want == "execution_id") continue;  // written only when there is one
            return false;
        }
        if (key == "payload") {
            // Refuses a payload with no value between its colon and the closing brace. The slice
            // below then takes everything up to that brace: a text ending in `"payload":{}}`
            // yields `"payload":{}`.
            if (key_end + 2 >= text.size() - 1) return false;
            members[k] = text.substr(i, text.size() - 1 - i);
            return true;
        }
        const std::size_t end = value_end(text, key_end + 2);
        // A comma is required here because the payload must still follow each of these members.
        if (end == std::string_view::npos || end == key_end + 2 || end >= text.size() || text[end] != ',') return false;
        members[k] = text.substr(i, end - i);
        i = end + 1;
    }
    return false;
}

}  // namespace

// Tries three ways, cheapest first: slices in a fixed order, slices sorted by key, then a full
// parse. Output is appended only once a way is known to work, so a refused split leaves `out`
// untouched. A text that is not JSON ends in the parse, which throws.
void append_event_value_text(std::string& out, std::string_view event_text) {
    std::string_view codec[kCodecMembers];
    if (split_codec_members(event_text, codec)) {
        // The members' order in the value form is fixed: no sorting.
        out += '{';
        bool first = true;
        for (const std::size_t k : kValueOrder) {
            // An absent execution_id is skipped before the comma is written, so no doubled comma
            // appears.
            if (codec[k].empty()) continue;
            if (!first) out += ',';
            first = false;
            out += codec[k];
        }
        out += '}';
        return;
    }
    std::vector<std::pair<std::string_view, std::string_view>> members;
    // Room for the eleven members of an event without reallocation.
    members.reserve(12);
    if (!split_members(event_text, members)) {
        // Not in the writer's own form: take the long way through a value.
        out += json::to_compact(nlohmann::json::parse(event_text));
        return;
    }
    // Compares raw key bytes, which matches the value form's order because split_members admits no
    // escaped keys. Stability keeps members with equal keys in their text order.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (std::size_t k = 0; k < members.size(); ++k) {
        if (k > 0) out += ',';
        out += members[k].second;
    }
    out += '}';
}

json::ReadResult<TavrinEvent> read_event_text(std::string_view text) { return json::read_text<TavrinEvent>(text); }

json::ReadResult<TavrinEvent> decode_event(const nlohmann::json& value) { return json::decode<TavrinEvent>(value); }

json::ReadResult<std::vector<TavrinEvent>> events_from_json_value(const nlohmann::json& value) {
    return json::decode<std::vector<TavrinEvent>>(value);
}

// Takes the event by value so a caller can move it in. The append can reallocate and the erase
// shifts elements, so references, iterators and spans into the log do not survive this call.
void append_to_event_log(std::vector<TavrinEvent>& log, TavrinEvent event) {
    log.push_back(std::move(event));
    if (log.size() > kEventLogCapacity) {
        // One block move of the survivors to the front.
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(log.size() - kEventLogCapacity));
    }
}

// `next_since` is the sequence of the last event put in the page, so passing it back as `since`
// continues there. With a budget of 100 and texts of 60 and 50 bytes, the second brings the total
// to 110: the page holds one event and is truncated.
EventReplayResult replay_page(std::span<const TavrinEvent> log, std::uint64_t since, std::optional<std::uint64_t> limit,
                              std::size_t byte_budget) {
    EventReplayResult page;
    page.next_since = since;
    std::uint64_t allowed = limit.value_or(UINT64_MAX);
    std::size_t total = 0;
    for (const auto& e : log) {
        if (e.sequence <= since) continue;
        // Checked only once a further matching event is found, so a page that ends exactly at its
        // limit is not marked truncated. A limit of 0 gives an empty page, truncated if something
        // was waiting, with `next_since` still equal to `since`.
        if (allowed == 0) {
            page.truncated = true;
            break;
        }
        total += event_text_length(e);
        // The non-empty test lets a single event larger than the budget through; otherwise a
        // reader would ask for the same page forever.
        if (total > byte_budget && !page.events.empty()) {
            page.truncated = true;
            break;
        }
        page.events.push_back(e);
        page.next_since = e.sequence;
        --allowed;
    }
    return page;
}

void order_journal_events(std::vector<TavrinEvent>& events) {
    // The sort must come first, since std::unique drops only neighbouring duplicates. Its
    // stability makes the survivor the one that came first in the input: sequences 5, 3, 5 become
    // 3 and the earlier 5.
    std::stable_sort(events.begin(), events.end(),
                     [](const TavrinEvent& a, const TavrinEvent& b) { return a.sequence < b.sequence; });
    auto last = std::unique(events.begin(), events.end(),
                            [](const TavrinEvent& a, const TavrinEvent& b) { return a.sequence == b.sequence; });
    events.erase(last, events.end());
}

// ---------------------------------------------------------------------------------------
// Catalogue

EventKind worker_event_kind(std::string_view worker_type, const nlohmann::json& worker_payload) {
    struct Row {
        std::string_view type;
        EventKind kind;
    };
    static constexpr Row kRows[] = {
        {"process.started", EventKind::ProcessStarted},
        {"process.output", EventKind::TerminalOutput},
        {"process.input", EventKind::InputWritten},
        {"process.waiting_for_input", EventKind::InputRequested},
        {"process.resource_sample", EventKind::ResourceUpdate},
        {"process.exit", EventKind::ProcessExited},
        {"process.cancelled", EventKind::ProcessTerminated},
        {"process.timeout", EventKind::ExecutionTimedOut},
        {"process.error", EventKind::RuntimeError},
        {"session.completed", EventKind::ExecutionCompleted},
        {"session.worker_reattached", EventKind::SessionRecovered},
    };
    for (const auto& row : kRows)
        if (row.type == worker_type) return row.kind;
    if (worker_type == "process.signal" && worker_payload.is_object()) {
        auto text_is = [&](const char* key, std::string_view want) {
            auto it = worker_payload.find(key);
            // The type test must precede get_ref, which throws when the value is not a string. A
            // missing or non-string member simply does not match.
            return it != worker_payload.end() && it->is_string() && it->get_ref<const std::string&>() == want;
        };
        if (text_is("kind", "pty_resize")) return EventKind::SessionResized;
        if (text_is("signal", "terminate")) return EventKind::ProcessInterrupted;
    }
    return EventKind::RuntimeWarning;
}

nlohmann::json worker_event_payload(nlohmann::json worker_payload, std::uint64_t worker_sequence) {
    // An existing `worker_sequence` in the payload is overwritten.
    if (worker_payload.is_object()) worker_payload["worker_sequence"] = worker_sequence;
    return worker_payload;
}

// Truncation is judged by the original size, not by `keep`: 8192 bytes pass whole, 8193 are
// marked. When a character straddles the limit, `data` ends before it and is slightly shorter than
// 8192.
nlohmann::json stream_chunk_payload(std::string_view stream, std::string_view chunk_text) {
    const std::size_t keep = platform::utf8_floor_boundary(chunk_text, kOutputChunkLimit);
    return {{"stream", std::string(stream)},
            {"encoding", "utf-8"},
            {"data", std::string(chunk_text.substr(0, keep))},
            {"truncated", chunk_text.size() > kOutputChunkLimit}};
}

// `bytes` counts the raw input, so it can differ from the length of `data` after replacement or
// redaction.
nlohmann::json terminal_output_payload(std::string_view raw, std::string data, bool truncated) {
    return {{"encoding", "utf-8"},
            {"bytes", static_cast<std::uint64_t>(raw.size())},
            {"data", std::move(data)},
            {"truncated", truncated},
            {"binary", !platform::is_valid_utf8(raw)}};
}

nlohmann::json worker_output_payload(std::uint64_t byte_count, std::string data, bool binary,
                                     std::uint64_t worker_sequence) {
    return {{"encoding", "utf-8"}, {"bytes", byte_count}, {"data", std::move(data)},
            {"truncated", false},  {"binary", binary},    {"worker_sequence", worker_sequence}};
}

nlohmann::json empty_payload() { return nlohmann::json::object(); }

nlohmann::json session_created_payload(std::string_view workspace, std::string_view lane_id) {
    return {{"workspace", std::string(workspace)}, {"lane_id", std::string(lane_id)}};
}

nlohmann::json session_attached_payload(std::uint64_t since) { return {{"since", since}}; }

nlohmann::json session_resized_payload(std::uint16_t cols, std::uint16_t rows) {
    return {{"cols", cols}, {"rows", rows}};
}

nlohmann::json execution_accepted_payload(std::string_view program, const std::vector<std::string>& args,
                                          TerminalMode terminal_mode) {
    return {{"program", std::string(program)},
            {"args", args},
            {"terminal_mode", std::string(json::enum_name(terminal_mode))}};
}

nlohmann::json process_started_payload(std::uint32_t pid, std::uint32_t process_group_id) {
    return {{"pid", pid}, {"process_group_id", process_group_id}, {"terminal_mode", "pipe"}};
}

nlohmann::json input_written_payload(std::uint64_t bytes) { return {{"bytes", bytes}}; }

// `model_id` is always present and is null when unknown, so readers can tell the member from a
// missing one.
nlohmann::json resource_update_payload(const std::optional<std::string>& model_id, std::uint64_t input_tokens,
                                       std::uint64_t output_tokens, std::uint64_t total_tokens) {
    return {{"kind", "token_usage_reported"},
            {"source", "reported"},
            {"model_id", model_id ? nlohmann::json(*model_id) : nlohmann::json(nullptr)},
            {"input_tokens", input_tokens},
            {"output_tokens", output_tokens},
            {"total_tokens", total_tokens}};
}

// The two optionals are treated differently: a missing exit code is written as null, while a
// missing signal adds no member.
nlohmann::json process_exited_payload(std::optional<std::int32_t> exit_code, std::optional<std::string> signal) {
    nlohmann::json payload = {{"exit_code", exit_code ? nlohmann::json(*exit_code) : nlohmann::json(nullptr)}};
    if (signal) payload["signal"] = std::move(*signal);
    return payload;
}

// The same name is written under both keys, so the two values always agree.
nlohmann::json process_interrupted_payload(InterruptTarget target) {
    const std::string name(json::enum_name(target));
    return {{"targeted", name}, {"target", name}};
}

nlohmann::json execution_timed_out_payload(std::uint64_t timeout_ms) {
    return {{"failure_class", "timeout"}, {"state", "timed_out"}, {"timeout_ms", timeout_ms}};
}

nlohmann::json checkpoint_created_payload(std::string_view checkpoint_id) {
    return {{"checkpoint_id", std::string(checkpoint_id)}};
}

// An absent exit code counts as "failed", as does any value other than 0; the absent code itself
// is still written as null.
nlohmann::json execution_completed_payload(std::optional<std::int32_t> exit_code) {
    const bool completed = exit_code && *exit_code == 0;
    return execution_completed_payload(exit_code, completed ? "completed" : "failed");
}

nlohmann::json execution_completed_payload(std::optional<std::int32_t> exit_code, std::string_view status) {
    return {{"status", status}, {"exit_code", exit_code ? nlohmann::json(*exit_code) : nlohmann::json(nullptr)}};
}

nlohmann::json session_closed_payload(bool forced_by_protection) {
    if (!forced_by_protection) return nlohmann::json::object();
    return {{"reason", "protect_surge"}};
}

// The views refer to string literals and stay valid for the whole run. A value outside the
// enumeration gives an empty view.
std::string_view worker_failure_message(WorkerFailureReason reason) {
    switch (reason) {
        case WorkerFailureReason::WorkerMissing:
            return "PTY session worker was not found after daemon restart";
        case WorkerFailureReason::WorkerIdentityMismatch:
            return "refusing to adopt session worker: identity handshake mismatch";
        case WorkerFailureReason::WorkerStaleSocket:
            return "session worker socket was stale and could not be attached";
        case WorkerFailureReason::WorkerCorruptMetadata:
            return "session worker metadata was corrupt; refusing adoption";
        case WorkerFailureReason::WorkerDisappeared:
            return "session worker disappeared while the PTY session was live";
        case WorkerFailureReason::DaemonRestart:
            return "daemon restarted while process state was not terminal";
    }
    return {};
}

nlohmann::json session_unrecoverable_payload(WorkerFailureReason reason) {
    return {{"reason", std::string(json::enum_name(reason))}, {"message", std::string(worker_failure_message(reason))}};
}

// Builds on the overload with an optional exit code, passing none, so `exit_code` is present as
// null next to the reason and message.
nlohmann::json execution_completed_payload(std::string_view status, WorkerFailureReason reason) {
    nlohmann::json payload = execution_completed_payload(std::nullopt, status);
    payload["reason"] = std::string(json::enum_name(reason));
    payload["message"] = std::string(worker_failure_message(reason));
    return payload;
}

// Permission names keep the order in which items() yields them; the overload below builds the
// object.
nlohmann::json access_grant_created_payload(const SessionGrant& grant) {
    std::vector<std::string> permissions;
    for (SessionPermission p : grant.permissions.items()) permissions.emplace_back(json::enum_name(p));
    return access_grant_created_payload(grant.grant_id, grant.issued_by, json::to_value(grant.granted_to), permissions,
                                        grant.revision);
}

nlohmann::json access_grant_created_payload(std::string_view grant_id, std::string_view issued_by,
                                            nlohmann::json granted_to, const std::vector<std::string>& permissions,
                                            std::uint64_t revision) {
    return {{"grant_id", std::string(grant_id)},
            {"issued_by", std::string(issued_by)},
            {"granted_to", std::move(granted_to)},
            {"permissions", permissions},
            {"revision", revision}};
}

nlohmann::json access_grant_revoked_payload(std::string_view grant_id, std::string_view revoked_by,
                                            std::uint64_t revision) {
    return {{"grant_id", std::string(grant_id)}, {"revoked_by", std::string(revoked_by)}, {"revision", revision}};
}

EventKind authorization_event_kind(bool allowed) {
    return allowed ? EventKind::AuthorizationAllowed : EventKind::UnauthorizedOperationAttempted;
}

// Must name the same two kinds that authorization_event_kind can return. AuthorizationDenied is
// not one of them, so it does not count as an audit kind here.
bool is_authorization_audit_kind(EventKind kind) {
    return kind == EventKind::AuthorizationAllowed || kind == EventKind::UnauthorizedOperationAttempted;
}

// Converts the two enumerations to their audit texts and hands over to the text overload, so both
// forms give the same members.
nlohmann::json authorization_payload(std::string_view actor_client_id, std::string_view session_id,
                                     SessionAction action, bool allowed, AuthorizationReason reason,
                                     const std::optional<std::string>& grant_id) {
    return authorization_payload(actor_client_id, session_id, audit_text(action), allowed, audit_text(reason),
                                 grant_id);
}

// `grant_id` is written as null when no grant is given, so the member is present either way.
nlohmann::json authorization_payload(std::string_view actor_client_id, std::string_view session_id,
                                     std::string_view action, bool allowed, std::string_view reason_code,
                                     const std::optional<std::string>& grant_id) {
    return {{"actor_client_id", std::string(actor_client_id)},
            {"session_id", std::string(session_id)},
            {"action", std::string(action)},
            {"allowed", allowed},
            {"reason_code", std::string(reason_code)},
            {"grant_id", grant_id ? nlohmann::json(*grant_id) : nlohmann::json(nullptr)}};
}

}  // namespace tavrin::protocol

/*
 * Turns the JSON parameters of workspace and coordination calls into plain request structs without
 * ever reporting an error. Each read_ function takes the shared target first, then its own members
 * through small typed lookups that all go through member(). What can't be used becomes nullopt or
 * is left out of a list, so the caller has to check for what it requires.
 */
#include "protocol/coordination_requests.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::protocol {

namespace {

using Json = nlohmann::json;

// The pointer refers into params and is valid only while params lives unchanged. A member holding
// JSON null is found and yields a non-null pointer; parameters that are not an object have no
// members.
const Json* member(const Json& params, const char* name) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(name);
    return it == params.end() ? nullptr : &*it;
}

// An empty string is a present value here, not an absent one.
std::optional<std::string> text(const Json& params, const char* name) {
    const Json* v = member(params, name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// A number only when the member is a non-negative integer.
std::optional<std::uint64_t> count(const Json& params, const char* name) {
    const Json* v = member(params, name);
    if (v == nullptr) return std::nullopt;
    // Tested first so that values above the signed 64-bit maximum survive; read as signed they
    // would turn negative and be dropped. A float such as 5.0 passes neither test and counts as
    // absent.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

std::vector<std::string> texts(const Json& params, const char* name) {
    std::vector<std::string> out;
    const Json* v = member(params, name);
    if (v == nullptr || !v->is_array()) return out;
    // Items that are not strings are skipped: ["a", 1, "b"] gives a and b.
    for (const Json& item : *v)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

WorkspaceTarget target(const Json& params) {
    return {text(params, "client_id"), text(params, "workspace_id"), text(params, "workspace")};
}

}  // namespace

WorkspaceRequest read_workspace_request(const Json& params) { return {target(params)}; }

WorkspaceDiffRequest read_workspace_diff_request(const Json& params) {
    // has_since looks at presence alone, so {"since": -1} gives has_since true with an empty
    // since, which lets the caller tell a bad value from a missing one. The braces fill the struct
    // by position: swapping two members of the same type would still compile.
    return {target(params), text(params, "checkpoint_id"), member(params, "since") != nullptr, count(params, "since")};
}

AgentSessionRequest read_agent_session_request(const Json& params) {
    return {target(params), text(params, "session_id"), count(params, "sequence"), text(params, "checkpoint_id")};
}

WarningAcknowledgeRequest read_warning_acknowledge_request(const Json& params) {
    return {target(params), text(params, "warning_id")};
}

CapsuleCreateRequest read_capsule_create_request(const Json& params) {
    CapsuleCreateRequest r;
    r.target = target(params);
    r.from_sequence = count(params, "from_sequence");
    r.max_bytes = count(params, "max_bytes");
    r.max_tokens = count(params, "max_tokens");
    r.session_id = text(params, "session_id");
    r.target_session = text(params, "target_session");
    r.paths = texts(params, "paths");
    r.warning_ids = texts(params, "warning_ids");
    // 4294967295 is kept and 4294967296 is dropped rather than cut to 0. An unsigned value beyond
    // the signed range reads as negative and fails the first bound.
    if (const Json* ids = member(params, "process_ids"); ids != nullptr && ids->is_array())
        for (const Json& v : *ids)
            if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xffffffffLL)
                r.process_ids.push_back(static_cast<std::uint32_t>(v.get<std::int64_t>()));
    r.target_harness = text(params, "target_harness");
    r.checkpoint_id = text(params, "checkpoint_id");
    r.tokenizer = text(params, "tokenizer");
    r.request_id = text(params, "request_id");
    return r;
}

CapsuleRequest read_capsule_request(const Json& params) {
    return {target(params), text(params, "capsule_id"), text(params, "session_id"), text(params, "target_session")};
}

HandoffRequest read_handoff_request(const Json& params) {
    // The order must match the declaration of HandoffRequest, where neighbouring members share a
    // type and a swap would go unnoticed.
    return {target(params),
            text(params, "handoff_id"),
            text(params, "checkpoint_id"),
            count(params, "from_sequence"),
            count(params, "sequence"),
            text(params, "source_session_id"),
            text(params, "destination_session_id")};
}

}  // namespace tavrin::protocol

/*
 * Turns a loosely read JSON work request into a placement decision and keeps that decision for
 * later lookup. Registered session records build up in one table. Placing filters and ranks the
 * request's candidates, may then attach a warm session from that table, and stores the result
 * under a fresh id from which it can be fetched until it expires. Sessions and decisions have
 * separate locks that are never held together, and each table pairs a hash map with a list that
 * remembers insertion order. Missing or mistyped input falls back to defaults; only a session
 * without an id is refused as malformed.
 */
#include "intent/placement.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/ids.hpp"
#include "platform/text.hpp"

namespace tavrin::intent {

using Json = nlohmann::json;

namespace {

// Thirty minutes from the moment of placing. Past that a lookup reports the decision as expired,
// though the entry stays stored until a later placement sweeps or evicts it.
constexpr std::int64_t kLifetimeSeconds = 1800;

// Loose reading: a member that is missing or of another type counts as absent.
const Json* member(const Json& object, const char* name) {
    // The result points into `object` and is good only while that value lives unchanged. A member
    // holding JSON null still gives a non-null pointer, so a caller that tests presence alone
    // treats null as given.
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& object, const char* name) {
    const Json* v = member(object, name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Not the opposite of `is_false`: for a missing member, or the text "true", both return false.
// Callers pick one or the other according to which default they want.
bool is_true(const Json& object, const char* name) {
    const Json* v = member(object, name);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

bool is_false(const Json& object, const char* name) {
    const Json* v = member(object, name);
    return v != nullptr && v->is_boolean() && !v->get<bool>();
}

std::vector<std::string> text_elements(const Json* array) {
    std::vector<std::string> out;
    if (array == nullptr || !array->is_array()) return out;
    // Elements that are not text are skipped rather than refused, so ["a", 3, "b"] yields two
    // entries and counts as two.
    for (const Json& e : *array)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// A signed 64-bit integer value, if the number has one (floats never do).
std::optional<std::int64_t> as_i64(const Json* v) {
    if (v == nullptr) return std::nullopt;
    // Tested first because `is_number_integer` also holds for unsigned values, and reading one
    // above the signed maximum that way would turn it negative.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

// `worker_id` when present (a non-text value gives none), else `agent_id`.
std::optional<std::string> candidate_agent(const Json& candidate) {
    if (!candidate.is_object()) return std::nullopt;
    if (const Json* worker = member(candidate, "worker_id"))
        return worker->is_string() ? std::optional<std::string>(worker->get<std::string>()) : std::nullopt;
    return text_member(candidate, "agent_id");
}

std::string hex32() {
    std::string id = platform::uuid_v4();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

struct Requirements {
    std::string requirements_id;
    std::string organisation_id;
    std::string mission_id;
    std::string objective_id;
    std::string correlation_id;
    // Only the number of text entries is kept, since placing asks merely whether there are none.
    std::size_t required_capabilities = 0;
    std::vector<std::string> eligible_harnesses;
    bool fresh_reasoning_required = false;
    bool independent_verifier_required = false;
    std::optional<std::string> preferred_agent;
    std::optional<std::string> preferred_harness;
    bool local_only = true;
};

Requirements read_requirements(const Json& r) {
    Requirements out;
    // Order matters here: `objective_id` falls back to `mission_id` and `correlation_id` to
    // `requirements_id`, so those two are read first. Given only mission_id "m1", the objective
    // becomes "m1" and the correlation "req_unknown".
    out.requirements_id = text_member(r, "requirements_id").value_or("req_unknown");
    out.organisation_id = text_member(r, "organisation_id").value_or("vorpin");
    out.mission_id = text_member(r, "mission_id").value_or("");
    out.objective_id = text_member(r, "objective_id").value_or(out.mission_id);
    out.correlation_id = text_member(r, "correlation_id").value_or(out.requirements_id);
    out.required_capabilities = text_elements(member(r, "required_capabilities")).size();
    out.eligible_harnesses = text_elements(member(r, "eligible_harnesses"));
    out.fresh_reasoning_required = is_true(r, "fresh_reasoning_required");
    out.independent_verifier_required = is_true(r, "independent_verifier_required");
    if (const Json* prefs = member(r, "historical_preferences"); prefs != nullptr && prefs->is_object()) {
        out.preferred_agent = text_member(*prefs, "preferred_agent_id");
        out.preferred_harness = text_member(*prefs, "preferred_harness");
    }
    // Stays true unless the request holds a literal false; null or the text "false" does not
    // switch it off.
    out.local_only = !is_false(r, "local_only");
    return out;
}

/// The filter step of candidate selection: whether a candidate may take the work at all.
bool next_eligible_candidate(const Json& candidate, const std::vector<std::string>& eligible_harnesses) {
    // A candidate that is not an object cannot name a harness, so it passes only when no harness
    // list restricts the choice.
    if (!candidate.is_object()) return eligible_harnesses.empty();
    if (is_false(candidate, "eligible")) return false;
    // Only these three states reject, in any letter case. A missing, empty or unfamiliar health
    // value lets the candidate through.
    if (auto health = text_member(candidate, "health"); health && !health->empty()) {
        const std::string h = platform::ascii_lower(*health);
        if (h == "offline" || h == "draining" || h == "unhealthy") return false;
    }
    if (const Json* capacity = member(candidate, "available_capacity"); capacity != nullptr && capacity->is_number()) {
        // Rejects 0 and negative integers. A fraction such as 0.5, or a value beyond the signed
        // 64-bit range, has no integer reading here and so does not reject.
        if (auto value = as_i64(capacity); value && *value < 1) return false;
    }
    if (eligible_harnesses.empty()) return true;
    // The `harnesses` list and the single `harness` member are pooled, and one match between the
    // pool and the eligible list is enough.
    std::vector<std::string> names = text_elements(member(candidate, "harnesses"));
    if (auto harness = text_member(candidate, "harness")) names.push_back(*harness);
    for (const std::string& name : names)
        for (const std::string& eligible : eligible_harnesses)
            if (platform::ascii_lower(name) == platform::ascii_lower(eligible)) return true;
    return false;
}

/// The sort key of candidate selection: preferred agent, preferred harness, larger capacity,
/// smaller agent id.
struct PlacementCandidateKey {
    // Zero means preferred, so that a smaller key is a better candidate throughout; capacity is
    // negated for the same reason.
    int not_preferred_agent = 1;
    int not_preferred_harness = 1;
    std::int64_t negated_capacity = 0;
    std::string agent;

    // Compares the members in declaration order, so reordering them changes the ranking. The
    // preferred agent with capacity 1 has key (0, 1, -1) and beats another agent on the preferred
    // harness with capacity 9, whose key is (1, 0, -9).
    auto operator<=>(const PlacementCandidateKey&) const = default;
};

PlacementCandidateKey placement_candidate_key(const Json& candidate, const std::optional<std::string>& preferred_agent,
                                              const std::optional<std::string>& preferred_harness) {
    PlacementCandidateKey key;
    key.agent = candidate_agent(candidate).value_or("");
    key.not_preferred_agent = preferred_agent && key.agent == *preferred_agent ? 0 : 1;
    const std::string harness = text_member(candidate, "harness").value_or("");
    // Compares exact text, and looks at the single `harness` member only, not at the `harnesses`
    // list.
    key.not_preferred_harness = preferred_harness && harness == *preferred_harness ? 0 : 1;
    // Kept candidates have a capacity of at least 1 or none that counts, so this never overflows.
    key.negated_capacity = -as_i64(member(candidate, "available_capacity")).value_or(0);
    return key;
}

}  // namespace

struct PlacementCore::State {
    // Called with neither lock held, so it has to tolerate concurrent calls if the core is used
    // from several threads.
    Clock clock;
    PlacementLimits limits;

    struct Session {
        Json record;
        std::string client_id;
        std::list<std::string>::iterator order;
    };
    mutable std::mutex sessions_mutex;
    std::list<std::string> session_order;  // earliest registered first
    std::unordered_map<std::string, Session> sessions;
    // Number of entries in `sessions` held by each client. It must change together with
    // `sessions`, under `sessions_mutex`, or the per-client limit drifts.
    std::unordered_map<std::string, std::size_t> sessions_per_client;

    struct Stored {
        Json decision;
        platform::Timestamp expires_at;
        // Length of the decision's serialised text, remembered so that dropping the entry
        // subtracts exactly what storing it added.
        std::size_t bytes = 0;
        // The entry's own node in `placement_order`, which lets it be removed without a search.
        // List iterators stay valid while other nodes come and go.
        std::list<std::string>::iterator order;
    };
    mutable std::mutex placements_mutex;
    std::list<std::string> placement_order;  // oldest first
    std::unordered_map<std::string, Stored> placements;
    // Sum of `bytes` over everything in `placements`; guarded by `placements_mutex`.
    std::size_t placement_bytes = 0;

    // The caller must hold `placements_mutex`. The map entry is erased last because the byte count
    // and the list position are read from it; afterwards `it` is invalid.
    void drop_placement(std::unordered_map<std::string, Stored>::iterator it) {
        placement_bytes -= it->second.bytes;
        placement_order.erase(it->second.order);
        placements.erase(it);
    }
};

PlacementCore::PlacementCore(Clock clock, PlacementLimits limits) : state_(std::make_unique<State>()) {
    state_->clock = std::move(clock);
    state_->limits = limits;
}

// Defined after `State` because destroying the owned state needs the complete type.
PlacementCore::~PlacementCore() = default;

Expected<Json, std::string> PlacementCore::register_session(const Json& params, std::string_view client_id) {
    auto session_id = text_member(params, "session_id");
    if (!session_id) return unexpected(std::string("missing session_id"));

    State& s = *state_;
    std::lock_guard lock(s.sessions_mutex);
    auto it = s.sessions.find(*session_id);
    // The limit applies to new ids only, and is checked before anything is inserted, so a refused
    // registration leaves the existing sessions as they were.
    if (it == s.sessions.end()) {
        std::size_t& held = s.sessions_per_client[std::string(client_id)];
        if (held >= s.limits.max_sessions_per_client) return unexpected(std::string("placement session limit reached"));
        ++held;
        s.session_order.push_back(*session_id);
        s.sessions.emplace(*session_id,
                           State::Session{params, std::string(client_id), std::prev(s.session_order.end())});
    } else {
        // A replacement keeps its place in the registration order and moves to its new client.
        if (it->second.client_id != client_id) {
            // The old client's count has to go down before `client_id` is overwritten below. A
            // count that reaches zero is erased, so the map does not gather clients without
            // sessions.
            if (--s.sessions_per_client[it->second.client_id] == 0) s.sessions_per_client.erase(it->second.client_id);
            ++s.sessions_per_client[std::string(client_id)];
            it->second.client_id = std::string(client_id);
        }
        // The record is replaced whole, not merged: a session re-registered without `warm` is no
        // longer a candidate for reuse.
        it->second.record = params;
    }
    return Json{{"ok", true}, {"session_id", *session_id}};
}

Expected<Json, std::string> PlacementCore::get(std::string_view placement_id) const {
    const State& s = *state_;
    Json decision;
    {
        std::lock_guard lock(s.placements_mutex);
        auto it = s.placements.find(std::string(placement_id));
        if (it == s.placements.end()) return unexpected("unknown_placement:" + std::string(placement_id));
        // Copied under the lock, so that the expiry check and the return work on a value a
        // concurrent eviction cannot remove.
        decision = it->second.decision;
    }
    if (auto expires = text_member(decision, "expires_at")) {
        auto at = platform::parse_rfc3339(*expires);
        // The comparison is strict, so a clock reading equal to the expiry still returns the
        // decision. Callers can tell this error from an unknown id by its prefix.
        if (at && *at < s.clock()) return unexpected("placement_expired:" + std::string(placement_id));
    }
    return decision;
}

Json PlacementCore::health() const {
    std::size_t tracked = 0;
    {
        std::lock_guard lock(state_->sessions_mutex);
        tracked = state_->sessions.size();
    }
    return Json{{"core", kCoreMarker},
                {"ok", true},
                {"protocol", "tavrin.placement.v1"},
                {"service", "tavrin.placement.v1"},
                {"tracked_sessions", tracked}};
}

Json PlacementCore::place(const Json& params) {
    State& s = *state_;
    const Json* given_requirements = member(params, "requirements");
    // Requirements may be nested under `requirements` or be the members of `params` itself;
    // runtime facts are read only from their nested member.
    const Json& requirements_value = given_requirements != nullptr ? *given_requirements : params;
    const Json* given_facts = member(params, "runtime_facts");
    const Json empty_facts = Json::object();
    const Json& facts = given_facts != nullptr ? *given_facts : empty_facts;
    const Requirements req = read_requirements(requirements_value);

    // Read once, so the expiry and the later sweep of old decisions are measured from the same
    // instant.
    const platform::Timestamp now = s.clock();
    const platform::Timestamp expires_at{now.seconds + kLifetimeSeconds, now.nanos};
    const std::string placement_id = "place_" + hex32();

    std::vector<std::string> reasons = {std::string(kCoreMarker) + "_placement"};
    if (req.local_only) reasons.push_back("local_only");

    // Candidate selection.
    std::vector<Json> candidates;
    if (const Json* list = member(facts, "candidates"); list != nullptr && list->is_array())
        candidates.assign(list->begin(), list->end());
    std::string worker_class;
    std::optional<Json> selected;
    if (candidates.empty()) {
        worker_class = "deterministic_local_executor";
        if (req.required_capabilities == 0) {
            reasons.push_back("no_required_capabilities");
        } else {
            reasons.insert(reasons.end(), {"no_candidates", "validation_only", "not_executable_without_candidates"});
        }
    } else {
        worker_class = "distributed_worker";
        // Holds pointers into `candidates`, which must therefore not change until the winner has
        // been copied out.
        std::vector<std::pair<PlacementCandidateKey, const Json*>> kept;
        for (const Json& c : candidates)
            if (next_eligible_candidate(c, req.eligible_harnesses))
                kept.emplace_back(placement_candidate_key(c, req.preferred_agent, req.preferred_harness), &c);
        if (kept.empty()) {
            reasons.push_back("no_factual_candidate");
        } else {
            // With no preferences, "b" and "a" at capacity 4 and "c" at 9 sort as c, a, b:
            // capacity decides first, then the smaller id. Candidates with equal keys keep their
            // order in the request.
            std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            selected = *kept.front().second;
            reasons.push_back("candidate_selected");
            const auto agent = candidate_agent(*selected);
            if (req.preferred_agent && agent && *agent == *req.preferred_agent)
                reasons.push_back("historical_affinity");
        }
    }

    std::optional<std::string> worker_id;
    std::optional<std::string> agent;
    std::optional<std::string> harness;
    std::optional<std::string> runtime;
    if (selected && selected->is_object()) {
        worker_id = candidate_agent(*selected);
        agent = worker_id;
        harness = text_member(*selected, "harness");
        if (!harness) {
            // Without a single `harness`, the first list entry stands in, and only if it is text;
            // later entries are not tried.
            if (const Json* list = member(*selected, "harnesses");
                list != nullptr && list->is_array() && !list->empty() && list->front().is_string())
                harness = list->front().get<std::string>();
        }
        runtime = text_member(*selected, "runtime_id");
        if (!runtime) runtime = agent;
    }

    // Context.
    std::string mode = "fresh_session";
    Json affinity = nullptr;
    std::optional<std::string> session;
    std::optional<std::string> checkpoint;
    bool warm_used = false;
    bool resume_used = false;
    // Either flag skips the warm session search altogether. When both are set, the verifier mode
    // names the decision. Affinity is 0.0 here, whereas it stays null when a search finds nothing
    // or no candidate was selected.
    if (req.fresh_reasoning_required || req.independent_verifier_required) {
        reasons.push_back("fresh_context_required");
        mode = req.independent_verifier_required ? "independent_verifier" : "fresh_session";
        affinity = 0.0;
    } else if (selected) {
        std::optional<Json> warm;
        {
            std::lock_guard lock(s.sessions_mutex);
            const auto matches = [&](const Json& r, bool with_agent) {
                if (!r.is_object() || r.empty()) return false;
                // A session without an `organisation_id` never matches, not even a request that
                // fell back to the default organisation.
                if (text_member(r, "organisation_id") != req.organisation_id) return false;
                if (!is_true(r, "warm")) return false;
                return !with_agent || !req.preferred_agent || text_member(r, "agent_id") == req.preferred_agent;
            };
            // The first pass accepts only sessions of the preferred agent, the second those of any
            // agent in the organisation. Within a pass the earliest registered match wins. Without
            // a preferred agent the two passes test the same thing.
            for (bool with_agent : {true, false}) {
                for (const std::string& id : s.session_order) {
                    // Cannot throw, because the order list and the map gain their entries together
                    // under this lock.
                    const Json& record = s.sessions.at(id).record;
                    if (matches(record, with_agent)) {
                        warm = record;
                        break;
                    }
                }
                if (warm) break;
            }
        }
        if (warm) {
            // Each text member of the session record replaces the candidate's value, while
            // `worker_id` stays the candidate's. Candidate "w1" with a warm session of agent "a7"
            // gives selected_worker_id "w1" and selected_agent "a7".
            if (auto v = text_member(*warm, "agent_id")) agent = v;
            if (auto v = text_member(*warm, "session_id")) session = v;
            if (auto v = text_member(*warm, "checkpoint_id")) checkpoint = v;
            if (auto v = text_member(*warm, "runtime_id")) runtime = v;
            if (auto v = text_member(*warm, "harness")) harness = v;
            warm_used = true;
            reasons.push_back("warm_context_reuse");
            if (checkpoint) {
                mode = "checkpoint_resume";
                affinity = 0.85;
                resume_used = true;
                reasons.push_back("checkpoint_resume");
            } else {
                mode = "warm_same_session";
                affinity = 0.7;
            }
        }
    }

    const auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json revision;
    // Presence alone decides: a supplied revision is passed through whatever its JSON type, null
    // included. Otherwise a random one is made from 12 hex digits.
    if (const Json* given = member(facts, "runtime_snapshot_revision"))
        revision = *given;
    else
        revision = "rsnap_" + hex32().substr(0, 12);

    Json decision = Json::object();
    decision["context_affinity"] = affinity;
    decision["context_mode"] = mode;
    decision["correlation_id"] = req.correlation_id;
    decision["executable"] = selected.has_value();
    decision["expires_at"] = platform::format_rfc3339(expires_at, platform::UtcSuffix::PlusZero);
    decision["extras"] = Json{{"core", kCoreMarker}};
    decision["fallback_chain"] = Json::array({"low_cost_coding_agent"});
    decision["mission_id"] = req.mission_id;
    decision["model"] = nullptr;
    decision["objective_id"] = req.objective_id;
    decision["organisation_id"] = req.organisation_id;
    decision["placement_id"] = placement_id;
    decision["provider"] = nullptr;
    decision["requirements_id"] = req.requirements_id;
    decision["resume_used"] = resume_used;
    decision["runtime_snapshot_revision"] = std::move(revision);
    decision["schema"] = "qel.context_placement_decision/v1";
    decision["schema_version"] = 1;
    decision["selected_agent"] = or_null(agent);
    decision["selected_checkpoint"] = or_null(checkpoint);
    decision["selected_harness"] = or_null(harness);
    decision["selected_runtime"] = or_null(runtime);
    decision["selected_session"] = or_null(session);
    decision["selected_worker_class"] = worker_class;
    decision["selected_worker_id"] = or_null(worker_id);
    decision["selection_reason_codes"] = reasons;
    decision["warm_context_used"] = warm_used;

    // Done before taking the lock. Serialising throws on text that is not valid UTF-8, and at this
    // point nothing has been stored yet.
    const std::size_t bytes = decision.dump().size();
    State::Stored stored{decision, expires_at, bytes, {}};
    {
        std::lock_guard lock(s.placements_mutex);
        // Long-expired decisions go first, then the oldest while either bound is exceeded.
        const platform::Timestamp forget_before{now.seconds - s.limits.forget_after_expiry_seconds, now.nanos};
        for (auto it = s.placement_order.begin(); it != s.placement_order.end();) {
            // The iterator moves on before the entry is dropped, since dropping erases the list
            // node it was standing on.
            auto found = s.placements.find(*it++);
            if (found->second.expires_at < forget_before) s.drop_placement(found);
        }
        // A repeated id is removed first; otherwise the insertion below would do nothing while the
        // order list and byte total still grew.
        if (auto old = s.placements.find(placement_id); old != s.placements.end()) s.drop_placement(old);
        // With a limit of 2 and two decisions stored, 2 + 1 exceeds 2 and the oldest goes. A
        // decision larger than the byte limit by itself empties the store, which ends the loop,
        // and is then stored regardless.
        while (!s.placement_order.empty() && (s.placements.size() + 1 > s.limits.max_decisions ||
                                              s.placement_bytes + bytes > s.limits.max_decision_bytes))
            s.drop_placement(s.placements.find(s.placement_order.front()));
        s.placement_order.push_back(placement_id);
        // Must be set before `stored` is moved into the map, because `drop_placement` relies on it
        // to find the list node.
        stored.order = std::prev(s.placement_order.end());
        s.placements.emplace(placement_id, std::move(stored));
        s.placement_bytes += bytes;
    }
    return decision;
}

}  // namespace tavrin::intent

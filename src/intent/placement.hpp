// Session placement for the daemon's placement methods: for one mission objective, which of the
// agent candidates a caller lists should take the work, and in which context (a fresh session,
// an independent verifier, a warm session some client registered, or that session's
// checkpoint). Starts nothing; every fact comes from the callers. Held in memory only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/expected.hpp"
#include "platform/time.hpp"

namespace tavrin::intent {

struct PlacementLimits {
    std::int64_t forget_after_expiry_seconds = 1800;  // then `get` says unknown, not expired
    std::size_t max_decisions = 4096;
    std::size_t max_decision_bytes = 64u << 20;  // compact JSON text of the kept decisions
    std::size_t max_sessions_per_client = 1024;
};

/// Shared by every connection of a daemon. Registered sessions and decisions each sit behind
/// their own mutex; no operation holds both, and a decision is built without either.
class PlacementCore {
public:
    using Clock = std::function<platform::Timestamp()>;

    static constexpr std::string_view kCoreMarker = "tavrin_core";

    explicit PlacementCore(Clock clock = platform::now_utc, PlacementLimits limits = {});
    ~PlacementCore();
    PlacementCore(const PlacementCore&) = delete;
    PlacementCore& operator=(const PlacementCore&) = delete;

    /// Keeps the whole params object under its `session_id`, replacing an earlier record of
    /// that id. "missing session_id", or "placement session limit reached" for a new id from a
    /// client that already holds the maximum; nothing is stored on failure.
    Expected<nlohmann::json, std::string> register_session(const nlohmann::json& params, std::string_view client_id);
    /// Builds, stores and returns a decision; never fails on its input.
    nlohmann::json place(const nlohmann::json& params);
    /// "unknown_placement:<id>" or "placement_expired:<id>".
    Expected<nlohmann::json, std::string> get(std::string_view placement_id) const;
    nlohmann::json health() const;

private:
    struct State;  // the two maps with their mutexes
    std::unique_ptr<State> state_;
};

}  // namespace tavrin::intent

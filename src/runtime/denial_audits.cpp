/*
 * Applies both refusal limits within a window that opens on the first call and restarts, with
 * zeroed counts, on the first call at least 60 seconds later.
 */
#include "runtime/denial_audits.hpp"

namespace tavrin::runtime {

bool DenialAudits::admit(std::string_view actor, std::string_view action, std::chrono::steady_clock::time_point now) {
    if (!open_ || now - window_start_ >= kWindow) {
        open_ = true;
        window_start_ = now;
        journaled_ = 0;
        per_actor_.clear();
    }
    // Tested before the map insert, so a full session adds no new keys.
    if (journaled_ >= kPerSession) return false;
    std::string key;
    key.reserve(actor.size() + 1 + action.size());
    key.append(actor).push_back('\n');
    key.append(action);
    std::size_t& of_actor = per_actor_[key];
    if (of_actor >= kPerActor) return false;
    ++of_actor;
    ++journaled_;
    return true;
}

}  // namespace tavrin::runtime

// How many refused permission checks one session journals. Every refusal is audited, but a
// caller that is refused over and over would otherwise fill another client's journal and push
// its events out of the memory the session keeps: within one window, a session journals at most
// kPerActor refusals of one actor and action and kPerSession in all (the second bound holds
// however many clients an attacker registers); the rest are only counted in the metrics.
#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace tavrin::runtime {

class DenialAudits {
public:
    static constexpr std::size_t kPerActor = 10;
    static constexpr std::size_t kPerSession = 100;
    static constexpr std::chrono::seconds kWindow{60};

    /// True when this refusal is to be journaled, false when it is only to be counted.
    bool admit(std::string_view actor, std::string_view action, std::chrono::steady_clock::time_point now);

private:
    std::chrono::steady_clock::time_point window_start_{};
    bool open_ = false;
    std::size_t journaled_ = 0;
    // Refusals journaled in this window per actor and action (at most kPerSession entries).
    std::map<std::string, std::size_t, std::less<>> per_actor_;
};

}  // namespace tavrin::runtime

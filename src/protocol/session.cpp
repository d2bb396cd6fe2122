/*
 * Derives the token figures shown for sessions and the order of activity rows. The session_
 * functions give none for an empty meter and pass others on to the activity_ functions, so both
 * views agree on them. Only order_activity_rows changes its argument.
 */
#include "protocol/session.hpp"

#include <algorithm>

namespace tavrin::protocol {

TerminalConfig TerminalConfig::default_settings() {
    return TerminalConfig{TerminalMode::Auto, std::nullopt, 120, 40, std::string("xterm-256color"), "utf-8"};
}

// Reported counts win outright, even when smaller: reported 10 and estimated 500 give 10, not 510.
std::uint64_t activity_token_total(const TokenMeter& meter) {
    return meter.reported.is_zero() ? meter.estimated.total_tokens : meter.reported.total_tokens;
}

TokenSource activity_token_source(const TokenMeter& meter) {
    if (meter.source != TokenSource::None) return meter.source;
    if (!meter.estimated.is_zero()) return TokenSource::Estimated;
    if (!meter.reported.is_zero()) return TokenSource::Reported;
    return TokenSource::None;
}

// A meter with a source but no counts is not empty, so it gives 0.
std::optional<std::uint64_t> session_token_total(const TokenMeter& meter) {
    if (meter.is_empty()) return std::nullopt;
    return activity_token_total(meter);
}

std::optional<TokenSource> session_token_source(const TokenMeter& meter) {
    if (meter.is_empty()) return std::nullopt;
    return activity_token_source(meter);
}

std::optional<std::string> metadata_string(const Metadata& metadata, std::string_view key) {
    auto it = metadata.find(std::string(key));
    if (it == metadata.end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
}

void order_activity_rows(std::vector<AgentActivityRow>& rows) {
    std::erase_if(rows, [](const AgentActivityRow& r) { return is_final(r.state); });
    // Ids are sorted first because the stable sort below keeps this order among rows that tie on
    // all three of its keys.
    std::sort(rows.begin(), rows.end(),
              [](const AgentActivityRow& a, const AgentActivityRow& b) { return a.session_id < b.session_id; });
    std::stable_sort(rows.begin(), rows.end(), [](const AgentActivityRow& a, const AgentActivityRow& b) {
        if (a.live != b.live) return a.live;
        if (a.connected != b.connected) return a.connected;
        return a.token_total > b.token_total;
    });
}

}  // namespace tavrin::protocol

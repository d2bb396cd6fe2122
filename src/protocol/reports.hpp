// What an agent reports about itself: the facts report (a usage report plus its name,
// branch, model and observed resources) and the pieces of applying a report that the
// runtime shares between "session/report_usage" and "session/report_facts".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json/codec.hpp"
#include "protocol/session.hpp"
#include "protocol/tokens.hpp"

namespace tavrin::protocol {

/// Params of "session/report_facts". Unlike the usage report, unknown keys are ignored.
struct ReportSessionFactsRequest {
    std::string client_id;
    std::string session_id;
    std::optional<std::string> display_name;
    std::optional<std::string> branch;
    std::optional<std::string> model_id;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t reasoning_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_write_tokens = 0;
    std::optional<std::uint64_t> total_tokens;
    std::optional<ObservedResourceReport> observed_resource_usage;
    std::optional<std::string> idempotency_key;  // read and kept; reports are not deduplicated

    bool operator==(const ReportSessionFactsRequest&) const = default;

    /// The usage report every facts report makes first.
    ReportTokenUsageRequest usage_report() const;

    static constexpr std::string_view json_name = "ReportSessionFactsRequest";
    template <class = void>
    static const auto& json_fields() {
        using T = ReportSessionFactsRequest;
        static const auto f = json::fields(
            json::field("client_id", &T::client_id), json::field("session_id", &T::session_id),
            json::field("display_name", &T::display_name), json::field("branch", &T::branch),
            json::field("model_id", &T::model_id), json::field("input_tokens", &T::input_tokens).defaults(0),
            json::field("output_tokens", &T::output_tokens).defaults(0),
            json::field("reasoning_tokens", &T::reasoning_tokens).defaults(0),
            json::field("cache_read_tokens", &T::cache_read_tokens).defaults(0),
            json::field("cache_write_tokens", &T::cache_write_tokens).defaults(0),
            json::field("total_tokens", &T::total_tokens),
            json::field("observed_resource_usage", &T::observed_resource_usage),
            json::field("idempotency_key", &T::idempotency_key));
        return f;
    }
};

/// The total a report's event carries: the claimed total when present and not 0, else the
/// saturating sum of the five counters. It is never added to the meter.
std::uint64_t reported_event_total(const ReportTokenUsageRequest& request);

/// Payload of the "resource_update" event a report leaves:
/// {"input_tokens","kind":"token_usage_reported","model_id" (or null),"output_tokens",
///  "source":"reported","total_tokens"}.
nlohmann::json token_usage_event_payload(const ReportTokenUsageRequest& request);

/// A reported display name or branch replaces the stored one only when it is not blank;
/// the text is kept untrimmed.
bool replaces_fact(const std::optional<std::string>& reported);

}  // namespace tavrin::protocol

TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ReportSessionFactsRequest);

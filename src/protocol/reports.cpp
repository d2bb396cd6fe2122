/*
 * Derives a token usage report from a session facts report, and an event's JSON payload from a
 * usage report, settling the total on the way.
 */
#include "protocol/reports.hpp"

namespace tavrin::protocol {

ReportTokenUsageRequest ReportSessionFactsRequest::usage_report() const {
    ReportTokenUsageRequest r;
    r.client_id = client_id;
    r.session_id = session_id;
    r.model_id = model_id;
    r.input_tokens = input_tokens;
    r.output_tokens = output_tokens;
    r.reasoning_tokens = reasoning_tokens;
    r.cache_read_tokens = cache_read_tokens;
    r.cache_write_tokens = cache_write_tokens;
    r.total_tokens = total_tokens;
    r.idempotency_key = idempotency_key;
    return r;
}

std::uint64_t reported_event_total(const ReportTokenUsageRequest& request) {
    // A reported total of 0 counts as absent and gives way to the sum; 120 is returned as it is,
    // whatever the parts say.
    if (request.total_tokens && *request.total_tokens != 0) return *request.total_tokens;
    return request.counts().sum_of_parts();
}

nlohmann::json token_usage_event_payload(const ReportTokenUsageRequest& request) {
    nlohmann::json p = nlohmann::json::object();
    p["kind"] = "token_usage_reported";
    p["source"] = "reported";
    // The key stays in the payload, as null, when no model was reported.
    p["model_id"] = request.model_id ? nlohmann::json(*request.model_id) : nlohmann::json(nullptr);
    p["input_tokens"] = request.input_tokens;
    p["output_tokens"] = request.output_tokens;
    p["total_tokens"] = reported_event_total(request);
    return p;
}

// False for none as well as for a blank string.
bool replaces_fact(const std::optional<std::string>& reported) { return reported && !is_blank(*reported); }

}  // namespace tavrin::protocol

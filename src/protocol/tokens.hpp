// The per-session token account: what the agent reports about itself and what the
// terminal's bytes suggest, with the rules for the assumed model and for "connected".
//
// All counters are 64-bit and saturate instead of wrapping. Estimates are always made
// from the whole byte totals, never added chunk by chunk, so no rounding error builds up.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/time.hpp"
#include "protocol/enums.hpp"
#include "protocol/json/codec.hpp"

namespace tavrin::protocol {

struct TokenCounts {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t reasoning_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_write_tokens = 0;
    std::uint64_t total_tokens = 0;

    bool operator==(const TokenCounts&) const = default;

    /// All six counters are 0.
    bool is_zero() const;
    /// The saturating sum of the five counters other than the total.
    std::uint64_t sum_of_parts() const;

    static constexpr std::string_view json_name = "TokenCounts";
    template <class = void>
    static const auto& json_fields() {
        using T = TokenCounts;
        static const auto f = json::fields(json::field("input_tokens", &T::input_tokens).defaults(0),
                                           json::field("output_tokens", &T::output_tokens).defaults(0),
                                           json::field("reasoning_tokens", &T::reasoning_tokens).defaults(0),
                                           json::field("cache_read_tokens", &T::cache_read_tokens).defaults(0),
                                           json::field("cache_write_tokens", &T::cache_write_tokens).defaults(0),
                                           json::field("total_tokens", &T::total_tokens).defaults(0));
        return f;
    }
};

/// An event's kind name and payload, as the backfill sees them.
struct KindAndPayload {
    std::string_view kind;
    const nlohmann::json* payload = nullptr;
};

struct TokenMeter {
    TokenSource source = TokenSource::None;
    TokenMethod method = TokenMethod::None;
    TokenCoverage coverage = TokenCoverage::None;
    std::optional<std::string> model_id;
    TokenCounts reported;
    TokenCounts estimated;
    std::uint64_t estimated_input_bytes = 0;
    std::uint64_t estimated_output_bytes = 0;
    std::optional<platform::Timestamp> updated_at;

    bool operator==(const TokenMeter&) const = default;

    /// Source none, every counter and byte total 0 (labels, model and time not looked at).
    bool is_empty() const;

    /// Replaces the model id (blank counts as none) and, when bytes were counted,
    /// re-estimates them with the new model's factor.
    void set_model_id(std::optional<std::string> model_id, platform::Timestamp now);
    /// Adds terminal bytes and re-estimates; both 0 changes nothing at all.
    void apply_estimated_bytes(std::uint64_t input_bytes, std::uint64_t output_bytes, platform::Timestamp now);
    /// Adds an agent's five counters; its claimed total never enters the meter. A model id
    /// that is not blank replaces the meter's; the estimate is not redone.
    void apply_reported(const TokenCounts& counts, const std::optional<std::string>& model_id, platform::Timestamp now);
    /// Estimates a meter with nothing counted from stored events: output from stdout,
    /// stderr and terminal_output, input from input_written. Returns whether it changed.
    bool backfill_estimated_from_event_payloads(std::span<const KindAndPayload> events, platform::Timestamp now);

    /// Bytes per 1000 tokens for a model family: 3500 by default and for Claude models,
    /// 4000 for Gemini and OpenAI ones, 3800 for the open-weight families.
    static std::uint64_t bytes_per_token_x1000(std::optional<std::string_view> model_id);

    static constexpr std::string_view json_name = "TokenMeter";
    template <class = void>
    static const auto& json_fields() {
        using T = TokenMeter;
        static const auto f = json::fields(
            json::field("source", &T::source).defaults(TokenSource::None),
            json::field("method", &T::method).defaults(TokenMethod::None),
            json::field("coverage", &T::coverage).defaults(TokenCoverage::None), json::field("model_id", &T::model_id),
            json::field("reported", &T::reported).defaults(TokenCounts{}),
            json::field("estimated", &T::estimated).defaults(TokenCounts{}),
            json::field("estimated_input_bytes", &T::estimated_input_bytes).defaults(0),
            json::field("estimated_output_bytes", &T::estimated_output_bytes).defaults(0),
            json::field("updated_at", &T::updated_at));
        return f;
    }

private:
    void reestimate();
    void label_as_estimate(platform::Timestamp now);
};

/// Tokens for `bytes` under `factor` bytes per 1000 tokens: bytes*1000/factor rounded up,
/// each step saturating; 0 bytes give 0.
std::uint64_t estimate_tokens(std::uint64_t bytes, std::uint64_t factor);

/// Byte size of an event payload: its non-negative integer "bytes", else its non-negative
/// integer "byte_length" (the form a session worker reports its input in), else the UTF-8
/// length of its string "data", else 0.
std::uint64_t payload_byte_count(const nlohmann::json& payload);

/// `s` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view s);
inline bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

/// True while a last-seen time exists and now minus it, in whole seconds truncated toward
/// zero, lies in 0..29.
bool facts_are_connected(std::optional<platform::Timestamp> last_seen_at, platform::Timestamp now);

inline constexpr const char* kDefaultModelVariable = "TAVRIN_DEFAULT_MODEL";

/// The model a new session is assumed to use, trimmed: the explicit id, else the first
/// non-blank string among the metadata members "model_id", "model", "llm_model" and
/// "brisal.model", else `default_model`; blank candidates are skipped.
std::optional<std::string> resolve_assumed_model(const std::optional<std::string>& explicit_model,
                                                 const std::map<std::string, nlohmann::json>& metadata,
                                                 const std::optional<std::string>& default_model);
/// As above, with the default taken from TAVRIN_DEFAULT_MODEL (unset or not UTF-8: none).
std::optional<std::string> resolve_assumed_model(const std::optional<std::string>& explicit_model,
                                                 const std::map<std::string, nlohmann::json>& metadata);

/// Params of "session/report_usage". Unknown keys are refused.
struct ReportTokenUsageRequest {
    std::string client_id;
    std::string session_id;
    std::optional<std::string> model_id;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t reasoning_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_write_tokens = 0;
    std::optional<std::uint64_t> total_tokens;
    std::optional<std::string> idempotency_key;  // read and kept; reports are not deduplicated

    bool operator==(const ReportTokenUsageRequest&) const = default;

    /// The five counters to apply; the total is left 0.
    TokenCounts counts() const;

    static constexpr std::string_view json_name = "ReportTokenUsageRequest";
    static constexpr bool json_deny_unknown = true;
    template <class = void>
    static const auto& json_fields() {
        using T = ReportTokenUsageRequest;
        static const auto f = json::fields(
            json::field("client_id", &T::client_id), json::field("session_id", &T::session_id),
            json::field("model_id", &T::model_id), json::field("input_tokens", &T::input_tokens).defaults(0),
            json::field("output_tokens", &T::output_tokens).defaults(0),
            json::field("reasoning_tokens", &T::reasoning_tokens).defaults(0),
            json::field("cache_read_tokens", &T::cache_read_tokens).defaults(0),
            json::field("cache_write_tokens", &T::cache_write_tokens).defaults(0),
            json::field("total_tokens", &T::total_tokens), json::field("idempotency_key", &T::idempotency_key));
        return f;
    }
};

}  // namespace tavrin::protocol

TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::TokenCounts);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::TokenMeter);
TAVRIN_JSON_EXTERN_CODEC(tavrin::protocol::ReportTokenUsageRequest);

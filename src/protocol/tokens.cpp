/*
 * Keeps a meter with two separate sides, counts that were reported and counts estimated from byte
 * totals, and labels where its figures come from. Bytes arrive directly or through the backfill
 * from event payloads; both end in apply_estimated_bytes, which recomputes the estimate from the
 * running totals. The model id sets the bytes-per-token factor, so set_model_id recomputes too.
 * Counters saturate instead of wrapping. The remaining functions pick the model to assume and
 * judge whether a session was seen recently.
 */
#include "protocol/tokens.hpp"

#include <cstdlib>

#include "platform/saturating.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace tavrin::protocol {

using platform::sat_add;
using platform::sat_mul;

bool TokenCounts::is_zero() const {
    return input_tokens == 0 && output_tokens == 0 && reasoning_tokens == 0 && cache_read_tokens == 0 &&
           cache_write_tokens == 0 && total_tokens == 0;
}

// Leaves total_tokens out, so callers can store the result there without counting it twice.
std::uint64_t TokenCounts::sum_of_parts() const {
    std::uint64_t s = sat_add(input_tokens, output_tokens);
    s = sat_add(s, reasoning_tokens);
    s = sat_add(s, cache_read_tokens);
    return sat_add(s, cache_write_tokens);
}

// Rounds up, with the factor in thousandths of a byte per token: 10 bytes at 3500 give (10000 +
// 3499) / 3500 = 3. The zero check also prevents a division by zero.
std::uint64_t estimate_tokens(std::uint64_t bytes, std::uint64_t factor) {
    if (bytes == 0 || factor == 0) return 0;
    return sat_add(sat_mul(bytes, 1000), factor - 1) / factor;
}

std::uint64_t TokenMeter::bytes_per_token_x1000(std::optional<std::string_view> model_id) {
    constexpr std::uint64_t kDefault = 3500;
    if (!model_id || model_id->empty()) return kDefault;
    const std::string folded = platform::ascii_lower(*model_id);
    struct Family {
        std::initializer_list<std::string_view> words;
        std::uint64_t factor;
    };
    static const Family families[] = {
        {{"claude", "sonnet", "opus", "haiku", "anthropic"}, 3500},
        {{"gemini", "gemma"}, 4000},
        {{"llama", "mistral", "mixtral", "qwen", "deepseek"}, 3800},
        {{"gpt", "o1", "o3", "o4", "codex", "openai", "cursor"}, 4000},
    };
    // Words match anywhere in the lowercased id and the first family that matches wins, so table
    // order matters: an id with both "llama" and "gpt" gets 3800. New words must be lowercase.
    for (const auto& fam : families)
        for (auto w : fam.words)
            if (folded.find(w) != std::string::npos) return fam.factor;
    return kDefault;
}

// The model id is not looked at, so a meter that only knows its model still counts as empty.
bool TokenMeter::is_empty() const {
    return source == TokenSource::None && reported.is_zero() && estimated.is_zero() && estimated_input_bytes == 0 &&
           estimated_output_bytes == 0;
}

// Works from the byte totals so that rounding up does not pile up: two separate 1-byte writes at
// 3500 would give 1 + 1 tokens, while their 2 bytes together give 1.
void TokenMeter::reestimate() {
    const std::uint64_t f = bytes_per_token_x1000(model_id ? std::optional<std::string_view>(*model_id) : std::nullopt);
    estimated.input_tokens = estimate_tokens(estimated_input_bytes, f);
    estimated.output_tokens = estimate_tokens(estimated_output_bytes, f);
    estimated.total_tokens = estimated.sum_of_parts();
}

void TokenMeter::label_as_estimate(platform::Timestamp now) {
    method = TokenMethod::ModelAwareBytes;
    // Only a missing coverage is filled in, so the full coverage set by a report survives later
    // estimates.
    if (coverage == TokenCoverage::None) coverage = TokenCoverage::ExecutionIoOnly;
    if (source == TokenSource::None)
        source = TokenSource::Estimated;
    else if (source == TokenSource::Reported)
        source = TokenSource::Mixed;
    updated_at = now;
}

void TokenMeter::set_model_id(std::optional<std::string> id, platform::Timestamp now) {
    // A blank id clears the model, unlike in apply_reported, where it leaves the stored one in
    // place.
    if (id && is_blank(*id)) id.reset();
    model_id = std::move(id);
    // With no bytes counted there is nothing to recompute, and the labels and updated_at stay as
    // they were.
    if (estimated_input_bytes == 0 && estimated_output_bytes == 0) return;
    reestimate();
    label_as_estimate(now);
}

void TokenMeter::apply_estimated_bytes(std::uint64_t input_bytes, std::uint64_t output_bytes, platform::Timestamp now) {
    if (input_bytes == 0 && output_bytes == 0) return;
    estimated_input_bytes = sat_add(estimated_input_bytes, input_bytes);
    estimated_output_bytes = sat_add(estimated_output_bytes, output_bytes);
    reestimate();
    label_as_estimate(now);
}

// The counts are increments added to what was reported before, so applying the same report twice
// doubles it.
void TokenMeter::apply_reported(const TokenCounts& counts, const std::optional<std::string>& id,
                                platform::Timestamp now) {
    reported.input_tokens = sat_add(reported.input_tokens, counts.input_tokens);
    reported.output_tokens = sat_add(reported.output_tokens, counts.output_tokens);
    reported.reasoning_tokens = sat_add(reported.reasoning_tokens, counts.reasoning_tokens);
    reported.cache_read_tokens = sat_add(reported.cache_read_tokens, counts.cache_read_tokens);
    reported.cache_write_tokens = sat_add(reported.cache_write_tokens, counts.cache_write_tokens);
    // The total comes from the accumulated parts; counts.total_tokens is ignored.
    reported.total_tokens = reported.sum_of_parts();
    if (id && !is_blank(*id)) model_id = *id;
    method = TokenMethod::ProviderUsage;
    coverage = TokenCoverage::FullTranscript;
    source = estimated.is_zero() ? TokenSource::Reported : TokenSource::Mixed;
    updated_at = now;
}

namespace {

std::optional<std::uint64_t> count_member(const nlohmann::json& payload, const char* key) {
    auto it = payload.find(key);
    if (it == payload.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // JSON values built in code from signed integers are not stored as unsigned, so they need this
    // second test. Negative and fractional numbers count as absent.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

// The first usable member wins, even when it is 0: {"bytes": 0, "data": "abc"} gives 0. For "data"
// the length of the text as stored is counted, without decoding.
std::uint64_t payload_byte_count(const nlohmann::json& payload) {
    if (!payload.is_object()) return 0;
    if (auto bytes = count_member(payload, "bytes")) return *bytes;
    if (auto length = count_member(payload, "byte_length")) return *length;
    if (auto d = payload.find("data"); d != payload.end() && d->is_string())
        return d->get_ref<const std::string&>().size();
    return 0;
}

bool TokenMeter::backfill_estimated_from_event_payloads(std::span<const KindAndPayload> events,
                                                        platform::Timestamp now) {
    // Only a meter without any counts is filled, so a second call after a successful backfill
    // returns false and does not count the events again.
    if (!reported.is_zero() || !estimated.is_zero() || estimated_input_bytes != 0 || estimated_output_bytes != 0)
        return false;
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    for (const auto& e : events) {
        if (!e.payload) continue;
        if (e.kind == "stdout" || e.kind == "stderr" || e.kind == "terminal_output")
            out = sat_add(out, payload_byte_count(*e.payload));
        else if (e.kind == "input_written")
            in = sat_add(in, payload_byte_count(*e.payload));
    }
    if (in == 0 && out == 0) return false;
    apply_estimated_bytes(in, out, now);
    return true;
}

std::string_view trim_white_space(std::string_view s) { return platform::trim_unicode_space(s); }

bool facts_are_connected(std::optional<platform::Timestamp> last_seen_at, platform::Timestamp now) {
    if (!last_seen_at) return false;
    // The 128-bit product leaves room for second differences whose nanoseconds would not fit in 64
    // bits.
    const __int128 diff = static_cast<__int128>(now.seconds - last_seen_at->seconds) * 1'000'000'000 +
                          (static_cast<std::int64_t>(now.nanos) - static_cast<std::int64_t>(last_seen_at->nanos));
    const __int128 whole_seconds = diff / 1'000'000'000;  // truncates toward zero
    // A time less than one second in the future still truncates to 0 and counts as connected; a
    // full second ahead gives -1 and does not. 29.9 seconds ago passes, 30 does not.
    return whole_seconds >= 0 && whole_seconds < 30;
}

// Tries the explicit model, then the metadata keys in the listed order, then the default. Blank
// text falls through to the next candidate, and the result is trimmed.
std::optional<std::string> resolve_assumed_model(const std::optional<std::string>& explicit_model,
                                                 const std::map<std::string, nlohmann::json>& metadata,
                                                 const std::optional<std::string>& default_model) {
    if (explicit_model) {
        auto t = trim_white_space(*explicit_model);
        if (!t.empty()) return std::string(t);
    }
    for (const char* key : {"model_id", "model", "llm_model", "brisal.model"}) {
        auto it = metadata.find(key);
        if (it == metadata.end() || !it->second.is_string()) continue;
        auto t = trim_white_space(it->second.get_ref<const std::string&>());
        if (!t.empty()) return std::string(t);
    }
    if (default_model) {
        auto t = trim_white_space(*default_model);
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

std::optional<std::string> resolve_assumed_model(const std::optional<std::string>& explicit_model,
                                                 const std::map<std::string, nlohmann::json>& metadata) {
    std::optional<std::string> env;
    // The variable is read on each call, and a value that is not valid UTF-8 is treated as unset.
    if (const char* v = std::getenv(kDefaultModelVariable); v && platform::is_valid_utf8(v)) env = v;
    return resolve_assumed_model(explicit_model, metadata, env);
}

// A claimed total is not copied, since apply_reported derives the total from these five parts.
TokenCounts ReportTokenUsageRequest::counts() const {
    TokenCounts c;
    c.input_tokens = input_tokens;
    c.output_tokens = output_tokens;
    c.reasoning_tokens = reasoning_tokens;
    c.cache_read_tokens = cache_read_tokens;
    c.cache_write_tokens = cache_write_tokens;
    return c;
}

}  // namespace tavrin::protocol

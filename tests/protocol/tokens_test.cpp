/*
 * Tests token accounting: estimates from byte counts, the meter that combines estimated and
 * reported usage, its JSON forms, and the rules that pick a model name or judge a session
 * connected. A meter keeps running byte totals and recomputes its estimates from them with a
 * factor chosen by model name, while reported counts are added up separately. Its source, method,
 * coverage and time labels follow those calls, so many tests depend on the order of operations.
 * Times are passed in as arguments, which keeps results independent of the clock; one test changes
 * a process environment variable and puts it back.
 */
#include "protocol/tokens.hpp"

#include <cstdlib>
#include <limits>

using namespace tavrin::protocol;
namespace json = tavrin::json;
using tavrin::platform::Timestamp;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Midday UTC on 1 March 2025, with t1 one minute later, so a test can tell which call last set
// updated_at.
const Timestamp t0{1740830400, 0};
const Timestamp t1{1740830460, 0};

// The total stays 0 on purpose, which lets the tests show that the meter works out the total by
// itself.
TokenCounts io(std::uint64_t in, std::uint64_t out) {
    TokenCounts c;
    c.input_tokens = in;
    c.output_tokens = out;
    return c;
}

// ----------------------------------------------------------------------------------------
// Factors and estimates

TEST(TokenEstimate, RoundsUpAndSaturates) {
    // The factor is bytes per token times 1000, so the result is bytes * 1000 / factor rounded up:
    // 3501 * 1000 / 3500 is just over 1000 and gives 1001. For huge inputs the product stops at
    // kMax instead of wrapping. The last two results are kMax / 3500 rounded down, although a
    // remainder exists, so the rounding step must not push past kMax either.
    EXPECT_EQ(estimate_tokens(0, 3500), 0u);
    EXPECT_EQ(estimate_tokens(1, 3500), 1u);
    EXPECT_EQ(estimate_tokens(3500, 3500), 1000u);
    EXPECT_EQ(estimate_tokens(3501, 3500), 1001u);
    EXPECT_EQ(estimate_tokens(4000, 4000), 1000u);
    EXPECT_EQ(estimate_tokens(kMax, 3500), 5270498306774157u);
    EXPECT_EQ(estimate_tokens(kMax / 999, 3500), 5270498306774157u);
}

// Family names are found anywhere in the model name and without regard to ASCII case. When a name
// holds two families the order of the checks decides: `deepseek-gpt` gets 3800, not the 4000 of
// gpt, and `gemma-llama` gets 4000, not the 3800 of llama. An unmatched, empty or missing name
// falls back to 3500.
TEST(TokenEstimate, ModelFamilyFactors) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"Claude-3-Opus", 3500},
        {"claude-codex", 3500},
        {"deepseek-gpt", 3800},
        {"gemma-llama", 4000},
        {"bravo1", 4000},
        {"phi-3", 3500},
        {"gpt-4o", 4000},
        {"llama-3", 3800},
        {"GEMINI-pro", 4000},
        {"Qwen2.5", 3800},
        {"", 3500},
    };
    for (const auto& [model, factor] : cases)
        EXPECT_EQ(TokenMeter::bytes_per_token_x1000(std::string_view(model)), factor) << model;
    EXPECT_EQ(TokenMeter::bytes_per_token_x1000(std::nullopt), 3500u);
    // Only ASCII capitals are folded.
    EXPECT_EQ(TokenMeter::bytes_per_token_x1000(std::string_view("\xC3\x89GPT")), 4000u);
}

// ----------------------------------------------------------------------------------------
// Meter operations

TEST(TokenMeter, EstimatesFromWholeByteTotals) {
    // Byte totals are kept and the estimate is redone from them at each call, so many small writes
    // do not each round up by a token.
    TokenMeter m;
    m.apply_estimated_bytes(0, 1, t0);
    EXPECT_EQ(m.estimated.output_tokens, 1u);
    m.apply_estimated_bytes(0, 3499, t0);
    EXPECT_EQ(m.estimated.output_tokens, 1000u);  // not 1 + 1000: recomputed from 3500 bytes
    // Seven input bytes give exactly 2 tokens at 3500, and 3501 output bytes round up to 1001, so
    // the total is 1003.
    m.apply_estimated_bytes(7, 1, t1);
    EXPECT_EQ(m.estimated_input_bytes, 7u);
    EXPECT_EQ(m.estimated_output_bytes, 3501u);
    EXPECT_EQ(m.estimated.input_tokens, 2u);
    EXPECT_EQ(m.estimated.output_tokens, 1001u);
    EXPECT_EQ(m.estimated.total_tokens, 1003u);
    EXPECT_EQ(m.source, TokenSource::Estimated);
    EXPECT_EQ(m.method, TokenMethod::ModelAwareBytes);
    EXPECT_EQ(m.coverage, TokenCoverage::ExecutionIoOnly);
    EXPECT_EQ(m.updated_at, t1);

    // A call with no bytes must change nothing, not even updated_at; the later timestamp passed
    // here would show if it did.
    const TokenMeter before = m;
    m.apply_estimated_bytes(0, 0, Timestamp{1740900000, 0});
    EXPECT_EQ(m, before);
}

TEST(TokenMeter, SettingTheModelReestimates) {
    TokenMeter m;
    // 7000 bytes are 2000 tokens at the default 3500 and 1750 at 4000. Setting the model redoes
    // the estimate at once from the stored bytes.
    m.apply_estimated_bytes(0, 7000, t0);
    EXPECT_EQ(m.estimated.output_tokens, 2000u);
    m.set_model_id(std::string("gemini-pro"), t1);
    EXPECT_EQ(m.model_id, "gemini-pro");
    EXPECT_EQ(m.estimated.output_tokens, 1750u);
    EXPECT_EQ(m.estimated.total_tokens, 1750u);
    EXPECT_EQ(m.updated_at, t1);

    // A blank id clears the model instead of being stored, and the estimate goes back to the
    // default factor.
    m.set_model_id(std::string(" \t\xE3\x80\x80"), t1);  // blank, including U+3000
    EXPECT_FALSE(m.model_id);
    EXPECT_EQ(m.estimated.output_tokens, 2000u);

    // Comparing with a meter that has only model_id set proves that no label or time was touched.
    // A model name alone also leaves the meter empty.
    TokenMeter fresh;
    fresh.set_model_id(std::string("gpt-4o"), t1);
    TokenMeter only_model;
    only_model.model_id = "gpt-4o";
    EXPECT_EQ(fresh, only_model);  // nothing counted: labels and time untouched
    EXPECT_TRUE(fresh.is_empty());
}

TEST(TokenMeter, ReportsAddFiveCountersAndRelabel) {
    // Each report is added to the earlier ones. The total of 300 is computed by the meter, since
    // both inputs came with a total of 0.
    TokenMeter m;
    m.apply_reported(io(100, 50), std::nullopt, t0);
    m.apply_reported(io(100, 50), std::nullopt, t1);
    EXPECT_EQ(m.reported.input_tokens, 200u);
    EXPECT_EQ(m.reported.output_tokens, 100u);
    EXPECT_EQ(m.reported.total_tokens, 300u);
    EXPECT_EQ(m.source, TokenSource::Reported);
    EXPECT_EQ(m.method, TokenMethod::ProviderUsage);
    EXPECT_EQ(m.coverage, TokenCoverage::FullTranscript);
    EXPECT_EQ(m.updated_at, t1);

    // A total without its parts is not taken over: the counters sum to 0, so the 500 is dropped.
    // The labels and the time are still set, which records that a report arrived, and the blank
    // model name is not stored.
    TokenMeter claimed;
    TokenCounts only_total;
    only_total.total_tokens = 500;
    claimed.apply_reported(only_total, std::string(" "), t0);
    EXPECT_TRUE(claimed.reported.is_zero());
    EXPECT_FALSE(claimed.model_id);
    EXPECT_EQ(claimed.source, TokenSource::Reported);
    EXPECT_EQ(claimed.method, TokenMethod::ProviderUsage);
    EXPECT_EQ(claimed.coverage, TokenCoverage::FullTranscript);
    EXPECT_EQ(claimed.updated_at, t0);
}

TEST(TokenMeter, SourcesMix) {
    // Whichever kind comes second turns the source into Mixed. Coverage ends at FullTranscript in
    // both orders, so later bytes do not lower it to ExecutionIoOnly, but method follows the
    // latest call.
    TokenMeter estimated_first;
    estimated_first.apply_estimated_bytes(10, 0, t0);
    estimated_first.apply_reported(io(1, 1), std::nullopt, t0);
    EXPECT_EQ(estimated_first.source, TokenSource::Mixed);
    EXPECT_EQ(estimated_first.coverage, TokenCoverage::FullTranscript);

    TokenMeter reported_first;
    reported_first.apply_reported(io(1, 1), std::nullopt, t0);
    reported_first.apply_estimated_bytes(0, 10, t1);
    EXPECT_EQ(reported_first.source, TokenSource::Mixed);
    EXPECT_EQ(reported_first.method, TokenMethod::ModelAwareBytes);
    EXPECT_EQ(reported_first.coverage, TokenCoverage::FullTranscript);
}

// Unlike set_model_id, a report only stores the model name. The 4000 bytes stay at 1143 tokens
// (4000000 / 3500 rounded up) until more bytes arrive, and then both directions are redone at
// 4000: 3800 input bytes give 950 and the old 4000 output bytes give 1000.
TEST(TokenMeter, ReportedModelWaitsForTheNextBytes) {
    TokenMeter m;
    m.apply_estimated_bytes(0, 4000, t0);
    ASSERT_EQ(m.estimated.output_tokens, 1143u);
    m.apply_reported(io(1, 1), std::string("gpt-4o"), t0);
    EXPECT_EQ(m.model_id, "gpt-4o");
    EXPECT_EQ(m.estimated.output_tokens, 1143u);
    m.apply_estimated_bytes(3800, 0, t1);
    EXPECT_EQ(m.estimated.input_tokens, 950u);
    EXPECT_EQ(m.estimated.output_tokens, 1000u);
}

// Additions stop at kMax instead of wrapping to small numbers. The total is limited in the same
// way when a full input counter and 7 output tokens are summed.
TEST(TokenMeter, CountersSaturate) {
    TokenMeter m;
    m.apply_reported(io(kMax - 1, 0), std::nullopt, t0);
    m.apply_reported(io(5, 0), std::nullopt, t0);
    EXPECT_EQ(m.reported.input_tokens, kMax);
    m.apply_reported(io(0, 7), std::nullopt, t0);
    EXPECT_EQ(m.reported.input_tokens, kMax);
    EXPECT_EQ(m.reported.total_tokens, kMax);

    // With wrapping, the extra byte would turn each total into 0 and erase the estimate. Each side
    // gives kMax / 3500 rounded down, and twice that still fits in 64 bits.
    TokenMeter bytes;
    bytes.apply_estimated_bytes(kMax, kMax, t0);
    bytes.apply_estimated_bytes(1, 1, t0);
    EXPECT_EQ(bytes.estimated_input_bytes, kMax);
    EXPECT_EQ(bytes.estimated.output_tokens, 5270498306774157u);
    EXPECT_EQ(bytes.estimated.total_tokens, 2 * 5270498306774157u);
}

TEST(TokenMeter, BackfillFromEventPayloads) {
    // An explicit byte count wins over the data: 12 is used here, not the 3 bytes of text.
    const nlohmann::json stdout_payload = {{"bytes", 12}, {"data", "abc"}};
    const nlohmann::json stderr_payload = {{"data", "ab\xC3\xA9xy"}};  // five characters, six bytes
    const nlohmann::json input_payload = {{"bytes", 4}};
    // A session worker reports the input it wrote by its length.
    const nlohmann::json worker_input = {{"byte_length", 6}, {"worker_sequence", 9}};
    const nlohmann::json ignored = {{"bytes", 1000}};
    // A payload that is not an object adds nothing, even though terminal_output might be expected
    // to carry output.
    const nlohmann::json not_object = "data";
    // A negative count is unusable, so the length of the data, 2 bytes, is taken instead.
    const nlohmann::json negative = {{"bytes", -3}, {"data", "zz"}};
    // The entries hold pointers to the payloads above, which therefore have to outlive this list.
    const std::vector<KindAndPayload> events = {
        {"stdout", &stdout_payload},      {"stderr", &stderr_payload},      {"input_written", &input_payload},
        {"session_created", &ignored},    {"terminal_output", &not_object}, {"stdout", &negative},
        {"input_written", &worker_input},
    };
    TokenMeter m;
    m.model_id = "gpt-4o";  // a meter holding only its model id is still backfilled
    ASSERT_TRUE(m.backfill_estimated_from_event_payloads(events, t1));
    EXPECT_EQ(m.estimated_output_bytes, 20u);  // 12 + 6 + 2
    EXPECT_EQ(m.estimated_input_bytes, 10u);   // 4 + 6
    EXPECT_EQ(m.source, TokenSource::Estimated);
    EXPECT_EQ(m.updated_at, t1);

    // A meter that already has counts turns the backfill down, so replaying the same events cannot
    // count them twice. The false result comes with an unchanged meter.
    const TokenMeter counted = m;
    EXPECT_FALSE(m.backfill_estimated_from_event_payloads(events, t1));
    EXPECT_EQ(m, counted);

    // Reported usage alone also blocks the backfill, even though no bytes have been estimated yet.
    TokenMeter reported;
    reported.apply_reported(io(1, 0), std::nullopt, t0);
    EXPECT_FALSE(reported.backfill_estimated_from_event_payloads(events, t1));

    // With no usable event the result is false and the meter stays at its defaults, so no
    // Estimated label or time is set for zero bytes.
    TokenMeter nothing;
    const std::vector<KindAndPayload> empty_events = {{"session_created", &ignored}};
    EXPECT_FALSE(nothing.backfill_estimated_from_event_payloads(empty_events, t1));
    EXPECT_EQ(nothing, TokenMeter{});
}

TEST(TokenMeter, Emptiness) {
    // Method and updated_at do not count as content, but a source other than None does, and so
    // does a single estimated byte.
    TokenMeter m;
    EXPECT_TRUE(m.is_empty());
    m.method = TokenMethod::Utf8Div4;
    m.updated_at = t0;
    EXPECT_TRUE(m.is_empty());
    m.source = TokenSource::Reported;
    EXPECT_FALSE(m.is_empty());
    TokenMeter bytes;
    bytes.estimated_input_bytes = 1;
    EXPECT_FALSE(bytes.is_empty());
}

// ----------------------------------------------------------------------------------------
// JSON forms

TEST(TokenMeterJson, DefaultMeterForms) {
    // The unset model_id and updated_at leave no key, while zero counters are written in full.
    // Reading accepts the other extreme: an empty object gives the same default meter.
    const TokenMeter m;
    const char* counts =
        R"({"input_tokens":0,"output_tokens":0,"reasoning_tokens":0,"cache_read_tokens":0,"cache_write_tokens":0,"total_tokens":0})";
    EXPECT_EQ(json::to_compact(m), std::string(R"({"source":"none","method":"none","coverage":"none","reported":)") +
                                       counts + R"(,"estimated":)" + counts +
                                       R"(,"estimated_input_bytes":0,"estimated_output_bytes":0})");
    auto empty = json::read_text<TokenMeter>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, m);
}

TEST(TokenMeterJson, RoundTripsInEveryForm) {
    // The order of calls sets the labels seen below: bytes first and a report second leave the
    // source mixed, the method provider_usage and the time of the report.
    TokenMeter m;
    m.set_model_id(std::string("claude-sonnet"), t0);
    m.apply_estimated_bytes(350, 7000, t0);
    m.apply_reported(io(10, 20), std::nullopt, Timestamp{1740830400, 120000000});

    const std::string compact = json::to_compact(m);
    EXPECT_THAT(
        compact,
        testing::StartsWith(
            R"({"source":"mixed","method":"provider_usage","coverage":"full_transcript","model_id":"claude-sonnet","reported":{"input_tokens":10,)"));
    EXPECT_THAT(
        compact,
        testing::EndsWith(
            R"("estimated_input_bytes":350,"estimated_output_bytes":7000,"updated_at":"2025-03-01T12:00:00.120Z"})"));
    auto back = json::read_text<TokenMeter>(compact);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, m);

    auto pretty = json::try_to_pretty(m);
    ASSERT_TRUE(pretty);
    auto from_pretty = json::read_text<TokenMeter>(*pretty);
    ASSERT_TRUE(from_pretty);
    EXPECT_EQ(*json::try_to_pretty(*from_pretty), *pretty);

    // In the value tree the keys are sorted, so coverage comes first here, where the compact text
    // of the meter itself starts with source.
    const auto v = json::to_value(m);
    EXPECT_THAT(json::to_compact(v),
                testing::StartsWith(R"({"coverage":"full_transcript","estimated":{"cache_read_tokens":0,)"));
    auto from_value = json::decode<TokenMeter>(v);
    ASSERT_TRUE(from_value);
    EXPECT_EQ(json::to_compact(json::to_value(*from_value)), json::to_compact(v));

    // Stored values stay as read, even a total that is not the sum.
    auto stored =
        json::read_text<TokenMeter>(R"({"reported":{"total_tokens":9},"model_id":null,"updated_at":null,"x":1})");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->reported.total_tokens, 9u);
    EXPECT_FALSE(stored->model_id);
}

TEST(TokenMeterJson, ReadingFailures) {
    // The column is that of the last character of the offending value: in the first case null
    // fills columns 11 to 14. A number with an exponent is a float even when whole, so 1e3 is
    // refused for a counter and shown as 1000.0. Null is refused for members that have a default,
    // though not for model_id and updated_at.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"source":null})", "invalid type: null, expected string or map at line 1 column 14"},
        {R"({"method":"tokenizer_v2"})",
         "unknown variant `tokenizer_v2`, expected one of `none`, `utf8_div4`, `model_aware_bytes`, "
         "`provider_usage`, `tokenizer_v1` at line 1 column 24"},
        {R"({"reported":null})", "invalid type: null, expected struct TokenCounts at line 1 column 16"},
        {R"({"reported":{"input_tokens":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 30"},
        {R"({"estimated":{"output_tokens":1e3}})",
         "invalid type: floating point `1000.0`, expected u64 at line 1 column 33"},
        {R"({"estimated_output_bytes":null})", "invalid type: null, expected u64 at line 1 column 30"},
        {R"({"updated_at":"yesterday"})", "input contains invalid characters at line 1 column 25"},
    };
    for (const auto& [text, err] : cases) {
        auto r = json::read_text<TokenMeter>(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, err) << text;
    }
}

// ----------------------------------------------------------------------------------------
// Rules

TEST(FactsAreConnected, ThirtySecondWindow) {
    // The half second matters: comparing only the whole-second parts of the two times would reject
    // the fact 500 ms ahead.
    const Timestamp now{1740830400, 500000000};
    // A negative argument gives a time after now, as from a clock running slightly ahead.
    auto ago = [&](std::int64_t millis) {
        return tavrin::platform::from_unix_millis(tavrin::platform::to_unix_millis(now) - millis);
    };
    // The limits fit an age cut to whole seconds towards zero that must lie from 0 to 29: 29900 ms
    // gives 29 and 999 ms ahead gives 0, while 30000 ms gives 30 and 1000 ms ahead gives -1. A
    // missing time is never connected.
    EXPECT_TRUE(facts_are_connected(ago(29900), now));
    EXPECT_FALSE(facts_are_connected(ago(30000), now));
    EXPECT_TRUE(facts_are_connected(ago(-500), now));
    EXPECT_TRUE(facts_are_connected(ago(-999), now));
    EXPECT_FALSE(facts_are_connected(ago(-1000), now));
    EXPECT_TRUE(facts_are_connected(now, now));
    EXPECT_FALSE(facts_are_connected(std::nullopt, now));
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_white_space("\t sonnet-4 \n"), "sonnet-4");
    // LINE SEPARATOR and ZERO WIDTH SPACE share their first two UTF-8 bytes, so trimming has to
    // compare whole characters, not single bytes.
    EXPECT_EQ(trim_white_space("\xC2\xA0x\xE2\x80\xA8"), "x");      // NBSP, LINE SEPARATOR
    EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // ZERO WIDTH SPACE is not white space
    EXPECT_TRUE(is_blank(" \xE3\x80\x80\r"));
    EXPECT_FALSE(is_blank("\xC3\xA9"));
}

TEST(ResolveAssumedModel, CandidatesInOrder) {
    // The blank model_id and the numeric model are passed over, so llm_model is used, with its
    // spaces trimmed. It wins over brisal.model by the function's own ranking; the map's sorted
    // order would have met brisal.model first.
    const std::map<std::string, nlohmann::json> metadata = {
        {"model_id", "  "}, {"model", 5}, {"llm_model", " sonnet-4 "}, {"brisal.model", "opus"}};
    EXPECT_EQ(resolve_assumed_model(std::nullopt, metadata, std::string("env-model")), "sonnet-4");
    // An explicit name outranks the metadata, but a blank one counts as not given, and the
    // environment value serves only when neither yields a name.
    EXPECT_EQ(resolve_assumed_model(std::string(" gpt-5 "), metadata, std::nullopt), "gpt-5");
    EXPECT_EQ(resolve_assumed_model(std::string(" "), metadata, std::nullopt), "sonnet-4");

    const std::map<std::string, nlohmann::json> only_brisal = {{"brisal.model", "opus"}, {"Model", "x"}};
    EXPECT_EQ(resolve_assumed_model(std::nullopt, only_brisal, std::nullopt), "opus");

    const std::map<std::string, nlohmann::json> unusable = {{"model", nullptr}, {"model_id", ""}};
    EXPECT_EQ(resolve_assumed_model(std::nullopt, unusable, std::string("  haiku  ")), "haiku");
    EXPECT_EQ(resolve_assumed_model(std::nullopt, unusable, std::string(" ")), std::nullopt);
    EXPECT_EQ(resolve_assumed_model(std::nullopt, unusable, std::nullopt), std::nullopt);
}

TEST(ResolveAssumedModel, ReadsTheEnvironment) {
    const char* saved = std::getenv(kDefaultModelVariable);
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    const std::map<std::string, nlohmann::json> none;

    ::setenv(kDefaultModelVariable, "  llama-3  ", 1);
    // Without a third argument the function reads the variable itself, at call time, so each
    // change made here is seen by the next call.
    EXPECT_EQ(resolve_assumed_model(std::nullopt, none), "llama-3");
    EXPECT_EQ(resolve_assumed_model(std::string("gpt-4o"), none), "gpt-4o");
    ::setenv(kDefaultModelVariable, "\xff", 1);
    // The byte 0xFF is not valid UTF-8, and such a value is treated like an unset variable instead
    // of failing.
    EXPECT_EQ(resolve_assumed_model(std::nullopt, none), std::nullopt);
    ::setenv(kDefaultModelVariable, "   ", 1);
    EXPECT_EQ(resolve_assumed_model(std::nullopt, none), std::nullopt);
    ::unsetenv(kDefaultModelVariable);
    EXPECT_EQ(resolve_assumed_model(std::nullopt, none), std::nullopt);

    // The variable is shared by the whole process, so an earlier value is put back for later
    // tests. If there was none, the unsetenv above has already restored that state. The checks use
    // EXPECT, so a failed one does not return before this line.
    if (restore) ::setenv(kDefaultModelVariable, restore->c_str(), 1);
}

// ----------------------------------------------------------------------------------------
// Usage report params

TEST(ReportTokenUsageRequest, ReadsWithDefaults) {
    auto r = json::decode<ReportTokenUsageRequest>(
        *json::parse(R"({"client_id":"c1","session_id":"s1","input_tokens":100,"output_tokens":50,"model_id":null})"));
    ASSERT_TRUE(r) << r.error().message;
    // Equality with io(100, 50), whose total is 0, shows that counts() does not fill in a total.
    // An omitted total_tokens stays empty rather than becoming 0.
    EXPECT_EQ(r->counts(), io(100, 50));
    EXPECT_FALSE(r->total_tokens);
    EXPECT_FALSE(r->model_id);
    EXPECT_FALSE(r->idempotency_key);

    auto total = json::decode<ReportTokenUsageRequest>(
        *json::parse(R"({"client_id":"c1","session_id":"s1","total_tokens":500,"idempotency_key":"k"})"));
    ASSERT_TRUE(total);
    EXPECT_EQ(total->total_tokens, 500u);
    // The claimed total is kept in its own member and does not leak into the counters.
    EXPECT_TRUE(total->counts().is_zero());
}

TEST(ReportTokenUsageRequest, ReadingFailures) {
    // This request refuses unknown keys, while the stored meter above ignores them. A missing
    // counter reads as 0, but null, negative, fractional and quoted numbers are errors.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"client_id":"c1","session_id":"s1","cost":1})",
         "unknown field `cost`, expected one of `client_id`, `session_id`, `model_id`, `input_tokens`, "
         "`output_tokens`, `reasoning_tokens`, `cache_read_tokens`, `cache_write_tokens`, `total_tokens`, "
         "`idempotency_key`"},
        {R"({"session_id":"s1"})", "missing field `client_id`"},
        {R"({"client_id":"c1"})", "missing field `session_id`"},
        {R"({"client_id":"c1","session_id":"s1","input_tokens":null})", "invalid type: null, expected u64"},
        {R"({"client_id":"c1","session_id":"s1","output_tokens":-5})", "invalid value: integer `-5`, expected u64"},
        {R"({"client_id":"c1","session_id":"s1","reasoning_tokens":2.5})",
         "invalid type: floating point `2.5`, expected u64"},
        {R"({"client_id":"c1","session_id":"s1","cache_read_tokens":"7"})", "invalid type: string \"7\", expected u64"},
    };
    for (const auto& [text, err] : cases) {
        auto r = json::decode<ReportTokenUsageRequest>(*json::parse(text));
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, err) << text;
    }
}

}  // namespace

/*
 * Follows what clients report about their sessions, from decoding the JSON to the event payload
 * and the token meter. A facts request can be turned into a usage report, whose counts feed both
 * paths. The two treat a claimed total differently: the event shows it, while the meter goes by
 * the individual counts. Blank text is also checked, as it must not replace a known fact.
 */
#include "protocol/reports.hpp"

#include <limits>

using namespace tavrin::protocol;
namespace json = tavrin::json;
using tavrin::platform::Timestamp;

namespace {

// If the text does not parse, the test is marked failed and null is decoded instead, so the caller
// still gets a result and nothing empty is dereferenced.
template <class T>
json::ReadResult<T> decode(const char* text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return json::decode<T>(v ? *v : nlohmann::json());
}

TEST(ReportSessionFactsRequest, ReadsAndIgnoresUnknownKeys) {
    // A null branch reads as unset. Absent token counts become 0, but an absent total stays unset,
    // which keeps "no claim" distinct from a number. The nested usage may be partial.
    auto r = decode<ReportSessionFactsRequest>(
        R"({"client_id":"c1","session_id":"s1","display_name":"fixer","branch":null,"model_id":"sonnet-4",)"
        R"("input_tokens":100,"output_tokens":50,"observed_resource_usage":{"rss_bytes":1048576,"cpu_percent":0.1},)"
        R"("mood":"curious"})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->display_name, "fixer");
    EXPECT_FALSE(r->branch);
    ASSERT_TRUE(r->observed_resource_usage);
    EXPECT_EQ(r->observed_resource_usage->rss_bytes, 1048576u);
    EXPECT_EQ(r->reasoning_tokens, 0u);
    EXPECT_FALSE(r->total_tokens);

    const auto usage = r->usage_report();
    EXPECT_EQ(usage.client_id, "c1");
    EXPECT_EQ(usage.session_id, "s1");
    EXPECT_EQ(usage.model_id, "sonnet-4");
    EXPECT_EQ(usage.input_tokens, 100u);
    EXPECT_EQ(usage.output_tokens, 50u);

    auto minimal = decode<ReportSessionFactsRequest>(R"({"client_id":"c1","session_id":"s1"})");
    ASSERT_TRUE(minimal);
    EXPECT_TRUE(minimal->usage_report().counts().is_zero());
}

TEST(ReportSessionFactsRequest, ReadingFailures) {
    // Null is accepted for optional text such as branch but refused for a token count, which may
    // be left out but not nulled.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"session_id":"s1"})", "missing field `client_id`"},
        {R"({"client_id":"c1","display_name":"x"})", "missing field `session_id`"},
        {R"({"client_id":"c1","session_id":"s1","output_tokens":null})", "invalid type: null, expected u64"},
        {R"({"client_id":"c1","session_id":"s1","input_tokens":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"client_id":"c1","session_id":"s1","cache_write_tokens":1.5})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"client_id":"c1","session_id":"s1","observed_resource_usage":{"rss_bytes":-1}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"client_id":"c1","session_id":"s1","observed_resource_usage":"big"})",
         "invalid type: string \"big\", expected struct ObservedResourceReport"},
    };
    for (const auto& [text, err] : cases) {
        auto r = decode<ReportSessionFactsRequest>(text);
        // An unexpected success is compared as "<ok>", so the mismatch is reported and the
        // remaining cases still run.
        EXPECT_EQ(r ? std::string("<ok>") : r.error().message, err) << text;
    }
}

TEST(UsageReportEvent, TotalAndPayload) {
    ReportTokenUsageRequest r;
    r.client_id = "c1";
    r.session_id = "s1";
    r.input_tokens = 10;
    r.output_tokens = 5;
    EXPECT_EQ(reported_event_total(r), 15u);
    // The payload's keys are sorted, and an unset model is written as null rather than left out.
    EXPECT_EQ(json::to_compact(token_usage_event_payload(r)),
              R"({"input_tokens":10,"kind":"token_usage_reported","model_id":null,"output_tokens":5,)"
              R"("source":"reported","total_tokens":15})");

    // All five counts enter the sum: 1 + 2 + 3 + 4 + 5 = 15.
    r.reasoning_tokens = 3;
    r.cache_read_tokens = 4;
    r.cache_write_tokens = 5;
    r.input_tokens = 1;
    r.output_tokens = 2;
    r.total_tokens = 0;  // a zero claim counts as none
    EXPECT_EQ(reported_event_total(r), 15u);

    // A claimed total above zero wins over the sum, even though the counts still add up to 15.
    r.total_tokens = 500;
    r.model_id = "gpt-4o";
    EXPECT_EQ(reported_event_total(r), 500u);
    EXPECT_EQ(token_usage_event_payload(r)["model_id"], "gpt-4o");

    // The sum stops at the 64-bit maximum; wrapping would give 13, as the other counts add 14. The
    // claim of 500 has to be cleared first, or it would be returned instead.
    r.input_tokens = std::numeric_limits<std::uint64_t>::max();
    r.total_tokens.reset();
    EXPECT_EQ(reported_event_total(r), std::numeric_limits<std::uint64_t>::max());
}

TEST(UsageReportEvent, ClaimedTotalNeverReachesTheMeter) {
    auto report = decode<ReportTokenUsageRequest>(R"({"client_id":"c1","session_id":"s1","total_tokens":500})");
    ASSERT_TRUE(report);
    TokenMeter meter;
    // The counts carry no claimed total, so the meter stays at zero, yet its source still becomes
    // Reported. The event payload for the same report shows 500.
    meter.apply_reported(report->counts(), report->model_id, Timestamp{1740830400, 0});
    EXPECT_TRUE(meter.reported.is_zero());
    EXPECT_EQ(meter.source, TokenSource::Reported);
    EXPECT_EQ(token_usage_event_payload(*report)["total_tokens"], 500);

    // The meter is not given the idempotency key, so applying one report twice adds it twice: 2 x
    // 100 input and 2 x 50 output make 300. Repeats have to be filtered before this call.
    auto twice = decode<ReportTokenUsageRequest>(
        R"({"client_id":"c1","session_id":"s1","input_tokens":100,"output_tokens":50,"idempotency_key":"same"})");
    ASSERT_TRUE(twice);
    TokenMeter m;
    m.apply_reported(twice->counts(), twice->model_id, Timestamp{1740830400, 0});
    m.apply_reported(twice->counts(), twice->model_id, Timestamp{1740830401, 0});
    EXPECT_EQ(m.reported.input_tokens, 200u);
    EXPECT_EQ(m.reported.output_tokens, 100u);
    EXPECT_EQ(m.reported.total_tokens, 300u);
}

TEST(ReportedFacts, OnlyNonBlankTextReplaces) {
    // Surrounding spaces do not disqualify a text, but a value that is only spaces, empty or unset
    // leaves the existing fact in place.
    EXPECT_TRUE(replaces_fact(std::string(" fixer ")));
    EXPECT_FALSE(replaces_fact(std::string("   ")));
    EXPECT_FALSE(replaces_fact(std::string()));
    EXPECT_FALSE(replaces_fact(std::nullopt));
}

}  // namespace

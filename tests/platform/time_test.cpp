/*
 * Pins down the text and number forms of a UTC timestamp, held as whole seconds since the epoch
 * plus nanoseconds that count forward. Most cases are tables run through the formatter, the parser
 * or both, and where both run the parsed value must equal the one that was formatted. Expected
 * seconds are built from a fixed noon or from days_from_civil, whose own arithmetic is checked
 * separately. Failures are compared by their exact text, and conversions at the ends of the
 * integer range must clamp, not wrap.
 */
#include "platform/time.hpp"

namespace tp = tavrin::platform;
using tp::Timestamp;
using tp::UtcSuffix;

namespace {

// 2025-03-01T12:00:00Z
constexpr std::int64_t kNoon = 1740830400;

// A text that parses comes back as "parsed: ..." instead of an empty string, so an input wrongly
// accepted fails the comparison and shows how it was read.
std::string parse_error(std::string_view text) {
    auto r = tp::parse_rfc3339(text);
    return r ? "parsed: " + tp::format_rfc3339(*r) : r.error();
}

}  // namespace

TEST(TimeFormat, FractionUsesFewestOfThreeSixOrNineDigits) {
    struct Case {
        std::uint32_t nanos;
        const char* text;
    };
    // The fraction grows in groups of three digits until nothing is lost: 250'000'000 needs one
    // group (.250), 250'000 needs two (.000250) and 250 needs three (.000000250). Zero drops the
    // point as well.
    const Case cases[] = {
        {0, "2025-03-01T12:00:00Z"},
        {250'000'000, "2025-03-01T12:00:00.250Z"},
        {120'000'000, "2025-03-01T12:00:00.120Z"},
        {250'000, "2025-03-01T12:00:00.000250Z"},
        {250, "2025-03-01T12:00:00.000000250Z"},
        {5, "2025-03-01T12:00:00.000000005Z"},
        {999'999'999, "2025-03-01T12:00:00.999999999Z"},
        {1'000, "2025-03-01T12:00:00.000001Z"},
    };
    for (const auto& c : cases) {
        const Timestamp t{kNoon, c.nanos};
        EXPECT_EQ(tp::format_rfc3339(t), c.text) << c.nanos;
        auto back = tp::parse_rfc3339(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error();
        // No digits may be lost on the way out, so reading the text back gives the very same
        // value.
        EXPECT_EQ(*back, t) << c.text;
    }
}

TEST(TimeFormat, PlusZeroSuffixAndFixedDigits) {
    // 3 * 3600 + 4 * 60 + 5 is 11045 seconds after noon, which is 15:04:05.
    const Timestamp t{kNoon + 3 * 3600 + 4 * 60 + 5, 120'000'000};
    EXPECT_EQ(tp::format_rfc3339(t, UtcSuffix::PlusZero), "2025-03-01T15:04:05.120+00:00");
    EXPECT_EQ(tp::format_rfc3339(Timestamp{kNoon, 0}, UtcSuffix::PlusZero), "2025-03-01T12:00:00+00:00");
    EXPECT_EQ(tp::format_rfc3339(Timestamp{kNoon, 1}, UtcSuffix::PlusZero), "2025-03-01T12:00:00.000000001+00:00");

    // Fixed digits are cut, not rounded: six digits of 123'456'789 give .123456, where rounding
    // would give .123457. Zero digits leave out the point, and nine keep the trailing zeros.
    const Timestamp u{kNoon, 123'456'789};
    EXPECT_EQ(tp::format_rfc3339_fixed(u, 0, UtcSuffix::Z), "2025-03-01T12:00:00Z");
    EXPECT_EQ(tp::format_rfc3339_fixed(u, 3, UtcSuffix::Z), "2025-03-01T12:00:00.123Z");
    EXPECT_EQ(tp::format_rfc3339_fixed(u, 6, UtcSuffix::PlusZero), "2025-03-01T12:00:00.123456+00:00");
    EXPECT_EQ(tp::format_rfc3339_fixed(Timestamp{kNoon, 0}, 9, UtcSuffix::Z), "2025-03-01T12:00:00.000000000Z");
}

TEST(TimeFormat, YearsOutsideFourDigitsCarryASignAndReadBack) {
    struct Case {
        std::int64_t year;
        const char* text;
    };
    // Years are padded to four digits and there is a year 0 before year 1, so -1 is the year
    // before that. From 10000 on a plus sign marks the longer year, which lets the parser tell
    // where it ends.
    const Case cases[] = {
        {1970, "1970-01-01T00:00:00Z"},     {0, "0000-01-01T00:00:00Z"},    {-1, "-0001-01-01T00:00:00Z"},
        {-44, "-0044-01-01T00:00:00Z"},     {9999, "9999-01-01T00:00:00Z"}, {10000, "+10000-01-01T00:00:00Z"},
        {-12345, "-12345-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        const Timestamp t{tp::days_from_civil(c.year, 1, 1) * 86400, 0};
        EXPECT_EQ(tp::format_rfc3339(t), c.text);
        auto back = tp::parse_rfc3339(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error();
        EXPECT_EQ(*back, t) << c.text;
    }
    // The last instant before the epoch.
    EXPECT_EQ(tp::format_rfc3339(Timestamp{-1, 500'000'000}), "1969-12-31T23:59:59.500Z");
}

TEST(TimeFormat, CivilDateArithmeticRoundTripsAcrossLeapRules) {
    EXPECT_EQ(tp::days_from_civil(1970, 1, 1), 0);
    // Thirty years of 365 days are 10950, the leap days from 1972 to 1996 add 7, and January and
    // February 2000 add 31 + 29, which makes 11017.
    EXPECT_EQ(tp::days_from_civil(2000, 3, 1), 11017);
    // The range reaches about 2190 years to either side of 1970, so it crosses century and
    // 400-year leap rules and years below zero. The step of 997 days lands on changing months and
    // days.
    for (std::int64_t d = -800'000; d <= 800'000; d += 997) {
        const auto c = tp::civil_from_days(d);
        ASSERT_EQ(tp::days_from_civil(c.year, c.month, c.day), d);
    }
    // 2000 divides by 400, so it keeps its leap day although it is a century year.
    const auto feb29 = tp::civil_from_days(tp::days_from_civil(2000, 2, 29));
    EXPECT_EQ(feb29.month, 2u);
    EXPECT_EQ(feb29.day, 29u);
}

TEST(TimeParse, OffsetsAndRelaxedSeparatorsConvertToUtc) {
    struct Case {
        const char* in;
        const char* utc;
    };
    // The offset is subtracted to get UTC: 20:30 at -15:30 is 36:00, which is noon on the next
    // day, here across the end of February. One hour ahead of UTC at 00:30 falls back to 23:30 on
    // the last day of February, the 28th in 2025 and the 29th in 2024. Digits after the ninth are
    // read but dropped.
    const Case cases[] = {
        {"2025-03-01T14:00:00+02:00", "2025-03-01T12:00:00Z"},
        {"2025-03-01T12:00:00+00:00", "2025-03-01T12:00:00Z"},
        {"2025-03-01T12:00:00-00:00", "2025-03-01T12:00:00Z"},
        {"2025-02-28T20:30:00-15:30", "2025-03-01T12:00:00Z"},
        {"2025-03-01t12:00:00z", "2025-03-01T12:00:00Z"},
        {"2025-03-01 12:00:00Z", "2025-03-01T12:00:00Z"},
        {"2025-03-01T00:30:00+01:00", "2025-02-28T23:30:00Z"},
        {"2024-03-01T00:30:00+01:00", "2024-02-29T23:30:00Z"},
        {"2025-03-01T12:00:00.1Z", "2025-03-01T12:00:00.100Z"},
        {"2025-03-01T12:00:00.1234567891234Z", "2025-03-01T12:00:00.123456789Z"},
        {"2025-03-01T12:00:00.000000000Z", "2025-03-01T12:00:00Z"},
    };
    for (const auto& c : cases) {
        auto r = tp::parse_rfc3339(c.in);
        ASSERT_TRUE(r) << c.in << ": " << r.error();
        EXPECT_EQ(tp::format_rfc3339(*r), c.utc) << c.in;
    }
}

TEST(TimeParse, LeapSecondIsHeldInTheNanosAndWrittenAsSixty) {
    auto r = tp::parse_rfc3339("2016-12-31T23:59:60.5Z");
    ASSERT_TRUE(r) << r.error();
    // Second 60 has no number of its own in Unix time, so it shares that of 23:59:59, one less
    // than the next midnight. The extra second goes into the nanos: 1'000'000'000 plus 500'000'000
    // for the half.
    EXPECT_EQ(r->seconds, tp::days_from_civil(2017, 1, 1) * 86400 - 1);
    EXPECT_EQ(r->nanos, 1'500'000'000u);
    EXPECT_EQ(tp::format_rfc3339(*r), "2016-12-31T23:59:60.500Z");
    // Orders after every ordinary instant of its second and before the next.
    EXPECT_LT((Timestamp{r->seconds, 999'999'999}), *r);
    EXPECT_LT(*r, (Timestamp{r->seconds + 1, 0}));
}

TEST(TimeParse, EachFailureHasItsText) {
    struct Case {
        const char* in;
        const char* error;
    };
    // The text tells how far the parser got. Day 32 is out of range in any month, while 29
    // February 2025 has valid fields but no such date. Second 60 is allowed as a leap second and
    // 61 is not. "+02" stops before its minutes and so is premature, whereas "+0200" has a digit
    // where the colon belongs.
    const Case cases[] = {
        {"", "premature end of input"},
        {"2025-03-01", "premature end of input"},
        {"2025-03-01T12:00:00", "premature end of input"},
        {"2025-03-01T12:00:00.", "premature end of input"},
        {"2025-03-01T12:00:00+02", "premature end of input"},
        {"2025-03-01T12:00:00+02:00 ", "trailing input"},
        {"2025-03-01T12:00:00Zjunk", "trailing input"},
        {"2025-13-01T12:00:00Z", "input is out of range"},
        {"2025-00-01T12:00:00Z", "input is out of range"},
        {"2025-03-32T12:00:00Z", "input is out of range"},
        {"2025-03-01T24:00:00Z", "input is out of range"},
        {"2025-03-01T12:60:00Z", "input is out of range"},
        {"2025-03-01T12:00:61Z", "input is out of range"},
        {"2025-03-01T12:00:00+24:00", "input is out of range"},
        {"2025-03-01T12:00:00+02:60", "input is out of range"},
        {"2025-02-29T12:00:00Z", "no possible date and time matching input"},
        {"2025-04-31T12:00:00Z", "no possible date and time matching input"},
        {"2025/03/01T12:00:00Z", "input contains invalid characters"},
        {"2025-03-01X12:00:00Z", "input contains invalid characters"},
        {"2025-3-01T12:00:00Z", "input contains invalid characters"},
        {"2025-03-01T12:00:00.xZ", "input contains invalid characters"},
        {"2025-03-01T12:00:00+0200", "input contains invalid characters"},
        {"2025-03-01T12:00:00UTC", "input contains invalid characters"},
        {"+25-03-01T12:00:00Z", "input contains invalid characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.error) << c.in;
    // Only a fixed-format reader can report these; the texts are kept exact for those that do.
    EXPECT_EQ(tp::kTimeNotEnough, "input is not enough for unique date and time");
    EXPECT_EQ(tp::kTimeBadFormat, "bad or unsupported format string");
}

TEST(TimeConvert, MillisAndTimePointsRoundTowardsMinusInfinity) {
    EXPECT_EQ(tp::from_unix_millis(1'500), (Timestamp{1, 500'000'000}));
    // The nanos stay non-negative, so -1 ms is held as -1 s plus 999 ms.
    EXPECT_EQ(tp::from_unix_millis(-1), (Timestamp{-1, 999'000'000}));
    // This is one nanosecond before the epoch; cutting towards zero would give 0 and move it to
    // the wrong side.
    EXPECT_EQ(tp::to_unix_millis(Timestamp{-1, 999'999'999}), -1);
    EXPECT_EQ(tp::to_unix_millis(Timestamp{1, 500'999'999}), 1'500);
    // Seconds this large do not fit once multiplied by 1000, so the result stops at the nearest
    // limit.
    EXPECT_EQ(tp::to_unix_millis(Timestamp{INT64_MAX, 0}), INT64_MAX);
    EXPECT_EQ(tp::to_unix_millis(Timestamp{INT64_MIN, 0}), INT64_MIN);

    using namespace std::chrono;
    const system_clock::time_point before_epoch{duration_cast<system_clock::duration>(nanoseconds(-1))};
    EXPECT_EQ(tp::from_time_point(before_epoch), (Timestamp{-1, 999'999'999}));
    const Timestamp t{kNoon, 123'456'789};
    // The round trip keeps all nine digits, which needs a system_clock that ticks in nanoseconds.
    EXPECT_EQ(tp::from_time_point(tp::to_time_point(t)), t);
    // A time_point spans far less than 64-bit seconds do, so both ends clamp here too.
    EXPECT_EQ(tp::to_time_point(Timestamp{INT64_MAX, 0}), system_clock::time_point::max());
    EXPECT_EQ(tp::to_time_point(Timestamp{INT64_MIN, 0}), system_clock::time_point::min());

    const Timestamp now = tp::now_utc();
    // Assumes a machine clock set later than the fixed noon.
    EXPECT_GT(now.seconds, kNoon);
    EXPECT_LT(now.nanos, 1'000'000'000u);
}

// Instants in UTC held to the nanosecond, and their RFC 3339 text.
#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace tavrin::platform {

/// An instant in UTC: seconds since the Unix epoch (negative before 1970) and
/// nanoseconds within that second. `nanos` is 0..999'999'999, or
/// 1'000'000'000..1'999'999'999 only to hold a leap second, which belongs to
/// the second `seconds` and is written as second 60.
struct Timestamp {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;

    friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

Timestamp now_utc();

/// Milliseconds since the epoch; negative values round towards minus infinity.
Timestamp from_unix_millis(std::int64_t millis);
/// Saturates at the limits of int64 for instants too far from the epoch.
std::int64_t to_unix_millis(Timestamp t);

Timestamp from_time_point(std::chrono::system_clock::time_point tp);
/// Saturates at the limits of the clock's range.
std::chrono::system_clock::time_point to_time_point(Timestamp t);

enum class UtcSuffix { Z, PlusZero };

/// Date "T" time, then a fraction only when `nanos` is not zero (3 digits for
/// whole milliseconds, 6 for whole microseconds, else 9), then "Z" or
/// "+00:00". Years outside 0..9999 carry a sign and at least four digits.
std::string format_rfc3339(Timestamp t, UtcSuffix suffix = UtcSuffix::Z);

/// As format_rfc3339 but always with `digits` fraction digits (0..9; the
/// sub-second part is truncated, and 0 writes no point at all).
std::string format_rfc3339_fixed(Timestamp t, int digits, UtcSuffix suffix = UtcSuffix::Z);

// The texts a failed parse yields. The last two cannot come out of
// parse_rfc3339, whose format is fixed; they complete the family of texts that
// readers of timestamps may report.
inline constexpr std::string_view kTimeOutOfRange = "input is out of range";
inline constexpr std::string_view kTimeImpossible = "no possible date and time matching input";
inline constexpr std::string_view kTimeNotEnough = "input is not enough for unique date and time";
inline constexpr std::string_view kTimeInvalid = "input contains invalid characters";
inline constexpr std::string_view kTimeTooShort = "premature end of input";
inline constexpr std::string_view kTimeTooLong = "trailing input";
inline constexpr std::string_view kTimeBadFormat = "bad or unsupported format string";

/// Reads an RFC 3339 date-time with "Z"/"z" or a numeric offset "+hh:mm" and
/// converts it to UTC. "t" or a space may stand for "T"; a fraction may have
/// any number of digits (those past the ninth are dropped). A sign followed by
/// four or more year digits is also read, so that every text format_rfc3339
/// writes reads back. Second 60 is a leap second.
tavrin::Expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

/// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, day 1..31).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
CivilDate civil_from_days(std::int64_t days);

}  // namespace tavrin::platform

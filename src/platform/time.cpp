/*
 * Converts instants between clock time points, Unix milliseconds and RFC 3339 text, with a count
 * of days since 1970-01-01 as the step between seconds and calendar dates. Writing splits the
 * seconds into day and time of day, turns the day into a date and pads each field; reading moves a
 * cursor from left to right, stops at the first failure and goes back through the day count. A
 * leap second travels both ways as 1'000'000'000 added to the nanoseconds of second 59.
 */
#include "platform/time.hpp"

#include <limits>

namespace tavrin::platform {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Rounds towards minus infinity, where C++ division rounds towards zero: floor_div(-1, 86400) is
// -1, not 0. For a positive divisor the remainder a - q * b is then never negative, which the code
// for instants before 1970 relies on.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table unchecked, so it must be 1..12; parse_rfc3339 has ranged it before
// calling.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Digits come out lowest first and are popped in reverse. The width is a minimum, not a limit: 7
// at width 2 gives "07", 12345 at width 4 stays whole. The do loop makes zero yield one digit, and
// the buffer holds the 20 digits of the largest uint64.
void append_padded(std::string& out, std::uint64_t value, int width) {
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = n; i < width; ++i) out.push_back('0');
    while (n > 0) out.push_back(buf[--n]);
}

std::string format_with(Timestamp t, int digits, UtcSuffix suffix) {
    const bool leap = t.nanos >= kNanosPerSecond;
    const std::uint32_t sub = leap ? t.nanos - static_cast<std::uint32_t>(kNanosPerSecond) : t.nanos;

    const std::int64_t days = floor_div(t.seconds, 86400);
    const std::int64_t secs_of_day = t.seconds - days * 86400;
    const CivilDate date = civil_from_days(days);

    std::string out;
    out.reserve(40);
    if (date.year < 0) {
        out.push_back('-');
        // Negating by way of year + 1 cannot overflow, even for the lowest int64: -5 becomes 4,
        // then 5.
        append_padded(out, static_cast<std::uint64_t>(-(date.year + 1)) + 1, 4);
    } else {
        // The sign is what lets the parser read more than four digits; without one it takes
        // exactly four.
        if (date.year > 9999) out.push_back('+');
        append_padded(out, static_cast<std::uint64_t>(date.year), 4);
    }
    out.push_back('-');
    append_padded(out, date.month, 2);
    out.push_back('-');
    append_padded(out, date.day, 2);
    out.push_back('T');
    append_padded(out, static_cast<std::uint64_t>(secs_of_day / 3600), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>(secs_of_day / 60 % 60), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>(secs_of_day % 60 + (leap ? 1 : 0)), 2);
    if (digits > 0) {
        std::uint32_t scaled = sub;
        // Cuts digits off without rounding: 123'456'789 at 3 digits is divided six times and
        // leaves 123. Padding then restores leading zeros, so 5'000'000 becomes "005".
        for (int i = digits; i < 9; ++i) scaled /= 10;
        out.push_back('.');
        append_padded(out, scaled, digits);
    }
    out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
    return out;
}

// A cursor over the text being parsed; each step either consumes what it
// expects or names the failure text.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return s_[pos_]; }
    void skip() { ++pos_; }
    std::size_t pos() const { return pos_; }

    // Exactly `n` digits.
    std::string_view digits(int n, std::int64_t& value) {
        // An empty return means success, here and in the other steps. On failure the value holds
        // just the digits read so far.
        value = 0;
        for (int i = 0; i < n; ++i) {
            if (at_end()) return kTimeTooShort;
            char c = s_[pos_];
            if (c < '0' || c > '9') return kTimeInvalid;
            value = value * 10 + (c - '0');
            ++pos_;
        }
        return {};
    }

    std::string_view field(int n, std::int64_t lo, std::int64_t hi, std::int64_t& value) {
        if (auto e = digits(n, value); !e.empty()) return e;
        // The range is tested after all digits are read, so month "1x" is reported as invalid
        // characters and "13" as out of range.
        if (value < lo || value > hi) return kTimeOutOfRange;
        return {};
    }

    // Consumes one character, which may be any of those in `accepted`; it is a set, not a word to
    // match.
    std::string_view literal(std::string_view accepted) {
        if (at_end()) return kTimeTooShort;
        if (accepted.find(s_[pos_]) == std::string_view::npos) return kTimeInvalid;
        ++pos_;
        return {};
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end: January and February
    // belong to the year before. 1970-01-01 becomes year 1969, era 4, year of era 369, day of year
    // 306; that is 584388 + 135080 - 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (m + 9) % 12;
    // (153 * mp + 2) / 5 is the number of days before month mp, March being 0: 0, 31, 61, 92 and
    // so on.
    const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, with the same March-based years and 400-year eras of 146097
// days.
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days passed so far so that division by 365 gives the year. Day 1460 is
    // the first leap day: (1460 - 1) / 365 is 3, where plain division would say 4. Day of year 365
    // then gives month index 11 and day 29, February 29.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d};
}

Timestamp now_utc() { return from_time_point(std::chrono::system_clock::now()); }

Timestamp from_unix_millis(std::int64_t millis) {
    const std::int64_t secs = floor_div(millis, 1000);
    // The remainder is 0..999 even before 1970: -1 ms becomes second -1 with 999'000'000
    // nanoseconds.
    return {secs, static_cast<std::uint32_t>((millis - secs * 1000) * 1'000'000)};
}

std::int64_t to_unix_millis(Timestamp t) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t ms;
    if (__builtin_mul_overflow(t.seconds, std::int64_t{1000}, &ms)) return t.seconds < 0 ? kMin : kMax;
    std::int64_t out;
    // The added part is never negative, so just the upper limit can be passed here. A leap second
    // adds 1000 ms or more and so lands in the following second.
    if (__builtin_add_overflow(ms, static_cast<std::int64_t>(t.nanos / 1'000'000), &out)) return kMax;
    return out;
}

Timestamp from_time_point(std::chrono::system_clock::time_point tp) {
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    const std::int64_t secs = floor_div(ns, kNanosPerSecond);
    return {secs, static_cast<std::uint32_t>(ns - secs * kNanosPerSecond)};
}

std::chrono::system_clock::time_point to_time_point(Timestamp t) {
    using namespace std::chrono;
    using tp = system_clock::time_point;
    using Ns = duration<std::int64_t, std::nano>;
    // Work in nanoseconds (at least as fine as the clock) and saturate there.
    constexpr std::int64_t kMaxNs = duration_cast<Ns>(tp::duration::max()).count();
    constexpr std::int64_t kMinNs = duration_cast<Ns>(tp::duration::min()).count();
    std::int64_t ns;
    // Nanoseconds in an int64 reach about 292 years either side of 1970, so an instant in the year
    // 2300 overflows here and saturates by the sign of its seconds.
    if (__builtin_mul_overflow(t.seconds, kNanosPerSecond, &ns) ||
        __builtin_add_overflow(ns, static_cast<std::int64_t>(t.nanos), &ns)) {
        return t.seconds < 0 ? tp::min() : tp::max();
    }
    if (ns > kMaxNs) return tp::max();
    if (ns < kMinNs) return tp::min();
    return tp(duration_cast<tp::duration>(Ns(ns)));
}

std::string format_rfc3339(Timestamp t, UtcSuffix suffix) {
    // The remainder drops the leap second mark, so 1'500'000'000 counts as half a second and gets
    // 3 digits.
    const std::uint32_t sub = t.nanos % static_cast<std::uint32_t>(kNanosPerSecond);
    int digits = 9;
    if (sub == 0) {
        digits = 0;
    } else if (sub % 1'000'000 == 0) {
        digits = 3;
    } else if (sub % 1'000 == 0) {
        digits = 6;
    }
    return format_with(t, digits, suffix);
}

std::string format_rfc3339_fixed(Timestamp t, int digits, UtcSuffix suffix) {
    // format_with can only scale the nanoseconds down, so more than nine digits would put zeros in
    // front of the fraction and change its value.
    return format_with(t, digits < 0 ? 0 : digits > 9 ? 9 : digits, suffix);
}

tavrin::Expected<Timestamp, std::string> parse_rfc3339(std::string_view text) {
    auto fail = [](std::string_view e) { return tavrin::unexpected(std::string(e)); };
    Reader r(text);
    std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

    if (r.at_end()) return fail(kTimeTooShort);
    if (r.peek() == '+' || r.peek() == '-') {
        // Extended year: a sign and four or more digits.
        const bool negative = r.peek() == '-';
        r.skip();
        int n = 0;
        while (!r.at_end() && is_digit(r.peek())) {
            // Nine year digits keep the seconds computed at the end well inside int64.
            if (++n > 9) return fail(kTimeOutOfRange);
            year = year * 10 + (r.peek() - '0');
            r.skip();
        }
        // "+12" alone is too short, while "+12-" has an invalid character where a digit was due.
        if (n < 4) return fail(r.at_end() ? kTimeTooShort : kTimeInvalid);
        if (negative) year = -year;
    } else if (auto e = r.digits(4, year); !e.empty()) {
        return fail(e);
    }
    if (auto e = r.literal("-"); !e.empty()) return fail(e);
    if (auto e = r.field(2, 1, 12, month); !e.empty()) return fail(e);
    if (auto e = r.literal("-"); !e.empty()) return fail(e);
    if (auto e = r.field(2, 1, 31, day); !e.empty()) return fail(e);
    if (auto e = r.literal("Tt "); !e.empty()) return fail(e);
    if (auto e = r.field(2, 0, 23, hour); !e.empty()) return fail(e);
    if (auto e = r.literal(":"); !e.empty()) return fail(e);
    if (auto e = r.field(2, 0, 59, minute); !e.empty()) return fail(e);
    if (auto e = r.literal(":"); !e.empty()) return fail(e);
    if (auto e = r.field(2, 0, 60, second); !e.empty()) return fail(e);

    std::uint32_t nanos = 0;
    if (!r.at_end() && r.peek() == '.') {
        r.skip();
        if (r.at_end()) return fail(kTimeTooShort);
        if (!is_digit(r.peek())) return fail(kTimeInvalid);
        // The weight of the first digit: ".25" adds 200'000'000 and 50'000'000. After nine digits
        // it has reached 0, so further digits are consumed but add nothing.
        std::uint32_t scale = 100'000'000;
        while (!r.at_end() && is_digit(r.peek())) {
            nanos += static_cast<std::uint32_t>(r.peek() - '0') * scale;
            scale /= 10;
            r.skip();
        }
    }

    std::int64_t offset = 0;
    if (r.at_end()) return fail(kTimeTooShort);
    const char z = r.peek();
    if (z == 'Z' || z == 'z') {
        r.skip();
    } else if (z == '+' || z == '-') {
        r.skip();
        std::int64_t oh = 0, om = 0;
        if (auto e = r.field(2, 0, 23, oh); !e.empty()) return fail(e);
        if (auto e = r.literal(":"); !e.empty()) return fail(e);
        if (auto e = r.field(2, 0, 59, om); !e.empty()) return fail(e);
        offset = (oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
    } else {
        return fail(kTimeInvalid);
    }
    if (!r.at_end()) return fail(kTimeTooLong);

    // Day 31 passed the field check for every month, so the month's real length is tested here.
    // Coming last, it lets malformed text report its syntax failure first.
    if (static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) return fail(kTimeImpossible);
    // 23:59:60.5 is held as second 59 with 1'500'000'000 nanoseconds, the form format_with writes
    // as second 60.
    if (second == 60) {
        second = 59;
        nanos += static_cast<std::uint32_t>(kNanosPerSecond);
    }
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is local time minus UTC, so it is subtracted: 01:30+02:00 is 23:30 UTC the day
    // before.
    return Timestamp{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

}  // namespace tavrin::platform

/*
 * Shifts UTC timestamps of the form "YYYY-MM-DDTHH:MM:SSZ" by a number of seconds. It converts
 * between civil dates and day counts with 400-year eras of 146097 days. Every step that input can
 * reach goes through checked helpers that give an empty optional once an operand is missing or a
 * step overflows, so one failure empties the whole chain. minus parses six integers, turns them
 * into seconds, subtracts, and rebuilds the date from the resulting day count.
 */
#include "core/chrono_lite.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace quillomar::chrono_lite {

namespace {

using I = std::int64_t;
using Opt = std::optional<I>;

// Checked signed 64-bit steps: service values can be anything, overflow must not be UB.
Opt add(Opt a, Opt b) {
    I r;
    if (!a || !b || __builtin_add_overflow(*a, *b, &r)) return {};
    return r;
}
Opt sub(Opt a, Opt b) {
    I r;
    if (!a || !b || __builtin_sub_overflow(*a, *b, &r)) return {};
    return r;
}
Opt mul(Opt a, Opt b) {
    I r;
    if (!a || !b || __builtin_mul_overflow(*a, *b, &r)) return {};
    return r;
}
// Divisors are positive constants here, so neither form can overflow.
Opt div_floor(Opt a, I b) {
    if (!a) return {};
    I q = *a / b;
    // C++ division truncates toward zero, so a negative dividend with a remainder is stepped down
    // one: -1 / 400 gives 0 remainder -1, and q becomes -1.
    if ((*a % b != 0) && (*a < 0)) --q;
    return q;
}
Opt div(Opt a, I b) {
    if (!a) return {};
    return *a / b;
}

Opt checked_days_from_civil(I y, I m, I d) {
    // Years are counted from March, so January and February belong to the previous year and a leap
    // day falls at that year's end: 2000-02-01 uses yy 1999.
    Opt yy = m <= 2 ? sub(y, 1) : Opt(y);
    Opt era = div_floor(yy, 400);
    Opt yoe = sub(yy, mul(era, 400));
    // (153 * mp + 2) / 5 is the day count before March-based month mp, plus the day of the month
    // minus one: March 1 gives 0 and January 1 (mp 10) gives 306.
    Opt doy = m > 2 ? sub(add(div(add(mul(153, sub(m, 3)), 2), 5), d), 1)
                    : sub(add(div(add(mul(153, add(m, 9)), 2), 5), d), 1);
    Opt doe = add(sub(add(mul(yoe, 365), div(yoe, 4)), div(yoe, 100)), doy);
    // Traced for 1970-01-01: yy 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080
    // - 719468 gives 0.
    return sub(add(mul(era, 146097), doe), 719468);
}

// One or more ASCII digits after an optional sign, nothing else.
Opt parse_i64(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // A bare sign or an empty string is rejected here.
    if (s.empty()) return {};
    I v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return {};
        // Accumulate negatively so that INT64_MIN parses.
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) return {};
    }
    if (neg) return v;
    // The positive text "9223372036854775808" fits only while negative, so it fails here instead
    // of overflowing.
    if (v == INT64_MIN) return {};
    return -v;
}

// Empty fields are kept: "a--b" gives three fields, and an empty input gives one empty field.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

}  // namespace

I days_from_civil(I year, I month, I day) { return checked_days_from_civil(year, month, day).value_or(0); }

std::string minus(std::string_view timestamp, I seconds) {
    const std::string unchanged(timestamp);
    if (timestamp.empty() || timestamp.back() != 'Z') return unchanged;
    std::string_view rest = timestamp.substr(0, timestamp.size() - 1);
    auto t = rest.find('T');
    if (t == std::string_view::npos) return unchanged;
    auto date = split(rest.substr(0, t), '-');
    std::string_view time = rest.substr(t + 1);
    // Fractional seconds are dropped, so "12:00:00.5Z" is read as 12:00:00.
    time = time.substr(0, time.find('.'));
    auto clock = split(time, ':');
    if (date.size() < 3 || clock.size() < 3) return unchanged;
    Opt f[6] = {parse_i64(date[0]),  parse_i64(date[1]),  parse_i64(date[2]),
                parse_i64(clock[0]), parse_i64(clock[1]), parse_i64(clock[2])};
    for (auto& v : f)
        if (!v) return unchanged;

    // Seconds since 1970-01-01T00:00:00Z minus the shift; any missing step leaves total empty,
    // which is caught at the check of secs and doe.
    Opt total = sub(
        add(add(add(mul(checked_days_from_civil(*f[0], *f[1], *f[2]), 86400), mul(f[3], 3600)), mul(f[4], 60)), f[5]),
        seconds);
    Opt days = div_floor(total, 86400);
    // Floor division keeps secs in 0..86399: a total of -1 gives days -1 and secs 86399, which is
    // 1969-12-31T23:59:59Z.
    Opt secs = sub(total, mul(days, 86400));
    Opt z = add(days, 719468);
    Opt era = div_floor(z, 146097);
    Opt doe = sub(z, mul(era, 146097));
    if (!secs || !doe) return unchanged;
    I e = *doe;  // 0..146096: the rest cannot overflow
    // The terms subtract the leap days counted within the era, so yoe comes out in 0..399.
    I yoe = (e - e / 1460 + e / 36524 - e / 146096) / 365;
    I doy = e - (365 * yoe + yoe / 4 - yoe / 100);
    I mp = (5 * doy + 2) / 153;
    I day = doy - (153 * mp + 2) / 5 + 1;
    I month = mp < 10 ? mp + 3 : mp - 9;
    Opt year = add(yoe, mul(era, 400));
    // March-based years push January and February into the next civil year.
    if (month <= 2) year = add(year, 1);
    if (!year) return unchanged;
    I s = *secs;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", *year, month, day, s / 3600, (s % 3600) / 60, s % 60);
}

}  // namespace quillomar::chrono_lite

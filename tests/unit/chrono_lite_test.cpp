/*
 * Fixes the behaviour of two functions from chrono_lite. minus subtracts seconds from a UTC
 * timestamp of the form date, T, time, Z and writes the result back zero-padded, with any fraction
 * dropped. days_from_civil counts days from 1970-01-01. The table covers calendar rollovers,
 * lenient parsing of oddly shaped fields, and inputs that come back unchanged because they lack
 * the accepted shape. It also covers arithmetic that would overflow 64 bits, which must leave the
 * input unchanged as well.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "activity/chrono_lite.hpp"

using namespace quillomar::activity::chrono_lite;

TEST(ChronoLite, MinusTable) {
    struct Case {
        const char* in;
        std::int64_t secs;
        const char* out;
    };
    // Fields out of their usual range are not rejected but carried over by the day arithmetic:
    // month 13 of 2024 becomes January 2025, and hour 25 becomes 01:00 on the following day.
    const Case cases[] = {
        {"2024-03-01T00:00:10Z", 30, "2024-02-29T23:59:40Z"},         // leap day
        {"2024-01-01T00:00:00.123456Z", 30, "2023-12-31T23:59:30Z"},  // fraction dropped, year changes
        {"1970-01-01T00:00:10Z", 30, "1969-12-31T23:59:40Z"},
        {"2024-1-5T3:4:5Z", 0, "2024-01-05T03:04:05Z"},       // re-padded
        {"2100-03-01T00:00:00Z", 1, "2100-02-28T23:59:59Z"},  // not a leap year
        {"2000-03-01T00:00:00Z", 1, "2000-02-29T23:59:59Z"},
        {"2024-12-31T23:59:59Z", -1, "2025-01-01T00:00:00Z"},  // negative moves forward
        {"2024-01-01T10:00:00.5.6Z", 0, "2024-01-01T10:00:00Z"},
        {"2024-01-01-99T10:00:00:77Z", 0, "2024-01-01T10:00:00Z"},  // extra pieces ignored
        {"+2024-01-01T10:00:00Z", 0, "2024-01-01T10:00:00Z"},
        {"2024-13-01T00:00:00Z", 0, "2025-01-01T00:00:00Z"},  // no range limits
        {"2024-01-01T25:00:00Z", 0, "2024-01-02T01:00:00Z"},
        {"0005-01-01T00:00:00Z", 0, "0005-01-01T00:00:00Z"},
        {"-0001-03-01T00:00:00Z", 0, "-0001-03-01T00:00:00Z"},          // leading "-" leaves an empty year
        {"0000-01-01T00:00:00Z", 86400 * 365, "-001-01-01T00:00:00Z"},  // year 0 is a leap year
        // Unchanged: not of the accepted form.
        {"2024-01-01T10:00Z", 30, "2024-01-01T10:00Z"},
        {"2024-01-01T10:00:00+09:00", 30, "2024-01-01T10:00:00+09:00"},
        {"", 30, ""},
        {"2024-01-01t10:00:00Z", 30, "2024-01-01t10:00:00Z"},
        {"2024-01-01T10:00:00z", 30, "2024-01-01T10:00:00z"},
        {"2024-01-01 10:00:00Z", 30, "2024-01-01 10:00:00Z"},
        {"2024-01T10:00:00Z", 30, "2024-01T10:00:00Z"},
        {"2024-01- 1T10:00:00Z", 30, "2024-01- 1T10:00:00Z"},
        {"2024--01T10:00:00Z", 30, "2024--01T10:00:00Z"},
        {"2024-01-01T10:00:0xZ", 30, "2024-01-01T10:00:0xZ"},
        {"Z", 30, "Z"},
        // Overflowing arithmetic: unchanged, never undefined behaviour.
        {"9223372036854775807-01-01T00:00:00Z", 0, "9223372036854775807-01-01T00:00:00Z"},
        {"2024-01-01T9223372036854775807:00:00Z", 0, "2024-01-01T9223372036854775807:00:00Z"},
        {"2024-01-01T00:00:00Z", INT64_MIN, "2024-01-01T00:00:00Z"},
        {"99999999999999999999-01-01T00:00:00Z", 0, "99999999999999999999-01-01T00:00:00Z"},
    };
    // The input and the seconds go into the failure message, so a failing row can be found in the
    // table.
    for (const auto& c : cases) EXPECT_EQ(minus(c.in, c.secs), c.out) << c.in << " - " << c.secs;
}

// Zero is the epoch itself and a negative count lies before it, so 1969-12-31 is -1.
TEST(ChronoLite, DaysFromCivil) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(2024, 2, 29), 19782);
    // Counting reaches back to year 0, which places 0000-03-01 at -719468 days, the same scale the
    // year-0 row of the minus table depends on.
    EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
}

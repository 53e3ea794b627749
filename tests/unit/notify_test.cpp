/*
 * Unit tests cover notification identifiers and click targets. next_notification_id counts up from
 * the Activity's counter and wraps from the largest 32-bit value to the smallest;
 * parse_notification_id reads back only plain decimal text within that range; and click_url
 * resolves a notification's path against the start address only for rooted paths that stay on its
 * origin.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "activity/notify.hpp"

namespace quillomar::activity {
namespace {

// A fresh Activity yields 1, 2, 3 in turn.
TEST(NotificationIds, CountFromOneAndWrapAfterTheLargest) {
    Activity a;
    EXPECT_EQ(next_notification_id(a), 1);
    EXPECT_EQ(next_notification_id(a), 2);
    EXPECT_EQ(next_notification_id(a), 3);

    // Setting the counter directly reaches the edge without billions of calls: max-1 yields max,
    // then min, then min+1.
    a.next_notification_id = std::numeric_limits<std::int32_t>::max() - 1;
    EXPECT_EQ(next_notification_id(a), std::numeric_limits<std::int32_t>::max());
    const std::int32_t wrapped = next_notification_id(a);
    EXPECT_EQ(wrapped, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(next_notification_id(a), std::numeric_limits<std::int32_t>::min() + 1);
    // The identifier of the wrapped number reads back as the same number.
    EXPECT_EQ(parse_notification_id(std::to_string(wrapped)), wrapped);
}

// A sign and leading zeros are accepted; spaces, hex, exponents, a doubled sign, a full-width
// digit and values one past either end are refused.
TEST(NotificationIds, OnlyDecimal32BitNumbersParse) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> n;
    };
    const Case cases[] = {
        {"1", 1},
        {"+7", 7},
        {"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {"2147483647", std::numeric_limits<std::int32_t>::max()},
        {"0007", 7},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x1", std::nullopt},
        {"1e3", std::nullopt},
        {"--1", std::nullopt},
        {"１", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_notification_id(c.text), c.n);
    }
}

TEST(NotificationTargets, OnlyPathsOnTheStartOriginOpen) {
    const Url start = *Url::parse("https://quillomar.example/welcome?x=1");
    struct Case {
        const char* path;
        std::optional<std::string> href;
    };
    const Case cases[] = {
        {"/", "https://quillomar.example/"},
        {"/agent", "https://quillomar.example/agent"},
        {"/agent/s-1?tab=2#msg", "https://quillomar.example/agent/s-1?tab=2#msg"},
        {"", std::nullopt},
        {"agent", std::nullopt},
        {"//evil.example/agent", std::nullopt},
        {"/\\evil.example/agent", std::nullopt},  // a backslash is a slash in http(s) URLs
        {"https://quillomar.example/agent", std::nullopt},
        {" /agent", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto url = click_url(start, c.path);
        if (c.href) {
            ASSERT_TRUE(url);
            EXPECT_EQ(url->href(), *c.href);
        } else {
            // The streamed href is evaluated only when the check fails, that is, only when url
            // holds a value.
            EXPECT_FALSE(url) << url->href();
        }
    }
}

}  // namespace
}  // namespace quillomar::activity

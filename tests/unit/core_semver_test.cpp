#include <gtest/gtest.h>

#include "core/semver.hpp"

using namespace quillomar;

TEST(Semver, Parse) {
    struct Case {
        const char* text;
        const char* error;
        semver::Version version;
    };
    const Case cases[] = {
        {"1.0.2", nullptr, {1, 0, 2, "", ""}},
        {"0.0.0", nullptr, {0, 0, 0, "", ""}},
        {"10.20.30-rc.1+build.007", nullptr, {10, 20, 30, "rc.1", "build.007"}},
        {"1.0.0-alpha-1.0a.-x", nullptr, {1, 0, 0, "alpha-1.0a.-x", ""}},
        {"1.0.0+001", nullptr, {1, 0, 0, "", "001"}},
        {"18446744073709551615.0.0", nullptr, {18446744073709551615ull, 0, 0, "", ""}},
        {"", "empty string, expected a semver version", {}},
        {"1", "unexpected end of input while parsing minor version number", {}},
        {"1.0", "unexpected end of input while parsing patch version number", {}},
        {"1.0.", "unexpected end of input while parsing patch version number", {}},
        {"v1.0.0", "unexpected character 'v' while parsing major version number", {}},
        {" 1.0.0", "unexpected character ' ' while parsing major version number", {}},
        {"1.0.0 ", "unexpected character ' ' after patch version number", {}},
        {"1,0.0", "unexpected character ',' after major version number", {}},
        {"01.0.0", "invalid leading zero in major version number", {}},
        {"1.00.0", "invalid leading zero in minor version number", {}},
        {"1.0.01", "invalid leading zero in patch version number", {}},
        {"18446744073709551616.0.0", "value of major version number exceeds 2^64-1", {}},
        {"1.0.0-", "empty identifier segment in pre-release", {}},
        {"1.0.0-a..b", "empty identifier segment in pre-release", {}},
        {"1.0.0-01", "invalid leading zero in pre-release identifier", {}},
        {"1.0.0-a_b", "unexpected character '_' in pre-release", {}},
        {"1.0.0+", "empty identifier segment in build metadata", {}},
        {"1.0.0+a+b", "unexpected character '+' in build metadata", {}},
        {"1.0.0-\xC3\xA9", "unexpected byte 0xC3 in pre-release", {}},
        {"1.0.0.0", "unexpected character '.' after patch version number", {}},
    };
    for (const auto& c : cases) {
        auto v = semver::parse(c.text);
        if (c.error) {
            ASSERT_FALSE(v) << c.text;
            EXPECT_EQ(v.error(), c.error) << c.text;
        } else {
            ASSERT_TRUE(v) << c.text << ": " << v.error();
            EXPECT_EQ(*v, c.version) << c.text;
            EXPECT_EQ(v->to_string(), c.text);
        }
    }
}

TEST(Semver, PrecedenceFollowsTheStandardChain) {
    // Each is lower than the next.
    const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.2",
                           "1.1.0",       "1.10.0",        "2.0.0-0",
                           "2.0.0-9",     "2.0.0-10",      "2.0.0-99999999999999999999999",
                           "2.0.0-A",     "2.0.0-a",       "2.0.0"};
    for (std::size_t i = 0; i < std::size(chain); ++i)
        for (std::size_t j = 0; j < std::size(chain); ++j) {
            auto a = semver::parse(chain[i]), b = semver::parse(chain[j]);
            ASSERT_TRUE(a && b);
            EXPECT_EQ(semver::compare(*a, *b), i <=> j) << chain[i] << " vs " << chain[j];
        }
    auto x = semver::parse("1.0.0+linux"), y = semver::parse("1.0.0+mac.2");
    EXPECT_EQ(semver::compare(*x, *y), std::strong_ordering::equal);
    EXPECT_NE(*x, *y);
}

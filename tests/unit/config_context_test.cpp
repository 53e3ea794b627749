/*
 * These tests check what run_inner and build_setup produce from the compiled inputs: the product
 * config, the plugin settings, the package metadata, the assets passed through, and the set of
 * authority manifests. They also feed in inputs that do not parse and expect each failure to be
 * reported as an unwrap-style error that names its cause. build_setup_or_exit is run in a death
 * test, which expects exit code 101 and one exact line on stderr.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "config/config.hpp"

using namespace quillomar;
using namespace quillomar::config;

TEST(Context, CompiledValues) {
    // A 32 by 32 RGBA icon is 32 * 32 * 4 = 4096 zeroed bytes, the size checked further down.
    static constexpr std::array<std::uint8_t, 32 * 32 * 4> icon{};
    // Only the address of this marker matters. It shows that the asset table pointer is handed
    // through unchanged.
    static const int table_marker = 0;
    auto built = run_inner({&table_marker, {icon, 32, 32}});
    ASSERT_TRUE(built) << built.error();
    const AppSetup& c = *built;

    EXPECT_EQ(c.config.product_name, "Quillomar");
    EXPECT_EQ(c.config.version, "1.0.2");
    EXPECT_EQ(c.config.identifier, QUILLOMAR_BUNDLE_ID);
    EXPECT_TRUE(c.config.app.windows.empty());
    EXPECT_FALSE(c.config.app.with_global_page_api);
    EXPECT_FALSE(c.config.security.content_security_policy);
    EXPECT_FALSE(c.config.security.asset_protocol);
    EXPECT_TRUE(c.config.security.inline_capabilities.empty());
    EXPECT_EQ(c.config.bundle.icons.size(), 5u);

    // The plugins map is ordered, so "deep-link" comes first because it sorts before "updater".
    ASSERT_EQ(c.config.plugins.size(), 2u);
    EXPECT_EQ(c.config.plugins.begin()->first, "deep-link");
    EXPECT_EQ(dump_compact(c.config.plugins.at("deep-link")), R"({"rorovad":{"schemes":["quillomar"]}})");
    const Json& updater = c.config.plugins.at("updater");
    // The updater settings hold exactly two keys, the endpoint list and a string public key.
    EXPECT_EQ(updater.size(), 2u);
    EXPECT_EQ(updater.at("endpoints"), Json::array({"https://cdn.quillomar.app/rorovad/latest.json"}));
    EXPECT_TRUE(updater.at("pubkey").is_string());

    EXPECT_EQ(c.package.name, "Quillomar");
    EXPECT_EQ(c.package.version, (semver::Version{1, 0, 2, "", ""}));
    // The authors list is just the maker taken from the same compiled inputs.
    EXPECT_EQ(c.package.authors, std::vector<std::string>{compiled_inputs().maker});
    EXPECT_EQ(c.package.description, "Quillomar Mac client");
    EXPECT_EQ(c.package.package_name, "quillomar-rorovad");

    EXPECT_EQ(c.assets.table, &table_marker);
    EXPECT_EQ(c.assets.default_window_icon.rgba.size(), 4096u);
    EXPECT_FALSE(c.app_icon);
    EXPECT_TRUE(c.facility_page_scripts.empty());

    std::vector<std::string> manifest_keys;
    for (const auto& [key, _] : c.authority.manifests()) manifest_keys.push_back(key);
    // The keys come out sorted. "__app-acl__" leads because '_' (0x5F) sorts before every
    // lowercase letter.
    EXPECT_EQ(manifest_keys, (std::vector<std::string>{"__app-acl__", "autostart", "core", "core:app", "core:event",
                                                       "core:image", "core:menu", "core:path", "core:resources",
                                                       "core:tray", "core:webview", "core:window", "deep-link",
                                                       "dialog", "notification", "opener", "updater", "window-state"}));
}

TEST(Context, ValueThatDoesNotParseFailsTheBuild) {
    struct Case {
        std::string version;
        std::vector<std::string> extra_capabilities;
        std::string account;
    };
    // Each case changes one input. "1.0" has no patch number. One capability's remote URL pattern
    // is refused. For the "site-bridge" capability, the error need only mention that identifier.
    // "[1]" is not an object.
    const Case cases[] = {
        {"1.0", {}, "unexpected end of input while parsing patch version number"},
        {"1.0.2",
         {R"({"identifier": "x", "windows": ["main"], "remote": {"urls": ["https://*.x/*"]},
                      "permissions": ["allow-list-folders"]})"},
         "invalid URL pattern"},
        {"1.0.2", {R"({"identifier": "site-bridge", "windows": ["main"], "permissions": []})"}, "site-bridge"},
        {"1.0.2", {"[1]"}, "capability must be a JSON object"},
    };
    for (const auto& c : cases) {
        // Each case starts from fresh compiled inputs, so the extra capabilities of one case never
        // leak into the next.
        SetupInputs inputs = compiled_inputs();
        inputs.version_text = c.version;
        for (const auto& text : c.extra_capabilities) inputs.capability_files.push_back(text);
        auto built = build_setup(inputs, {});
        ASSERT_FALSE(built) << c.version;
        // Whatever the cause, the error text starts with the same unwrap prefix, and the case's
        // own message follows it.
        EXPECT_TRUE(built.error().starts_with("called `Result::unwrap()` on an `Err` value: ")) << built.error();
        EXPECT_NE(built.error().find(c.account), std::string::npos) << built.error();
    }
}

TEST(ContextDeathTest, BadVersionEndsTheProcessWith101) {
    // In the threadsafe style, gtest re-runs the test binary in the child before the statement
    // runs, rather than forking the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SetupInputs inputs = compiled_inputs();
    inputs.version_text = "1.0.x";
    // The pattern is anchored at both ends, so stderr must be exactly this one line with its
    // newline. The parentheses are escaped because the pattern is a regular expression.
    EXPECT_EXIT(build_setup_or_exit(inputs, {}), ::testing::ExitedWithCode(101),
                "^the generated context panicked during creation: called `Result::unwrap\\(\\)` on an `Err` "
                "value: unexpected character 'x' while parsing patch version number\n$");
}

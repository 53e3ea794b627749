/*
 * Tests the window rules: labels for new windows, when an undersized main window is reset, which
 * saved URL is restored at start, and which URL is written back with its sign-in query values
 * removed. The URL tests use files in a temp folder, read through restored_url and
 * files::read_file.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/files.hpp"
#include "app/window_rules.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;
using namespace quillomar::windows;

namespace {

// Builds a Site from the URL alone, with no file; the URL must load, since the result is
// dereferenced.
Site site_at(const char* url) { return *Site::load_from(std::nullopt, std::string(url)); }

}  // namespace

// The main window takes "main" without using up a number. Extra windows take the next number from
// seq, so numbers only ever grow.
TEST(WindowLabels, MainFirstThenNumbersNeverReused) {
    std::atomic<std::uint32_t> seq{0};
    EXPECT_EQ(next_label(false, seq), "main");
    EXPECT_EQ(next_label(true, seq), "window-1");
    EXPECT_EQ(next_label(true, seq), "window-2");
    // A main window made again (after the first was gone) does not use up a number.
    EXPECT_EQ(next_label(false, seq), "main");
    EXPECT_EQ(next_label(true, seq), "window-3");
}

// Sizes are physical and divided by scale. 1199x900 and 1440x719 fall under 1200x720 and are
// reset. At scale 2, 2398 wide is 1199 and is reset. When a work area is given, the reset happens
// only if 1440 x 900 fits in it.
TEST(WindowReset, UndersizedMainWindowArithmetic) {
    struct Case {
        std::uint32_t w, h;
        double scale;
        std::optional<std::pair<int, int>> area;
        bool reset;
    };
    const Case cases[] = {
        {1199, 900, 1, std::nullopt, true},          {1200, 720, 1, std::nullopt, false},
        {1440, 719, 1, std::nullopt, true},          {2400, 1440, 2, std::nullopt, false},
        {2398, 1440, 2, std::nullopt, true},         {800, 600, 0, std::nullopt, false},  // no scale factor: nothing
        {1000, 700, 1, std::pair{1366, 768}, false},  // 1440 x 900 would not fit: no loop
        {1000, 700, 1, std::pair{1920, 1080}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(needs_reset(c.w, c.h, c.scale, c.area), c.reset) << c.w << "x" << c.h << " @" << c.scale;
}

// A saved URL is restored only over https on the default port, on the site's host or its www form.
// It must not be under /auth/, although "/auth" itself is allowed. Surrounding whitespace is
// trimmed. Anything else, or an override being set, gives the site root.
TEST(LastUrl, RestoredOnlyWhenSameSiteAndNotSignIn) {
    test::TempDir tmp;
    const Site site = site_at("https://quillomar.example/");
    auto file = tmp.path() / "last-url";
    struct Case {
        const char* content;
        bool override_set;
        const char* want;
    };
    const Case cases[] = {
        {"https://quillomar.example/p/1?x=2\n", false, "https://quillomar.example/p/1?x=2"},
        {"  https://www.quillomar.example/q  ", false, "https://www.quillomar.example/q"},
        {"https://quillomar.example/auth/done", false, "https://quillomar.example/"},
        {"https://quillomar.example/auth", false, "https://quillomar.example/auth"},
        {"http://quillomar.example/p", false, "https://quillomar.example/"},
        {"https://quillomar.example:8443/p", false, "https://quillomar.example/"},
        {"https://other.example/p", false, "https://quillomar.example/"},
        {"not a url", false, "https://quillomar.example/"},
        {"https://quillomar.example/p/1", true, "https://quillomar.example/"},
    };
    for (const auto& c : cases) {
        // trunc clears the file so each case reads only its own content.
        std::ofstream(file, std::ios::trunc) << c.content;
        EXPECT_EQ(restored_url(site, c.override_set, file).href(), c.want) << c.content;
    }
    // A missing file and no file path both give the site root.
    EXPECT_EQ(restored_url(site, false, tmp.path() / "missing").href(), "https://quillomar.example/");
    EXPECT_EQ(restored_url(site, false, std::nullopt).href(), "https://quillomar.example/");
}

// Only the main window's URL is kept, and never a sign-in callback. The "data" folder does not
// exist beforehand, so write_last_url must create it.
TEST(LastUrl, WrittenForTheMainWindowWithoutSignInSecrets) {
    test::TempDir tmp;
    auto file = tmp.path() / "data" / "last-url";
    auto url = [](const char* t) { return *Url::parse(t); };
    EXPECT_TRUE(persistable("main", url("https://a.example/p")));
    EXPECT_FALSE(persistable("window-1", url("https://a.example/p")));
    EXPECT_FALSE(persistable("main", url("https://a.example/auth/callback?code=1")));

    struct Case {
        const char* in;
        const char* out;
    };
    // code, error, error_code and error_description are removed by exact name, so "codes" stays.
    // Other values and the fragment are kept.
    const Case cases[] = {
        {"https://a.example/p?x=1#f", "https://a.example/p?x=1#f"},
        {"https://a.example/p?code=abc&x=1", "https://a.example/p?x=1"},
        {"https://a.example/p?error=e&error_code=401&error_description=no", "https://a.example/p"},
        {"https://a.example/p?codes=1", "https://a.example/p?codes=1"},
    };
    for (const auto& c : cases) {
        write_last_url(file, url(c.in));
        auto text = files::read_file(file, 4096);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, c.out);  // no line end
    }
}

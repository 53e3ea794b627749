// What the app itself shows a Linux user names this computer and Ctrl, never a Mac or ⌘.
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <string>
#include <string_view>

#include "assets/assets.hpp"
#include "i18n/i18n.hpp"

using namespace quillomar;

namespace {

// A text the user reads on Linux: no Mac or macOS, no Command key, no Finder.
::testing::AssertionResult linux_words(std::string_view text) {
    for (std::string_view word : {"Mac", "macOS", "⌘", "Finder", "Command-", "Cmd+"})
        if (text.find(word) != std::string_view::npos)
            return ::testing::AssertionFailure() << "\"" << text << "\" says " << word;
    return ::testing::AssertionSuccess();
}

// What an embedded page shows: its markup without style sheets and tags (scripts stay: they
// may write texts, in every language of their tables).
std::string shown_text(std::string_view path) {
    auto page = assets::lookup(path);
    if (!page) return {};
    std::string shown = std::regex_replace(*page, std::regex(R"(<style[^>]*>[^]*?</style>)"), " ");
    return std::regex_replace(shown, std::regex("<[^>]*>"), " ");
}

TEST(LinuxWords, EveryNativeTextInEveryLanguage) {
    // The Japanese text comes from the caller: these are the ones written next to keys that
    // name a Mac.
    const std::pair<std::string_view, std::string_view> callers_japanese[] = {
        {"Run a command on your Mac", "Mac でコマンドを実行"},
        {"The Agent wants to read this address from your Mac (your own computer or network):",
         "Agent がこの Mac からこのアドレスを読み込もうとしています（あなたのコンピュータまたはネットワーク上）:"},
    };
    const std::array<const char*, 7> tags{"en", "ja", "ko", "fr", "pt", "ar", "tr"};
    for (const char* tag : tags) {
        i18n::set_language(tag);
        for (const auto& row : i18n::table()) {
            std::string_view ja = "";
            for (const auto& [key, text] : callers_japanese)
                if (key == row.en) ja = text;
            EXPECT_TRUE(linux_words(i18n::t(row.en, ja))) << tag;
        }
        for (std::string_view kind : {"command", "fetch", "edit", "replace", "save", ""})
            EXPECT_TRUE(linux_words(i18n::approval_title(kind))) << tag << " " << kind;
    }
    i18n::set_language("en");
}

TEST(LinuxWords, SettingsPageNamesTheRealQuitKey) {
    std::string shown = shown_text("/preferences.html");
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(linux_words(shown));
    EXPECT_NE(shown.find("Quit with Ctrl+Q."), std::string::npos);
}

TEST(LinuxWords, StartupPageNamesThisComputerAndTheFileManager) {
    std::string shown = shown_text("/index.html");
    ASSERT_FALSE(shown.empty());
    // The hint's key keeps its old name: a name in the script, never shown.
    shown = std::regex_replace(shown, std::regex(R"(\bopenInFinder\b)"), " ");
    EXPECT_TRUE(linux_words(shown));
    EXPECT_NE(shown.find("Projects on this computer"), std::string::npos);
    EXPECT_NE(shown.find("Open in file manager"), std::string::npos);
}

}  // namespace

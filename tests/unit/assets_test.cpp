/*
 * Tests for the pages embedded in the program. assets::table holds one compressed stream per file
 * under pages/. lookup decodes an entry by exact key, key_for_path turns a request path into a
 * key, and serve_path resolves a path to bytes and a media type, trying other candidates and
 * finally /index.html. The tests compare every entry with the files on disk, check each stream's
 * header, and feed broken streams to show that a failed decode serves another candidate instead of
 * crashing.
 */
#include "assets/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

namespace fs = std::filesystem;
using namespace quillomar;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pages are read from the source tree to compare them with the embedded copies.
const fs::path kPages = fs::path(QM_SOURCE_DIR) / "pages";

// Throws rather than returning a fallback, so a missing key fails the test at once.
const assets::Entry& entry(std::string_view key) {
    for (const auto& e : assets::table()) {
        if (e.key == key) return e;
    }
    throw std::runtime_error("no entry " + std::string(key));
}

}  // namespace

// Each key is "/" plus the file's path relative to pages/ with forward slashes. The set of keys
// must be exactly the four files, and each decoded entry must equal the bytes on disk.
TEST(Assets, EveryPageFileRoundTripsThroughTheTable) {
    std::set<std::string> on_disk;
    for (const auto& f : fs::recursive_directory_iterator(kPages)) {
        if (f.is_regular_file()) on_disk.insert("/" + f.path().lexically_relative(kPages).generic_string());
    }
    std::set<std::string> keys;
    for (const auto& e : assets::table()) keys.emplace(e.key);
    EXPECT_EQ(keys, (std::set<std::string>{"/app-icon.png", "/index.html", "/logo-shape.png", "/preferences.html"}));
    EXPECT_EQ(keys, on_disk);

    for (const auto& key : on_disk) {
        const std::string file = read_file(kPages / key.substr(1));
        const auto bytes = assets::lookup(key);
        ASSERT_TRUE(bytes.has_value()) << key;
        EXPECT_EQ(*bytes, file) << key;
    }
}

// lookup does no normalising: a missing slash, different case, a double slash, an empty key and
// "/" all miss.
TEST(Assets, LookupMatchesKeysExactly) {
    for (const char* key : {"index.html", "/INDEX.HTML", "/index.htm", "//index.html", "", "/"}) {
        EXPECT_FALSE(assets::lookup(key).has_value()) << key;
    }
}

// WBITS sits in the first bits of the stream header: 1, then 3 bits n with window = 17 + n.
TEST(Assets, EveryStreamUsesATwentyTwoBitWindow) {
    for (const auto& e : assets::table()) {
        ASSERT_GT(e.size, 0u);
        // For example, a first byte of 0x0B has bit 0 set, and (0x0B >> 1) & 7 = 5, so the window
        // is 17 + 5 = 22.
        const unsigned first = e.data[0];
        EXPECT_EQ(first & 1u, 1u) << e.key;
        EXPECT_EQ(17u + ((first >> 1) & 7u), 22u) << e.key;
    }
}

TEST(Assets, PagesDeclareUtf8WhereWebKitLooksForIt) {
    // Served as plain "text/html", so the charset must come from the page's own head.
    for (const char* key : {"/index.html", "/preferences.html"}) {
        const auto html = assets::lookup(key).value();
        // Only the first 1024 bytes are searched, so the meta tag must come early in the head.
        EXPECT_NE(html.substr(0, 1024).find("<meta charset=\"utf-8\">"), std::string::npos) << key;
    }
}

TEST(Assets, CorruptStreamAnswersNothingAndTheSchemeFallsThrough) {
    // There are five broken forms of the real preferences stream: its first half, every seventh
    // byte from index 8 flipped with 0x5a, one extra zero byte at the end, four 0xff bytes, and an
    // empty stream. Each is placed under "/preferences" in a small table, ahead of the real
    // entries.
    const auto& real = entry("/preferences.html");
    std::vector<std::uint8_t> truncated(real.data, real.data + real.size / 2);
    std::vector<std::uint8_t> flipped(real.data, real.data + real.size);
    for (std::size_t i = 8; i < flipped.size(); i += 7) flipped[i] ^= 0x5a;
    std::vector<std::uint8_t> trailing(real.data, real.data + real.size);
    trailing.push_back(0);
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
    const auto& index = entry("/index.html");

    for (const auto& bad :
         {truncated, flipped, trailing, std::vector<std::uint8_t>(garbage, garbage + 4), std::vector<std::uint8_t>{}}) {
        const assets::Entry table[] = {
            {"/preferences", bad.data(), bad.size()},
            {"/preferences.html", real.data, real.size},
            {"/index.html", index.data, index.size},
        };
        EXPECT_FALSE(assets::lookup(table, "/preferences").has_value());
        const auto served = assets::serve_path(table, "/preferences");
        ASSERT_TRUE(served.has_value());
        // The failed decode of "/preferences" makes serve_path move on to the ".html" candidate.
        EXPECT_EQ(served->key, "/preferences.html");
        EXPECT_EQ(served->bytes, read_file(kPages / "preferences.html"));
    }

    // With every candidate broken there is nothing to serve, and no crash.
    const assets::Entry broken[] = {{"/index.html", truncated.data(), truncated.size()}};
    // "/" maps to /index.html, the only entry, which cannot be decoded here.
    EXPECT_FALSE(assets::serve_path(broken, "/").has_value());
}

TEST(Assets, RequestPathsMapToKeys) {
    // Empty and "/" become /index.html. One trailing slash is dropped and leading slashes collapse
    // to one. Percent escapes are decoded with either hex case, while a short or non-hex escape
    // stays literal.
    const std::pair<const char*, const char*> cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html/", "/index.html"},
        {"/a/", "/a"},
        {"a", "/a"},
        {"//a", "/a"},
        {"/a//", "/a/"},
        {"/logo%2Dshape.png", "/logo-shape.png"},
        {"/a%20b%2fc", "/a b/c"},
        {"%2Fpreferences.html", "/preferences.html"},
        {"/%", "/%"},
        {"/%4", "/%4"},
        {"/%zz", "/%zz"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(assets::key_for_path(path), key) << path;
}

TEST(Assets, SchemeServesEveryRequestWithTheRightFileAndType) {
    // A path without an extension also tries ".html". An unknown path, different case, a double
    // trailing slash or a decoded NUL falls back to /index.html served as text/html. The media
    // type follows the served key's extension.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/preferences", "/preferences.html", "text/html"},
        {"/preferences.html", "/preferences.html", "text/html"},
        {"/index.html/", "/index.html", "text/html"},
        {"/logo%2Dshape.png", "/logo-shape.png", "image/png"},
        {"/logo%2dshape.png", "/logo-shape.png", "image/png"},
        {"/app-icon.png", "/app-icon.png", "image/png"},
        {"/no/such/file.js", "/index.html", "text/html"},
        {"/Preferences.html", "/index.html", "text/html"},
        {"/preferences.html//", "/index.html", "text/html"},
        {"/%00", "/index.html", "text/html"},
    };
    for (const auto& [path, key, type] : cases) {
        const auto served = assets::serve_path(path);
        ASSERT_TRUE(served.has_value()) << path;
        EXPECT_EQ(served->key, key) << path;
        EXPECT_EQ(served->media_type, type) << path;
        EXPECT_EQ(served->bytes, read_file(kPages / std::string_view(key).substr(1))) << path;
    }
}

TEST(Assets, DefaultIconIsTheOpaqueAppIconAtThirtyTwoPixels) {
    // 32×32 RGBA pixels make 4096 bytes, and every alpha must be 255. The four corners (pixels 0,
    // 31, 992 and 1023) must be RGB 172, 56, 78, and more than ten pixels must be near white, with
    // every channel above 230.
    const auto icon = assets::default_icon();
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    int white = 0;
    for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
        EXPECT_EQ(icon.rgba[i + 3], 255) << "pixel " << i / 4;
        if (icon.rgba[i] > 230 && icon.rgba[i + 1] > 230 && icon.rgba[i + 2] > 230) ++white;
    }
    // Crimson corners, some of the white mark in the middle.
    for (std::size_t px : {0u, 31u, 32u * 31u, 32u * 32u - 1u}) {
        EXPECT_EQ(icon.rgba[px * 4], 172);
        EXPECT_EQ(icon.rgba[px * 4 + 1], 56);
        EXPECT_EQ(icon.rgba[px * 4 + 2], 78);
    }
    EXPECT_GT(white, 10);
}

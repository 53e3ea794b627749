// Short texts for the user and the page, and file names made of an agent's words.
#include <fmt/format.h>

#include "agent_tools/agent_tools.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace quillomar::agent_tools {

namespace {

constexpr std::size_t kNameChars = 80;
constexpr std::size_t kSnippetChars = 500;
constexpr std::size_t kCardChars = 6000;

// True for every byte except a UTF-8 continuation byte (10xxxxxx), so counting these bytes counts
// the characters of valid UTF-8, and a stray lead byte still counts as one.
bool is_lead_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// The first `limit` characters and the number of characters left out.
std::pair<std::string_view, std::size_t> cut_chars(std::string_view text, std::size_t limit) {
    std::size_t chars = 0, cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_lead_byte(text[i])) continue;
        // cut becomes the byte index of the character just past the limit, so the head ends right
        // before it: for "héllo" with limit 2, the first 'l' at byte 3 sets cut to 3, the head is
        // "hé" and 3 characters are left out.
        if (chars == limit) cut = i;
        ++chars;
    }
    // A text of at most `limit` characters comes back whole, with 0 left out.
    if (chars <= limit) return {text, 0};
    return {text.substr(0, cut), chars - limit};
}

std::string shortened(std::string_view text, std::size_t limit) {
    auto [head, left_out] = cut_chars(text, limit);
    if (left_out == 0) return std::string(text);
    return fmt::format("{}\n… ({} more characters)", head, left_out);
}

}  // namespace

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += is_lead_byte(c);
    return n;
}

std::string snippet(std::string_view text) {
    // An empty text reads as "(nothing)" instead of a blank line after its label.
    if (text.empty()) return "(nothing)";
    return shortened(text, kSnippetChars);
}

Json card_text(std::string_view text) { return Json(shortened(text, kCardChars)); }

std::string safe_name(std::string_view title) {
    std::string replaced;
    replaced.reserve(title.size());
    for (std::size_t i = 0; i < title.size();) {
        const auto [cp, len, valid] = utf8::decode(title, i);
        // Control characters (C0, DEL and C1) and the ASCII characters in the list become '-'; the
        // cp < 0x80 test keeps a larger code point from matching the list through the char cast.
        const bool bad =
            cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||
            (cp < 0x80 && std::string_view("/\\:*?\"<>|").find(static_cast<char>(cp)) != std::string_view::npos);
        if (bad)
            replaced += '-';
        else
            replaced.append(title.substr(i, len));
        i += len;
    }
    // Trimming, then dropping leading dots, keeps the name from starting with white space or a
    // dot; a title with nothing left becomes "Result".
    std::string_view name = utf8::trim_white_space(replaced);
    while (name.starts_with('.')) name.remove_prefix(1);
    name = cut_chars(name, kNameChars).first;
    return name.empty() ? std::string("Result") : std::string(name);
}

std::string extension_for(std::string_view url, std::string_view type) {
    std::string_view rest = url.substr(0, std::min(url.find('?'), url.find('#')));
    if (auto slash = rest.rfind('/'); slash != std::string_view::npos) rest.remove_prefix(slash + 1);
    if (auto dot = rest.rfind('.'); dot != std::string_view::npos) {
        const std::string_view cand = rest.substr(dot + 1);
        // Only 2 to 4 ASCII letters or digits count as an extension; anything else falls back to
        // the asset type, then to "bin".
        bool plain = cand.size() >= 2 && cand.size() <= 4;
        for (char c : cand)
            plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
        if (plain) return ascii_lower(cand);
    }
    if (type == "image") return "png";
    if (type == "video") return "mp4";
    if (type == "audio") return "mp3";
    return "bin";
}

}  // namespace quillomar::agent_tools

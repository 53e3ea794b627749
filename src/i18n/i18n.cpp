#include "i18n/i18n.hpp"

#include <atomic>

namespace quillomar::i18n {

namespace {

// The process-wide language: one byte, relaxed, so any thread may read it without a lock.
std::atomic<std::uint8_t> LANGUAGE{English};

// Decodes the code point that ends at `end` (exclusive); 0 bytes when it is not valid UTF-8.
std::size_t last_code_point(std::string_view s, std::size_t end, char32_t& cp) {
    std::size_t start = end;
    while (start > 0 && end - start < 4) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    if (start == end) return 0;
    const auto lead = static_cast<unsigned char>(s[start]);
    const std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (n == 0 || start + n != end) return 0;
    cp = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t i = start + 1; i < end; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return n;
}

std::size_t first_code_point(std::string_view s, std::size_t begin, char32_t& cp) {
    const auto lead = static_cast<unsigned char>(s[begin]);
    const std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (n == 0 || begin + n > s.size()) return 0;
    cp = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t i = begin + 1; i < begin + n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return n;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
    char32_t cp = 0;
    std::size_t begin = 0;
    while (begin < s.size()) {
        const std::size_t n = first_code_point(s, begin, cp);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const std::size_t n = last_code_point(s, end, cp);
        if (n == 0 || !is_white_space(cp)) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

// The table's row for an English key: candidates by length first, then bytes.
const Row* find_row(std::string_view en) {
    for (const Row& row : table()) {
        if (row.en.size() > en.size()) break;  // rows are ordered by key length
        if (row.en.size() == en.size() && row.en == en) return &row;
    }
    return nullptr;
}

// Keys that name a Mac keep their text (callers and the page know them so), but what the
// user reads names this computer: English and Japanese here, the other languages in the table.
struct Wording {
    std::string_view key, en, ja;
};
constexpr Wording kLocalWordings[] = {
    {"Run a command on your Mac", "Run a command on this computer", "このコンピュータでコマンドを実行"},
    {"The Agent wants to read this address from your Mac (your own computer or network):",
     "The Agent wants to read this address from this computer (your own computer or network):",
     "Agent がこのコンピュータからこのアドレスを読み込もうとしています（あなたのコンピュータまたはネットワーク上）:"},
};

const Wording* local_wording(std::string_view en) {
    for (const Wording& w : kLocalWordings)
        if (w.key.size() == en.size() && w.key == en) return &w;
    return nullptr;
}

}  // namespace

Language language() { return static_cast<Language>(LANGUAGE.load(std::memory_order_relaxed)); }

void set_language(std::string tag) {
    std::string lang(trim_white_space(tag));
    for (char& c : lang) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (c == '_')
            c = '-';
    }
    const std::string_view primary = std::string_view(lang).substr(0, lang.find('-'));

    Language value = English;
    static constexpr std::pair<std::string_view, Language> kTags[] = {
        {"ja", Japanese}, {"ko", Korean}, {"fr", French}, {"pt", Portuguese}, {"ar", Arabic}, {"tr", Turkish}};
    for (const auto& [code, lang_value] : kTags)
        if (primary == code) value = lang_value;
    LANGUAGE.store(value, std::memory_order_relaxed);
}

std::string_view t(std::string_view en, std::string_view ja) {
    const std::uint8_t lang = LANGUAGE.load(std::memory_order_relaxed);
    if (lang == English || lang == Japanese) {
        if (const Wording* w = local_wording(en)) return lang == English ? w->en : w->ja;
        return lang == English ? en : ja;
    }
    const Row* row = find_row(en);
    return row ? row->texts[lang - Korean] : en;
}

std::string format_text(std::string_view en, std::string_view ja, std::span<const Value> values) {
    const std::string_view tmpl = t(en, ja);
    std::string out;
    out.reserve(tmpl.size());
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        // One piece: up to and including the next "}", or the rest.
        const std::size_t close = tmpl.find('}', pos);
        if (close == std::string_view::npos) {
            out.append(tmpl.substr(pos));
            break;
        }
        const std::string_view piece = tmpl.substr(pos, close + 1 - pos);
        pos = close + 1;
        const std::size_t open = piece.rfind('{');
        if (open != std::string_view::npos) {
            const std::string_view name = piece.substr(open + 1, piece.size() - open - 2);
            const Value* match = nullptr;
            for (const Value& v : values)
                if (v.first == name) {
                    match = &v;
                    break;
                }
            if (match) {
                out.append(piece.substr(0, open));
                out.append(match->second);
                continue;
            }
        }
        out.append(piece);
    }
    return out;
}

std::string format_text(std::string_view en, std::string_view ja, std::initializer_list<Value> values) {
    return format_text(en, ja, std::span<const Value>(values.begin(), values.size()));
}

std::string_view approval_title(std::string_view kind) {
    if (kind == "command") return t("Run a command on your Mac", "Mac でコマンドを実行");
    if (kind == "fetch") return t("Read an address on your network", "ネットワーク上のアドレスを読み込む");
    if (kind == "edit") return t("Edit a file", "ファイルを編集");
    if (kind == "replace") return t("Replace a file", "ファイルを置き換え");
    if (kind == "save") return t("Save to your project", "プロジェクトに保存");
    return t("A local action", "ローカルでの操作");
}

}  // namespace quillomar::i18n

#include "i18n/i18n.hpp"

#include <atomic>

#include "core/utf8.hpp"

namespace quillomar::i18n {

namespace {

// The process-wide language: one byte, relaxed, so any thread may read it without a lock.
std::atomic<std::uint8_t> LANGUAGE{English};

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
    std::string lang(utf8::trim_white_space(tag, utf8::Form::loose));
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

/*
 * Wraps nlohmann::json parsing and dumping so that invalid UTF-8 becomes plain error words or
 * U+FFFD replacements instead of an escaping exception, and supplies the UTF-8 helpers both rely
 * on. Dumping first tries strict mode. If that throws, it deep-copies the value, rewrites every
 * invalid string and key with utf8_lossy, and dumps again. Validation, lossy conversion and
 * excerpt cutting all walk text with utf8::decode, advancing by each decoded length.
 */
#include "core/json.hpp"

#include "core/utf8.hpp"

namespace quillomar {

namespace {

template <class J>
void repair(J& value) {
    if (value.is_string()) {
        auto& s = value.template get_ref<std::string&>();
        if (!is_valid_utf8(s)) s = utf8_lossy(s);
    } else if (value.is_array()) {
        for (auto& v : value) repair(v);
    } else if (value.is_object()) {
        // Keys may be invalid too: rebuild the object when any is.
        bool bad_key = false;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!is_valid_utf8(it.key())) bad_key = true;
            repair(it.value());
        }
        // Keys cannot be renamed in place, so a fresh object is filled with repaired keys and the
        // already repaired values. Two keys that repair to the same text collapse into one entry,
        // and the later one in iteration order wins.
        if (bad_key) {
            J fixed = J::object();
            for (auto it = value.begin(); it != value.end(); ++it) fixed[utf8_lossy(it.key())] = it.value();
            value = std::move(fixed);
        }
    }
}

template <class J>
std::string dump_with(const J& value, int indent) {
    // The replace handler never throws; the repair keeps the output identical to what a
    // lossy conversion of the input would give.
    try {
        return value.dump(indent, ' ', false, J::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        J copy = value;
        repair(copy);
        return copy.dump(indent, ' ', false, J::error_handler_t::replace);
    }
}

template <class J>
Result<J> parse_with(std::string_view text) {
    try {
        return J::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return fail(parse_error_text(e));
    }
}

}  // namespace

// If the byte at max_bytes is a continuation byte (10xxxxxx), cutting there would split a
// character, so end steps back to its lead byte. E.g. "aé" (61 C3 A9) with max_bytes 2 sees A9 at
// index 2, steps back to 1 and returns "a".
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Char c = utf8::decode(s, i);
        if (!c.valid) return false;
        i += c.len;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const utf8::Char c = utf8::decode(s, i);
        if (c.valid)
            out.append(s.substr(i, c.len));
        else
            out += "\xEF\xBF\xBD";
        i += c.len;
    }
    return out;
}

std::string dump_compact(const Json& value) { return dump_with(value, -1); }
std::string dump_compact(const OrderedJson& value) { return dump_with(value, -1); }
std::string dump_pretty(const Json& value, int indent) { return dump_with(value, indent); }
std::string dump_pretty(const OrderedJson& value, int indent) { return dump_with(value, indent); }

Result<Json> parse_json(std::string_view text) { return parse_with<Json>(text); }
Result<OrderedJson> parse_ordered_json(std::string_view text) { return parse_with<OrderedJson>(text); }

std::string json_quote(std::string_view text) { return dump_compact(Json(std::string(text))); }

std::string parse_error_text(const nlohmann::json::exception& e) {
    const std::string_view what = e.what();
    // The reader names a bad byte or the escape of half a surrogate pair this way.
    if (what.find("UTF-8") != std::string_view::npos || what.find("surrogate") != std::string_view::npos)
        return "not valid UTF-8";
    return "not valid JSON";
}

namespace {
// Bytes of the first kExcerptChars characters of `text`.
std::size_t excerpt_end(std::string_view text) {
    // Counts decoded characters, not bytes, so the cut never splits a multi-byte sequence; an
    // invalid sequence counts as one character of whatever length decode reports.
    std::size_t end = 0, chars = 0;
    while (end < text.size() && chars < kExcerptChars) {
        end += utf8::decode(text, end).len;
        ++chars;
    }
    return end;
}
}  // namespace

std::string quote_excerpt(std::string_view text) {
    const std::size_t end = excerpt_end(text);
    // The ellipsis goes after the closing quote, so the quoted part stays a valid JSON literal and
    // the cut still shows.
    return end < text.size() ? json_quote(text.substr(0, end)) + "\u2026" : json_quote(text);
}

std::string excerpt(std::string_view text) {
    const std::size_t end = excerpt_end(text);
    return end < text.size() ? utf8_lossy(text.substr(0, end)) + "\u2026" : utf8_lossy(text);
}

}  // namespace quillomar

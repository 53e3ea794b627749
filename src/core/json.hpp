// JSON conventions: objects assembled key by key are sorted (`Json`), records keep their
// declared field order (`OrderedJson`), output to pages is compact, and text from the file
// system or from processes is repaired to valid UTF-8 so that dumping can never throw.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillomar {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Invalid UTF-8 sequences become U+FFFD (one per maximal invalid subpart, as browsers do).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// At most `max_bytes` of `text`, cut before a whole character (never inside a UTF-8 sequence).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Compact output; invalid UTF-8 anywhere inside is replaced, never thrown on.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// Indented by `indent` spaces (stores), same repair.
std::string dump_pretty(const Json& value, int indent = 2);
std::string dump_pretty(const OrderedJson& value, int indent = 2);

// Strict parse of a whole text: trailing garbage is an error. The error says what was wrong in
// plain words ("not valid JSON", "not valid UTF-8"), for texts such as "the answer is {}".
Result<Json> parse_json(std::string_view text);
Result<OrderedJson> parse_ordered_json(std::string_view text);

// The same words for a reader's exception.
std::string parse_error_text(const nlohmann::json::exception& e);

// JSON string literal of a text (with quotes), for splicing values into scripts.
std::string json_quote(std::string_view text);

// Input quoted in an error text: at most kExcerptChars characters of it, as a JSON string
// literal, followed by "…" when cut. An error never carries a page's megabytes back.
inline constexpr std::size_t kExcerptChars = 80;
std::string quote_excerpt(std::string_view text);
// The same excerpt without the quotes, for texts that name an input as it is (a command).
std::string excerpt(std::string_view text);

}  // namespace quillomar

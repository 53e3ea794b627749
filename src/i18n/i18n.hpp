// The texts the program shows by itself, in the language that the page last reported.
//
// Every call site writes its text in English and in Japanese; Korean, French, Portuguese,
// Arabic and Turkish come from one compiled-in table keyed by the exact English text. The
// language lives in one process-wide atomic byte: every run starts in English and only
// `set_language` changes it. `t`, `format_text` and `approval_title` may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quillomar::ipc {
class Context;
}  // namespace quillomar::ipc

namespace quillomar::i18n {

// The module's entry point: the `set_language` command.
void install(ipc::Context& ctx);

// Values of the language setting.
enum Language : std::uint8_t { English = 0, Japanese, Korean, French, Portuguese, Arabic, Turkish };

// One row of the translation table: the English key, then Korean, French, Portuguese, Arabic
// and Turkish (the column of language v is v - 2).
struct Row {
    std::string_view en;
    std::array<std::string_view, 5> texts;
};

// The whole table, ordered by the byte length of the keys.
std::span<const Row> table();

// The language selected now (relaxed load).
Language language();

// Selects the language of a tag such as "ja", "pt-BR" or "ko_KR.UTF-8": white space around
// it is dropped, ASCII letters are lower-cased, "_" counts as "-", and the part before the
// first "-" must be exactly one of ja, ko, fr, pt, ar, tr; anything else selects English.
void set_language(std::string tag);

// The text in the current language: `en` in English, `ja` in Japanese (even when empty),
// the table's text otherwise, or `en` when the table has no row for it. Keys that name a Mac
// come back naming this computer in every language. Returns a view of an argument or of
// static text; allocates nothing.
std::string_view t(std::string_view en, std::string_view ja);

// A name written without braces ("what") and the text that replaces "{what}".
using Value = std::pair<std::string_view, std::string_view>;

// `t(en, ja)` with each "{name}" replaced by the value of the first pair of that name, in one
// pass: a placeholder without a pair keeps its braces and values are never expanded again.
std::string format_text(std::string_view en, std::string_view ja, std::span<const Value> values);
std::string format_text(std::string_view en, std::string_view ja, std::initializer_list<Value> values);

// The title of an approval of the given kind ("command", "fetch", "edit", "replace",
// "save"; compared exactly), "A local action" for any other, in the current language.
std::string_view approval_title(std::string_view kind);

}  // namespace quillomar::i18n

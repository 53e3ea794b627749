/*
 * Parses semantic version text into a `Version`, prints one back, and orders two versions by
 * precedence. `parse` walks a `string_view` that the `number` and `identifiers` helpers shorten as
 * they consume it, so each helper starts where the previous one stopped. Every failure returns a
 * message naming the part being read. `compare` ignores build metadata and splits pre-release text
 * with `split_dots` before ordering each identifier with `compare_identifier`.
 */
#include "core/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace quillomar::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Control and non-ASCII bytes are shown in hex so the error text stays printable; a newline gives
// "byte 0x0A".
std::string describe(char c) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
        return fmt::format("byte 0x{:02X}", static_cast<unsigned char>(c));
    return fmt::format("character '{}'", c);
}

// One numeric part of the version core, consuming from `rest`.
Result<std::uint64_t> number(std::string_view& rest, std::string_view what) {
    // Takes the longest run of digits; `rest` is shortened only on success.
    std::size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    if (n == 0) {
        if (rest.empty()) return fail(fmt::format("unexpected end of input while parsing {} version number", what));
        return fail(fmt::format("unexpected {} while parsing {} version number", describe(rest[0]), what));
    }
    // A lone "0" is accepted; "01" is rejected.
    if (n > 1 && rest[0] == '0') return fail(fmt::format("invalid leading zero in {} version number", what));
    std::uint64_t value = 0;
    // All `n` characters are digits, so `from_chars` can only fail here by overflowing 64 bits.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, value);
    if (ec != std::errc{}) return fail(fmt::format("value of {} version number exceeds 2^64-1", what));
    rest.remove_prefix(n);
    return value;
}

// Dot-separated identifiers up to `stop` (or the end), consuming from `rest`.
Result<std::string> identifiers(std::string_view& rest, std::string_view what, bool numeric_rules, char stop) {
    // With `stop` 0 the segment runs to the end, so a later '+' in build metadata fails as an
    // unexpected character.
    std::size_t end = stop ? rest.find(stop) : std::string_view::npos;
    std::string_view all = rest.substr(0, end);
    if (all.empty()) return fail(fmt::format("empty identifier segment in {}", what));
    std::size_t start = 0;
    while (true) {
        std::size_t dot = all.find('.', start);
        std::string_view id = all.substr(start, dot == std::string_view::npos ? all.npos : dot - start);
        if (id.empty()) return fail(fmt::format("empty identifier segment in {}", what));
        for (char c : id)
            if (!is_ident_char(c)) return fail(fmt::format("unexpected {} in {}", describe(c), what));
        // Leading zeros are refused only in all-digit pre-release identifiers: "01" fails, while
        // "0a", or "01" in build metadata, is accepted.
        if (numeric_rules && id.size() > 1 && id[0] == '0' && std::ranges::all_of(id, is_digit))
            return fail(fmt::format("invalid leading zero in {} identifier", what));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // The stop character is left in `rest` for `parse` to handle.
    rest.remove_prefix(all.size());
    return std::string(all);
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    // Empty text gives no parts rather than one empty part; `compare` only passes non-empty
    // pre-release text.
    if (s.empty()) return parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == s.npos ? s.npos : dot - start));
        if (dot == s.npos) return parts;
        start = dot + 1;
    }
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    bool an = std::ranges::all_of(a, is_digit), bn = std::ranges::all_of(b, is_digit);
    if (an && bn) {
        // No leading zeros, so the longer number is the larger; this needs no overflow check.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    // A numeric identifier is always lower than an alphanumeric one: "9" is less than "a".
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::string Version::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

Result<Version> parse(std::string_view text) {
    if (text.empty()) return fail("empty string, expected a semver version");
    std::string_view rest = text;
    Version v;
    const std::string_view parts[] = {"major", "minor", "patch"};
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto n = number(rest, parts[i]);
        if (!n) return fail(n.error());
        *fields[i] = *n;
        // The loop stops after patch, so no dot is needed after it.
        if (i == 2) break;
        if (rest.empty())
            return fail(fmt::format("unexpected end of input while parsing {} version number", parts[i + 1]));
        if (rest[0] != '.')
            return fail(fmt::format("unexpected {} after {} version number", describe(rest[0]), parts[i]));
        rest.remove_prefix(1);
    }
    if (!rest.empty() && rest[0] == '-') {
        rest.remove_prefix(1);
        auto pre = identifiers(rest, "pre-release", true, '+');
        if (!pre) return fail(pre.error());
        v.pre = std::move(*pre);
    }
    if (!rest.empty() && rest[0] == '+') {
        rest.remove_prefix(1);
        auto build = identifiers(rest, "build metadata", false, 0);
        if (!build) return fail(build.error());
        v.build = std::move(*build);
    }
    // The pre-release and build steps consume everything up to the end, so anything left here sits
    // directly after the patch number, as in "1.2.3x".
    if (!rest.empty()) return fail(fmt::format("unexpected {} after patch version number", describe(rest[0])));
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version without a pre-release is higher: 1.0.0 is greater than 1.0.0-alpha. When both lack
    // one, they are equal.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
    auto pa = split_dots(a.pre), pb = split_dots(b.pre);
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i)
        if (auto c = compare_identifier(pa[i], pb[i]); c != 0) return c;
    // When every shared identifier is equal, the longer list is higher: alpha is less than
    // alpha.1.
    return pa.size() <=> pb.size();
}

}  // namespace quillomar::semver

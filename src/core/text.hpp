// ASCII case helpers for protocol text: schemes, hosts, header names, file extensions.
// Other bytes (UTF-8 included) pass through untouched, whatever the locale.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace quillomar {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

inline bool ascii_iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace quillomar

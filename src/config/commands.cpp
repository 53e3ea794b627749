/*
 * Maps command names to their allow and deny permission identifiers and checks membership by
 * binary search, which relies on the command table staying sorted.
 */
#include "config/commands.hpp"

namespace quillomar::config {

namespace {
// For example, the prefix "deny-" with the command "set_title" gives "deny-set-title".
std::string identifier(std::string_view prefix, std::string_view command) {
    std::string id(prefix);
    for (char c : command) id.push_back(c == '_' ? '-' : c);
    return id;
}
}  // namespace

bool is_command(std::string_view name) { return std::ranges::binary_search(kCommandNames, name); }

std::string allow_identifier(std::string_view command) { return identifier("allow-", command); }
std::string deny_identifier(std::string_view command) { return identifier("deny-", command); }

}  // namespace quillomar::config

/*
 * Checks that a page-given address parses and has an http, https or mailto scheme, then hands it
 * to open_externally, which logs launch failures instead of returning them.
 */
#include "navigation/commands.hpp"

#include "core/url.hpp"
#include "navigation/navigation.hpp"

namespace quillomar::navigation {

Result<void> open_external(platform::Opener& opener, std::string_view url) {
    auto parsed = Url::parse(url);
    if (!parsed) return fail("invalid URL");
    const std::string& scheme = parsed->scheme();
    // "tel" passes open_externally's own check but is refused here, so this command never opens
    // phone addresses.
    if (scheme != "http" && scheme != "https" && scheme != "mailto")
        return fail("only http, https and mailto links can be opened");
    open_externally(opener, *parsed);
    return {};
}

}  // namespace quillomar::navigation

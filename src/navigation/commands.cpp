#include "navigation/commands.hpp"

#include "core/url.hpp"
#include "navigation/navigation.hpp"

namespace quillomar::navigation {

Result<void> open_external(platform::Opener& opener, std::string_view url) {
    auto parsed = Url::parse(url);
    if (!parsed) return fail("invalid URL");
    const std::string& scheme = parsed->scheme();
    if (scheme != "http" && scheme != "https" && scheme != "mailto")
        return fail("only http, https and mailto links can be opened");
    open_externally(opener, *parsed);
    return {};
}

Result<void> reveal_download(platform::Opener& opener, const DownloadLookup& lookup, std::string_view id) {
    std::optional<std::filesystem::path> path = lookup ? lookup(id) : std::nullopt;
    if (!path) return fail("unknown download");
    return opener.reveal(*path);
}

}  // namespace quillomar::navigation

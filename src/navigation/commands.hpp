// The page's link and download commands: open a web or mail link outside the app, and show a
// finished download in the file manager. Both run on the main thread and answer at once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "platform/opener.hpp"

namespace quillomar::ipc {
class Context;
}  // namespace quillomar::ipc

namespace quillomar::navigation {

// The module's entry point: the page's link commands (`open_external`, `reveal_download`).
void install(ipc::Context& ctx);

// `open_external`: an absolute http, https or mailto address goes to the default handler
// (app addresses too); a failure to open is only logged and still answers success.
// Errors: "invalid URL", "only http, https and mailto links can be opened".
Result<void> open_external(platform::Opener& opener, std::string_view url);

// The saved file of a finished download by id (the shell reads AppState's finished
// downloads under their lock and hands back a copy), or nothing.
using DownloadLookup = std::function<std::optional<std::filesystem::path>(std::string_view id)>;

// `reveal_download`: shows the file selected in its folder. Errors: "unknown download", or
// the opener's own text (a deleted file included).
Result<void> reveal_download(platform::Opener& opener, const DownloadLookup& lookup, std::string_view id);

}  // namespace quillomar::navigation

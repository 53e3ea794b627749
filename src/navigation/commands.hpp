// The page's link command: open a web or mail link outside the app. It runs on the main thread
// and answers at once.
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "platform/opener.hpp"

namespace quillomar::ipc {
class Context;
}  // namespace quillomar::ipc

namespace quillomar::navigation {

// The module's entry point: the page's link command (`open_external`).
void install(ipc::Context& ctx);

// `open_external`: an absolute http, https or mailto address goes to the default handler
// (app addresses too); a failure to open is only logged and still answers success.
// Errors: "invalid URL", "only http, https and mailto links can be opened".
Result<void> open_external(platform::Opener& opener, std::string_view url);

}  // namespace quillomar::navigation

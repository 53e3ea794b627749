// Native notices to the page in the main window.
#pragma once

#include <string_view>

#include "core/json.hpp"

namespace quillomar::platform {
class App;
}

namespace quillomar::bridge {

// Evaluates emit_js(kind, payload) in the main window's web view, from any thread, without
// waiting. Dropped without a main window, and while the main window shows anything but an
// app address or an embedded page (notices can carry file contents).
void emit_to_main(platform::App& app, std::string_view kind, const Json& payload);

}  // namespace quillomar::bridge

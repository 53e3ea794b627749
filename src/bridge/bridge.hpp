// The page bridge: the script injected into every app window (main and numbered windows)
// and the script text that delivers one native notice to the page's subscribers.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quillomar::bridge {

// The bridge script with the shell version "0.1.0" and the capability list filled in.
// Added as a top-frame script that runs at the start of every page load.
std::string init_script();

// "window.__quillomarRorovadEmit && window.__quillomarRorovadEmit(KIND, PAYLOAD);" with the
// kind as a JSON string and the payload as compact JSON. Invalid UTF-8 in either becomes
// U+FFFD, so the text is always a valid script; a page without the bridge ignores it.
std::string emit_js(std::string_view kind, const Json& payload);

}  // namespace quillomar::bridge

// The `qmlocal` scheme in the web views: the plain handler of the local-files module behind
// the window check, run on the blocking pool, with file bodies streamed to WebKit.
//
// Media cannot play from a custom scheme in WebKitGTK (its media player refuses the address
// before asking the scheme) and a scheme body reaches WebKit in small pieces through the main
// thread, so files of bound folders are also served over loopback HTTP by a `MediaServer`,
// started on first use, whose base address reaches only the app's own pages through
// `media_base_script`. The bridge's `localFileUrl` builds those addresses.
#pragma once

#include <optional>
#include <string>

namespace quillomar::platform {
class App;
}

namespace quillomar::shell {

// Registers the scheme and the media route's record. Needs the records Folders and Site.
void register_local_scheme(platform::App& app);

// "http://127.0.0.1:PORT/TOKEN/", starting the media server on first use; nothing when the
// scheme was not registered on `app` or the server cannot start (logged).
std::optional<std::string> media_base(platform::App& app);

// A top-frame script that defines `window.__QUILLOMAR_MEDIA_BASE__` (read-only) as the media
// base, only on the app's own pages (is_app_page, in its page-script form);
// other pages never see the token. Nothing when `media_base` gives nothing.
std::optional<std::string> media_base_script(platform::App& app);

}  // namespace quillomar::shell

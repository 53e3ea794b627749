// Windows that show the service: the main window and the numbered popups, with the page
// bridge, the target script and the four hooks that keep them on the service's site.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/url.hpp"
#include "platform/window.hpp"

namespace quillomar::platform {
class App;
}

namespace quillomar::windows {

inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/26.0 Safari/605.1.15 QuillomarRorovad/0.1.0 (macOS)";

// Features of a new-window request: the asking view becomes the popup's parent.
struct NewWindowFeatures {
    platform::ViewHandle* related_view = nullptr;
};

// Opens the main window (startup page, `url` as its target) when none exists, else the next
// numbered window on `url`. Main thread.
Result<platform::Window*> open_window(platform::App& app, const Url& url,
                                      std::optional<NewWindowFeatures> features = std::nullopt);

// Evaluates a notice script in the main window, only while it shows an app page; the script
// checks the document it reaches again, so one that replaced the page meanwhile hears
// nothing. Main thread.
void notify_main(platform::App& app, const std::string& notice_script);

// Unminimize, show and focus the main window (any thread; requests are posted, not awaited).
void show_main(platform::App& app);

// Puts an undersized main window back to 1440 x 900 and centres it. Main thread.
void reset_if_undersized(platform::Window& window, std::uint32_t physical_width, std::uint32_t physical_height);

// Records the window's last in-app address; the main window's also goes to the last-url file.
void remember_url(platform::App& app, platform::Window& window, const Url& url);

// The address the main window opens at.
Url restored_url(platform::App& app);

}  // namespace quillomar::windows

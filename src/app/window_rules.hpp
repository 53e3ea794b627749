// The main window's rules that need no display: window labels, the undersize check, and the
// last address kept between runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/url.hpp"
#include "platform/labels.hpp"
#include "site/site.hpp"

namespace quillomar::windows {

inline constexpr int kDefaultWidth = 1440, kDefaultHeight = 900;
inline constexpr int kMinWidth = 1200, kMinHeight = 720;

// "main" when no main window exists, else "window-N" with N counted from 1; a number is
// used up even when building its window fails.
std::string next_label(bool main_exists, std::atomic<std::uint32_t>& window_seq);

// Whether a main window of this physical size is below the minimum in logical points and
// the default size fits the monitor's work area (so a reset cannot loop on a small screen).
bool needs_reset(std::uint32_t physical_width, std::uint32_t physical_height, double scale_factor,
                 std::optional<std::pair<int, int>> work_area_logical);

// The data dir's "last-url", or nothing when the data directory is unknown.
std::optional<std::filesystem::path> last_url_path();

// The address the main window opens at: the start URL when QUILLOMAR_URL is set or the
// file is missing, unreadable, foreign or under "/auth/"; else the remembered address.
Url restored_url(const Site& site, bool url_override, const std::optional<std::filesystem::path>& file);

// Whether an address may be written to the last-url file (main window, not under "/auth/").
bool persistable(std::string_view label, const Url& url);

// The text written to the last-url file: sign-in results ("code", "error", "error_code",
// "error_description") are dropped from the query so a spent code is never stored.
std::string last_url_text(const Url& url);

// Writes the last-url file (parents created); failures are ignored.
void write_last_url(const std::filesystem::path& file, const Url& url);

}  // namespace quillomar::windows

// The picture every window of the app carries (the window manager's icon, the task switcher,
// the About dialog's logo).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.hpp"

namespace quillomar::platform {

// An RGBA picture, 4 bytes a pixel, rows top to bottom.
struct IconImage {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0, height = 0;
};

// Gives every window made from now on the icon: `small` as it is, plus, when given, the
// larger `png` for places that show it big. Main thread, before the first window.
Result<void> set_default_window_icon(const IconImage& small, std::string_view png = {});

}  // namespace quillomar::platform

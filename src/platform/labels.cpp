/*
 * Tells the app's own windows from others by label: "main" or any "window-" prefix.
 */
#include "platform/labels.hpp"

namespace quillomar::platform {

bool is_app_window(std::string_view label) { return label == kMainWindow || label.starts_with(kNumberedWindowPrefix); }

}  // namespace quillomar::platform

// WebKitGTK version differences, each in one small named shim.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace quillomar::platform::compat {

// Since 2.40 a download's destination is a file path; before, a file URI.
inline std::string download_destination(const std::string& path) {
#if WEBKIT_CHECK_VERSION(2, 40, 0)
    return path;
#else
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : path;
    g_free(uri);
    return out;
#endif
}

// The reply-capable message handler with a world name exists since 2.40.
#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or later is needed for the command channel"
#endif

}  // namespace quillomar::platform::compat

// Opening URLs and files with the system's default handlers, and revealing files.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/result.hpp"

namespace quillomar::platform {

struct Opener {
    virtual ~Opener() = default;
    // A URL, or a local path, with the default handler.
    virtual Result<void> open(std::string_view url_or_path) = 0;
    // Shows the file in the file manager (FileManager1.ShowItems); when that fails, opens
    // the parent folder. Never opens the file itself.
    virtual Result<void> reveal(const std::filesystem::path& file) = 0;
};

// GIO default handlers and the session bus.
std::unique_ptr<Opener> make_system_opener();

// "file:///..." for an absolute path; a text with a URI scheme is kept as it is.
std::string opener_target_uri(std::string_view url_or_path);

}  // namespace quillomar::platform

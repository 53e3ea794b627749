// The system opener as the folder commands need it. Stands in until the platform layer's
// own interface exists; the two are to become one.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace quillomar::platform {

struct Opener {
    virtual ~Opener() = default;
    // Open a URL or a path with the system's default handler.
    virtual Result<void> open(std::string_view url_or_path) = 0;
    // Show the item selected in its folder; never opens the item itself.
    virtual Result<void> reveal(const std::filesystem::path& file) = 0;
};

}  // namespace quillomar::platform

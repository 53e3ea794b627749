// Platform facilities that do nothing, for modules installed without a desktop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/badge.hpp"
#include "platform/dialogs.hpp"
#include "platform/opener.hpp"

namespace quillomar::test {

// Both calls fail with the same message, so callers take their error path.
struct NoOpener : platform::Opener {
    Result<void> open(std::string_view) override { return fail("no opener here"); }
    Result<void> reveal(const std::filesystem::path&) override { return fail("no opener here"); }
};

struct NoDialogs : platform::Dialogs {
    // Calls done at once, before returning, with no folder chosen.
    void pick_folder_async(std::string, std::function<void(std::optional<std::filesystem::path>)> done) override {
        done(std::nullopt);
    }
    // Also completes synchronously, with no button index.
    void message_async(platform::MessageDialogOptions, std::function<void(std::optional<std::size_t>)> done) override {
        done(std::nullopt);
    }
};

struct NoBadge : platform::Badge {
    // Accepts every count and keeps nothing, so there is no state to check.
    void set_count(std::int64_t) override {}
};

}  // namespace quillomar::test

// Downloads: the record of the downloads in progress and the finished ones (what
// `reveal_download` looks up), file naming and fetching into a folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillomar::ipc {
class Context;
}  // namespace quillomar::ipc

namespace quillomar::downloads {

// Created empty at start-up, owned by the App.
struct Downloads {
    std::mutex active_mu;  // taken before finished_mu when both are needed
    std::map<std::string, std::pair<std::string, std::filesystem::path>> active;  // url -> (id, dest)
    std::mutex finished_mu;
    std::map<std::string, std::filesystem::path> finished;  // id -> saved file
    std::atomic<std::uint64_t> next_id{0};
};

// The module's entry point: the record Downloads.
void install(ipc::Context& ctx);

// The saved file of a finished download (a copy taken under the lock), or nothing.
std::optional<std::filesystem::path> finished_file(Downloads& downloads, std::string_view id);

}  // namespace quillomar::downloads

#include "downloads/downloads.hpp"
#include "ipc/context.hpp"

namespace quillomar::downloads {

void install(ipc::Context& ctx) { ctx.manage<Downloads>(); }

std::optional<std::filesystem::path> finished_file(Downloads& downloads, std::string_view id) {
    std::lock_guard lock(downloads.finished_mu);
    auto it = downloads.finished.find(std::string(id));
    if (it == downloads.finished.end()) return std::nullopt;
    return it->second;
}

}  // namespace quillomar::downloads

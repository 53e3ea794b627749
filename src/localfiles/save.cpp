#include "localfiles/save.hpp"

#include "core/files.hpp"
#include "core/url.hpp"
#include "core/fetch.hpp"
#include "core/download_name.hpp"
#include "folders/resolve.hpp"
#include "folders/types.hpp"

namespace quillomar::localfiles {

namespace {

constexpr std::string_view kOutputs = "Quillomar Outputs";

// The first component of `rel_dir` is exactly the reserved folder: runs of "/" count as one,
// so "Quillomar Outputs//x/" passes, while "", "/...", "./..." and "../..." do not.
bool under_outputs(std::string_view rel_dir) {
    if (rel_dir.empty() || rel_dir.front() == '/') return false;
    const auto slash = rel_dir.find('/');
    return rel_dir.substr(0, slash) == kOutputs;
}

}  // namespace

OrderedJson Saved::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["relPath"] = rel_path;
    return j;
}

Result<Saved> save_to_folder(folders::Folders& folders, std::string_view binding_id, std::string_view rel_dir,
                             std::string_view url, std::string_view file_name,
                             const http::FetchOptions& fetch_options) {
    auto parsed = Url::parse(url);
    if (!parsed) return fail("invalid URL");
    if (parsed->scheme() != "https") return fail("only https URLs can be saved");
    if (!under_outputs(rel_dir)) return fail("results can only be saved under Quillomar Outputs");
    const std::string safe = download_name::sanitize(file_name);
    const auto kind = folders::media_type(safe);
    if (!kind || (*kind != "image" && *kind != "video" && *kind != "audio"))
        return fail("only images, videos and audio can be saved");

    auto binding = folders::binding(folders, binding_id);
    if (!binding) return fail(binding.error());
    std::error_code ec;
    const auto root = std::filesystem::canonical(binding->path, ec);
    if (ec) return fail("folder not found");
    // The directory stays open from its resolution to the final rename: a link swapped in at
    // its path meanwhile cannot carry the file outside the folder.
    auto dir = folders::open_dir_creating(root, rel_dir);
    if (!dir) return fail(dir.error());

    auto landed = http::fetch_to(parsed->href(), dir->fd.get(), safe, fetch_options);
    if (!landed) return fail(landed.error());
    return Saved{files::path_text((dir->path / *landed).lexically_relative(root))};
}

}  // namespace quillomar::localfiles

/*
 * Maps a binding id and a relative path to a path inside that bound folder, failing unless it
 * names an existing regular file.
 */
#include "localfiles/resolve_file.hpp"

#include <sys/stat.h>

#include "folders/resolve.hpp"

namespace quillomar::localfiles {

Result<std::filesystem::path> resolve_file(folders::Folders& folders, std::string_view binding_id,
                                           std::string_view rel_path) {
    auto binding = folders::binding(folders, binding_id);
    if (!binding) return std::unexpected(binding.error());
    auto path = folders::resolve(binding->path, rel_path);
    if (!path) return std::unexpected(path.error());
    struct stat st {};
    // stat follows links, so a link to a regular file passes, while a directory, a FIFO or a
    // missing path all give "not a file".
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a file");
    return path;
}

}  // namespace quillomar::localfiles

/*
 * Turns a suggested name into a safe, fitting and free file path, and chooses and creates the
 * folder it goes in. prepare_path runs the chain: download_dir picks the folder, the folder is
 * created (the private fallback is checked for type and owner), then sanitize, fit_name and
 * unique_path produce the name. unique_path numbers the name until neither the file system nor the
 * caller's `taken` predicate claims it. Nothing is reserved, so the answer can be taken before the
 * caller creates the file.
 */
#include "core/download_name.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace quillomar::download_name {

namespace {

bool exists_following_links(const std::filesystem::path& p) {
    struct stat st {};
    // Any stat failure, not only a missing entry, makes the path count as free.
    return ::stat(p.c_str(), &st) == 0;
}

std::optional<std::filesystem::path> private_fallback_dir() {
    if (auto data = files::data_dir()) return *data / "Downloads";
    return std::nullopt;
}

}  // namespace

std::string sanitize(std::string_view name) {
    std::string replaced(name);
    for (char& c : replaced)
        if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '_';
    // Trimming comes before the dots are removed: " ..notes" becomes "notes", while ". notes"
    // becomes " notes".
    std::string_view rest = utf8::trim_white_space(replaced, utf8::Form::loose);
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    if (rest.empty()) return "download";
    return std::string(rest);
}

std::string fit_name(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    auto [stem, ext] = split_name(name);
    // An extension that would leave the stem no room is no extension to keep.
    if (ext.size() * 2 > max_bytes) {
        stem = std::string(name);
        ext.clear();
    }
    // ext.size() is at most max_bytes / 2 here, so the subtraction cannot wrap.
    const std::string_view cut = utf8_prefix(stem, max_bytes - ext.size());
    // Only the end is trimmed: white space after removed leading dots stays, as in sanitize.
    const std::string_view trimmed = utf8::trim_white_space(cut, utf8::Form::loose);
    if (trimmed.empty()) return "download" + ext;
    // The offset of trimmed's end within cut keeps the cut from its start, so only trailing white
    // space is lost: "ab  " plus ".txt" gives "ab.txt".
    return std::string(cut.substr(0, static_cast<std::size_t>(trimmed.data() - cut.data()) + trimmed.size())) + ext;
}

std::pair<std::string, std::string> split_name(std::string_view name) {
    const auto dot = name.rfind('.');
    // "a.tar.gz" splits at the last dot into ("a.tar", ".gz"); ".bashrc" stays all stem, so
    // numbering gives ".bashrc (1)".
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::string()};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string numbered_name(std::string_view name, std::uint64_t n) {
    auto [stem, ext] = split_name(name);
    return fmt::format("{} ({}){}", stem, n, ext);
}

std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name,
                                  const std::function<bool(const std::filesystem::path&)>& taken) {
    auto free = [&](const std::filesystem::path& p) { return !exists_following_links(p) && !(taken && taken(p)); };
    auto first = folder / std::string(name);
    if (free(first)) return first;
    // There is no bound: the loop ends at the first free numbered name, with one stat and one
    // `taken` call per try.
    for (std::uint64_t n = 1;; ++n) {
        auto candidate = folder / numbered_name(name, n);
        if (free(candidate)) return candidate;
    }
}

std::string file_name_from_url(const Url& url) {
    if (url.has_opaque_path() || url.path_segments().empty()) return "download";
    return sanitize(utf8_lossy(percent_decode(url.path_segments().back())));
}

std::filesystem::path download_dir(const std::optional<std::filesystem::path>& chosen_dir) {
    if (chosen_dir) return *chosen_dir;
    if (auto downloads = files::downloads_dir()) return *downloads / "Quillomar";
    if (auto fallback = private_fallback_dir()) return *fallback;
    // No home at all: a folder of this user alone in the temp dir, checked when created.
    return std::filesystem::temp_directory_path() / fmt::format("quillomar-{}", ::getuid());
}

Result<std::filesystem::path> prepare_path(const std::optional<std::filesystem::path>& chosen_dir,
                                           std::string_view suggested,
                                           const std::function<bool(const std::filesystem::path&)>& taken) {
    const auto dir = download_dir(chosen_dir);
    // Mirrors download_dir's choice: true for the data-dir folder and for the temp-dir folder
    // alike.
    const bool is_private = !chosen_dir && !files::downloads_dir();
    std::error_code ec;
    if (is_private) {
        // Parents as usual, the folder itself for this user only.
        std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return fail(os_error_text(ec));
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error());
        struct stat st {};
        // lstat does not follow a link, so a link put in the folder's place is seen as a link and
        // rejected by the type test.
        if (::lstat(dir.c_str(), &st) != 0) return fail(last_os_error());
        // Something planted in its place by another user is not used.
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return fail(os_error_text(EACCES));
        // A folder of ours that already exists with group or other bits is narrowed to owner-only.
        if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(last_os_error());
    } else {
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail(os_error_text(ec));
    }
    // sanitize runs first so the byte limit applies to the name that is actually used.
    return unique_path(dir, fit_name(sanitize(suggested)), taken);
}

}  // namespace quillomar::download_name

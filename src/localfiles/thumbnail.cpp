/*
 * Finds or makes PNG thumbnails in a per-file cache entry. cache_place turns the source's path and
 * modification time into a SHA-256 key, so an edited file gets a new entry while the old one
 * stays. thumbnail returns an existing image at once; otherwise it queues make on the thumbnail
 * lane and waits for it. make checks again, creates the private folders, runs the kind's tool into
 * a uniquely named partial file and renames it into place only on success, while cached only
 * looks.
 */
#include "localfiles/thumbnail.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "folders/types.hpp"

namespace quillomar::localfiles {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateDir = 0700;

// Modification time in whole ms since the epoch; 0 before it.
std::uint64_t mtime_ms(const struct stat& st) {
    // Times before the epoch become 0; otherwise seconds and nanoseconds combine, e.g. 2 s and 500
    // 000 000 ns give 2500.
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// Which tool of the table fits the file.
std::optional<std::string> tool_kind(const fs::path& source) {
    auto media = folders::media_type(source);
    // Only the media types "image" and "video" and the PDF MIME type have a kind, and each must
    // match a key of the tools table to run.
    if (media && (*media == "image" || *media == "video")) return *media;
    if (folders::mime_type(source) == "application/pdf") return "pdf";
    return std::nullopt;
}

// A folder of our own that only the user may enter; an existing one is made private too.
void make_private_dir(const fs::path& dir) {
    // On an existing path, only a real folder (lstat follows no symlink) owned by the effective
    // user is set to 0700; any other case is left as it is and nothing is returned.
    if (::mkdir(dir.c_str(), kPrivateDir) == 0) return;
    struct stat st {};
    if (errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != kPrivateDir)
        ::chmod(dir.c_str(), kPrivateDir);
}

bool exists_at(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

struct CachePlace {
    fs::path entry, image;
};

// Where the thumbnail of `source` lives in the cache.
Result<CachePlace> cache_place(const std::optional<fs::path>& cache_dir, const fs::path& source) {
    struct stat st {};
    // The source is stat'ed before the cache check, so a missing source reports the system's error
    // rather than "no cache folder".
    if (::stat(source.c_str(), &st) != 0) return fail(last_os_error());
    const std::string key = encoding::sha256_hex(fmt::format("{}|{}", files::path_text(source), mtime_ms(st)));
    if (!cache_dir) return fail("no cache folder");
    const fs::path entry = *cache_dir / "thumbs" / key;
    return CachePlace{entry, entry / (utf8_lossy(source.filename().native()) + ".png")};
}

}  // namespace

ThumbnailTools default_thumbnail_tools() {
    return {
        {"image", {"gdk-pixbuf-thumbnailer", "-s", "384", "{input}", "{output}"}},
        {"video", {"ffmpegthumbnailer", "-i", "{input}", "-o", "{output}", "-s", "384"}},
        {"pdf", {"pdftoppm", "-png", "-singlefile", "-scale-to", "384", "{input}", "{output_stem}"}},
    };
}

ThumbnailMaker::ThumbnailMaker(std::optional<fs::path> cache_dir, ThumbnailTools tools,
                               std::chrono::milliseconds timeout)
    : cache_dir_(std::move(cache_dir)), tools_(std::move(tools)), timeout_(timeout) {}

std::optional<fs::path> ThumbnailMaker::cached(const fs::path& source) const {
    auto place = cache_place(cache_dir_, source);
    if (!place || !exists_at(place->image)) return std::nullopt;
    return place->image;
}

Result<fs::path> ThumbnailMaker::thumbnail(const fs::path& source) const {
    auto place = cache_place(cache_dir_, source);
    if (!place) return fail(place.error());
    if (exists_at(place->image)) return place->image;
    // The lambda copies source and place; an empty wait result means the task did not run to its
    // end.
    auto made = rt::runtime()
                    .lane(kThumbnailLane, kThumbnailTools)
                    .run([this, source, place = *place] { return make(source, place.entry, place.image); })
                    .wait();
    if (!made) return fail("the thumbnail task did not finish");
    return std::move(*made);
}

Result<fs::path> ThumbnailMaker::make(const fs::path& source, const fs::path& entry, const fs::path& image) const {
    // Another request may have made it while this one waited for the lane.
    if (exists_at(image)) return image;
    // mkdir makes no parents, so the cache folder, then "thumbs", then the entry are made in this
    // order; their errors are not returned.
    const fs::path thumbs = entry.parent_path();

    std::error_code ec;
    // cache_dir_ holds a value here, because cache_place already failed without one.
    fs::create_directories(*cache_dir_, ec);
    make_private_dir(thumbs);
    make_private_dir(entry);

    auto kind = tool_kind(source);
    if (!kind) return fail("no thumbnail tool for this kind of file");
    auto tool = tools_.find(*kind);
    if (tool == tools_.end() || tool->second.empty()) return fail("no thumbnail tool for this kind of file");

    // The tool writes beside the final name; only a finished image is renamed into place.
    const fs::path stem = entry / (".partial-" + ids::uuid_v4());
    // The uuid keeps concurrent makers apart; tools given {output_stem} append ".png" themselves
    // and so land on this same name.
    const fs::path partial = fs::path(stem.native() + ".png");
    std::vector<std::string> argv;
    for (const auto& arg : tool->second) {
        // Only an argument equal to a placeholder is replaced; one inside a longer argument passes
        // through unchanged.
        if (arg == "{input}")
            argv.push_back(source.native());
        else if (arg == "{output}")
            argv.push_back(partial.native());
        else if (arg == "{output_stem}")
            argv.push_back(stem.native());
        else
            argv.push_back(arg);
    }
    auto status = proc::run_process(argv, timeout_);
    // Starts as the answer for a tool that exited 0 but left no file; the branches replace it with
    // the run error, the exit status or the rename error.
    Result<fs::path> out = fail("thumbnail tool wrote no image");
    if (!status)
        out = fail(status.error());
    else if (*status != 0)
        out = fail(fmt::format("thumbnail tool exited with status {}", *status));
    else if (exists_at(partial)) {
        if (::rename(partial.c_str(), image.c_str()) == 0) return image;
        out = fail(last_os_error());
    }
    ::unlink(partial.c_str());
    return out;
}

}  // namespace quillomar::localfiles

// Local files of bound folders (hashing, part uploads, saving, the `qmlocal` handler and the
// loopback media server); this header holds the module's record and entry point.
// File facts for uploads: SHA-256, size, MIME type and name of a file in a bound folder, with
// the digests remembered for the rest of the run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json.hpp"
#include "core/result.hpp"
#include "folders/folders.hpp"

namespace quillomar::ipc {
class Context;
}  // namespace quillomar::ipc

namespace quillomar::localfiles {

// The module's entry point: the record LocalFiles and the commands on files of bound folders
// (hashing, part uploads, saving into a folder). Install after folders.
void install(ipc::Context& ctx);

// What identifies one version of a file. Besides path, size and modification time (ms) it
// holds the inode and the change time in ns, so a rewrite that keeps size and modification
// time (or a file put back in its place) is still seen as new.
struct HashKey {
    std::string path;  // canonical
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;  // 0 when before the epoch
    std::uint64_t dev = 0, ino = 0;
    std::int64_t ctime_ns = 0;

    friend auto operator<=>(const HashKey&, const HashKey&) = default;
};

// The module's state record: created empty at start-up, alive for the process. The map only
// grows; its lock is held for one look-up or one insertion, never while a file is read.
struct LocalFiles {
    std::mutex hashes_mu;
    std::map<HashKey, std::string> hashes;  // -> SHA-256 as 64 lower-case hex digits
};

struct FileFacts {
    std::string sha256;
    std::uint64_t size = 0;
    std::string mime_type;
    std::string file_name;  // last component, invalid UTF-8 replaced
    // {"sha256", "size", "mimeType", "fileName"} in that order.
    OrderedJson to_json() const;
};

// Blocks while the file is read: the `hash_file` command runs it as one task on the blocking
// pool and answers the page from there. An unchanged file is answered from the map after a
// metadata read; otherwise the file is read through a confined descriptor in 1 MiB blocks. A
// file that changes while it is read is read once more, and its digest is remembered only
// when a whole read saw the file unchanged.
// Errors: "unknown folder", the texts of folders::resolve, "not a file", the system's text.
Result<FileFacts> hash_file(LocalFiles& local, folders::Folders& folders, std::string_view binding_id,
                            std::string_view rel_path);

namespace detail {
struct HashRun {
    FileFacts facts;
    unsigned reads = 0;   // whole passes over the content; 0 when answered from the map
    bool stored = false;  // the digest went into the map
};
// hash_file, telling how it got its answer. `after_first_block` (may be empty) runs after
// the first block of each pass, with the pass number from 1.
Result<HashRun> hash_file_observed(LocalFiles& local, folders::Folders& folders, std::string_view binding_id,
                                   std::string_view rel_path,
                                   const std::function<void(unsigned pass)>& after_first_block);
}  // namespace detail

}  // namespace quillomar::localfiles

#include "localfiles/hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/page_buffer.hpp"
#include "core/runtime.hpp"
#include "folders/resolve.hpp"
#include "folders/types.hpp"
#include "localfiles/resolve_file.hpp"

namespace quillomar::localfiles {

namespace {

constexpr std::size_t kBlock = 1 << 20;

HashKey key_of(const std::string& path, const struct stat& st) {
    HashKey k;
    k.path = path;
    k.size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0)
        k.mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    k.dev = st.st_dev;
    k.ino = st.st_ino;
    k.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return k;
}

FileFacts facts_for(const std::filesystem::path& path, std::uint64_t size, std::string digest) {
    return FileFacts{std::move(digest), size, folders::mime_type(path), files::path_text(path.filename())};
}

// Two page-aligned blocks: a reader thread fills one while the digest takes the other, so a
// large file is hashed at the speed of the digest rather than of digest plus copy.
struct Blocks {
    PageBuffer buf[2]{PageBuffer(kBlock), PageBuffer(kBlock)};
};

// One pass over the whole content from offset 0 until a read gives no bytes, all on this thread.
Result<std::string> digest_serial(int fd, char* buf, unsigned pass, const std::function<void(unsigned)>& after_first) {
    encoding::Sha256 sha;
    off_t offset = 0;
    for (bool first = true;; first = false) {
        const ssize_t n = ::pread(fd, buf, kBlock, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) break;
        sha.update(std::string_view(buf, static_cast<std::size_t>(n)));
        offset += n;
        if (first && after_first) after_first(pass);
    }
    return sha.finish_hex();
}

// The same pass with reading and digesting overlapped.
Result<std::string> digest_overlapped(int fd, Blocks& blocks, unsigned pass,
                                      const std::function<void(unsigned)>& after_first) {
    // filled[k]: bytes in block k (0 = end), -1 = free, -2 = the read failed (error in `read_error`).
    std::mutex mu;
    std::condition_variable cv;
    ssize_t filled[2] = {-1, -1};
    std::string read_error;

    std::jthread reader([&] {
        rt::name_this_thread("hash-read");
        off_t offset = 0;
        for (unsigned k = 0;; k ^= 1) {
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return filled[k] == -1; });
            }
            ssize_t n;
            do n = ::pread(fd, blocks.buf[k].data(), kBlock, offset);
            while (n < 0 && errno == EINTR);
            std::string error;
            if (n < 0) error = last_os_error();
            {
                std::lock_guard lock(mu);
                filled[k] = n < 0 ? -2 : n;
                if (n < 0) read_error = std::move(error);
            }
            cv.notify_one();
            if (n <= 0) return;
            offset += n;
        }
    });

    encoding::Sha256 sha;
    for (unsigned k = 0, block = 0;; k ^= 1, ++block) {
        ssize_t n;
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return filled[k] != -1; });
            n = filled[k];
        }
        if (n == -2) return fail(std::move(read_error));  // the reader has stopped
        if (n == 0) break;
        sha.update(std::string_view(blocks.buf[k].data(), static_cast<std::size_t>(n)));
        {
            std::lock_guard lock(mu);
            filled[k] = -1;
        }
        cv.notify_one();
        if (block == 0 && after_first) after_first(pass);
    }
    return sha.finish_hex();
}

}  // namespace

OrderedJson FileFacts::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["sha256"] = sha256;
    j["size"] = size;
    j["mimeType"] = mime_type;
    j["fileName"] = file_name;
    return j;
}

Result<FileFacts> hash_file(LocalFiles& local, folders::Folders& folders, std::string_view binding_id,
                            std::string_view rel_path) {
    auto run = detail::hash_file_observed(local, folders, binding_id, rel_path, {});
    if (!run) return fail(run.error());
    return std::move(run->facts);
}

namespace detail {

Result<HashRun> hash_file_observed(LocalFiles& local, folders::Folders& folders, std::string_view binding_id,
                                   std::string_view rel_path,
                                   const std::function<void(unsigned pass)>& after_first_block) {
    auto path = resolve_file(folders, binding_id, rel_path);
    if (!path) return fail(path.error());
    const std::string path_key = path->string();

    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return fail(last_os_error());
    HashKey key = key_of(path_key, st);
    {
        std::lock_guard lock(local.hashes_mu);
        auto it = local.hashes.find(key);
        if (it != local.hashes.end()) return HashRun{facts_for(*path, key.size, it->second), 0, false};
    }

    // Read through the bound folder so that a link swapped in since the check cannot lead out.
    auto binding = folders::binding(folders, binding_id);
    if (!binding) return fail(binding.error());
    auto fd = folders::open_confined(binding->path, rel_path, O_RDONLY | O_NONBLOCK);
    if (!fd) return fail(fd.error());
    if (::fstat(fd->get(), &st) != 0) return fail(last_os_error());
    if (!S_ISREG(st.st_mode)) return fail("not a file");
    key = key_of(path_key, st);
    ::posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    // Small files are read on this thread: starting a reader would cost more than it saves.
    std::optional<PageBuffer> one;
    std::optional<Blocks> two;
    if (static_cast<std::uint64_t>(st.st_size) <= kBlock)
        one.emplace(kBlock);
    else
        two.emplace();
    HashRun run;
    // A file that changes while it is read gets one more read; a digest is remembered only
    // when the file looked the same before and after a whole read.
    for (unsigned pass = 1; pass <= 2; ++pass) {
        auto digest = one ? digest_serial(fd->get(), one->data(), pass, after_first_block)
                          : digest_overlapped(fd->get(), *two, pass, after_first_block);
        if (!digest) return fail(digest.error());
        run.reads = pass;
        run.facts = facts_for(*path, key.size, std::move(*digest));
        if (::fstat(fd->get(), &st) != 0) return fail(last_os_error());
        HashKey after = key_of(path_key, st);
        if (after == key) {
            std::lock_guard lock(local.hashes_mu);
            local.hashes.insert_or_assign(key, run.facts.sha256);
            run.stored = true;
            break;
        }
        key = std::move(after);
    }
    return run;
}

}  // namespace detail

}  // namespace quillomar::localfiles

// read_project_file and the text limit shared by the tools that hand text back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "agent_tools/agent_tools.hpp"
#include "agent_tools/text_count.hpp"
#include "core/encoding.hpp"
#include "core/page_buffer.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "folders/resolve.hpp"
#include "folders/types.hpp"

namespace quillomar::agent_tools {

namespace {

constexpr std::string_view kFolderRead = "That is a folder; use list_project_files.";
constexpr std::string_view kUnreadableType =
    "This file type can't be read. Text, documents, images, videos and audio can.";
constexpr std::string_view kPdfTooLarge = "That PDF is larger than 5 MB; ask the user to attach it instead.";
constexpr std::string_view kLargeMediaNote =
    "Large file, kept on the Mac until needed. Pass the ref string to the generation tool that uses it; it is "
    "uploaded then.";
constexpr std::size_t kReadBlock = 1 << 20;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load_word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The index of the first byte in memory order whose high bit is set in `high` (not zero).
std::size_t first_high_byte(std::uint64_t high) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<std::size_t>(std::countr_zero(high)) / 8;
    else
        return static_cast<std::size_t>(std::countl_zero(high)) / 8;
}

}  // namespace

// Four words at a time while the text is ASCII; the ASCII bytes before the first high byte of a
// word are counted at once, and only the sequences from that byte on are decoded one by one.
std::uint64_t lossy_char_count(std::string_view s) {
    const char* p = s.data();
    const std::size_t size = s.size();
    std::uint64_t count = 0;
    std::size_t i = 0;
    for (;;) {
        while (i + 32 <= size &&
               ((load_word(p + i) | load_word(p + i + 8) | load_word(p + i + 16) | load_word(p + i + 24)) &
                kHighBits) == 0) {
            i += 32;
            count += 32;
        }
        std::uint64_t high = 0;
        while (i + 8 <= size && (high = load_word(p + i) & kHighBits) == 0) {
            i += 8;
            count += 8;
        }
        if (i + 8 > size) break;
        const std::size_t ascii = first_high_byte(high);
        i += ascii;
        count += ascii;
        do {
            i += utf8::decode(s, i).len;
            ++count;
        } while (i < size && static_cast<unsigned char>(p[i]) >= 0x80);
    }
    for (; i < size; ++count) i += utf8::decode(s, i).len;
    return count;
}

namespace {

// The bytes a sequence with this lead byte claims; 1 for anything that cannot lead one.
std::size_t claimed_length(unsigned char b) {
    if (b >= 0xF0 && b <= 0xF4) return 4;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    return 1;
}

// The extension, ASCII lower-cased; nothing without one or when it is not UTF-8.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
    std::string ext = path.extension().native();
    if (ext.size() < 2) return std::nullopt;
    ext.erase(0, 1);
    if (!is_valid_utf8(ext)) return std::nullopt;
    return ascii_lower(ext);
}

// Opens a file of the folder for reading; anything but a regular file is refused without
// blocking (a FIFO opened without O_NONBLOCK would wait for a writer).
Result<UniqueFd> open_regular(const ToolPath& at) {
    auto fd = folders::open_confined(at.folder, at.at.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return fail(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(last_os_error());
    if (!S_ISREG(st.st_mode)) return fail(std::string(kUnreadableType));
    return fd;
}

// Reads the whole file block by block into `sink`; stops early when it answers false.
Result<void> read_blocks(int fd, const std::function<bool(std::string_view)>& sink) {
    PageBuffer buf(kReadBlock);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) return {};
        if (!sink(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return {};
    }
}

ToolAnswer read_text(const ToolPath& at, std::string_view path_arg) {
    auto fd = open_regular(at);
    if (!fd) return ToolAnswer::error(fd.error());
    TextCollector text;
    auto r = read_blocks(fd->get(), [&](std::string_view piece) {
        text.feed(piece);
        return true;
    });
    if (!r) return ToolAnswer::error(r.error());
    Json out = std::move(text).finish();
    out["path"] = std::string(path_arg);
    return ToolAnswer::output(std::move(out));
}

ToolAnswer read_pdf(const ToolPath& at, std::string_view path_arg, std::uint64_t size) {
    if (size > kPdfLimit) return ToolAnswer::error(std::string(kPdfTooLarge));
    auto fd = open_regular(at);
    if (!fd) return ToolAnswer::error(fd.error());
    std::string bytes;
    bool too_large = false;
    auto r = read_blocks(fd->get(), [&](std::string_view piece) {
        bytes.append(piece);
        too_large = bytes.size() > kPdfLimit;  // grew after the size was taken
        return !too_large;
    });
    if (!r) return ToolAnswer::error(r.error());
    if (too_large) return ToolAnswer::error(std::string(kPdfTooLarge));
    return ToolAnswer::pdf(Json{{"base64", encoding::base64_encode(bytes)}, {"path", std::string(path_arg)}});
}

}  // namespace

void TextCollector::feed(std::string_view bytes) {
    std::string joined;
    if (!carry_.empty()) {
        joined = std::move(carry_);
        carry_.clear();
        const std::size_t held = joined.size();
        if (bytes.size() < 8) {
            joined.append(bytes);
            bytes = joined;
        } else {
            // Finish the held sequence with the first bytes of this piece rather than copying
            // the whole piece behind it; the unit that ends past the held bytes ends in them.
            joined.append(bytes.substr(0, 8));
            std::size_t i = 0;
            while (i < held) i += utf8::decode(joined, i).len;
            take(std::string_view(joined).substr(0, i));
            bytes.remove_prefix(i - held);
        }
    }
    // Hold back a sequence that the next piece may finish. Any byte that does not continue a
    // sequence starts a new one, so cutting before it never changes the decoding.
    std::size_t keep_from = bytes.size();
    for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
        const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if (is_continuation(b)) continue;
        if (claimed_length(b) > back) keep_from = bytes.size() - back;
        break;
    }
    take(bytes.substr(0, keep_from));
    carry_.assign(bytes.substr(keep_from));
}

void TextCollector::take(std::string_view complete) {
    // The kept characters unit by unit, runs of valid bytes appended whole; the rest is only
    // counted.
    std::size_t i = 0, run = 0;
    while (i < complete.size() && kept_ < limit_) {
        const utf8::Char c = utf8::decode(complete, i);
        if (!c.valid) {
            text_.append(complete.substr(run, i - run));
            text_.append("\xEF\xBF\xBD");
            run = i + c.len;
        }
        i += c.len;
        ++kept_;
        ++total_;
    }
    text_.append(complete.substr(run, i - run));
    total_ += lossy_char_count(complete.substr(i));
}

Json TextCollector::finish() && {
    if (!carry_.empty()) {
        std::string last = std::move(carry_);
        carry_.clear();
        take(last);
    }
    Json out{{"text", std::move(text_)}};
    if (total_ > limit_) {
        out["truncated"] = true;
        out["total_chars"] = total_;
    }
    return out;
}

Json truncate(std::string text) {
    TextCollector collector;
    collector.feed(text);
    return std::move(collector).finish();
}

bool is_text(const std::filesystem::path& path) {
    static constexpr std::string_view kText[] = {"md",  "txt", "srt", "vtt",  "csv",  "tsv",  "xml",
                                                 "yml", "htm", "log", "json", "yaml", "html", "markdown"};
    auto ext = extension_of(path);
    if (!ext) return false;
    for (auto t : kText)
        if (*ext == t) return true;
    return false;
}

Json large_media_record(std::string_view kind, std::string_view path_arg, std::uint64_t size) {
    const double mb = std::round(static_cast<double>(size) / 1048576.0 * 10.0) / 10.0;
    return Json{{"kind", std::string(kind)},
                {"note", std::string(kLargeMediaNote)},
                {"path", std::string(path_arg)},
                {"ref", fmt::format("local:{}", path_arg)},
                {"size_mb", mb},
                {"uploaded", false}};
}

ToolAnswer read(const CallContext& ctx, const std::vector<ProjectFolder>& folders, std::string_view path,
                std::chrono::milliseconds convert_limit) {
    auto at = resolve_tool_path(folders, path);
    if (!at) return ToolAnswer::error(at.error());
    struct stat st {};
    if (::stat(at->path.c_str(), &st) != 0) return ToolAnswer::error(last_os_error());
    if (S_ISDIR(st.st_mode)) return ToolAnswer::error(std::string(kFolderRead));
    // Only regular files: a FIFO or a device named like a text file must not block the call.
    if (!S_ISREG(st.st_mode)) return ToolAnswer::error(std::string(kUnreadableType));
    const auto size = static_cast<std::uint64_t>(st.st_size);

    if (is_text(at->path)) return read_text(*at, path);
    const auto ext = extension_of(at->path);
    if (ext == "pdf") return read_pdf(*at, path, size);
    if (ext == "doc" || ext == "docx" || ext == "rtf" || ext == "pages") {
        auto fd = open_regular(*at);
        if (!fd) return ToolAnswer::error(fd.error());
        auto text = convert_document(fd->get(), *ext, convert_limit);
        if (!text) return ToolAnswer::error(text.error());
        (*text)["path"] = std::string(path);
        return ToolAnswer::output(std::move(*text));
    }
    const auto kind = folders::media_type(at->path);
    if (kind == "image" || kind == "video" || kind == "audio") {
        if (size > kMediaUploadLimit) return ToolAnswer::output(large_media_record(*kind, path, size));
        auto media = upload(ctx, at->at.folder.binding_id, at->at.rel);
        return media ? ToolAnswer::media(std::move(*media)) : ToolAnswer::error(std::move(media.error()));
    }
    return ToolAnswer::error(std::string(kUnreadableType));
}

}  // namespace quillomar::agent_tools

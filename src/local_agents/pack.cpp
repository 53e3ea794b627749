// Packing one skill into a single file: its SKILL.md alone as Markdown, else a stored ZIP.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "local_agents/local_agents.hpp"

namespace quillomar::local_agents {

namespace fs = std::filesystem;

namespace {

// Writes the low byte first, as every ZIP field is little-endian; for example 0x0800 goes out as
// the bytes 0x00, 0x08.
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

// Writes the two halves low half first, so 0x04034B50 lands as 50 4B 03 04.
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}

// Format version 2.0. It is written both as "made by" and as "needed to extract" in each header.
constexpr std::uint16_t kVersion = 20;
// General-purpose bit 11 declares that the entry names are UTF-8.
constexpr std::uint16_t kUtf8Names = 0x0800;
constexpr std::uint16_t kDate1980 = 0x0021;  // MS-DOS date of 1 January 1980

// A file's bytes when it holds at most `cap` of them. The size is looked at before anything
// is read, so a huge file costs no memory; a larger file (also one that grows while read)
// answers the size text.
Result<std::string> read_at_most(const fs::path& path, std::uint64_t cap) {
    // stat follows links. Only a regular file is refused by size up front; any other kind goes
    // straight to read_file with the same cap.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
    // For example, with a cap of 100 a 150-byte file answers kTooLarge without being opened.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > cap) return fail(std::string(kTooLarge));
    auto bytes = files::read_file(path, cap);
    // read_file's own over-cap error is recognised by its exact text, so growth during the read
    // gives the same kTooLarge answer. Every other error is passed on unchanged.
    if (!bytes && bytes.error() == fmt::format("file is larger than {} bytes", cap))
        return fail(std::string(kTooLarge));
    return bytes;
}

}  // namespace

// Appends one entry in two places: a local header plus the raw bytes go to archive_, and the
// matching central record goes to central_. The entry is stored, not compressed. Callers keep
// names within 0xFFFF bytes, the width of the length field.
void ZipWriter::add(std::string_view name, std::string_view bytes) {
    // The inner call gives zlib's starting CRC, which the outer call then carries over the whole
    // content.
    const auto crc = static_cast<std::uint32_t>(
        ::crc32_z(::crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    const auto size = static_cast<std::uint32_t>(bytes.size());
    const auto name_len = static_cast<std::uint16_t>(name.size());
    // The offset is taken before the header is written, so the central record points at the
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(archive_.size());

    put32(archive_, 0x04034B50);
    put16(archive_, kVersion);
    put16(archive_, kUtf8Names);
    // Method 0 means stored, which is why the compressed and uncompressed sizes below are both
    // `size`.
    put16(archive_, 0);  // stored
    put16(archive_, 0);  // time
    put16(archive_, kDate1980);
    put32(archive_, crc);
    put32(archive_, size);
    put32(archive_, size);
    put16(archive_, name_len);
    put16(archive_, 0);  // extra field
    archive_.append(name);
    archive_.append(bytes);

    // The central record repeats the local header's version, flags, CRC and sizes, so a reader
    // that trusts either sees the same entry.
    put32(central_, 0x02014B50);
    put16(central_, kVersion);  // made by
    put16(central_, kVersion);  // needed
    put16(central_, kUtf8Names);
    // Method 0 (stored), then a time of 0.
    put16(central_, 0);
    put16(central_, 0);
    put16(central_, kDate1980);
    put32(central_, crc);
    put32(central_, size);
    put32(central_, size);
    put16(central_, name_len);
    put16(central_, 0);  // extra field
    put16(central_, 0);  // comment
    put16(central_, 0);  // disk
    put16(central_, 0);  // internal attributes
    put32(central_, 0);  // external attributes
    // This offset is what ties the central record to its local header.
    put32(central_, offset);
    central_.append(name);
    ++count_;
}

// Rvalue-qualified: it consumes the writer, so it is called once, after the last add. The central
// directory is placed right after the last entry's bytes.
std::string ZipWriter::finish() && {
    const auto central_offset = static_cast<std::uint32_t>(archive_.size());
    const auto central_size = static_cast<std::uint32_t>(central_.size());
    archive_ += central_;
    // End-of-central-directory record: disk numbers 0, then the entry count for this disk and the
    // total, which are the same here.
    put32(archive_, 0x06054B50);
    put16(archive_, 0);
    put16(archive_, 0);
    put16(archive_, count_);
    put16(archive_, count_);
    put32(archive_, central_size);
    put32(archive_, central_offset);
    put16(archive_, 0);  // comment
    return std::move(archive_);
}

// data is already base64 text; only the name needs lossy UTF-8.
OrderedJson PackedSkill::to_json() const {
    OrderedJson j = OrderedJson::object();
    j["fileName"] = utf8_lossy(file_name);
    j["data"] = data;
    return j;
}

// A skill whose only text file is SKILL.md travels as "<name>.md". Otherwise the result is
// "<name>.zip", with every file placed under a top folder named <name>. text_files always lists
// SKILL.md first.
Result<PackedSkill> pack(const fs::path& skill_dir) {
    const std::string name = safe_id(local_agents::file_name(skill_dir));
    const auto files = text_files(skill_dir);
    if (files.size() == 1) {
        // SKILL.md alone is held to kSkillMdCap, not to the pack limit.
        auto bytes = read_at_most(skill_dir / "SKILL.md", kSkillMdCap);
        if (!bytes) return fail(bytes.error());
        return PackedSkill{name + ".md", encoding::base64_encode(*bytes)};
    }
    ZipWriter zip;
    std::uint64_t total = 0;
    for (const auto& path : files) {
        // Each read gets the budget that is left, so the limit applies to the sum. For example,
        // with 9 MiB already read under a 10 MiB limit, the next file may hold at most 1 MiB.
        auto bytes = read_at_most(path, kPackLimit - total);
        if (!bytes) return fail(bytes.error());
        total += bytes->size();
        // skill_dir must be a whole-component prefix of path, and path must go deeper. For
        // example, skills/pdf with skills/pdf/ref/a.md leaves `rest` at "ref", which gives the
        // entry "pdf/ref/a.md".
        const auto [base, rest] = std::ranges::mismatch(skill_dir, path);
        if (base != skill_dir.end() || rest == path.end()) return fail("file outside the skill folder");
        std::string entry = name;
        for (auto it = rest; it != path.end(); ++it) entry += "/" + utf8_lossy(it->native());
        // The ZIP name-length field is 16 bits wide.
        if (entry.size() > 0xFFFF) return fail("file name too long");
        zip.add(entry, *bytes);
    }
    return PackedSkill{name + ".zip", encoding::base64_encode(std::move(zip).finish())};
}

// Looks the id up among the current skill folders and packs the first match. The lookup is redone
// on each call, so a folder removed since the scan answers "unknown skill".
Result<OrderedJson> pack_local_skill(const std::optional<fs::path>& home, std::string_view id) {
    auto r = roots(home);
    if (!r) return fail(r.error());
    const auto dirs = skill_dirs(*r);
    const auto found = std::ranges::find_if(dirs, [&](const SkillDir& d) { return d.id == id; });
    if (found == dirs.end()) return fail("unknown skill");
    auto packed = pack(found->dir);
    if (!packed) return fail(packed.error());
    return packed->to_json();
}

}  // namespace quillomar::local_agents

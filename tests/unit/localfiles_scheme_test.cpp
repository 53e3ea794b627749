/*
 * Drives localfiles::handle, handle_media and respond end to end against files in a temporary
 * folder bound as b1, and reads every body back through BodyReader in chunks. The byte-range table
 * fixes which Range values give 206 with a Content-Range and which fall back to a full 200. The
 * address table fixes how qmlocal URIs are decoded and when they answer 404. Thumbnail tests check
 * the cache layout, keyed by canonical path and modification time, its 0700 modes, reuse, failure
 * handling and the killing of slow tools, and the last tests cover run_process and the loopback
 * route's origin rules.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/process.hpp"
#include "folders/types.hpp"
#include "localfiles/scheme.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// Opens read-write without truncating, so the sparse file keeps its size and only the given
// stretch is overwritten.
void write_at(const fs::path& p, std::uint64_t offset, std::string_view bytes) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Never yields a zero byte: (i*7+seed)%251 is 0..250, and adding one gives 1..251, so a region
// read from a sparse hole cannot match by accident. For example, seed 1 and i 0 give 2.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251 + 1);
    return s;
}

// The expected bytes for a case; a length of 0 gives an empty string, which matches the empty-body
// cases.
std::string read_region(const fs::path& p, std::uint64_t offset, std::uint64_t length) {
    std::ifstream f(p, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    std::string s(length, '\0');
    f.read(s.data(), static_cast<std::streamsize>(length));
    return s;
}

// Everything the adapter would stream, read the way it reads it: in small chunks.
std::string drain(localfiles::SchemeResponse& r) {
    localfiles::BodyReader reader(std::move(r.body));
    std::string out;
    // The size is not a power of two, so chunk ends fall off the 4194304 and 8192 boundaries the
    // byte-range data is built around.
    std::vector<char> buf(64 * 1024 + 3);
    for (;;) {
        auto n = reader.read_chunk(buf);
        EXPECT_TRUE(n) << n.error();
        // Ends on an error or on a zero-length read, which marks the end; remaining() must then be
        // zero, so a body that stopped short is caught.
        if (!n || *n == 0) break;
        out.append(buf.data(), *n);
    }
    EXPECT_EQ(reader.remaining(), 0u);
    return out;
}

// The exact header list of every 404 answer, in order; unlike file answers it has Cache-Control
// and no Accept-Ranges.
const Headers kNotFoundHeaders = {
    {"Content-Type", "text/plain"}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-cache"}};

// Binds id b1 to tmp/proj; tests put their files under root and may add further bindings to
// `folders`.
struct Fixture {
    test::TempDir tmp;
    fs::path root = tmp.path() / "proj";
    folders::Folders folders;
    Fixture() {
        fs::create_directories(root);
        folders.bindings["b1"] = folders::Binding{root, "proj", 1};
    }
};

}  // namespace

TEST(LocalFilesScheme, ByteRanges) {
    Fixture fx;
    const fs::path big = fx.root / "big.mp4", small = fx.root / "small.bin";
    { std::ofstream(big, std::ios::binary); }
    fs::resize_file(big, 10'000'000);  // sparse
    // Distinct bytes where a wrong offset or length would show.
    write_at(big, 0, pattern(8192, 1));
    // This pattern straddles offset 4194304, where an open-ended range on big.mp4 is cut, so a cut
    // off by any amount shows in the compared bytes.
    write_at(big, 4194304 - 4096, pattern(8192, 2));
    // Fills the last 8192 bytes, which the ranges starting at 9999990 read.
    write_at(big, 10'000'000 - 8192, pattern(8192, 3));
    { std::ofstream(small, std::ios::binary) << pattern(1000, 4); }
    { std::ofstream(fx.root / "empty.txt"); }
    // File routes do not make thumbnails, but handle takes a maker on every call.
    localfiles::ThumbnailMaker thumbs(fx.tmp.path() / "cache");

    struct Case {
        const char* file;
        std::optional<std::string> range;
        int status;
        std::uint64_t start, length;  // the bytes expected
        const char* content_range;    // 206 only
    };
    // Open-ended ranges on big.mp4 stop after 4194304 bytes, so bytes=0- ends at 4194303; on
    // small.bin they run to the end, and an end past the file is clamped (100-99999999 gives
    // 100-999, 900 bytes). Blanks around the numbers and one leading plus are accepted. Suffix or
    // multiple ranges, a start at or past the size, reversed or malformed bounds, a wrong-case
    // unit, a leading space, numbers too large for 64 bits, and control or non-ASCII bytes all
    // fall back to a full 200. An empty file always answers 200 with no body.
    const Case cases[] = {
        {"big.mp4", "bytes=0-", 206, 0, 4194304, "bytes 0-4194303/10000000"},
        {"big.mp4", "bytes=4194300-4194310", 206, 4194300, 11, "bytes 4194300-4194310/10000000"},
        {"big.mp4", "bytes=9999990-", 206, 9999990, 10, "bytes 9999990-9999999/10000000"},
        {"big.mp4", "bytes=5-4", 200, 0, 10'000'000, nullptr},
        {"big.mp4", std::nullopt, 200, 0, 10'000'000, nullptr},
        {"small.bin", "bytes=0-", 206, 0, 1000, "bytes 0-999/1000"},
        {"small.bin", "bytes=100-199", 206, 100, 100, "bytes 100-199/1000"},
        {"small.bin", "bytes=100-99999999", 206, 100, 900, "bytes 100-999/1000"},
        {"small.bin", "bytes=999-", 206, 999, 1, "bytes 999-999/1000"},
        {"small.bin", "bytes= 10 - 20", 206, 10, 11, "bytes 10-20/1000"},
        {"small.bin", "bytes=+10-20", 206, 10, 11, "bytes 10-20/1000"},
        {"small.bin", "bytes=\t10-20\t", 206, 10, 11, "bytes 10-20/1000"},
        {"small.bin", "bytes=500-100", 200, 0, 1000, nullptr},
        {"small.bin", "bytes=-500", 200, 0, 1000, nullptr},
        {"small.bin", "bytes=0-1,5-6", 200, 0, 1000, nullptr},
        {"small.bin", "bytes=abc-", 200, 0, 1000, nullptr},
        {"small.bin", "Bytes=0-10", 200, 0, 1000, nullptr},
        {"small.bin", " bytes=0-10", 200, 0, 1000, nullptr},
        {"small.bin", "bytes=1000-", 200, 0, 1000, nullptr},
        {"small.bin", "bytes=10", 200, 0, 1000, nullptr},
        {"small.bin", "bytes=-", 200, 0, 1000, nullptr},
        {"small.bin", "bytes=+-5", 200, 0, 1000, nullptr},
        {"small.bin", "bytes=++1-5", 200, 0, 1000, nullptr},
        {"small.bin", "bytes=1-+", 200, 0, 1000, nullptr},
        {"small.bin", "bytes=18446744073709551616-", 200, 0, 1000, nullptr},
        {"small.bin", "bytes=1-18446744073709551616", 200, 0, 1000, nullptr},
        {"small.bin", "bytes=1-18446744073709551615", 206, 1, 999, "bytes 1-999/1000"},
        {"small.bin", "bytes=0-10\n", 200, 0, 1000, nullptr},        // not a usable header value
        {"small.bin", "bytes=0-10\xc3\xa9", 200, 0, 1000, nullptr},  // nor is non-ASCII
        {"empty.txt", "bytes=0-", 200, 0, 0, nullptr},
        {"empty.txt", "bytes=0-0", 200, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.file, c.range.value_or("(none)")));
        const fs::path file = fx.root / c.file;
        // The expected Content-Type comes from folders::mime_type for the same path, so the test
        // follows that mapping rather than a fixed list.
        const std::string type = folders::mime_type(file);
        auto r =
            localfiles::handle(fx.folders, {std::string("qmlocal://localhost/file/b1/") + c.file, c.range}, thumbs);
        EXPECT_EQ(r.status, c.status);
        // File answers list Accept-Ranges and no Cache-Control; Content-Range is appended last,
        // and only for 206.
        Headers want = {{"Content-Type", type}, {"X-Content-Type-Options", "nosniff"}, {"Accept-Ranges", "bytes"}};
        if (c.content_range) want.emplace_back("Content-Range", c.content_range);
        EXPECT_EQ(r.headers, want);
        // body_length must agree with what is then streamed, and the streamed bytes are compared
        // with the file region itself.
        EXPECT_EQ(r.body_length(), c.length);
        EXPECT_TRUE(drain(r) == read_region(file, c.start, c.length)) << "streamed bytes differ";
    }
}

TEST(LocalFilesScheme, AddressesAndPaths) {
    Fixture fx;
    fs::create_directories(fx.root / "sub");
    { std::ofstream(fx.root / "sub" / "x.txt") << "x-content"; }
    { std::ofstream(fx.root / "caf\xc3\xa9.txt") << "accent"; }
    { std::ofstream(fx.root / "a+b 100%zz.txt") << "plus"; }
    { std::ofstream(fx.tmp.path() / "outside.txt") << "secret"; }
    // A symlink inside the folder that leads to a file outside it; the table expects it to be
    // refused.
    fs::create_symlink(fx.tmp.path() / "outside.txt", fx.root / "link.txt");
    // A binding id with a percent sign, used to show that ids are matched as written and not
    // percent-decoded.
    fx.folders.bindings["id%41"] = folders::Binding{fx.root, "proj", 1};
    localfiles::ThumbnailMaker thumbs(fx.tmp.path() / "cache");

    struct Case {
        const char* uri;
        const char* body;  // nullptr: the 404 answer
    };
    // Extra slashes before `file`, the query, the fragment and the host are ignored, and a bare
    // path works. %2F in the relative part becomes a separator, and `.` or doubled slashes inside
    // it collapse. An escape like %zz stays literal and `+` is kept. Bytes that do not form valid
    // UTF-8, any `..` even one that comes back inside, a slash right after the id, a NUL, a
    // symlink out, a directory, and any other route name or case all give 404.
    const Case cases[] = {
        {"qmlocal://localhost/file/b1/sub/x.txt", "x-content"},
        {"qmlocal://localhost///file/b1/sub/x.txt", "x-content"},
        {"qmlocal://localhost/file/b1/sub%2Fx.txt", "x-content"},
        {"qmlocal://localhost/file/b1/sub%2fx.txt", "x-content"},
        {"qmlocal://localhost/file/b1/./sub//x.txt", "x-content"},
        {"qmlocal://localhost/file/b1/caf%C3%A9.txt", "accent"},
        {"qmlocal://localhost/file/b1/a+b%20100%zz.txt", "plus"},
        {"qmlocal://localhost/file/b1/sub/x.txt?v=2", "x-content"},
        {"qmlocal://localhost/file/b1/sub/x.txt#t=10", "x-content"},
        {"qmlocal://other-host/file/b1/sub/x.txt", "x-content"},
        {"/file/b1/sub/x.txt", "x-content"},
        {"qmlocal://localhost/file/id%41/sub/x.txt", "x-content"},  // the binding id is not decoded
        {"qmlocal://localhost/file/idA/sub/x.txt", nullptr},
        {"qmlocal://localhost/file/b1", nullptr},
        {"qmlocal://localhost/file/b1/", nullptr},  // the folder itself
        {"qmlocal://localhost/file/b1/sub", nullptr},
        {"qmlocal://localhost", nullptr},
        {"qmlocal://localhost/", nullptr},
        {"", nullptr},
        {"qmlocal://localhost/file/b1/%FF", nullptr},
        {"qmlocal://localhost/file/b1/caf%E9.txt", nullptr},
        {"qmlocal://localhost/file/b1/sub/../sub/x.txt", nullptr},
        {"qmlocal://localhost/file/b1/%2E%2E/outside.txt", nullptr},
        {"qmlocal://localhost/file/b1//etc/hostname", nullptr},
        {"qmlocal://localhost/file/b1//sub/x.txt", nullptr},
        {"qmlocal://localhost/file/b1/link.txt", nullptr},
        {"qmlocal://localhost/file/b1/sub/x.txt%00", nullptr},
        {"qmlocal://localhost/file/b1/missing.txt", nullptr},
        {"qmlocal://localhost/File/b1/sub/x.txt", nullptr},
        {"qmlocal://localhost/files/b1/sub/x.txt", nullptr},
        {"qmlocal://localhost/nope/sub/x.txt", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto r = localfiles::handle(fx.folders, {c.uri, std::nullopt}, thumbs);
        if (c.body) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(drain(r), c.body);
        } else {
            // Every refusal looks the same: status 404, the fixed headers and the body "not
            // found", whatever the reason.
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.headers, kNotFoundHeaders);
            EXPECT_EQ(drain(r), "not found");
        }
    }
}

TEST(LocalFilesScheme, RespondKeepsHeaderOrder) {
    // respond serves a small in-memory body; its headers must come in exactly this order, with
    // Cache-Control last.
    auto r = localfiles::respond(200, "image/png", "PNG");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(
        r.headers,
        (Headers{{"Content-Type", "image/png"}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-cache"}}));
    EXPECT_EQ(drain(r), "PNG");
}

TEST(LocalFilesScheme, StreamFailsWhenTheFileShrinks) {
    Fixture fx;
    const fs::path f = fx.root / "clip.mp4";
    { std::ofstream(f, std::ios::binary) << pattern(100'000, 5); }
    localfiles::ThumbnailMaker thumbs(std::nullopt);
    auto r = localfiles::handle(fx.folders, {"qmlocal://localhost/file/b1/clip.mp4", std::nullopt}, thumbs);
    ASSERT_EQ(r.status, 200);
    // The file shrinks after handle has answered, so the response still promises 100000 bytes.
    fs::resize_file(f, 50'000);
    localfiles::BodyReader reader(std::move(r.body));
    std::vector<char> buf(64 * 1024);
    std::uint64_t got = 0;
    Result<std::size_t> n;
    while ((n = reader.read_chunk(buf)) && *n > 0) got += *n;
    ASSERT_FALSE(n) << "a short body must not end like a complete one";
    EXPECT_EQ(n.error(), "file ended early");
    EXPECT_EQ(got, 50'000u);
}

namespace {

// Writes a solid-colour RGB image of the given size as PNG through gdk-pixbuf, and frees the
// pixbuf afterwards.
void write_png(const fs::path& p, int w, int h) {
    GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
    gdk_pixbuf_fill(pix, 0x3366ccff);
    GError* err = nullptr;
    ASSERT_TRUE(gdk_pixbuf_save(pix, p.c_str(), "png", &err, nullptr)) << (err ? err->message : "");
    g_object_unref(pix);
}

// Modification time in whole milliseconds from seconds and nanoseconds: 12 s plus 345678901 ns
// gives 12345. The stat result is not checked, so a missing file gives 0.
std::uint64_t mtime_ms(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// Rebuilds the cache key the tests expect: the SHA-256 hex of the canonical path, a bar and the
// millisecond mtime, used as a directory under cache/thumbs.
fs::path entry_of(const fs::path& cache, const fs::path& file) {
    return cache / "thumbs" / encoding::sha256_hex(fmt::format("{}|{}", fs::canonical(file).string(), mtime_ms(file)));
}

// Sorted file names in dir; a missing directory gives an empty list through the error_code instead
// of throwing.
std::vector<fs::path> listing(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// The mode's permission and special bits from lstat, so a symlink reports its own mode and not its
// target's.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(LocalFilesScheme, ThumbnailsAreMadeCachedAndRemade) {
    Fixture fx;
    const fs::path cache = fx.tmp.path() / "cache";
    const fs::path pic = fx.root / "Pic.PNG";
    write_png(pic, 800, 600);
    localfiles::ThumbnailMaker thumbs(cache);
    const std::string uri = "qmlocal://localhost/thumb/b1/Pic.PNG";

    auto first = localfiles::handle(fx.folders, {uri, std::nullopt}, thumbs);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(
        first.headers,
        (Headers{{"Content-Type", "image/png"}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-cache"}}));
    const std::string png = drain(first);
    ASSERT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
    const fs::path entry = entry_of(cache, pic);
    EXPECT_EQ(listing(entry), std::vector<fs::path>{"Pic.PNG.png"});  // no temporary file left
    // Both the shared thumbs folder and each entry must be private to the owner.
    EXPECT_EQ(mode_of(cache / "thumbs"), 0700u);
    EXPECT_EQ(mode_of(entry), 0700u);
    // The tool scales to 384 on the longer side.
    GdkPixbuf* made = gdk_pixbuf_new_from_file((entry / "Pic.PNG.png").c_str(), nullptr);
    ASSERT_NE(made, nullptr);
    // 800 x 600 scaled so that the longer side is 384 keeps the ratio at 384 x 288; only the width
    // is checked.
    EXPECT_EQ(gdk_pixbuf_get_width(made), 384);
    g_object_unref(made);

    // Served from the cache: a tool that always fails is never needed.
    localfiles::ThumbnailMaker failing(cache, {{"image", {"false"}}});
    auto again = localfiles::handle(fx.folders, {uri, std::nullopt}, failing);
    ASSERT_EQ(again.status, 200);
    EXPECT_TRUE(drain(again) == png);

    // A changed modification time gives a new key; the old entry stays.
    fs::last_write_time(pic, fs::last_write_time(pic) + 5s);
    auto remade = localfiles::handle(fx.folders, {uri, std::nullopt}, thumbs);
    ASSERT_EQ(remade.status, 200);
    // Moving the mtime by 5 s changes the key, so a new entry directory is made.
    EXPECT_NE(entry_of(cache, pic), entry);
    EXPECT_EQ(listing(entry_of(cache, pic)), std::vector<fs::path>{"Pic.PNG.png"});
    // Both entries are listed: the first one and the remade one.
    EXPECT_EQ(listing(cache / "thumbs").size(), 2u);
}

// One blank page, 200 x 100 points.
std::string minimal_pdf() {
    // Three objects (catalog, page tree and page), numbered from their index plus one, which is
    // how `2 0 R` and `3 0 R` refer to them.
    const std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                           "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>"};
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objs.size(); ++i) {
        // Records each object's byte offset before it is appended, for the cross-reference table.
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
    }
    const std::size_t xref = out.size();
    // Entry 0 is the free head; one in-use entry per object follows with its 10-digit offset, so
    // the count and Size are 4 here.
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
    for (auto o : offsets) out += fmt::format("{:010d} 00000 n \n", o);
    // startxref gives the byte offset where `xref` begins, taken before the table was written.
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1, xref);
    return out;
}

TEST(LocalFilesScheme, PdfThumbnail) {
    Fixture fx;
    const fs::path cache = fx.tmp.path() / "cache";
    { std::ofstream(fx.root / "doc.pdf", std::ios::binary) << minimal_pdf(); }
    localfiles::ThumbnailMaker thumbs(cache);
    auto r = localfiles::handle(fx.folders, {"qmlocal://localhost/thumb/b1/doc.pdf", std::nullopt}, thumbs);
    ASSERT_EQ(r.status, 200);
    // The PDF page comes back as a PNG, checked by its signature.
    EXPECT_TRUE(drain(r).starts_with("\x89PNG\r\n\x1a\n"));
    // The cached file is named after the source file with `.png` added.
    EXPECT_EQ(listing(entry_of(cache, fx.root / "doc.pdf")), std::vector<fs::path>{"doc.pdf.png"});
}

TEST(LocalFilesScheme, ThumbnailFailuresAnswerNotFoundEachTime) {
    Fixture fx;
    const fs::path cache = fx.tmp.path() / "cache";
    { std::ofstream(fx.root / "broken.png") << "this is no image"; }
    { std::ofstream(fx.root / "notes.txt") << "text"; }
    write_png(fx.root / "ok.png", 10, 10);
    localfiles::ThumbnailMaker thumbs(cache);

    // Runs twice: a failed attempt must leave no file in its entry, so the second attempt answers
    // the same 404 instead of serving a leftover.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = localfiles::handle(fx.folders, {"qmlocal://localhost/thumb/b1/broken.png", std::nullopt}, thumbs);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.headers, kNotFoundHeaders);
        EXPECT_TRUE(listing(entry_of(cache, fx.root / "broken.png")).empty()) << "nothing may be left behind";
    }
    // A text file gets no thumbnail either.
    EXPECT_EQ(localfiles::handle(fx.folders, {"qmlocal://localhost/thumb/b1/notes.txt", std::nullopt}, thumbs).status,
              404);
    // No cache folder, or a tool that is not installed.
    localfiles::ThumbnailMaker no_cache(std::nullopt);
    EXPECT_EQ(localfiles::handle(fx.folders, {"qmlocal://localhost/thumb/b1/ok.png", std::nullopt}, no_cache).status,
              404);
    // The command for kind "image" names a program that does not exist, with `{input}` and
    // `{output}` as its arguments.
    localfiles::ThumbnailMaker missing(cache, {{"image", {"qm-no-such-thumbnailer", "{input}", "{output}"}}});
    EXPECT_EQ(localfiles::handle(fx.folders, {"qmlocal://localhost/thumb/b1/ok.png", std::nullopt}, missing).status,
              404);
}

TEST(LocalFilesScheme, SlowThumbnailToolIsKilled) {
    Fixture fx;
    write_png(fx.root / "slow.png", 10, 10);
    const fs::path pids = fx.tmp.path() / "pids";
    // The tool and a process it started both record their ids, then hang.
    const std::string script = fmt::format("sleep 60 & echo $! > {0}.child; echo $$ > {0}; wait", pids.string());
    // The limit is 300 ms; the 10 s bound below allows slack while staying far below the tool's 60
    // s sleep.
    localfiles::ThumbnailMaker slow(fx.tmp.path() / "cache", {{"image", {"sh", "-c", script, "{input}", "{output}"}}},
                                    300ms);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = localfiles::handle(fx.folders, {"qmlocal://localhost/thumb/b1/slow.png", std::nullopt}, slow);
    EXPECT_EQ(r.status, 404);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    auto read_pid = [](const fs::path& p) {
        pid_t pid = 0;
        std::ifstream(p) >> pid;
        return pid;
    };
    // Both ids are written before the tool hangs, so each file holds a pid once the tool has
    // started.
    const pid_t tool = read_pid(pids), child = read_pid(fs::path(pids.string() + ".child"));
    ASSERT_GT(tool, 0);
    ASSERT_GT(child, 0);
    // kill with signal 0 only probes; a nonzero result means no such process is left, not even a
    // zombie.
    EXPECT_NE(::kill(tool, 0), 0) << "the tool must be killed and reaped";
    // The tool's own child dies with its group (it may linger as a zombie of init for a moment).
    bool child_gone = false;
    // Polls up to 100 times at 20 ms, about 2 s; a missing /proc entry or state Z counts as gone.
    for (int i = 0; i < 100 && !child_gone; ++i) {
        std::ifstream stat_file(fmt::format("/proc/{}/stat", child));
        std::string pid_text, comm, state;
        // The third field of /proc/<pid>/stat is the state letter.
        child_gone = !(stat_file >> pid_text >> comm >> state) || state == "Z";
        if (!child_gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(child_gone);
}

TEST(RunProcess, StatusAndErrors) {
    // The exit status comes back as the value on a normal exit; failures come back as error text.
    EXPECT_EQ(proc::run_process({"sh", "-c", "exit 3"}, 10s), 3);
    EXPECT_EQ(proc::run_process({"true"}, 10s), 0);
    // Output goes nowhere: a tool writing plenty does not block on a pipe.
    EXPECT_EQ(proc::run_process({"sh", "-c", "head -c 1000000 /dev/zero; cat"}, 10s), 0);
    auto missing = proc::run_process({"qm-no-such-program"}, 10s);
    ASSERT_FALSE(missing);
    // A program that cannot be found reports the OS text for ENOENT.
    EXPECT_EQ(missing.error(), os_error_text(ENOENT));
    EXPECT_EQ(proc::run_process({}, 10s).error(), "empty command");
    // The shell sends signal 15 to itself, and the result reports it by number.
    EXPECT_EQ(proc::run_process({"sh", "-c", "kill -TERM $$"}, 10s).error(), "killed by signal 15");
    // The timeout text gives the limit in milliseconds.
    EXPECT_EQ(proc::run_process({"sleep", "30"}, 200ms).error(), "timed out after 200 ms");
}

// The loopback route: the app's own origin gets every file with CORS for itself, a load that
// names no origin gets media types only, another origin nothing.
TEST(LocalFilesScheme, LoopbackRouteServesByWhoAsks) {
    Fixture fx;
    for (const char* name : {"clip.webm", "song.mp3", "pic.png", "secret.txt", "notes.json", "report.pdf", "noext"})
        std::ofstream(fx.root / name) << "x";
    localfiles::ThumbnailMaker thumbs(fx.tmp.path() / "cache");
    const std::string app = "https://app.example";
    struct Case {
        const char* uri;
        std::uint16_t app, none, other;  // status for the app's origin, no origin, another origin
    };
    // With the app's origin every file answers 200 and the thumb route 404. With no origin only
    // the video, audio and image files answer, and the rest get 404. Any other origin, including
    // the literal "null", gets 403 everywhere.
    const Case cases[] = {
        {"/file/b1/clip.webm", 200, 200, 403},  {"/file/b1/song.mp3", 200, 200, 403},
        {"/file/b1/pic.png", 200, 200, 403},    {"/file/b1/secret.txt", 200, 404, 403},
        {"/file/b1/notes.json", 200, 404, 403}, {"/file/b1/report.pdf", 200, 404, 403},
        {"/file/b1/noext", 200, 404, 403},      {"/thumb/b1/pic.png", 404, 404, 403},
    };
    // Returns the first value of the named header, or an empty string when it is absent, so absent
    // and empty look alike.
    auto header = [](const localfiles::SchemeResponse& r, std::string_view name) -> std::string {
        for (const auto& [n, v] : r.headers)
            if (n == name) return v;
        return "";
    };
    for (const auto& c : cases) {
        // true is passed only together with the app's origin; Access-Control-Allow-Origin must
        // echo it even on the thumb route's 404.
        auto own = localfiles::handle_media(fx.folders, {c.uri, std::nullopt, app}, thumbs, true);
        EXPECT_EQ(own.status, c.app) << c.uri;
        EXPECT_EQ(header(own, "Access-Control-Allow-Origin"), app) << c.uri;
        auto none = localfiles::handle_media(fx.folders, {c.uri, std::nullopt, std::nullopt}, thumbs, false);
        EXPECT_EQ(none.status, c.none) << c.uri;
        EXPECT_EQ(header(none, "Access-Control-Allow-Origin"), "") << c.uri;
        for (const char* origin : {"https://evil.example", "null"}) {
            auto other = localfiles::handle_media(fx.folders, {c.uri, std::nullopt, origin}, thumbs, false);
            EXPECT_EQ(other.status, c.other) << c.uri << " from " << origin;
            EXPECT_EQ(header(other, "Access-Control-Allow-Origin"), "") << c.uri;
        }
    }
}

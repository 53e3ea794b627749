#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/http.hpp"
#include "localfiles/save.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;
using namespace quillomar::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::slurp;

struct Save {
    std::unique_ptr<FakeService> svc = FakeService::https();
    TempDir tmp;
    fs::path root = tmp.path() / "proj";
    folders::Folders folders;
    Save() {
        http::add_trusted_ca_file(svc->ca_file());
        fs::create_directories(root);
        folders.bindings["b1"] = folders::Binding{root, "proj", 1};
        folders.bindings["gone"] = folders::Binding{tmp.path() / "missing", "missing", 1};
        svc->on("GET", "/out/*", [](const RecordedRequest& r) {
            return FakeResponse{200, {}, "bytes of " + r.path, nullptr, std::nullopt};
        });
        svc->on("GET", "/missing", FakeResponse{404, {}, "", nullptr, std::nullopt});
    }
    ~Save() { http::clear_trusted_ca_files(); }
    Result<localfiles::Saved> save(const char* rel_dir, const std::string& url, const char* name,
                                   const char* id = "b1") {
        return localfiles::save_to_folder(folders, id, rel_dir, url, name);
    }
};

}  // namespace

TEST(SaveToFolder, SavesUnderTheOutputsFolderWithoutOverwriting) {
    Save s;
    struct Case {
        const char* rel_dir;
        std::string url;
        const char* name;
        const char* rel_path;
    };
    const Case cases[] = {
        {"Quillomar Outputs", s.svc->url("/out/a"), "clip.mp4", "Quillomar Outputs/clip.mp4"},
        {"Quillomar Outputs/", s.svc->url("/out/b"), "clip.mp4", "Quillomar Outputs/clip (1).mp4"},
        {"Quillomar Outputs//Renders/./June", s.svc->url("/out/c"), "photo.JPG",
         "Quillomar Outputs/Renders/June/photo.JPG"},
        {"Quillomar Outputs", s.svc->url("/out/d"), "../../clip.mp4", "Quillomar Outputs/_.._clip.mp4"},
        {"Quillomar Outputs", "HTTPS://127.0.0.1:" + std::to_string(s.svc->port()) + "/out/e", "song.flac",
         "Quillomar Outputs/song.flac"},
    };
    for (const auto& c : cases) {
        auto r = s.save(c.rel_dir, c.url, c.name);
        ASSERT_TRUE(r) << c.rel_dir << " " << c.name << ": " << r.error();
        EXPECT_EQ(r->rel_path, c.rel_path);
        EXPECT_EQ(slurp(s.root / c.rel_path).substr(0, 13), "bytes of /out");
    }
    EXPECT_EQ(dump_compact(localfiles::Saved{"Quillomar Outputs/x.png"}.to_json()),
              R"({"relPath":"Quillomar Outputs/x.png"})");
}

TEST(SaveToFolder, RefusesInOrderAndChangesNothingOnDisk) {
    Save s;
    const std::string ok = s.svc->url("/out/a");
    struct Case {
        const char* id;
        const char* rel_dir;
        std::string url;
        const char* name;
        const char* error;
    };
    const Case cases[] = {
        {"nope", "Quillomar Outputs", "not a url", "a.png", "invalid URL"},
        {"nope", "Quillomar Outputs", "http://127.0.0.1/a.png", "a.png", "only https URLs can be saved"},
        {"b1", "", ok, "a.png", "results can only be saved under Quillomar Outputs"},
        {"b1", "./Quillomar Outputs", ok, "a.png", "results can only be saved under Quillomar Outputs"},
        {"b1", "/Quillomar Outputs", ok, "a.png", "results can only be saved under Quillomar Outputs"},
        {"b1", "quillomar outputs", ok, "a.png", "results can only be saved under Quillomar Outputs"},
        {"b1", "Quillomar Outputs Extra", ok, "a.png", "results can only be saved under Quillomar Outputs"},
        {"b1", "../Quillomar Outputs", ok, "a.png", "results can only be saved under Quillomar Outputs"},
        {"nope", "Quillomar Outputs", ok, "notes.pdf", "only images, videos and audio can be saved"},
        {"nope", "Quillomar Outputs", ok, "", "only images, videos and audio can be saved"},
        {"nope", "Quillomar Outputs", ok, "a.png", "unknown folder"},
        {"gone", "Quillomar Outputs", ok, "a.png", "folder not found"},
    };
    for (const auto& c : cases) {
        auto r = s.save(c.rel_dir, c.url, c.name, c.id);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error) << c.rel_dir << " " << c.name;
    }
    EXPECT_TRUE(fs::is_empty(s.root));
    EXPECT_TRUE(s.svc->requests().empty());

    // Past the checks: leaving the folder, and a failed download.
    auto out = s.save("Quillomar Outputs/../x", ok, "a.png");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "path must stay inside the folder");
    auto missing = s.save("Quillomar Outputs", s.svc->url("/missing"), "a.png");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "HTTP 404 Not Found");
    EXPECT_FALSE(fs::exists(s.root / "Quillomar Outputs/a.png"));
}

TEST(SaveToFolder, TwoSavesOfOneNameAtOnceEndInTwoCompleteFiles) {
    Save s;
    std::atomic<int> arrived{0};
    s.svc->on("GET", "/slow/*", [&](const RecordedRequest& r) {
        FakeResponse out;
        std::string body(100000, r.path.back());
        out.stream_length = body.size();
        out.stream = [&, body](const std::function<bool(std::string_view)>& write) {
            if (!write(std::string_view(body).substr(0, 10))) return;
            ++arrived;
            while (arrived < 2 && s.svc->pause(5ms)) {
            }
            write(std::string_view(body).substr(10));
        };
        return out;
    });
    Result<localfiles::Saved> a = fail(""), b = fail("");
    std::thread ta([&] { a = s.save("Quillomar Outputs", s.svc->url("/slow/1"), "same.png"); });
    std::thread tb([&] { b = s.save("Quillomar Outputs", s.svc->url("/slow/2"), "same.png"); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ((std::set<std::string>{a->rel_path, b->rel_path}),
              (std::set<std::string>{"Quillomar Outputs/same.png", "Quillomar Outputs/same (1).png"}));
    EXPECT_EQ(slurp(s.root / a->rel_path), std::string(100000, '1'));
    EXPECT_EQ(slurp(s.root / b->rel_path), std::string(100000, '2'));
}

// The destination folder is swapped for a link to a folder outside after it was resolved,
// before the answer comes: the file still lands in the folder that was resolved, and nothing
// is written outside.
TEST(SaveToFolder, AFolderSwappedForALinkMidDownloadWritesNothingOutside) {
    Save s;
    const fs::path outside = s.tmp.path() / "outside";
    fs::create_directories(outside);
    const fs::path renders = s.root / "Quillomar Outputs" / "Renders";
    s.svc->on("GET", "/race", [&](const RecordedRequest&) {
        fs::rename(renders, s.root / "Quillomar Outputs" / "Renders.moved");
        fs::create_directory_symlink(outside, renders);
        return FakeResponse{200, {}, std::string(50000, 'r'), nullptr, std::nullopt};
    });
    auto saved = s.save("Quillomar Outputs/Renders", s.svc->url("/race"), "take.mp4");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->rel_path, "Quillomar Outputs/Renders/take.mp4");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(slurp(s.root / "Quillomar Outputs" / "Renders.moved" / "take.mp4"), std::string(50000, 'r'));
}

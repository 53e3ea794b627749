// Downloads from the page: attachment answers saved by the web view, media links fetched by
// the app itself, each told to the page and shown in the file manager on request.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "e2e/harness.hpp"
#include "support/file_manager.hpp"

namespace quillomar::e2e {
namespace {

namespace fs = std::filesystem;

TEST(E2eDownloads, PageAndMediaDownloadsLandUnderUniqueNamesAndAreReported) {
    Session s;
    fs::create_directories(s.home() / "Downloads");
    const fs::path folder = s.home() / "Downloads" / "Quillomar";
    fs::create_directories(folder);
    std::ofstream(folder / "report.txt") << "older";
    test::FakeService* svc = s.service();
    // Slow enough that two downloads of it are in flight together.
    svc->on("GET", "/files/report.txt", [svc](const test::RecordedRequest&) {
        svc->pause(300ms);
        return test::FakeResponse{
            200,
            {{"Content-Type", "text/plain"}, {"Content-Disposition", "attachment; filename=\"report.txt\""}},
            "numbers",
            nullptr,
            std::nullopt};
    });
    svc->on("GET", "/media/clip.mp4",
            test::FakeResponse{200, {{"Content-Type", "video/mp4"}}, "frames", nullptr, std::nullopt});

    s.start_app();
    ASSERT_TRUE(s.wait_report("hello:main", 40s));
    // Attachment answers in frames: a top-level one would stop the page's own requests.
    const std::string fetch_in_frames =
        "for (let i = 0; i < n; i++) {"
        "  const f = document.createElement('iframe'); f.src = '/files/report.txt';"
        "  document.body.appendChild(f); }"
        "return true;";
    ASSERT_TRUE(s.eval("quillomarRorovad.onDownload(p => e2e.report('download', p)); const n = 1;" + fetch_in_frames));
    auto first = s.wait_report("download", 20s);
    ASSERT_TRUE(first) << s.app_log();
    EXPECT_EQ(*first, (Json{{"fileName", "report (1).txt"}, {"id", "dl-1"}, {"ok", true}}));

    // Two downloads of one address at once: both arrive, both are reported.
    ASSERT_TRUE(s.eval("const n = 2;" + fetch_in_frames));
    auto a = s.wait_report("download", 20s, 1), b = s.wait_report("download", 20s, 2);
    ASSERT_TRUE(a && b) << s.app_log();
    EXPECT_EQ((std::set<std::string>{a->value("fileName", ""), b->value("fileName", "")}),
              (std::set<std::string>{"report (2).txt", "report (3).txt"}));
    EXPECT_EQ((std::set<std::string>{a->value("id", ""), b->value("id", "")}), (std::set<std::string>{"dl-2", "dl-3"}));
    EXPECT_EQ((*a)["ok"], true);
    EXPECT_EQ((*b)["ok"], true);
    for (const char* name : {"report (1).txt", "report (2).txt", "report (3).txt"})
        EXPECT_EQ(read_text(folder / name), "numbers") << name;
    EXPECT_EQ(read_text(folder / "report.txt"), "older");

    // A media link is fetched by the app and reported to the main window.
    ASSERT_TRUE(
        s.eval("const l = document.createElement('a'); l.href = '/media/clip.mp4';"
               "document.body.appendChild(l); l.click(); return true;"));
    auto media = s.wait_report("download", 20s, 3);
    ASSERT_TRUE(media) << s.app_log();
    EXPECT_EQ(*media, (Json{{"fileName", "clip.mp4"}, {"id", "dl-4"}, {"ok", true}}));
    EXPECT_EQ(read_text(folder / "clip.mp4"), "frames");

    test::FakeFileManager files;
    ASSERT_TRUE(files.acquired);
    auto shown = s.eval("return await quillomarRorovad.revealDownload('dl-4');");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, (Json{{"value", nullptr}}));
    EXPECT_EQ(files.items(), (std::vector<std::string>{"file://" + (folder / "clip.mp4").string()}));
    auto unknown = s.eval("return await quillomarRorovad.revealDownload('dl-99');");
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)["error"], "unknown download");
}

}  // namespace
}  // namespace quillomar::e2e

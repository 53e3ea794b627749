// Web-view and native downloads over real files in a temp folder, the native ones fetched
// from the fake service; the page is a recorder of the scripts it would be given.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "bridge/bridge.hpp"
#include "downloads/downloads.hpp"
#include "platform/window.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

using namespace quillomar;
namespace fs = std::filesystem;

namespace {

struct RecordingPage {
    std::mutex mu;
    std::vector<std::string> scripts;
    downloads::PageScript sink() {
        return [this](const std::string& s) {
            std::lock_guard lock(mu);
            scripts.push_back(s);
        };
    }
};

std::string notice(const std::string& file, const std::string& id, bool ok) {
    return bridge::emit_js("download", Json{{"fileName", file}, {"id", id}, {"ok", ok}});
}

// One web-view download as the window layer drives it: the hook, then WebKit's two calls.
struct ViewDownload {
    platform::DownloadRequest request;
    ViewDownload(downloads::Downloads& d, fs::path dir, RecordingPage& page, std::string url) {
        request.url = std::move(url);
        downloads::handle_webview_download(
            d, [dir] { return std::optional<fs::path>(dir); }, page.sink(), request);
    }
    std::optional<std::string> decide(std::string_view suggested) { return request.decide_destination(suggested); }
    void finish(bool ok) {
        request.finished(ok ? Result<std::string>("") : Result<std::string>(std::unexpected("cancelled")));
    }
};

TEST(DownloadsTransfers, TwoWebViewDownloadsOfOneAddressAreBothKeptAndReported) {
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "dl";
    downloads::Downloads d;
    RecordingPage page;
    const std::string url = "http://127.0.0.1:1/files/report.txt";

    ViewDownload first(d, dir, page, url), second(d, dir, page, url);
    auto a = first.decide("report.txt");
    auto b = second.decide("report.txt");
    ASSERT_TRUE(a && b);
    // Neither file exists yet: the second still gets a name of its own.
    EXPECT_EQ(*a, (dir / "report.txt").string());
    EXPECT_EQ(*b, (dir / "report (1).txt").string());

    second.finish(true);
    first.finish(false);
    EXPECT_EQ(page.scripts,
              (std::vector<std::string>{notice("report (1).txt", "dl-2", true), notice("report.txt", "dl-1", false)}));
    EXPECT_EQ(downloads::finished_file(d, "dl-2"), dir / "report (1).txt");
    EXPECT_FALSE(downloads::finished_file(d, "dl-1"));
    EXPECT_TRUE(d.active.empty());

    // A download refused for want of a folder takes no id, and its end touches nothing else.
    std::ofstream(tmp.path() / "plain") << "x";
    ViewDownload refused(d, tmp.path() / "plain" / "sub", page, url);
    ViewDownload in_flight(d, dir, page, url);
    EXPECT_FALSE(refused.decide("report.txt"));
    ASSERT_TRUE(in_flight.decide(""));  // named from the address
    refused.finish(false);
    EXPECT_EQ(page.scripts.size(), 2u);
    in_flight.finish(true);
    EXPECT_EQ(page.scripts.back(), notice("report.txt", "dl-3", true));
}

TEST(DownloadsTransfers, NativeDownloadsLandUniquelyAndReportEitherOutcome) {
    test::TempDir tmp;
    test::FakeService svc;
    svc.on("GET", "/media/clip.mp4",
           test::FakeResponse{200, {{"Content-Type", "video/mp4"}}, "frames", nullptr, std::nullopt});
    const fs::path dir = tmp.path() / "dl";
    fs::create_directories(dir);
    std::ofstream(dir / "clip.mp4") << "older";
    downloads::Downloads d;
    d.next_id = 4;  // ids go on from the web-view downloads of the run
    RecordingPage page;

    struct Case {
        std::string path, file, id;
        bool ok;
    } cases[] = {
        {"/media/clip.mp4?sig=1", "clip (1).mp4", "dl-5", true},
        {"/media/gone.mp4", "gone.mp4", "dl-6", false},
        {"/media/clip.mp4", "clip (2).mp4", "dl-7", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        downloads::start_native(d, dir, *Url::parse(svc.url(c.path)), page.sink());
        ASSERT_FALSE(page.scripts.empty());
        EXPECT_EQ(page.scripts.back(), notice(c.file, c.id, c.ok));
        EXPECT_EQ(downloads::finished_file(d, c.id), c.ok ? std::optional(dir / c.file) : std::nullopt);
        if (c.ok) {
            EXPECT_EQ(test::slurp(dir / c.file), "frames");
        }
    }
    EXPECT_EQ(test::slurp(dir / "clip.mp4"), "older");
    EXPECT_FALSE(fs::exists(dir / "gone.mp4"));

    // No folder: nothing is fetched and nothing is told, but the id is used up.
    std::ofstream(tmp.path() / "plain") << "x";
    const auto before = svc.requests().size();
    downloads::start_native(d, tmp.path() / "plain" / "sub", *Url::parse(svc.url("/media/clip.mp4")), page.sink());
    EXPECT_EQ(svc.requests().size(), before);
    EXPECT_EQ(page.scripts.size(), 3u);
    EXPECT_EQ(downloads::take_id(d), "dl-9");
}

// A name longer than the file system takes (90 kanji: 274 bytes with the extension) is cut
// on a character with its extension kept, and its numbered second copy fits too.
TEST(DownloadsTransfers, ALongNameIsCutToFitTheFileSystem) {
    test::TempDir tmp;
    test::FakeService svc;
    std::string kanji, encoded;
    for (int i = 0; i < 90; ++i) {
        kanji += "\xE6\x98\xA0";
        encoded += "%E6%98%A0";
    }
    svc.on("GET", "/media/*", test::FakeResponse{200, {}, "frames", nullptr, std::nullopt});
    const fs::path dir = tmp.path() / "dl";
    downloads::Downloads d;
    RecordingPage page;
    for (int copy = 0; copy < 2; ++copy)
        downloads::start_native(d, dir, *Url::parse(svc.url("/media/" + encoded + ".mp4")), page.sink());

    const auto first = downloads::finished_file(d, "dl-1"), second = downloads::finished_file(d, "dl-2");
    ASSERT_TRUE(first && second);
    const std::string a = first->filename().string(), b = second->filename().string();
    EXPECT_LE(a.size(), 255u);
    EXPECT_LE(b.size(), 255u);
    EXPECT_TRUE(a.ends_with(".mp4")) << a;
    EXPECT_TRUE(kanji.starts_with(a.substr(0, a.size() - 4))) << "cut inside a character: " << a;
    EXPECT_EQ(b, a.substr(0, a.size() - 4) + " (1).mp4");
    EXPECT_EQ(test::slurp(*first), "frames");
    EXPECT_EQ(test::slurp(*second), "frames");
}

}  // namespace

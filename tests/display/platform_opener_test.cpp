#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/opener.hpp"
#include "support/file_manager.hpp"

namespace quillomar::platform {
namespace {

namespace fs = std::filesystem;
using test::FakeFileManager;

// A default handler for folders and text files that writes down what it was given.
struct RecordingHandler {
    fs::path log;
    RecordingHandler() {
        fs::path data = g_get_user_data_dir(), config = g_get_user_config_dir();
        log = data / "opened.txt";
        fs::create_directories(data / "applications");
        fs::create_directories(config);
        auto script = data / "recorder.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        std::ofstream(data / "applications" / "qm-recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
            << " %u\nMimeType=inode/directory;text/plain;\n";
        std::ofstream(config / "mimeapps.list")
            << "[Default Applications]\ninode/directory=qm-recorder.desktop\ntext/plain=qm-recorder.desktop\n";
    }
    // Lines written so far, waiting up to 5 s for `count` of them.
    std::vector<std::string> lines(std::size_t count) {
        std::vector<std::string> out;
        for (int i = 0; i < 100; ++i) {
            out.clear();
            std::ifstream in(log);
            for (std::string l; std::getline(in, l);) out.push_back(l);
            if (out.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return out;
    }
};

// Revealing never opens the file itself: the file manager shows it, or, without one on the
// bus, the parent folder is opened. Opening a path hands its file URI to the default handler.
TEST(PlatformOpener, RevealUsesTheFileManagerElseOpensTheParentFolder) {
    RecordingHandler handler;
    fs::path dir = fs::path(g_get_user_data_dir()) / "docs dir";
    fs::create_directories(dir);
    auto file = dir / "note.txt";
    std::ofstream(file) << "x";
    auto opener = make_system_opener();

    ASSERT_TRUE(opener->reveal(file));
    auto first = handler.lines(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], dir.string());  // GIO hands local files over as paths

    {
        FakeFileManager fm;
        ASSERT_TRUE(fm.acquired);
        ASSERT_TRUE(opener->reveal(file));
        std::lock_guard lock(fm.mu);
        EXPECT_EQ(fm.shown, (std::vector<std::string>{opener_target_uri(file.string())}));
    }

    ASSERT_TRUE(opener->open(file.string()));
    auto all = handler.lines(2);
    EXPECT_EQ(all, (std::vector<std::string>{dir.string(), file.string()}));
    EXPECT_FALSE(opener->open(""));
}

}  // namespace
}  // namespace quillomar::platform

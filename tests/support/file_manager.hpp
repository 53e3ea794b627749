// A file manager on the session bus (org.freedesktop.FileManager1) that records the items it
// is asked to show, served from a thread of its own.
#pragma once

#include <glib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillomar::test {

struct FakeFileManager {
    std::mutex mu;
    std::vector<std::string> shown;  // the URIs of ShowItems calls, in order
    bool acquired = false;           // the bus name is ours

    FakeFileManager();
    ~FakeFileManager();
    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;

    std::vector<std::string> items() {
        std::lock_guard lock(mu);
        return shown;
    }

private:
    GMainContext* ctx_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(ctx_, FALSE);
    std::thread thread_;
};

}  // namespace quillomar::test

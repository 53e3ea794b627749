// A notification server of our own on the session bus (org.freedesktop.Notifications): it
// records what it is asked to show and can report a click on one (ActionInvoked with
// "default"). Serves on a thread of its own until destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace quillomar::test {

class FakeNotificationServer {
public:
    struct Shown {
        std::uint32_t id;
        std::string summary, body;
        std::vector<std::string> actions;
        std::string sound_name;
    };

    FakeNotificationServer();
    ~FakeNotificationServer();
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    // True once the server owns its bus name.
    bool ready();
    std::vector<Shown> shown();
    void click(std::uint32_t id);

private:
    void serve();
    friend struct NotificationServerCalls;

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* conn_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool owned_ = false, failed_ = false;
    std::uint32_t next_id_ = 0;
    std::vector<Shown> shown_;
};

// Records the launcher-badge signals (com.canonical.Unity.LauncherEntry.Update) on the
// session bus, on a thread of its own. The subscription is in place when the constructor
// returns.
class LauncherEntryListener {
public:
    struct Update {
        std::string path, uri;
        std::int64_t count = -1;
        bool visible = false;
    };

    LauncherEntryListener();
    ~LauncherEntryListener();
    LauncherEntryListener(const LauncherEntryListener&) = delete;
    LauncherEntryListener& operator=(const LauncherEntryListener&) = delete;

    bool ready();
    std::vector<Update> updates();
    // Waits until at least `n` updates arrived (up to ten seconds); the updates so far.
    std::vector<Update> wait_for(std::size_t n);

private:
    void serve();
    friend struct LauncherEntryCalls;

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool subscribed_ = false, failed_ = false;
    std::vector<Update> updates_;
};

}  // namespace quillomar::test

// The count on the app's launcher icon, through the com.canonical.Unity.LauncherEntry D-Bus
// signal that docks and panels listen to.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace quillomar::platform {

class Badge {
public:
    virtual ~Badge() = default;
    // Shows `count` when it is greater than 0, removes the badge otherwise. Never blocks for
    // an answer and never fails: nobody listening is not an error.
    virtual void set_count(std::int64_t count) = 0;
};

// Emits LauncherEntry.Update(app_uri, {"count": x, "count-visible": b}) on the session bus.
class LauncherEntryBadge final : public Badge {
public:
    // `app_uri` names the desktop entry: "application://<desktop file id>".
    explicit LauncherEntryBadge(std::string app_uri = default_app_uri());
    // Sends what is still queued, then lets the bus connection go.
    ~LauncherEntryBadge() override;
    LauncherEntryBadge(const LauncherEntryBadge&) = delete;
    LauncherEntryBadge& operator=(const LauncherEntryBadge&) = delete;
    void set_count(std::int64_t count) override;

    static std::string default_app_uri();  // "application://" + bundle id + ".desktop"
    static constexpr const char* kObjectPath = "/com/canonical/unity/launcherentry/quillomar";
    static constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";

private:
    std::string app_uri_;
    std::mutex mu_;
    // Held for the badge's life: a signal queued on a connection whose last reference goes
    // is dropped unsent. Taken on first use, so a bus that appears later still counts.
    GDBusConnection* bus_ = nullptr;
};

}  // namespace quillomar::platform

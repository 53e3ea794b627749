// The count on the app's launcher icon, through the com.canonical.Unity.LauncherEntry D-Bus
// signal that docks and panels listen to.
#pragma once

#include <cstdint>
#include <string>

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
    void set_count(std::int64_t count) override;

    static std::string default_app_uri();  // "application://" + bundle id + ".desktop"
    static constexpr const char* kObjectPath = "/com/canonical/unity/launcherentry/quillomar";
    static constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";

private:
    std::string app_uri_;
};

}  // namespace quillomar::platform

// What the shell hands the modules: the folder hooks (store path, sync wake-up, watcher
// start), the start-at-login item, and the notice channel to the main window.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "activity/device.hpp"
#include "folders/folders.hpp"
#include "platform/badge.hpp"
#include "platform/secret_store.hpp"
#include "prefs/prefs.hpp"

namespace quillomar::platform {
class App;
}

namespace quillomar::shell {

// Platform services that several modules share, owned by the application as a record.
struct Services {
    platform::LibsecretStore secrets;
    platform::LauncherEntryBadge badge;
    std::once_flag login_item_once;
    std::unique_ptr<prefs::LoginItem> login_item;  // start at login, over the app's facility
};

// The device registration's view of the application.
activity::DeviceContext device_context(platform::App& app);

folders::Hooks folder_hooks(platform::App& app);
// Sends `folderChange` for a binding to the main window (any thread).
std::function<void(const std::string&)> folder_change_notice(platform::App& app);
// Wakes the output sync after a change of folders, targets or the device.
void wake_sync(platform::App& app);
prefs::LoginItem& login_item(platform::App& app);

}  // namespace quillomar::shell

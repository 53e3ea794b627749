// The installed program over one platform::App: the shared records, every module's install
// step in start-up order, the page notices to the main window and the dispatcher wiring.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/result.hpp"
#include "ipc/context.hpp"
#include "platform/ipc.hpp"
#include "site/site.hpp"

namespace quillomar::platform {
class App;
}

namespace quillomar::app {

// Notices go to the main window's page, only while it shows an app page (notices can carry
// file contents). Any thread; never waits.
class MainWindowNotices final : public ipc::Notices {
public:
    explicit MainWindowNotices(platform::App& app) : app_(app) {}
    void emit(std::string_view kind, const Json& payload) override;

private:
    platform::App& app_;
};

class Program {
public:
    // Registers the records and installs the modules. `prefs_file`: where the preferences live;
    // `before_main_window`: a start-up step of the caller's just before the main window opens.
    Program(platform::App& app, Site site, std::optional<std::filesystem::path> prefs_file,
            std::function<Result<void>()> before_main_window = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    ipc::Context& context() { return *ctx_; }

    // The App's command handler: a checked call, answered exactly once.
    void dispatch(platform::Call call, platform::Reply reply);

    // The start-up steps once the loop runs (stores loaded, main window open, ...), then the
    // background loops.
    Result<void> start() { return ctx_->start(); }
    void stop() { ctx_->stop(); }

private:
    platform::App& app_;
    MainWindowNotices notices_;
    std::unique_ptr<ipc::Context> ctx_;
};

// The app's own start-up steps, placed between the modules' steps in start-up order.
struct AppSteps {
    std::function<Result<void>()> open_main_window;  // after the folder stores are loaded
    std::function<Result<void>()> take_links;        // last: deep links, live and launching
};

// Every module's install step, in start-up order. Needs the records Site, SecretStore, Badge,
// platform::Autostart and platform::App (for the notifications) when the steps or commands run.
void install_modules(ipc::Context& ctx, std::optional<std::filesystem::path> prefs_file, AppSteps steps);

}  // namespace quillomar::app

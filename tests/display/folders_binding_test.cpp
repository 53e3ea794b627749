// A page binds a folder through the page bridge and the real dispatcher (the folder picker is
// answered through the dialog facility's interface), gives it to a target, and a fresh app
// finds both again in the store.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "display/display_harness.hpp"
#include "folder_access/folder_access.hpp"
#include "folders/folders.hpp"
#include "app/program.hpp"
#include "app/windows.hpp"
#include "core/files.hpp"
#include "localfiles/hash.hpp"
#include "support/temp_dir.hpp"

namespace quillomar {
namespace {

using platform::testing::Harness;
using platform::testing::Pages;

// The picker's answer, given without a person at the screen.
struct PickedFolder final : platform::Dialogs {
    // The same path is given to every pick.
    std::filesystem::path folder;
    explicit PickedFolder(std::filesystem::path f) : folder(std::move(f)) {}
    // Records each title and answers through platform::post instead of calling `done` inside this
    // call. The posted task captures `this`, so this object must outlive it.
    void pick_folder_async(std::string title, std::function<void(std::optional<std::filesystem::path>)> done) override {
        titles.push_back(title);
        platform::post([this, done] { done(folder); });
    }
    // Every message dialog answers nullopt, as if it were dismissed without pressing a button.
    void message_async(platform::MessageDialogOptions, std::function<void(std::optional<std::size_t>)> done) override {
        platform::post([done] { done(std::nullopt); });
    }
    std::vector<std::string> titles;
};

struct ServicePage {
    httplib::Server server;
    int port = 0;
    std::thread thread;
    ServicePage() {
        server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>service</title><body></body>", "text/html");
        });
        // bind_to_any_port picks a free port. The URL is built from that port, so parallel runs do
        // not collide.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    // stop() must come before join(), because listen_after_bind blocks until the server is
    // stopped.
    ~ServicePage() {
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/page"; }
};

// An app with the records and the command surface of the real one; the store is read at start.
// The program goes before the app, whose records it stops.
struct RunningApp {
    // Members are destroyed in reverse order. `program`, declared after `h`, is therefore
    // destroyed before the harness and its App.
    std::unique_ptr<Harness> h;
    std::unique_ptr<app::Program> program;
    Harness& operator*() const { return *h; }
    Harness* operator->() const { return h.get(); }
};

// The index page forwards to the injected target. The program takes the service URL as its site
// and no preferences file. The folder store from the config directory is read before the handler
// is installed, so a second app starts with what the first one persisted.
RunningApp make_app(const ServicePage& service, Pages& pages, const std::filesystem::path& picked) {
    pages.files["/index.html"] = {"<!doctype html><script>location.replace(window.__QUILLOMAR_TARGET__)</script>",
                                  "text/html"};
    RunningApp a;
    a.h = std::make_unique<Harness>(pages);
    auto& app = *a.h->app;
    a.program = std::make_unique<app::Program>(app, *Site::load_from(std::nullopt, service.url()), std::nullopt);
    // This is the only thing that carries proj-1 and its binding from the first app to the second.
    folders::load(app.state<folders::Folders>(), folders::store_path(files::config_dir()));
    app.set_dialogs(std::make_unique<PickedFolder>(picked));
    app.set_command_check([](const platform::CallOrigin&) -> Result<void> { return {}; });
    // The handler holds a raw pointer. It stays valid as long as the returned RunningApp keeps
    // `program` alive.
    app.set_command_handler([program = a.program.get()](platform::Call call, platform::Reply reply) {
        program->dispatch(std::move(call), std::move(reply));
    });
    return a;
}

// Runs `script` (an async function body) in the service page and answers its value.
Json run_in_page(Harness& h, const ServicePage& service, const std::string& script) {
    // `out` stays null if the loop ends without an answer, for example on a time limit. Callers
    // check contains("value").
    Json out;
    h.run([&] {
        auto w = windows::open_window(*h.app, *Url::parse(service.url()));
        ASSERT_TRUE(w) << w.error();
        // The expression gives null, so wait_for keeps retrying, until the page is at the service
        // URL and the bridge object exists.
        h.wait_for(
            **w, "location.href === " + json_quote(service.url()) + " && window.quillomarRorovad ? true : null",
            [&, w = *w](Json) {
                // `__out` is reset to null before the script runs, so wait_for cannot pick up a
                // value left by an earlier script. A rejection is stored as {error}, so failures
                // come back as data instead of leaving the test waiting.
                w->eval("window.__out = null; (async () => {" + script +
                        "})().then(v => { window.__out = {value: v}; }, e => { window.__out = {error: String(e)}; });");
                h.wait_for(*w, "window.__out", [&](Json r) {
                    out = r;
                    h.finish();
                });
            });
    });
    // The result is returned after run() ends, so the caller inspects it outside the main loop.
    return out;
}

TEST(FolderBinding, PickedFolderIsBoundGivenToATargetAndFoundAfterARestart) {
    ServicePage service;
    test::TempDir root("qm-bind");
    // The picked folder's label is expected to be its last path component, "trailer".
    const auto folder = root.path() / "trailer";
    std::filesystem::create_directories(folder);

    // The binding id is kept across the two blocks, because the second app must report the same
    // one.
    std::string id;
    {
        Pages pages;
        auto h = make_app(service, pages, folder);
        Json r = run_in_page(*h, service, R"(
  const api = window.quillomarRorovad;
  const picked = await api.pickFolder();
  const again = await api.pickFolder();
  await api.setFolderFor('proj-1', picked.bindingId, true);
  return {picked, again, listed: await api.listFolders()};)");
        ASSERT_TRUE(r.contains("value")) << r.dump();
        const Json& v = r["value"];
        id = v["picked"]["bindingId"];
        EXPECT_EQ(v["picked"]["label"], "trailer");
        EXPECT_EQ(v["picked"]["available"], true);
        EXPECT_EQ(v["again"]["bindingId"], id) << "a folder picked again keeps its binding";
        ASSERT_EQ(v["listed"].size(), 1u);
        auto* dialogs = dynamic_cast<PickedFolder*>(&h->app->dialogs());
        ASSERT_NE(dialogs, nullptr);
        // Two picks give two titles. This shows that the second pick went through the picker again
        // and did not skip it.
        EXPECT_EQ(dialogs->titles,
                  (std::vector<std::string>{"Choose a folder for Quillomar", "Choose a folder for Quillomar"}));
    }
    {
        Pages pages;
        // The second app uses the same config store, so nothing but the persisted store links it
        // to the first app.
        auto h = make_app(service, pages, folder);
        Json r = run_in_page(*h, service, "return await window.quillomarRorovad.folderFor('proj-1');");
        ASSERT_TRUE(r.contains("value")) << r.dump();
        EXPECT_EQ(r["value"]["bindingId"], id);
        EXPECT_EQ(r["value"]["label"], "trailer");
        // writeBack is true because the first app passed true as the third argument of
        // setFolderFor.
        EXPECT_EQ(r["value"]["writeBack"], true);
    }
}

}  // namespace
}  // namespace quillomar

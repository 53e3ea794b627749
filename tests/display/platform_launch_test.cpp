/*
 * Tests how the platform App handles a second launch and dialogs. The forwarding test spawns its
 * own executable twice, filtered to the disabled SecondInstance test, with the primary's app id in
 * the environment. The first child carries links, which the primary must deliver to both its link
 * listener and its second-launch callback. The second child carries none and must count as one
 * reopen. Other tests check that launch links are held until taken at Ready, and that awaiting a
 * dialog is refused on the main thread but answered on a worker.
 */
#include <cstdlib>

#include "display/display_harness.hpp"

namespace quillomar::platform {
namespace {

using testing::Harness;

// The child asserts this variable is set, so running the disabled test by hand without it fails at
// once.
constexpr const char* kPrimaryIdVar = "QM_TEST_PRIMARY_APP_ID";

// Run only as the child process of SecondLaunchForwardsItsLinks: a second instance of the
// primary's application id must hand over its links and end without becoming ready.
TEST(PlatformLaunch, DISABLED_SecondInstance) {
    const char* id = std::getenv(kPrimaryIdVar);
    ASSERT_NE(id, nullptr);
    AppOptions o;
    o.app_id = id;
    o.persist_website_data = false;
    App app(std::move(o));
    bool ready = false;
    // Once any Ready arrives, ready stays true; a later event cannot reset it.
    app.on_run_event([&](App&, RunEvent e) { ready = ready || e == RunEvent::Ready; });
    std::vector<std::string> args{"quillomar"};
    // The plain-launch child gets only the program name in its arguments.
    if (!std::getenv("QM_TEST_CHILD_NO_LINKS"))
        args.insert(args.end(), {"quillomar://open?path=%2Fprojects", "quillomar://auth/callback?code=1"});
    int status = app.run(args);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(ready);
}

TEST(PlatformLaunch, SecondLaunchForwardsItsLinksToTheRunningInstance) {
    Harness h;
    std::string app_id = h.app->options().app_id;
    std::string exe = current_executable().string();
    std::vector<std::string> listened, second_launch, launch_links;
    int child_status = -1;
    bool child_done = false;
    int plain_status = -1;
    bool plain_done = false;
    int reopened = 0;
    h.app->on_second_launch([&](App&, const std::vector<std::string>& links) { second_launch = links; });
    h.events = [&](RunEvent e) {
        if (e == RunEvent::Reopen) ++reopened;
    };
    h.run([&] {
        // The primary got no links of its own, so this must be empty; links that arrive later
        // should reach the listener set next.
        launch_links = h.app->deep_links().take_launch_links();
        h.app->deep_links().on_link([&](const std::string& link) { listened.push_back(link); });
        auto spawn = [&](bool with_links, int* status, bool* done, std::function<void()> next) {
            gchar* argv[] = {exe.data(), const_cast<gchar*>("--gtest_filter=PlatformLaunch.DISABLED_SecondInstance"),
                             const_cast<gchar*>("--gtest_also_run_disabled_tests"), nullptr};
            // g_environ_setenv returns the array to keep using, so each call's result replaces
            // envp, which is freed once the spawn call returns.
            gchar** envp = g_environ_setenv(g_get_environ(), kPrimaryIdVar, app_id.c_str(), TRUE);
            if (!with_links) envp = g_environ_setenv(envp, "QM_TEST_CHILD_NO_LINKS", "1", TRUE);
            GPid pid = 0;
            GError* err = nullptr;
            // G_SPAWN_DO_NOT_REAP_CHILD keeps the exit status for the child watch below, which
            // closes the pid itself.
            bool ok = g_spawn_async(nullptr, argv, envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &err);
            g_strfreev(envp);
            ASSERT_TRUE(ok) << error_text(err);
            struct Ctx {
                int* status;
                bool* done;
                std::function<void()> next;
            };
            // Ctx lives on the heap because the watch fires after this call returns; the callback
            // deletes it after running next.
            g_child_watch_add(
                pid,
                +[](GPid p, gint st, gpointer data) {
                    auto* c = static_cast<Ctx*>(data);
                    *c->status = g_spawn_check_wait_status(st, nullptr) ? 0 : st;
                    *c->done = true;
                    g_spawn_close_pid(p);
                    // next runs only after this child exited, so the plain launch follows the link
                    // launch, and h.finish follows the plain one.
                    c->next();
                    delete c;
                },
                new Ctx{status, done, std::move(next)});
        };
        // spawn is copied, not referenced, because it is local to a lambda that has returned
        // before this continuation runs.
        spawn(true, &child_status, &child_done, [&, spawn] {
            // Then a launch without links: the running instance hears it as a reopen.
            spawn(false, &plain_status, &plain_done, [&] { h.finish(); });
        });
    });
    EXPECT_TRUE(launch_links.empty());
    EXPECT_EQ(child_status, 0);
    // Listed in the child's argument order, since both receivers must get the links in that order.
    const std::vector<std::string> expected{"quillomar://open?path=%2Fprojects", "quillomar://auth/callback?code=1"};
    EXPECT_EQ(listened, expected);
    EXPECT_EQ(second_launch, expected);
    EXPECT_EQ(plain_status, 0);
    // One reopen from two launches: only the launch without links may count as a reopen.
    EXPECT_EQ(reopened, 1);
}

// Links given to the first instance are kept for the setup step, not sent to a listener.
TEST(PlatformLaunch, LaunchLinksWaitForTheSetupStep) {
    AppOptions o;
    o.app_id = testing::unique_app_id();
    o.persist_website_data = false;
    App app(std::move(o));
    std::vector<std::string> at_ready, second_take;
    std::vector<RunEvent> events;
    app.on_run_event([&](App& a, RunEvent e) {
        events.push_back(e);
        if (e != RunEvent::Ready) return;
        at_ready = a.deep_links().take_launch_links();
        // The first take empties the held links, so a second take returns nothing.
        second_take = a.deep_links().take_launch_links();
        // Exit code 3 must come back from run, and Exit must be the only event after Ready.
        a.exit(3);
    });
    int status = app.run({"quillomar", "quillomar://open?path=%2Fx"});
    EXPECT_EQ(status, 3);
    EXPECT_EQ(at_ready, (std::vector<std::string>{"quillomar://open?path=%2Fx"}));
    EXPECT_TRUE(second_take.empty());
    EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::Exit}));
}

// A worker waits for a dialog's answer through the interface; the main thread never does.
struct ScriptedDialogs final : Dialogs {
    std::optional<std::filesystem::path> folder;
    std::optional<std::size_t> button;
    void pick_folder_async(std::string, std::function<void(std::optional<std::filesystem::path>)> done) override {
        // done runs later through post rather than inline, as a real dialog's answer would.
        post([this, done] { done(folder); });
    }
    void message_async(MessageDialogOptions, std::function<void(std::optional<std::size_t>)> done) override {
        post([this, done] { done(button); });
    }
};

TEST(PlatformDialogs, WorkersWaitForAnswersAndTheMainThreadIsRefused) {
    Harness h;
    auto scripted = std::make_unique<ScriptedDialogs>();
    scripted->folder = "/tmp/chosen";
    scripted->button = 1;
    h.app->set_dialogs(std::move(scripted));
    Result<std::optional<std::filesystem::path>> on_main = fail("unset"), from_worker = fail("unset");
    Result<std::optional<std::size_t>> message = fail("unset");
    std::thread worker;
    h.run([&] {
        // Called on the main thread inside h.run, so this is the call that must be refused.
        on_main = h.app->dialogs().pick_folder("Choose");
        worker = std::thread([&] {
            from_worker = h.app->dialogs().pick_folder("Choose");
            // The scripted button 1 is the index of "Yes" among the two buttons.
            message = h.app->dialogs().message({"Title", "Text", {"No", "Yes"}});
            h.finish();
        });
    });
    // Joining after h.run returns makes the worker's results visible to the checks below.
    worker.join();
    ASSERT_FALSE(on_main);
    EXPECT_EQ(on_main.error(), "a dialog cannot be awaited on the main thread");
    ASSERT_TRUE(from_worker);
    EXPECT_EQ(*from_worker, std::filesystem::path("/tmp/chosen"));
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, 1u);
}

}  // namespace
}  // namespace quillomar::platform

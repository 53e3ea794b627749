// A page's calls take effect in the order it made them: the real window and the real
// dispatcher with the program's modules, the real keyring (started on the test's bus), real
// files. Each round sends its calls in one turn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/program.hpp"
#include "core/files.hpp"
#include "display/display_harness.hpp"
#include "folders/folders.hpp"
#include "platform/secret_store.hpp"
#include "service/device.hpp"
#include "support/temp_dir.hpp"

namespace quillomar {
namespace {

using platform::testing::Harness;
using platform::testing::Pages;

// The seed below makes one binding per round, b0 to b99. The page's list check expects ROUNDS - r
// bindings in round r, so both counts come from this one constant.
constexpr int kRounds = 100;

// All nine calls of a round go out together through Promise.all. The checks pass only if each call
// sees the ones sent before it. Status sees the new device, get1 sees set1, and get2 sees set3
// overriding set2 while still keeping set1's notifyAgent.
constexpr const char* kRoundsPage = R"(<!doctype html><script>
const ipc = window.__QUILLOMAR_IPC__;
const run = (c, a) => ipc.invoke(c, a).then(v => v, e => 'error: ' + e);
(async () => {
  const wrong = [];
  const check = (r, what, ok) => { if (!ok) wrong.push(r + ': ' + what); };
  for (let r = 0; r < ROUNDS; r++) {
    const even = r % 2 === 0;
    const [reg, status, list, forget, set1, get1, set2, set3, get2] = await Promise.all([
      run('register_device', {deviceId: 'd' + r, userId: 'u', token: 'qmd_' + r}),
      run('device_status', {}),
      run('list_folders', {}),
      run('forget_folder', {bindingId: 'b' + r}),
      run('set_preferences', {update: {notifyAgent: even}}),
      run('get_preferences', {}),
      run('set_preferences', {update: {notifyGenerations: even}}),
      run('set_preferences', {update: {notifyGenerations: !even}}),
      run('get_preferences', {}),
    ]);
    const ids = Array.isArray(list) ? list.map(f => f.bindingId) : [];
    check(r, 'register ' + JSON.stringify(reg), reg === null);
    check(r, 'status ' + JSON.stringify(status), status.registered === true && status.deviceId === 'd' + r);
    check(r, 'list ' + ids.length, ids.includes('b' + r) && !ids.includes('b' + (r - 1)) && ids.length === ROUNDS - r);
    check(r, 'forget ' + JSON.stringify(forget), forget === null);
    check(r, 'set then get', set1.notifyAgent === even && get1.notifyAgent === even);
    check(r, 'set, set, get', set2.notifyGenerations === even && set3.notifyGenerations === !even &&
                              get2.notifyGenerations === !even && get2.notifyAgent === even);
  }
  window.__results = {wrong, left: (await run('list_folders', {})).length};
})();
</script>)";

// The Secret Service on the test's session bus, with an unlocked keyring.
bool start_keyring() {
    // The daemon reads its unlock password on stdin. A non-zero exit fails the test before
    // anything touches the keyring.
    return std::system("printf %s test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1") == 0;
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, so the
// exact comparison below fails instead of throwing.
std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CallOrder, EachCallSeesTheCallsBeforeItAndTheLastChangeIsStored) {
    ASSERT_TRUE(start_keyring());
    test::TempDir dir("qm-order");
    const auto config = files::config_dir();
    ASSERT_TRUE(config);
    const auto store = folders::store_path(config);
    {
        // Each of the 100 bindings points at the temp directory, and its third field is the round
        // number.
        folders::Folders seed;
        for (int r = 0; r < kRounds; ++r)
            seed.bindings["b" + std::to_string(r)] = {dir.path(), "folder " + std::to_string(r), std::uint64_t(r)};
        // The seed is written to disk before the app exists, so that folders::load below starts
        // from these 100 bindings.
        ASSERT_TRUE(folders::persist(seed, store));
    }
    std::string page = kRoundsPage;
    // The page names ROUNDS twice, once in the loop bound and once in the list count. Each find()
    // hits the first occurrence still left, so two replacements cover both.
    page.replace(page.find("ROUNDS"), 6, std::to_string(kRounds));
    page.replace(page.find("ROUNDS"), 6, std::to_string(kRounds));
    Pages pages;
    pages.files["/index.html"] = {page, "text/html"};
    Harness h(pages);
    auto& app = *h.app;
    const auto prefs_file = dir.path() / "preferences.json";
    // Preferences go to a file in the temp directory so they can be compared byte for byte at the
    // end.
    app::Program program(app, *Site::load_from(std::nullopt, std::string("https://quillomar.example/")), prefs_file);
    folders::load(app.state<folders::Folders>(), store);
    // The check accepts every origin, so only the dispatcher decides each answer.
    app.set_command_check([](const platform::CallOrigin&) -> Result<void> { return {}; });
    app.set_command_handler([&program](platform::Call call, platform::Reply reply) {
        program.dispatch(std::move(call), std::move(reply));
    });

    // The long limit covers 100 rounds of nine calls that go through the keyring and real files.
    const Json results = platform::testing::page_results(h, std::chrono::seconds(240));
    ASSERT_TRUE(results.is_object()) << results.dump();
    EXPECT_EQ(results["wrong"], Json::array()) << results["wrong"].dump();
    // Every round forgets one binding, so 100 forgets leave the list empty.
    EXPECT_EQ(results["left"], 0);

    // What the page was told last is what is kept.
    folders::Folders after;
    (void)folders::load(after, store);
    // The store on disk must be empty as well, not just the list the page saw.
    EXPECT_TRUE(after.bindings.empty());
    // The last round is r = 99, which is odd, so `even` is false. That stores notifyAgent false
    // and notifyGenerations = !even = true, exactly as written here.
    EXPECT_EQ(read_text(prefs_file),
              "{\n  \"downloadDir\": null,\n  \"notifyGenerations\": true,\n  \"notifyAgent\": false,\n"
              "  \"keepRunningWhenClosed\": true\n}");
    platform::LibsecretStore keyring;
    auto kept = keyring.read(QUILLOMAR_BUNDLE_ID, service::device_account("https://quillomar.example"));
    ASSERT_TRUE(kept && *kept);
    // The last register_device call sent d99 with token qmd_99, so the keyring must hold the
    // device from the final round.
    EXPECT_EQ(service::read_device_json(**kept), (service::Device{"d99", "u", "qmd_99"}));
}

}  // namespace
}  // namespace quillomar

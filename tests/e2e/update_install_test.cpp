// An update from start to end: the app, installed by the real install step, offers a signed
// update that an HTTPS service on 127.0.0.1 serves, through its "Check for Updates…" item, and
// the next program to run is the new one. The two programs are test copies of this build that
// trust a key made in the build folder (tests/e2e/UpdateApps.cmake). They run in bubblewrap
// with the system's CA bundle replaced by one that also holds the service's test authority.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "agent_tools/sandbox.hpp"
#include "core/encoding.hpp"
#include "core/process.hpp"
#include "e2e/harness.hpp"
#include "updater/updater.hpp"

namespace quillomar::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCheckLabel = "Check for Updates…";
constexpr const char* kRestartLabel = "Restart to Update…";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

void run(const std::vector<std::string>& argv) {
    auto r = proc::run_process(argv, std::chrono::seconds(60));
    ASSERT_TRUE(r) << argv[0] << ": " << r.error();
    ASSERT_EQ(*r, 0) << fmt::format("{}", fmt::join(argv, " "));
}

std::string bundle_marker(const std::string& version) {
    return fmt::format("{{\"name\":\"Quillomar\",\"version\":\"{}\"}}\n", version);
}

// The label of the menu bar item that runs `action`, as the app exports its menu bar on the
// session bus; "" when the app or the item is not there. Read as UTF-8 over the bus itself:
// a text tool would print it in the locale's character set.
std::string menu_label(const std::string& action) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return {};
    GVariantBuilder groups;
    g_variant_builder_init(&groups, G_VARIANT_TYPE("au"));
    for (guint32 g = 0; g < 10; ++g) g_variant_builder_add(&groups, "u", g);
    GVariant* groups_value = g_variant_ref_sink(g_variant_builder_end(&groups));
    auto call = [&](const char* method, const GVariantType* reply) {
        return g_dbus_connection_call_sync(bus, "app.quillomar.client", "/app/quillomar/client/menus/menubar",
                                           "org.gtk.Menus", method, g_variant_new("(@au)", groups_value), reply,
                                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    };
    GVariant* menus = call("Start", G_VARIANT_TYPE("(a(uuaa{sv}))"));
    std::string label;
    if (menus) {
        GVariant* list = g_variant_get_child_value(menus, 0);
        for (gsize i = 0; label.empty() && i < g_variant_n_children(list); ++i) {
            GVariant* entry = g_variant_get_child_value(list, i);
            GVariant* items = g_variant_get_child_value(entry, 2);
            for (gsize k = 0; label.empty() && k < g_variant_n_children(items); ++k) {
                GVariant* item = g_variant_get_child_value(items, k);
                const char* name = nullptr;
                const char* text = nullptr;
                if (g_variant_lookup(item, "action", "&s", &name) && "app." + action == name &&
                    g_variant_lookup(item, "label", "&s", &text))
                    label = text;
                g_variant_unref(item);
            }
            g_variant_unref(items);
            g_variant_unref(entry);
        }
        g_variant_unref(list);
        g_variant_unref(menus);
        if (GVariant* ended = call("End", nullptr)) g_variant_unref(ended);
    }
    g_variant_unref(groups_value);
    g_object_unref(bus);
    return label;
}

// The process that owns the app's name on the session bus: the running instance.
std::optional<pid_t> running_instance() {
    const auto r = run_tool({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                             "app.quillomar.client"});
    int pid = 0;
    if (r.status != 0 || std::sscanf(r.out.c_str(), "(uint32 %d,)", &pid) != 1) return std::nullopt;
    return pid;
}

// One release on an HTTPS service: the current version installed into a folder of its own by
// the real install step, the next one packed and signed by scripts/package.sh.
class UpdateInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // The app is started through bubblewrap, which an ordinary user without user
        // namespaces (a chroot, some containers) cannot run.
        if (auto why = agent_tools::sandbox_unavailable()) GTEST_SKIP() << *why;
        const fs::path prefix = tmp_.path() / "opt";
        run({"cmake", "--install", QM_BINARY_DIR, "--component", "bundle", "--prefix", prefix.string()});
        bundle_ = prefix / "quillomar";
        run({"strip", "-o", program().string(), QM_E2E_APP_CURRENT});
        ASSERT_EQ(read_text(bundle_ / updater::kBundleMarker), bundle_marker(QM_E2E_VERSION_CURRENT));

        const fs::path next = tmp_.path() / "next" / "quillomar";
        fs::create_directories(next.parent_path());
        ASSERT_TRUE(updater::copy_tree(bundle_, next));
        run({"strip", "-o", (next / "bin" / "quillomar").string(), QM_E2E_APP_NEXT});
        std::ofstream(next / updater::kBundleMarker, std::ios::trunc) << bundle_marker(QM_E2E_VERSION_NEXT);
        next_program_ = encoding::sha256_hex(read_text(next / "bin" / "quillomar"));

        cdn_ = test::FakeService::https();
        const fs::path pkg = tmp_.path() / "pkg";
        run({fs::path(QM_SOURCE_DIR) / "scripts" / "package.sh", "--bundle", next.string(), "--key", QM_E2E_UPDATE_KEY,
             "--base-url", cdn_->url("/pkg"), "--out", pkg.string()});
        const std::string package = fmt::format("quillomar-{}-linux-x86_64.tar.gz", QM_E2E_VERSION_NEXT);
        cdn_->on("GET", "/rorovad/latest.json",
                 test::FakeResponse{200, {}, read_text(pkg / "latest.json"), nullptr, std::nullopt});
        cdn_->on("GET", "/pkg/" + package,
                 test::FakeResponse{200, {}, read_text(pkg / package), nullptr, std::nullopt});

        // The system's authorities and the service's, in the place where the system keeps them.
        const fs::path bundle_file = tmp_.path() / "ca-certificates.crt";
        std::ofstream(bundle_file) << read_text(kSystemBundle) << "\n" << read_text(cdn_->ca_file());

        s_.program = {"bwrap",     "--dev-bind",         "/",           "/",
                      "--ro-bind", bundle_file.string(), kSystemBundle, "--die-with-parent",
                      "--",        program().string()};
        s_.extra_env.push_back("QUILLOMAR_UPDATE_URL=" + cdn_->url("/rorovad/latest.json?v={{current_version}}"));
        s_.start_window_manager();
    }

    void TearDown() override {
        // A program that the app restarted is no child of this test: it ends here by its id.
        if (restarted_ > 0 && runs_program(restarted_)) ::kill(restarted_, SIGKILL);
    }

    static fs::path executable_of(pid_t pid) {
        std::error_code ec;
        return fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    }

    fs::path program() const { return bundle_ / "bin" / "quillomar"; }

    // Compared as files, not names: inside a chroot /proc names the program by its outer path.
    bool runs_program(pid_t pid) const {
        std::error_code ec;
        return fs::equivalent(fmt::format("/proc/{}/exe", pid), program(), ec);
    }

    // Starts listening to update statuses in the page of the `nth` start.
    void listen(std::size_t nth) {
        ASSERT_TRUE(s_.wait_report("hello:main", 40s, nth)) << "the app's page did not load";
        auto r = s_.eval(R"(
            window.updates = [];
            quillomarRorovad.onUpdateStatus(function (st) { window.updates.push(st); });
            return true;)");
        ASSERT_TRUE(r);
        ASSERT_EQ(*r, (Json{{"value", true}}));
    }

    // The statuses the page has been sent until one that ends a check, which they end with.
    Json statuses_until_done() {
        auto r = s_.eval(R"(
            const end = (st) => ['ready', 'upToDate', 'error'].includes(st.state);
            await e2e.until(() => window.updates.some(end), 25000);
            return window.updates.splice(0);)",
                         30s);
        if (!r || !r->contains("value")) return r.value_or(Json());
        return (*r)["value"];
    }

    // A user check in the page of the newest start: it must find nothing newer than the next
    // version, the version it runs.
    void expect_running_next_version() {
        auto r = s_.eval("return await quillomarRorovad.checkForUpdates();");
        ASSERT_TRUE(r);
        const Json seen = statuses_until_done();
        ASSERT_TRUE(seen.is_array() && !seen.empty()) << seen;
        EXPECT_EQ(seen.back(), (Json{{"state", "upToDate"}, {"version", QM_E2E_VERSION_NEXT}}));
        const auto asked = cdn_->requests_to("/rorovad/latest.json");
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back().query, std::string("v=") + QM_E2E_VERSION_NEXT);
        EXPECT_EQ(menu_label("check-updates"), kCheckLabel);
    }

    // The menu item runs a user check that downloads the next version, and is retitled.
    void check_through_the_menu() {
        EXPECT_EQ(menu_label("check-updates"), kCheckLabel);
        ASSERT_EQ(choose_menu_item("check-updates").status, 0);
        const Json seen = statuses_until_done();
        ASSERT_TRUE(seen.is_array() && !seen.empty()) << seen;
        EXPECT_EQ(seen.front()["state"], "checking");
        const Json& last = seen.back();
        EXPECT_EQ(last["state"], "ready") << seen;
        EXPECT_EQ(last["current"], QM_E2E_VERSION_CURRENT);
        EXPECT_EQ(last["version"], QM_E2E_VERSION_NEXT);
        EXPECT_TRUE(eventually([] { return menu_label("check-updates") == kRestartLabel; }, 5s))
            << menu_label("check-updates");
        EXPECT_EQ(cdn_->requests_to("/rorovad/latest.json").back().query, std::string("v=") + QM_E2E_VERSION_CURRENT);
    }

    // The bundle on disk is the next version, whole, with nothing left beside it.
    void expect_next_bundle_installed() {
        EXPECT_EQ(read_text(bundle_ / updater::kBundleMarker), bundle_marker(QM_E2E_VERSION_NEXT));
        EXPECT_EQ(encoding::sha256_hex(read_text(program())), next_program_);
        EXPECT_EQ(::access(program().c_str(), X_OK), 0);
        std::size_t beside = 0;
        for (const auto& e : fs::directory_iterator(bundle_.parent_path())) beside += e.path() != bundle_;
        EXPECT_EQ(beside, 0u);
    }

    test::TempDir tmp_{"qm-e2e-update"};
    Session s_;
    std::unique_ptr<test::FakeService> cdn_;
    fs::path bundle_;
    std::string next_program_;
    pid_t restarted_ = -1;
};

TEST_F(UpdateInstall, TheMenuItemOffersAnUpdateThatInstallsAtQuitAndTheNextStartRunsIt) {
    pid_t first = s_.start_app();
    ASSERT_NO_FATAL_FAILURE(listen(0));
    ASSERT_NO_FATAL_FAILURE(check_through_the_menu());

    // Quitting installs the downloaded update, and nothing starts by itself.
    ASSERT_EQ(choose_menu_item("quit").status, 0);
    EXPECT_EQ(s_.wait_exit(first, 30s), 0) << s_.app_log(0);
    EXPECT_EQ(s_.app_log(0).find("install on quit failed"), std::string::npos) << s_.app_log(0);
    EXPECT_FALSE(running_instance());
    expect_next_bundle_installed();

    pid_t second = s_.start_app();
    ASSERT_NO_FATAL_FAILURE(listen(1));
    expect_running_next_version();
    ASSERT_EQ(choose_menu_item("quit").status, 0);
    EXPECT_EQ(s_.wait_exit(second, 20s), 0) << s_.app_log(1);
}

TEST_F(UpdateInstall, ChoosingTheRetitledItemInstallsAndRestarts) {
    pid_t first = s_.start_app();
    ASSERT_NO_FATAL_FAILURE(listen(0));
    ASSERT_NO_FATAL_FAILURE(check_through_the_menu());

    // The item now asks the page for the restart; the page agrees at once.
    auto r = s_.eval(R"(
        quillomarRorovad.onUpdateRestartRequested(function () {
          quillomarRorovad.installUpdate().catch(function (e) { e2e.report('install-failed', String(e)); });
        });
        return true;)");
    ASSERT_TRUE(r);
    ASSERT_EQ(choose_menu_item("check-updates").status, 0);
    EXPECT_EQ(s_.wait_exit(first, 30s), 0) << s_.app_log(0);
    EXPECT_EQ(s_.report_count("install-failed"), 0u) << *s_.wait_report("install-failed", 0ms);
    expect_next_bundle_installed();

    // The program that restarted itself is the installed one, now the next version.
    ASSERT_NO_FATAL_FAILURE(listen(1));
    const auto pid = running_instance();
    ASSERT_TRUE(pid);
    restarted_ = *pid;
    EXPECT_NE(restarted_, first);
    EXPECT_TRUE(runs_program(restarted_)) << executable_of(restarted_) << " is not " << program();
    expect_running_next_version();

    ASSERT_EQ(choose_menu_item("quit").status, 0);
    EXPECT_TRUE(eventually([this] { return executable_of(restarted_).empty(); }, 20s)) << s_.app_log(0);
    EXPECT_FALSE(running_instance());
}

}  // namespace
}  // namespace quillomar::e2e

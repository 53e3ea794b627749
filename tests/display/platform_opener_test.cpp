#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/opener.hpp"

namespace quillomar::platform {
namespace {

namespace fs = std::filesystem;

// A default handler for folders and text files that writes down what it was given.
struct RecordingHandler {
    fs::path log;
    RecordingHandler() {
        fs::path data = g_get_user_data_dir(), config = g_get_user_config_dir();
        log = data / "opened.txt";
        fs::create_directories(data / "applications");
        fs::create_directories(config);
        auto script = data / "recorder.sh";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        std::ofstream(data / "applications" / "qm-recorder.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
            << " %u\nMimeType=inode/directory;text/plain;\n";
        std::ofstream(config / "mimeapps.list")
            << "[Default Applications]\ninode/directory=qm-recorder.desktop\ntext/plain=qm-recorder.desktop\n";
    }
    // Lines written so far, waiting up to 5 s for `count` of them.
    std::vector<std::string> lines(std::size_t count) {
        std::vector<std::string> out;
        for (int i = 0; i < 100; ++i) {
            out.clear();
            std::ifstream in(log);
            for (std::string l; std::getline(in, l);) out.push_back(l);
            if (out.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return out;
    }
};

// A file manager on the session bus that records ShowItems calls, served from its own thread.
struct FakeFileManager {
    std::mutex mu;
    std::vector<std::string> shown;
    GMainContext* ctx = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    std::thread thread;
    guint owner = 0;
    bool acquired = false;

    FakeFileManager() {
        std::promise<void> up;
        auto ready = up.get_future();
        thread = std::thread([this, &up] {
            g_main_context_push_thread_default(ctx);
            static const char* xml =
                "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
                "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
                "</method></interface></node>";
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
            static const GDBusInterfaceVTable vtable = {
                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                    GDBusMethodInvocation* inv, gpointer data) {
                    auto* self = static_cast<FakeFileManager*>(data);
                    GVariantIter* iter = nullptr;
                    const gchar* startup = nullptr;
                    g_variant_get(params, "(as&s)", &iter, &startup);
                    const gchar* uri = nullptr;
                    while (g_variant_iter_next(iter, "&s", &uri)) {
                        std::lock_guard lock(self->mu);
                        self->shown.emplace_back(uri);
                    }
                    g_variant_iter_free(iter);
                    g_dbus_method_invocation_return_value(inv, nullptr);
                },
                nullptr, nullptr, {}};
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            GVariant* r = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            acquired = r != nullptr;
            if (r) g_variant_unref(r);
            g_dbus_node_info_unref(info);
            up.set_value();
            g_main_loop_run(loop);
            g_object_unref(bus);
            g_main_context_pop_thread_default(ctx);
        });
        ready.wait();
    }
    ~FakeFileManager() {
        g_main_context_invoke(ctx, +[](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        }, loop);
        thread.join();
        g_main_loop_unref(loop);
        g_main_context_unref(ctx);
    }
};

// Revealing never opens the file itself: the file manager shows it, or, without one on the
// bus, the parent folder is opened. Opening a path hands its file URI to the default handler.
TEST(PlatformOpener, RevealUsesTheFileManagerElseOpensTheParentFolder) {
    RecordingHandler handler;
    fs::path dir = fs::path(g_get_user_data_dir()) / "docs dir";
    fs::create_directories(dir);
    auto file = dir / "note.txt";
    std::ofstream(file) << "x";
    auto opener = make_system_opener();

    ASSERT_TRUE(opener->reveal(file));
    auto first = handler.lines(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], dir.string());  // GIO hands local files over as paths

    {
        FakeFileManager fm;
        ASSERT_TRUE(fm.acquired);
        ASSERT_TRUE(opener->reveal(file));
        std::lock_guard lock(fm.mu);
        EXPECT_EQ(fm.shown, (std::vector<std::string>{opener_target_uri(file.string())}));
    }

    ASSERT_TRUE(opener->open(file.string()));
    auto all = handler.lines(2);
    EXPECT_EQ(all, (std::vector<std::string>{dir.string(), file.string()}));
    EXPECT_FALSE(opener->open(""));
}

}  // namespace
}  // namespace quillomar::platform

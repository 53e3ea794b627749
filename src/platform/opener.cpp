#include "platform/opener.hpp"

#include <gio/gio.h>

#include "platform/native.hpp"

namespace quillomar::platform {
namespace {

// A scheme is a letter followed by letters, digits, '+', '-' or '.' up to the first colon. For
// example, "mailto:a" passes, "1a:b" fails on its first character, and ":x" fails because the
// colon comes first.
bool has_scheme(std::string_view s) {
    auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!g_ascii_isalpha(s[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        char c = s[i];
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

Result<void> launch_uri(const std::string& uri) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
        auto text = error_text(err);
        g_clear_error(&err);
        return fail(text);
    }
    return {};
}

class SystemOpener final : public Opener {
public:
    Result<void> open(std::string_view url_or_path) override {
        // Empty input is refused here, before it would be made into a URI.
        if (url_or_path.empty()) return fail("nothing to open");
        return launch_uri(opener_target_uri(url_or_path));
    }

    Result<void> reveal(const std::filesystem::path& file) override {
        auto uri = opener_target_uri(file.string());
        if (show_items(uri)) return {};
        auto parent = file.parent_path();
        // A bare name such as "notes.txt" has an empty parent_path and cannot fall back.
        if (parent.empty()) return fail("file has no parent folder");
        return launch_uri(opener_target_uri(parent.string()));
    }

private:
    static bool show_items(const std::string& uri) {
        GError* err = nullptr;
        // This is a blocking call: the caller waits for the bus and then for up to 5000 ms on
        // ShowItems.
        Owned<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
        if (!bus) {
            g_clear_error(&err);
            return false;
        }
        // The array is null-terminated for the "^as" format; the string argument after it is sent
        // empty.
        const gchar* uris[] = {uri.c_str(), nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (!reply) {
            g_clear_error(&err);
            return false;
        }
        g_variant_unref(reply);
        return true;
    }
};

}  // namespace

std::string opener_target_uri(std::string_view url_or_path) {
    std::string s(url_or_path);
    if (!s.empty() && s[0] == '/') {
        Owned<GFile> f(g_file_new_for_path(s.c_str()));
        gchar* uri = g_file_get_uri(f.get());
        std::string out = uri ? uri : s;
        g_free(uri);
        return out;
    }
    if (has_scheme(s)) return s;
    // A relative path is resolved by GIO as a command-line argument, against the current working
    // directory.
    Owned<GFile> f(g_file_new_for_commandline_arg(s.c_str()));
    gchar* uri = g_file_get_uri(f.get());
    std::string out = uri ? uri : s;
    g_free(uri);
    return out;
}

std::unique_ptr<Opener> make_system_opener() { return std::make_unique<SystemOpener>(); }

}  // namespace quillomar::platform

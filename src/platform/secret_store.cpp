#include "platform/secret_store.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <thread>

namespace quillomar::platform {

namespace {

// Two attributes find an item; the schema name keeps our items apart from other programs'.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema out{};
        out.name = QUILLOMAR_BUNDLE_ID ".GenericPassword";
        out.flags = SECRET_SCHEMA_NONE;
        out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        out.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return out;
    }();
    return &s;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Errors that mean no Secret Service could be reached, as opposed to one that refused.
bool is_unreachable(const GError* e) {
    if (e->domain != G_DBUS_ERROR) return false;
    switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND: return true;
        default: return false;
    }
}

SecretError to_error(GError* raw) {
    ErrorPtr e(raw);
    if (!e) return SecretError{false, "secret store failed"};
    if (g_error_matches(e.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
        g_error_matches(e.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return SecretError{false, std::string(kKeyringLocked)};
    return SecretError{is_unreachable(e.get()), e->message ? e->message : "secret store failed"};
}

// Without a session bus there is no store at all; checked first so that such a failure is
// never mistaken for a refusal of the store.
std::optional<SecretError> bus_missing() {
    GError* raw = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (bus) {
        g_object_unref(bus);
        return std::nullopt;
    }
    ErrorPtr e(raw);
    return SecretError{true, e && e->message ? e->message : "no session bus"};
}

}  // namespace

// One call's cancellable: cancelled when the call outlasts the store's wait or the store is
// closed. A timer thread per call is cheap next to a trip to the Secret Service.
struct LibsecretStore::Call {
    LibsecretStore& store;
    GCancellable* cancellable = g_cancellable_new();
    bool done = false;
    std::thread timer;

    explicit Call(LibsecretStore& s) : store(s) {
        std::lock_guard lock(store.mu_);
        if (store.closed_) {
            g_cancellable_cancel(cancellable);
            return;
        }
        store.calls_.insert(this);
        timer = std::thread([this] {
            std::unique_lock wait_lock(store.mu_);
            store.cv_.wait_for(wait_lock, store.wait_, [this] { return done || store.closed_; });
            if (!done) g_cancellable_cancel(cancellable);
        });
    }
    ~Call() {
        {
            std::lock_guard lock(store.mu_);
            done = true;
            store.calls_.erase(this);
        }
        store.cv_.notify_all();
        if (timer.joinable()) timer.join();
        g_object_unref(cancellable);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
};

void LibsecretStore::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        for (Call* c : calls_) g_cancellable_cancel(c->cancellable);
    }
    cv_.notify_all();
}

SecretResult<std::optional<std::string>> LibsecretStore::read(std::string_view service, std::string_view account) {
    if (auto missing = bus_missing()) return std::unexpected(*missing);
    const std::string s(service), a(account);
    Call call(*this);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), call.cancellable, &error, "service", s.c_str(), "account",
                                                a.c_str(), nullptr);
    if (error) {
        if (secret) secret_password_free(secret);
        return std::unexpected(to_error(error));
    }
    if (!secret) return std::optional<std::string>{};
    std::string out(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(out));
}

SecretResult<void> LibsecretStore::write(std::string_view service, std::string_view account, std::string_view label,
                                         std::string_view secret) {
    if (auto missing = bus_missing()) return std::unexpected(*missing);
    const std::string s(service), a(account), l(label), value(secret);
    Call call(*this);
    GError* error = nullptr;
    const gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), value.c_str(), call.cancellable,
                                   &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (!ok || error) return std::unexpected(to_error(error));
    return {};
}

SecretResult<void> LibsecretStore::remove(std::string_view service, std::string_view account) {
    if (auto missing = bus_missing()) return std::unexpected(*missing);
    const std::string s(service), a(account);
    Call call(*this);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), call.cancellable, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return std::unexpected(to_error(error));
    return {};
}

}  // namespace quillomar::platform

/*
 * Stores generic passwords through libsecret's blocking calls, each run on a detached thread of
 * its own so that the caller waits only a bounded time. read, write and remove first check for a
 * session bus, then hand a lambda to bounded. bounded registers a shared Call in calls_, starts
 * the thread, and waits on the Call's condition variable until the thread finishes, the wait runs
 * out, or close marks the Call abandoned. Each result travels through a shared_ptr that the lambda
 * also holds, so a thread that ends late still writes into live memory.
 */
#include "platform/secret_store.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <thread>

#include "core/runtime.hpp"

namespace quillomar::platform {

namespace {

// Two attributes find an item; the schema name keeps our items apart from other programs'.
const SecretSchema* schema() {
    // The schema is built once, on first use, by a function-local static. Its address goes to
    // every libsecret call, so it must outlive them all, including threads left running after a
    // timeout.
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

// Takes ownership of raw and frees it on return. A null error, which write passes when the store
// returns false without one, becomes a generic refusal. A locked keyring and a cancellation both
// map to kKeyringLocked with unavailable false, so a call that bounded cancelled after its timeout
// reads like the locked case.
SecretError to_error(GError* raw) {
    ErrorPtr e(raw);
    if (!e) return SecretError{false, "secret store failed"};
    if (g_error_matches(e.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
        g_error_matches(e.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return SecretError{false, std::string(kKeyringLocked)};
    // Only the D-Bus errors listed in is_unreachable set unavailable; any other error came from a
    // service that answered, so it counts as a refusal.
    return SecretError{is_unreachable(e.get()), e->message ? e->message : "secret store failed"};
}

// Without a session bus there is no store at all; checked first so that such a failure is
// never mistaken for a refusal of the store.
std::optional<SecretError> bus_missing() {
    GError* raw = nullptr;
    // Runs on the caller's thread with no cancellable, before and outside bounded's time limit.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (bus) {
        // The bus is only probed for: the reference is dropped at once.
        g_object_unref(bus);
        return std::nullopt;
    }
    ErrorPtr e(raw);
    // unavailable is true here, so callers can tell "no store at all" from "a store that refused".
    return SecretError{true, e && e->message ? e->message : "no session bus"};
}

}  // namespace

// What a call's own thread and its waiter share; the thread may outlive the waiter and the
// store, so it touches nothing else.
struct LibsecretStore::Call {
    // Guards finished and abandoned between the waiter and the call's thread.
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool abandoned = false;  // the store was closed
    // Created with the Call and released by its destructor, which runs when the waiter and the
    // thread have both dropped their shared_ptr.
    GCancellable* cancellable = g_cancellable_new();
    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() { g_object_unref(cancellable); }
};

// The Call is registered under mu_ before the thread starts. A concurrent close therefore either
// sees it and marks it abandoned, or has already set closed_, in which case this returns false
// without ever running fn.
bool LibsecretStore::bounded(std::function<void(void*)> fn) {
    auto call = std::make_shared<Call>();
    {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        calls_.insert(call.get());
    }
    // The thread holds its own shared_ptr to the Call and its own copy of fn, so it may outlive
    // this frame and the store; it touches only the Call.
    std::thread([call, fn = std::move(fn)] {
        rt::name_this_thread("keyring-call");
        fn(call->cancellable);
        {
            std::lock_guard lock(call->mu);
            call->finished = true;
        }
        call->cv.notify_all();
    }).detach();
    bool finished = false;
    {
        std::unique_lock lock(call->mu);
        // finished is set under call->mu, so the predicate catches a notify sent before the wait
        // began as well as a spurious wakeup. The wait lasts at most wait_, which is 10 000 ms
        // with the default.
        call->cv.wait_for(lock, wait_, [&] { return call->finished || call->abandoned; });
        finished = call->finished;
    }
    {
        std::lock_guard lock(mu_);
        // Erased before returning, so that close never reaches a Call whose waiter has left; the
        // Call itself may still live on in its thread.
        calls_.erase(call.get());
    }
    // Cancelling only asks the running call to stop. The thread may still run fn to its end and
    // store a result that nobody reads.
    if (!finished) g_cancellable_cancel(call->cancellable);  // ends it where the service lets it
    return finished;
}

// close holds mu_ while marking each pending Call, and every waiter must take mu_ to erase its own
// Call, so each pointer in calls_ is still alive here. Woken waiters return false and cancel their
// own calls.
void LibsecretStore::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Call* c : calls_) {
        {
            std::lock_guard call_lock(c->mu);
            c->abandoned = true;
        }
        c->cv.notify_all();
    }
}

namespace {

SecretError locked() { return SecretError{false, std::string(kKeyringLocked)}; }

}  // namespace

SecretResult<std::optional<std::string>> LibsecretStore::read(std::string_view service, std::string_view account) {
    if (auto missing = bus_missing()) return std::unexpected(*missing);
    using Out = SecretResult<std::optional<std::string>>;
    // Shared with the thread, so a write that comes after a timeout still lands in live memory.
    auto out = std::make_shared<Out>(std::unexpected(locked()));
    const bool done = bounded([out, s = std::string(service), a = std::string(account)](void* cancellable) {
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), static_cast<GCancellable*>(cancellable), &error,
                                                    "service", s.c_str(), "account", a.c_str(), nullptr);
        if (error) {
            // A secret returned beside an error is freed and not used.
            if (secret) secret_password_free(secret);
            *out = std::unexpected(to_error(error));
        } else if (!secret) {
            *out = std::optional<std::string>{};
        } else {
            *out = std::optional<std::string>(std::string(secret));
            secret_password_free(secret);
        }
    });
    // On a timeout or a close the caller gets kKeyringLocked, whatever the thread finds later.
    if (!done) return std::unexpected(locked());
    // Reading out here is ordered after the thread's write, because the thread sets finished under
    // call->mu after fn has returned.
    return *out;
}

SecretResult<void> LibsecretStore::write(std::string_view service, std::string_view account, std::string_view label,
                                         std::string_view secret) {
    if (auto missing = bus_missing()) return std::unexpected(*missing);
    // A default-constructed SecretResult<void> is success, so the lambda writes out only on
    // failure.
    auto out = std::make_shared<SecretResult<void>>();
    const bool done = bounded([out, s = std::string(service), a = std::string(account), l = std::string(label),
                               value = std::string(secret)](void* cancellable) {
        GError* error = nullptr;
        const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), value.c_str(),
                                                       static_cast<GCancellable*>(cancellable), &error, "service",
                                                       s.c_str(), "account", a.c_str(), nullptr);
        // A false return without a GError still fails, with to_error's generic text.
        if (!ok || error) *out = std::unexpected(to_error(error));
    });
    if (!done) return std::unexpected(locked());
    return *out;
}

SecretResult<void> LibsecretStore::remove(std::string_view service, std::string_view account) {
    if (auto missing = bus_missing()) return std::unexpected(*missing);
    auto out = std::make_shared<SecretResult<void>>();
    const bool done = bounded([out, s = std::string(service), a = std::string(account)](void* cancellable) {
        GError* error = nullptr;
        // The boolean result is ignored and only an error fails, so removing an item that does not
        // exist succeeds.
        secret_password_clear_sync(schema(), static_cast<GCancellable*>(cancellable), &error, "service", s.c_str(),
                                   "account", a.c_str(), nullptr);
        if (error) *out = std::unexpected(to_error(error));
    });
    if (!done) return std::unexpected(locked());
    return *out;
}

}  // namespace quillomar::platform

// The device registration: one per service origin, kept in the desktop's secret store so that
// it survives restarts, held in `Registration` for the background loops, cleared when the
// service rejects it or the page forgets it. Also the service origin that every API address
// starts with, the launcher badge, and the page's device commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <condition_variable>
#include <mutex>

#include "core/json.hpp"
#include "core/result.hpp"
#include "site/site.hpp"
#include "platform/badge.hpp"
#include "platform/secret_store.hpp"

namespace quillomar::ipc {
class Context;
}  // namespace quillomar::ipc

namespace quillomar::service {

// The module's entry point: the record Registration, the device commands and the start step
// that reads the registration from the secret store. Needs the records Site, SecretStore and
// Badge.
void install(ipc::Context& ctx);

// This computer's registration at the service. The token authenticates every API call
// ("X-Device-Token") and never goes to logs or to the page.
struct Device {
    std::string device_id;
    std::string user_id;
    std::string token;

    friend bool operator==(const Device&, const Device&) = default;
};

// The registration's state record, created empty at start-up. One lock per field, each taken
// alone (device before since when one operation needs both) and never held across a
// secret-store call, a request or a wait. The one exception is `registration_mu`: it orders
// whole registration changes (secret store and memory together), so that a late clear cannot
// undo a newer registration. It is taken first and never during a request.
struct Registration {
    std::mutex device_mu;
    std::optional<Device> device;

    std::mutex since_mu;
    std::optional<std::string> since;  // server time of the last good activity answer

    std::mutex registration_mu;

    // False from `begin_load` until `load` has finished: the secret store is read off the main
    // thread, and readers of `device` wait for it (see `current_device`).
    std::mutex loaded_mu;
    std::condition_variable loaded_cv;
    bool loaded = true;
};

// The longest a reader waits for the start-up read of the secret store (a locked keyring may
// ask the user first); after it, the reader goes on as if no device were registered yet.
inline constexpr std::chrono::milliseconds kLoadWait{15'000};

// Every device token the service issues begins with this.
inline constexpr std::string_view kDeviceTokenPrefix = "qmd_";
inline constexpr std::string_view kCurrentDevicePath = "/api/rorovad/devices/current";
// The revocation is bounded so that the page's forget_device call always ends.
inline constexpr std::chrono::milliseconds kRevokeTimeout{30'000};

// What the device operations reach of the application; the shell builds one from its App.
struct DeviceContext {
    Registration& registration;
    const Site& site;
    platform::SecretStore& secrets;
    platform::Badge& badge;
};

// The device operations' view of the installed records.
DeviceContext device_context(ipc::Context& ctx);

// ASCII origin of the start URL ("https://host[:port]", internationalised hosts in their
// xn-- form), or "null" for an opaque one. Every API address is this plus the path.
std::string site_origin(const Site& site);
// The secret-store account of an origin's registration: "device:" + origin.
std::string device_account(std::string_view origin);

// Stored form: {"deviceId":..,"userId":..,"token":..}, compact, in that order.
std::string device_json(const Device& device);
// Strict reading of the stored form: one object with exactly those three string members,
// each once, nothing but white space after it. Anything else is no device.
std::optional<Device> read_device_json(std::string_view text);

// Marks the registration as not read yet; `load` (on any thread) or `end_load` ends that.
void begin_load(Registration& registration);
void end_load(Registration& registration);
// Sets the current registration from the secret store; none on any failure, silently.
void load(DeviceContext& ctx);
// Saves the registration (created or replaced), makes it current and forgets the activity
// poll's time cursor. Errors: "Keychain is unavailable" when no secret store can be reached,
// else the store's own text; memory is then left as it was.
Result<void> store_device(DeviceContext& ctx, const Device& device);
// Forgets the registration everywhere: the stored item (failures ignored), the record, the
// time cursor and the badge. For the page's explicit forget without a device.
void clear_device(DeviceContext& ctx);
// The same, but only while the current registration still carries `token`: a rejection or
// revocation that ends late must not wipe a registration made meanwhile. True when cleared.
bool clear_device_if_current(DeviceContext& ctx, std::string_view token);
// A copy of the current registration. While the start-up read is under way, waits for it (at
// most `wait`), so never call it on the main thread; none when it does not end in time.
std::optional<Device> current_device(Registration& registration, std::chrono::milliseconds wait = kLoadWait);
// The launcher badge: the count when greater than 0, none otherwise.
void set_badge(platform::Badge& badge, std::int64_t count);

// The body of `forget_device`; blocking, so the shell runs it as a task. With a device, one
// DELETE of kCurrentDevicePath with its token (any answer or failure ignored, at most
// `timeout`), then clears it if it is still current; without one, clears unconditionally.
void revoke_and_clear(DeviceContext& ctx, std::chrono::milliseconds timeout = kRevokeTimeout);

// This computer's name for the page: the pretty host name (/etc/machine-info), else the
// host name, else "Mac"; trimmed, and only valid UTF-8 counts. Read afresh on every call.
std::string computer_name();
// The same from given texts (the machine-info file's contents, the host name).
std::string computer_name_from(const std::optional<std::string>& machine_info,
                               const std::optional<std::string>& hostname);

// `device_status`: {"registered", "deviceId", "userId", "name"} in that order; ids are null
// without a registration. The token is never part of it. Waits as `current_device`.
OrderedJson device_status(Registration& registration);

// `register_device`: "invalid device registration" unless the token begins with
// kDeviceTokenPrefix (the prefix alone passes) and both ids are non-empty; then
// store_device, whose error passes through; `wake_sync` runs only after a success.
Result<void> register_device(DeviceContext& ctx, std::string device_id, std::string user_id, std::string token,
                             const std::function<void()>& wake_sync);

}  // namespace quillomar::service

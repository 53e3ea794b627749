/*
 * Keeps the device registration both in the secret store and in the shared Registration record,
 * and builds the page's device answers. load, store_device and the two clear functions each hold
 * `registration_mu` for their whole change, so a store and a clear never interleave.
 * current_device waits on `loaded_cv` until end_load has run. Stored text is produced by
 * device_json and read back by DeviceReader, which rejects any shape except the exact three
 * strings. computer_name reads the machine-info file and the host name afresh on every call.
 */
#include "service/device.hpp"

#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "service/service_api.hpp"
#include "core/http.hpp"
#include "core/utf8.hpp"

namespace quillomar::service {

namespace {

// Returned when the store reports it cannot be reached, in place of the store's own text.
constexpr std::string_view kStoreUnavailable = "Keychain is unavailable";

// Accepts exactly one object of the three string members, each once, in any order.
class DeviceReader : public nlohmann::json_sax<Json> {
public:
    // Every value type other than a string, and any array, ends the parse as a failure; "token":
    // 5, for example, gives no device.
    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool binary(binary_t&) override { return false; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    // A syntax error returns false here, which read_device_json treats as no device.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool start_object(std::size_t) override {
        if (started_) return false;  // nested objects are not members of a device
        started_ = true;
        return true;
    }
    bool key(string_t& name) override {
        if (current_) return false;
        // Each member has its own bit (deviceId 1, userId 2, token 4), so seeing all three makes
        // `seen_` equal 7. An unknown key fails at once.
        if (name == "deviceId")
            current_ = &device_.device_id, bit_ = 1;
        else if (name == "userId")
            current_ = &device_.user_id, bit_ = 2;
        else if (name == "token")
            current_ = &device_.token, bit_ = 4;
        else
            return false;
        if (seen_ & bit_) return false;  // a duplicate member is ambiguous
        seen_ |= bit_;
        return true;
    }
    bool string(string_t& value) override {
        // A bare top-level string arrives with no key pending, so it fails here.
        if (!current_) return false;
        *current_ = std::move(value);
        current_ = nullptr;
        return true;
    }
    bool end_object() override {
        if (current_ || ended_) return false;
        ended_ = true;
        return true;
    }

    std::optional<Device> result() const {
        // `ended_` stays false when the parse stopped early, and a missing member leaves `seen_`
        // below 7: {"deviceId":"a","userId":"b"} gives 3 and no device.
        if (!ended_ || seen_ != 7) return std::nullopt;
        return device_;
    }

private:
    Device device_;
    std::string* current_ = nullptr;
    unsigned bit_ = 0;
    unsigned seen_ = 0;
    bool started_ = false;
    bool ended_ = false;
};

// The value of PRETTY_HOSTNAME in an environment-style file (quotes and backslash escapes
// as systemd writes them); the last assignment counts.
std::optional<std::string> pretty_hostname(std::string_view text) {
    std::optional<std::string> found;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        // Leading spaces and tabs are skipped, so an indented line still counts, but a space
        // before "=" makes the line not match.
        std::string_view l = utf8::trim_ascii_start(line, " \t");
        constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
        if (!l.starts_with(kKey)) continue;
        l.remove_prefix(kKey.size());
        std::string value;
        // A quoted value runs to the matching quote, or to the end of the line if the quote is
        // never closed. Inside double quotes a backslash takes the next character literally, so
        // "A\"B" gives A"B; single quotes take every character literally. An unquoted value is the
        // rest of the line, trimmed later by usable_name.
        if (!l.empty() && (l.front() == '"' || l.front() == '\'')) {
            const char quote = l.front();
            for (std::size_t i = 1; i < l.size() && l[i] != quote; ++i) {
                if (quote == '"' && l[i] == '\\' && i + 1 < l.size()) ++i;
                value += l[i];
            }
        } else {
            value = std::string(l);
        }
        // Each matching line overwrites `found`, so the last one wins. An empty value still counts
        // here and is then rejected by usable_name, which lets the host name apply.
        found = std::move(value);
    }
    return found;
}

std::optional<std::string> usable_name(const std::optional<std::string>& raw) {
    if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
    // Only ASCII white space is trimmed; a name made only of spaces becomes empty and falls
    // through to the next source.
    std::string name(utf8::trim_ascii(*raw));
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> read_file_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> system_hostname() {
    std::array<char, 256> buf{};
    // Passing one byte less than the zero-filled buffer keeps a final zero byte, so the string
    // ends properly even when a long name is cut short.
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
    return std::string(buf.data());
}

void forget(DeviceContext& ctx) {
    // Deleting is best effort: memory and badge are cleared whatever the store says.
    (void)ctx.secrets.remove(QUILLOMAR_BUNDLE_ID, device_account(site_origin(ctx.site)));
    {
        std::lock_guard lock(ctx.registration.device_mu);
        ctx.registration.device.reset();
    }
    std::lock_guard lock(ctx.registration.since_mu);
    ctx.registration.since.reset();
}

}  // namespace

std::string site_origin(const Site& site) { return site.start_url.origin(); }

std::string device_account(std::string_view origin) { return "device:" + std::string(origin); }

std::string device_json(const Device& device) {
    OrderedJson j;
    j["deviceId"] = device.device_id;
    j["userId"] = device.user_id;
    j["token"] = device.token;
    return dump_compact(j);
}

std::optional<Device> read_device_json(std::string_view text) {
    DeviceReader reader;
    try {
        if (!Json::sax_parse(text, &reader, Json::input_format_t::json, /*strict=*/true)) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return reader.result();
}

void begin_load(Registration& registration) {
    std::lock_guard lock(registration.loaded_mu);
    registration.loaded = false;
}

void load(DeviceContext& ctx) {
    {
        // Held across the secret-store read, so a store_device running at the same time is ordered
        // with this read and cannot be overwritten by an older value.
        std::lock_guard registration(ctx.registration.registration_mu);
        std::optional<Device> device;
        auto secret = ctx.secrets.read(QUILLOMAR_BUNDLE_ID, device_account(site_origin(ctx.site)));
        // A failed read, a missing item and unreadable text all result in no device.
        if (secret && *secret) device = read_device_json(**secret);
        std::lock_guard lock(ctx.registration.device_mu);
        ctx.registration.device = std::move(device);
    }
    // Runs whatever the read found, so readers waiting in current_device are released as soon as
    // loading finishes.
    end_load(ctx.registration);
}

void end_load(Registration& registration) {
    {
        std::lock_guard lock(registration.loaded_mu);
        registration.loaded = true;
    }
    // Wakes every waiting reader; each one rechecks `loaded` under the lock.
    registration.loaded_cv.notify_all();
}

Result<void> store_device(DeviceContext& ctx, const Device& device) {
    std::lock_guard registration(ctx.registration.registration_mu);
    const std::string account = device_account(site_origin(ctx.site));
    auto written = ctx.secrets.write(QUILLOMAR_BUNDLE_ID, account, "Quillomar " + account, device_json(device));
    // On failure memory is left unchanged, so the previous registration stays in use.
    if (!written) return fail(written.error().unavailable ? std::string(kStoreUnavailable) : written.error().text);
    {
        std::lock_guard lock(ctx.registration.device_mu);
        ctx.registration.device = device;
    }
    std::lock_guard lock(ctx.registration.since_mu);
    // Cleared so that the activity poll has no cursor for the new registration.
    ctx.registration.since.reset();
    return {};
}

void clear_device(DeviceContext& ctx) {
    {
        std::lock_guard registration(ctx.registration.registration_mu);
        forget(ctx);
    }
    set_badge(ctx.badge, 0);
}

bool clear_device_if_current(DeviceContext& ctx, std::string_view token) {
    {
        std::lock_guard registration(ctx.registration.registration_mu);
        {
            std::lock_guard lock(ctx.registration.device_mu);
            // The check and the later forget both happen while `registration_mu` is held, so no
            // store can run between them.
            if (!ctx.registration.device || ctx.registration.device->token != token) return false;
        }
        forget(ctx);
    }
    set_badge(ctx.badge, 0);
    return true;
}

std::optional<Device> current_device(Registration& registration, std::chrono::milliseconds wait) {
    {
        std::unique_lock lock(registration.loaded_mu);
        // Returns false only when the wait runs out with `loaded` still false. Since `loaded`
        // starts true, this returns at once whenever no load is under way.
        if (!registration.loaded_cv.wait_for(lock, wait, [&] { return registration.loaded; })) return std::nullopt;
    }
    std::lock_guard lock(registration.device_mu);
    return registration.device;
}

// Negative counts are clamped, so -3 becomes 0.
void set_badge(platform::Badge& badge, std::int64_t count) { badge.set_count(count > 0 ? count : 0); }

void revoke_and_clear(DeviceContext& ctx, std::chrono::milliseconds timeout) {
    const std::optional<Device> device = current_device(ctx.registration);
    if (!device) {
        clear_device(ctx);
        return;
    }
    // If no request can be built, the network step is skipped and the device is still cleared.
    auto request = service_request(site_origin(ctx.site), device->token,
                                   ServiceCall{"DELETE", std::string(kCurrentDevicePath), {}, {}});
    if (request) {
        http::ClientOptions options;
        options.total_timeout = timeout;
        options.user_agent = http::app_user_agent();
        http::Client client(options);
        // The answer is not read: stop at its head. Every outcome counts the same.
        (void)client.answer(*request, http::status_only());
    }
    // Uses the token read before the request, so a registration stored while the request was
    // running survives; the result is ignored.
    clear_device_if_current(ctx, device->token);
}

std::string computer_name_from(const std::optional<std::string>& machine_info,
                               const std::optional<std::string>& hostname) {
    if (machine_info)
        if (auto name = usable_name(pretty_hostname(*machine_info))) return *name;
    if (auto name = usable_name(hostname)) return *name;
    // Last resort when neither source gives a valid, non-empty name.
    return "Mac";
}

std::string computer_name() { return computer_name_from(read_file_text("/etc/machine-info"), system_hostname()); }

OrderedJson device_status(Registration& registration) {
    // Waits up to kLoadWait; a timeout is reported as registered false.
    const std::optional<Device> device = current_device(registration);
    OrderedJson status;
    status["registered"] = device.has_value();
    status["deviceId"] = device ? OrderedJson(device->device_id) : OrderedJson(nullptr);
    status["userId"] = device ? OrderedJson(device->user_id) : OrderedJson(nullptr);
    status["name"] = computer_name();
    return status;
}

Result<void> register_device(DeviceContext& ctx, std::string device_id, std::string user_id, std::string token,
                             const std::function<void()>& wake_sync) {
    // Validated before anything is written, so a malformed call never replaces a working
    // registration.
    if (token.size() < kDeviceTokenPrefix.size() || !token.starts_with(kDeviceTokenPrefix) || device_id.empty() ||
        user_id.empty())
        return fail("invalid device registration");
    auto stored = store_device(ctx, Device{std::move(device_id), std::move(user_id), std::move(token)});
    if (!stored) return stored;
    if (wake_sync) wake_sync();
    return {};
}

}  // namespace quillomar::service

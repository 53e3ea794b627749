// The update check: manifest, download with progress, signature, status objects, schedule.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "config/compiled.hpp"
#include "core/env.hpp"
#include "core/files.hpp"
#include "core/http.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/semver.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"
#include "ipc/context.hpp"
#include "updater/detail.hpp"
#include "updater/updater.hpp"

namespace quillomar::updater {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Linux stand-ins for the platform names of the manifest and the endpoint placeholders.
constexpr std::string_view kTarget = "linux";
// Fills the `bundle_type` placeholder of the endpoint in fill_placeholders.
constexpr std::string_view kBundleType = "tar.gz";
// Tried in this order in read_manifest; the first entry under `platforms` that has both `url` and
// `signature` wins, and the error for no match names only the first key.
constexpr std::string_view kPlatformKeys[] = {detail::kPlatform, detail::kPlatformBundle};

// Subfolder of the cache folder that holds `.part` files and verified packages; the start hook in
// schedule empties it on every run.
constexpr std::string_view kDownloadDir = "update-download";

// The search resumes just past the inserted text, so a replacement that itself contains `from` is
// not scanned again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// Without an emit_status callback, statuses are only stored, never sent.
void emit(Updates& u, const Json& status) {
    if (u.deps.emit_status) u.deps.emit_status(status);
}

// Each of these readers takes its own lock just for the one flag, so callers must not already hold
// that mutex.
bool is_manual(Updates& u) {
    std::lock_guard lock(u.manual_mu);
    return u.manual;
}

bool stopping(Updates& u) {
    std::lock_guard lock(u.tasks_mu);
    return u.stopping;
}

bool restarting(Updates& u) {
    std::lock_guard lock(u.tasks_mu);
    return u.restart;
}

// Drops the samples older than needed to know what came over the last `window`. Under tasks_mu.
void trim_samples(Updates& u, Clock::time_point now) {
    // Keeps the newest sample at or before the window start as the baseline and drops only the
    // ones before it. Example: window 30 s, samples at 0, 10, 40 s, now 50 s, so start is 20 s:
    // the sample at 0 goes, and the one at 10 s stays as the front.
    const auto start = now - u.settings.stuck_window;
    while (u.received.size() >= 2 && u.received[1].first <= start) u.received.pop_front();
}

// Caller holds tasks_mu. Stuck means the download is at least one window old and the bytes gained
// from the baseline sample to the newest stayed under kStuckBytes.
bool stuck_locked(Updates& u, Clock::time_point now) {
    if (!u.downloading || u.received.empty()) return false;
    trim_samples(u, now);
    // A download younger than the window has not had its chance yet.
    if (u.received.front().first > now - u.settings.stuck_window) return false;
    return u.received.back().second - u.received.front().second < kStuckBytes;
}

// The package download's place in the record, from its first byte asked to its end.
class Transfer {
public:
    // Seeds a zero-byte sample at the moment the request starts, so stuck_locked measures the
    // window from the first byte asked, even if no chunk ever arrives.
    explicit Transfer(Updates& u) : u_(u) {
        std::lock_guard lock(u_.tasks_mu);
        u_.downloading = true;
        u_.received.assign(1, {Clock::now(), 0});
    }
    // Runs on every exit from download, so stuck_locked reports false once the transfer is over.
    ~Transfer() {
        std::lock_guard lock(u_.tasks_mu);
        u_.downloading = false;
        u_.received.clear();
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // `total` is the running byte count, not the chunk size: stuck_locked takes differences
    // between samples.
    void got(std::uint64_t total) {
        std::lock_guard lock(u_.tasks_mu);
        const auto now = Clock::now();
        u_.received.emplace_back(now, total);
        trim_samples(u_, now);
    }

private:
    Updates& u_;
};

// Holds the one check slot: taken when no check runs, given back (with the restart mark that
// ended it) when the check ends.
class CheckSlot {
public:
    // `checking` is set either way; only the instance that found it clear holds the slot and may
    // clear it again.
    explicit CheckSlot(Updates& u) : u_(u) {
        std::lock_guard lock(u_.tasks_mu);
        held_ = !u_.checking;
        u_.checking = true;
    }
    // Also clears `restart`, then wakes waiters: a fresh task queued by check_now waits on
    // tasks_cv for `checking` to drop.
    ~CheckSlot() {
        if (!held_) return;
        {
            std::lock_guard lock(u_.tasks_mu);
            u_.checking = false;
            u_.restart = false;
        }
        u_.tasks_cv.notify_all();
    }
    CheckSlot(const CheckSlot&) = delete;
    CheckSlot& operator=(const CheckSlot&) = delete;
    bool held() const { return held_; }

private:
    Updates& u_;
    bool held_ = false;
};

// Build metadata breaks ties that precedence leaves: none below some, then identifier by
// identifier (numbers below words, numbers by value), a longer list above its prefix.
std::strong_ordering compare_build(std::string_view a, std::string_view b) {
    // An empty side sorts below any non-empty one: "" vs "1" is false <=> true, so less; both
    // empty are equal.
    if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
    auto numeric = [](std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == s.npos; };
    while (true) {
        if (a.empty() && b.empty()) return std::strong_ordering::equal;
        if (a.empty()) return std::strong_ordering::less;
        if (b.empty()) return std::strong_ordering::greater;
        // Splits off the leading dot-separated identifier of each side; with no dot left, the rest
        // becomes empty and the loop ends on the next pass.
        auto da = a.find('.'), db = b.find('.');
        std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
        a = da == a.npos ? std::string_view{} : a.substr(da + 1);
        b = db == b.npos ? std::string_view{} : b.substr(db + 1);
        bool na = numeric(ia), nb = numeric(ib);
        std::strong_ordering c = std::strong_ordering::equal;
        if (na && nb) {
            // Numbers are compared without conversion, so any length works: leading zeros are
            // stripped, then the shorter value is smaller, then bytes decide. Example: "10" vs "9"
            // is greater by length. "007" vs "7" ties on value, and the raw length 3 > 1 makes
            // "007" greater.
            auto za = ia.find_first_not_of('0'), zb = ib.find_first_not_of('0');
            std::string_view va = za == ia.npos ? "" : ia.substr(za), vb = zb == ib.npos ? "" : ib.substr(zb);
            c = va.size() <=> vb.size();
            if (c == 0) c = va.compare(vb) <=> 0;
            if (c == 0) c = ia.size() <=> ib.size();
        } else if (na != nb) {
            // A numeric identifier sorts below a non-numeric one.
            c = na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            // Two non-numeric identifiers compare byte by byte.
            c = ia.compare(ib) <=> 0;
        }
        if (c != 0) return c;
    }
}

// RFC 3339 date-time: 2024-05-01T10:00:00Z, fractions and numeric offsets allowed.
bool is_rfc3339(std::string_view s) {
    // Bounds-checked, so the first test is safe on short input before the size check runs.
    auto digits = [&](std::size_t at, std::size_t n) {
        if (at + n > s.size()) return false;
        for (std::size_t i = at; i < at + n; ++i)
            if (s[i] < '0' || s[i] > '9') return false;
        return true;
    };
    // At least 20 characters: 19 for the date and time plus one for the zone. Only the digit
    // pattern is checked, not value ranges.
    if (!digits(0, 4) || s.size() < 20 || s[4] != '-' || !digits(5, 2) || s[7] != '-' || !digits(8, 2)) return false;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
    if (!digits(11, 2) || s[13] != ':' || !digits(14, 2) || s[16] != ':' || !digits(17, 2)) return false;
    // An optional fraction must have at least one digit after the dot.
    std::size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return false;
    }
    // A `Z` zone must be the last character.
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
    // Otherwise exactly `±HH:MM` must end the string. Example: "2024-05-01T10:00:00+02:00" has 25
    // characters, and 19 + 6 = 25.
    return i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digits(i + 1, 2) && s[i + 3] == ':' && digits(i + 4, 2);
}

// A missing required key is an error. A missing or null optional key gives an empty string. Any
// present non-string value, including null for a required key, is an error.
Result<std::string> string_field(const Json& obj, const char* key, bool required) {
    auto it = obj.find(key);
    if (it == obj.end() || (!required && it->is_null())) {
        if (required) return fail(fmt::format("missing field `{}`", key));
        return std::string{};
    }
    if (!it->is_string()) return fail(fmt::format("field `{}` is not a string", key));
    return it->get<std::string>();
}

// Reads the manifest. Nothing when it offers no newer version.
Result<std::optional<Offer>> read_manifest(std::string_view body, const semver::Version& running) {
    auto parsed = parse_json(body);
    if (!parsed) return fail("the update manifest is " + parsed.error());
    const Json& m = *parsed;
    if (!m.is_object()) return fail("the update manifest is not a JSON object");
    auto bad = [](const std::string& why) { return fail("the update manifest is not valid: " + why); };

    auto version_text = string_field(m, "version", true);
    if (!version_text) return bad(version_text.error());
    // A leading `v` is skipped only for parsing; offer.version keeps the text as written.
    std::string_view plain = *version_text;
    if (plain.starts_with('v')) plain.remove_prefix(1);
    auto version = semver::parse(plain);
    if (!version) return bad("version: " + version.error());

    Offer offer;
    offer.version = *version_text;
    // Null notes count as absent.
    if (auto it = m.find("notes"); it != m.end() && !it->is_null()) {
        if (!it->is_string()) return bad("field `notes` is not a string");
        offer.notes = it->get<std::string>();
    }
    // pub_date is optional and only its form is checked; it is not kept. A malformed date rejects
    // the manifest even when its version is not newer.
    auto date = string_field(m, "pub_date", false);
    if (!date) return bad(date.error());
    if (!date->empty() && !is_rfc3339(*date)) return bad("field `pub_date` is not an RFC 3339 date-time");

    // Precedence first, then build metadata as the tie-break. Example: running 1.2.0+5 and
    // manifest 1.2.0+10 compare equal by precedence, and 10 > 5 makes the manifest newer. Equal or
    // older gives an empty offer, which means up to date.
    auto order = semver::compare(*version, running);
    if (order == 0) order = compare_build(version->build, running.build);
    if (order <= 0) return std::optional<Offer>{};

    // Without `platforms`, the url and signature come from the top level of the manifest.
    const Json* entry = &m;
    if (auto p = m.find("platforms"); p != m.end() && !p->is_null()) {
        if (!p->is_object()) return bad("field `platforms` is not an object");
        entry = nullptr;
        for (auto key : kPlatformKeys) {
            auto e = p->find(std::string(key));
            // Entries without both keys are skipped rather than rejected; a value that is present
            // but not a string fails in string_field below.
            if (e != p->end() && e->is_object() && e->contains("url") && e->contains("signature")) {
                entry = &*e;
                break;
            }
        }
        if (!entry) return fail(fmt::format("the update manifest offers no package for {}", kPlatformKeys[0]));
    }
    auto url = string_field(*entry, "url", true);
    if (!url) return bad(url.error());
    auto signature = string_field(*entry, "signature", true);
    if (!signature) return bad(signature.error());
    offer.url = *url;
    offer.signature = *signature;
    return std::optional<Offer>{std::move(offer)};
}

// Both timeouts come from settings, so the manifest and the package download share them.
http::Client make_client(const Settings& s) {
    http::ClientOptions o;
    o.connect_timeout = s.connect_timeout;
    o.low_speed_time = s.stall_time;
    return http::Client(o);
}

// The manifest address: the configured endpoint, or QUILLOMAR_UPDATE_URL when that parses.
Result<std::string> endpoint_address(const Settings& s) {
    // An override that does not parse is ignored, and the configured endpoint stays.
    std::string endpoint = s.endpoint;
    if (auto over = env::get("QUILLOMAR_UPDATE_URL")) {
        if (auto parsed = Url::parse(*over)) endpoint = parsed->href();
    }
    auto parsed = Url::parse(endpoint);
    // The scheme is checked on the endpoint before placeholders are filled.
    if (!parsed || parsed->scheme() != "https")
        return fail("The configured updater endpoint must use a secure protocol like `https`.");
    auto filled = Url::parse(fill_placeholders(endpoint, s.version));
    if (!filled) return fail("the update endpoint is not a valid URL: " + filled.error());
    return filled->href();
}

// Answers an empty offer when the server has nothing newer.
Result<std::optional<Offer>> fetch_manifest(Updates& u, const http::Client& client, const std::string& address,
                                            const semver::Version& running) {
    http::Request req;
    req.url = address;
    req.headers = {{"Accept", "application/json"}};
    http::AnswerLimits limits;
    limits.cap = u.settings.max_manifest_bytes;
    // The request gives up once stop has begun.
    limits.cancelled = [&u] { return stopping(u); };
    auto answer = client.answer(req, limits);
    if (!answer) return fail(answer.error());
    // 204 means no update and is handled before the general success test.
    if (answer->status == 204) return std::optional<Offer>{};
    if (!http::is_success(answer->status)) return fail("Could not fetch a valid release JSON from the remote");
    // The size cap is checked only after the status was found successful.
    if (answer->too_large())
        return fail(fmt::format("the update manifest is larger than {} bytes", u.settings.max_manifest_bytes));
    if (answer->body_error) return fail(*answer->body_error);
    return read_manifest(answer->body, running);
}

// Accepts only a whole trimmed run of digits. An empty value, a sign, extra text or a number
// beyond 64 bits gives no length.
std::optional<std::uint64_t> read_length(const http::ResponseHead& head) {
    auto v = head.header("content-length");
    if (!v) return std::nullopt;
    std::string_view t = utf8::trim_ascii(*v);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
    return n;
}

// Downloads the package into the cache folder, sending progress notices while the check is
// manual, and verifies it. Answers the file's path.
Result<fs::path> download(Updates& u, const http::Client& client, const Offer& offer) {
    const Settings& s = u.settings;
    // An empty cache_dir from build_settings means no folder is available.
    if (s.cache_dir.empty()) return fail("the application cache folder is not available");
    const fs::path dir = s.cache_dir / kDownloadDir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(os_error_text(ec));
    // A fresh random name per download; data goes to `.part` and gets the final name only after
    // verification.
    const fs::path final_path = dir / ("update-" + ids::uuid_v4() + ".tar.gz");
    const fs::path part = fs::path(final_path.native() + ".part");
    // O_EXCL and O_NOFOLLOW make the open fail if the path already exists or is a symlink; the
    // file is readable by the owner only.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(last_os_error());
    // Closes the descriptor and deletes the `.part` file on every return path unless `keep` is set
    // after the rename.
    struct Cleanup {
        UniqueFd file;
        fs::path part;
        bool keep = false;
        ~Cleanup() {
            file.reset();
            std::error_code e;
            if (!keep) fs::remove(part, e);
        }
    } cleanup{UniqueFd(fd), part};

    http::Request req;
    req.url = offer.url;
    req.headers = {{"Accept", "application/octet-stream"}};
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    std::optional<Clock::time_point> last_notice;
    // Set by the callbacks when they end the transfer, and reported in preference to what stream
    // answers.
    std::string failure;  // our own reason to stop the transfer
    // Declared after cleanup, so the download record ends before the partial file is removed.
    Transfer transfer(u);
    // A stuck download may be ended for a fresh check while no byte comes.
    req.cancelled = [&u] { return restarting(u); };
    http::Sink sink;
    // Rejects a non-2xx status or an announced length over the cap before any body byte is
    // written.
    sink.on_headers = [&](const http::ResponseHead& head) -> Result<void> {
        if (head.status < 200 || head.status > 299)
            return fail(fmt::format("Download request failed with status: {} {}", head.status,
                                    http::reason_phrase(head.status)));
        // With no usable Content-Length, the size is only checked per chunk and no progress is
        // sent.
        total = read_length(head);
        if (total && *total > s.max_package_bytes)
            return fail(fmt::format("the update package is larger than {} bytes", s.max_package_bytes));
        return {};
    };
    sink.on_chunk = [&](std::string_view chunk) {
        // Stop and a restart requested by check_now both end the transfer at the next chunk.
        if (stopping(u) || restarting(u)) {
            failure = "the update check was stopped";
            return false;
        }
        // The count and sample are updated before the cap test, so the cap check sees the size
        // including this chunk and the file never exceeds the cap.
        received += chunk.size();
        transfer.got(received);
        if (received > s.max_package_bytes) {
            failure = fmt::format("the update package is larger than {} bytes", s.max_package_bytes);
            return false;
        }
        if (auto w = files::write_all(cleanup.file.get(), chunk); !w) {
            failure = w.error();
            return false;
        }
        // Percent of the announced length, rounded. Example: 3 MB of 12 MB gives 25.
        if (total && *total != 0) {
            const double pct = std::round(static_cast<double>(received) / static_cast<double>(*total) * 100.0);
            const auto now = Clock::now();
            // The first notice goes out at once, then at most one per progress_interval, and only
            // while the check is manual; suppressed notices do not restart the interval.
            if ((!last_notice || now - *last_notice >= s.progress_interval) && is_manual(u)) {
                last_notice = now;
                emit(u, Json{{"progress", pct}, {"state", "downloading"}, {"version", offer.version}});
            }
        }
        return true;
    };
    auto head = client.stream(req, sink);
    if (!failure.empty()) return fail(failure);
    if (!head) return fail(head.error());
    // A body shorter or longer than Content-Length is rejected.
    if (total && received != *total)
        return fail(fmt::format("the update package ended after {} of {} bytes", received, *total));
    // Flushed to disk and closed before verification, so the verified bytes are the ones renamed.
    if (::fsync(cleanup.file.get()) != 0) return fail(last_os_error());
    cleanup.file.reset();

    // Verification uses the offer's signature and the compiled public key on the `.part` file.
    if (auto v = verify_package(part, offer, s.pubkey); !v) return fail(v.error());
    fs::rename(part, final_path, ec);
    if (ec) return fail(os_error_text(ec));
    cleanup.keep = true;
    return final_path;
}

// Errors are ignored; the file may already be gone.
void remove_package(const std::optional<Pending>& p) {
    if (!p) return;
    std::error_code ec;
    fs::remove(p->package, ec);
}

// A user check queued on the lane: counted from the start so that `stop` waits for it, and
// let go however it ends (run, or dropped unrun when the runtime stops).
class LaneTask {
public:
    // Holds one unit of running_checks that check_now raised before spawning. A move empties the
    // source, so only the last holder gives it back.
    explicit LaneTask(Updates& u) : u_(&u) {}
    LaneTask(LaneTask&& o) noexcept : u_(std::exchange(o.u_, nullptr)) {}
    LaneTask& operator=(LaneTask&&) = delete;
    // Decrements and wakes tasks_cv whether the task ran or was dropped, which lets stop's wait
    // finish.
    ~LaneTask() {
        if (!u_) return;
        {
            std::lock_guard lock(u_->tasks_mu);
            --u_->running_checks;
        }
        u_->tasks_cv.notify_all();
    }

private:
    Updates* u_;
};

}  // namespace

// cache_dir stays empty when no cache folder is known; download and schedule both check for that.
Settings build_settings() {
    Settings s;
    s.version = std::string(config::compiled::version());
    s.endpoint = std::string(config::compiled::update_endpoint());
    s.pubkey = std::string(config::compiled::updater_pubkey());
    s.cache_dir = files::cache_dir().value_or(fs::path{});
    s.executable = running_executable();
    return s;
}

Updates::Updates(Settings s, Deps d) : settings(std::move(s)), deps(std::move(d)) {}

// Blocks until queued user checks have been let go.
Updates::~Updates() { stop(*this); }

// Reads only the text before the first dot, after any `v` prefixes and one `+`. Example: "v2.1.0"
// gives 2, while "2-rc.1" gives 0 because "2-rc" is not all digits. Overflow also gives 0.
std::uint64_t major_of(std::string_view version) {
    std::string_view head = version.substr(0, version.find('.'));
    while (head.starts_with('v')) head.remove_prefix(1);
    if (head.starts_with('+')) head.remove_prefix(1);
    if (head.empty() || head.find_first_not_of("0123456789") != head.npos) return 0;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), n);
    if (ec != std::errc{} || end != head.data() + head.size()) return 0;
    return n;
}

// Strips back-to-back leading "[major]" markers, then surrounding whitespace. Example: "  [major]
// Fixes  " becomes "Fixes". Text that ends up empty gives no notes.
std::optional<std::string> clean_notes(std::optional<std::string> notes) {
    if (!notes) return std::nullopt;
    std::string_view rest = utf8::trim_ascii_start(*notes);
    while (rest.starts_with("[major]")) rest.remove_prefix(7);
    rest = utf8::trim_ascii(rest);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

// Control bytes, DEL, `+` and non-ASCII bytes of the version are percent-encoded. Example:
// "1.0.0+build" becomes "1.0.0%2Bbuild".
std::string fill_placeholders(std::string_view endpoint, std::string_view version) {
    std::string encoded;
    for (unsigned char c : version) {
        if (c < 0x20 || c == 0x7F || c == '+' || c >= 0x80)
            encoded += fmt::format("%{:02X}", c);
        else
            encoded += static_cast<char>(c);
    }
    std::string out(endpoint);
    const std::pair<std::string_view, std::string_view> values[] = {
        {"current_version", encoded}, {"target", kTarget}, {"arch", detail::kArch}, {"bundle_type", kBundleType}};
    // Both the percent-encoded form `%7B%7Bname%7D%7D` and the literal `{{name}}` are replaced.
    for (const auto& [name, value] : values) replace_all(out, fmt::format("%7B%7B{}%7D%7D", name), value);
    for (const auto& [name, value] : values) replace_all(out, fmt::format("{{{{{}}}}}", name), value);
    return out;
}

// Without a stored status, the state is idle.
Json update_status(Updates& u) {
    std::lock_guard lock(u.status_mu);
    return u.status ? *u.status : Json{{"state", "idle"}};
}

// A missing callback counts as zero.
Json update_busy(Updates& u) {
    const std::size_t calls = u.deps.local_calls ? u.deps.local_calls() : 0;
    const std::size_t approvals = u.deps.pending_approvals ? u.deps.pending_approvals() : 0;
    return Json{{"approvals", approvals}, {"localCalls", calls}};
}

bool is_ready(Updates& u) {
    std::lock_guard lock(u.pending_mu);
    return u.pending.has_value();
}

// The manual flag is read before the terminal states clear it, so a manual check's final status is
// still sent. Ready is always sent, and clearing manual keeps later scheduled checks silent.
void set_status(Updates& u, Json status) {
    if (auto it = status.find("error"); it != status.end() && it->is_string())
        log_line("updater", it->get<std::string>());
    const std::string state = status.value("state", std::string{});
    {
        std::lock_guard lock(u.status_mu);
        u.status = status;
    }
    const bool manual = is_manual(u);
    if (manual || state == "ready") emit(u, status);
    if (state == "ready" || state == "error" || state == "upToDate") {
        std::lock_guard lock(u.manual_mu);
        u.manual = false;
    }
    if (state == "ready" && u.deps.set_update_ready) u.deps.set_update_ready(true);
}

// The manual mark is set first, so a check already running sends its later statuses to the page.
void check(Updates& u, bool user) {
    if (user) {
        std::lock_guard lock(u.manual_mu);
        u.manual = true;
    }
    std::optional<Json> stored;
    {
        std::lock_guard lock(u.status_mu);
        stored = u.status;
    }
    if (stored) {
        const std::string state = stored->value("state", std::string{});
        // While a package is ready or a check is in progress, no new check starts; a user only
        // gets the current status again. Error and upToDate let a new check run.
        if (state == "ready" || state == "checking" || state == "downloading") {
            if (user) emit(u, *stored);
            return;
        }
    }
    // Another check took the slot a moment ago: its statuses reach the page too.
    const CheckSlot slot(u);
    if (!slot.held()) return;
    set_status(u, Json{{"state", "checking"}});
    auto error_ending = [&u](std::string text) { set_status(u, Json{{"error", std::move(text)}, {"state", "error"}}); };

    const Settings& s = u.settings;
    auto address = endpoint_address(s);
    if (!address) return error_ending(address.error());
    // Missing key or platform fails before any network request.
    if (utf8::trim_ascii(s.pubkey).empty()) return error_ending(std::string(detail::kNoKey));
    if (detail::kPlatform.empty()) return error_ending(std::string(detail::kNoPlatform));
    auto running = semver::parse(s.version);
    if (!running) return error_ending("the running version is not a semantic version: " + running.error());

    const http::Client client = make_client(s);
    auto offer = fetch_manifest(u, client, *address, *running);
    if (!offer) return error_ending(offer.error());
    // Nothing newer: reports the running version.
    if (!*offer) return set_status(u, Json{{"state", "upToDate"}, {"version", s.version}});

    const Offer& o = **offer;
    // Progress 0 goes out before the first byte, since download may never send progress.
    set_status(u, Json{{"progress", 0}, {"state", "downloading"}, {"version", o.version}});
    auto package = download(u, client, o);
    // Clearing the status lets the fresh check queued by check_now pass the state test above
    // instead of being turned away by "downloading".
    if (!package && restarting(u)) {
        // Ended for a fresh check, which sends its own statuses from "checking" on.
        std::lock_guard lock(u.status_mu);
        u.status.reset();
        return;
    }
    if (!package) return error_ending(package.error());

    // The previous pending package is swapped out under the lock, and its file is deleted after
    // the lock is released.
    std::optional<Pending> replaced;
    {
        std::lock_guard lock(u.pending_mu);
        replaced = std::exchange(u.pending, Pending{o, *package});
    }
    remove_package(replaced);

    // Major when the major number rises, or when the notes are marked "[major]".
    bool major = major_of(o.version) > major_of(s.version);
    if (!major && o.notes) major = utf8::trim_ascii_start(*o.notes).starts_with("[major]");
    auto notes = clean_notes(o.notes);
    set_status(u, Json{{"current", s.version},
                       {"major", major},
                       {"notes", notes ? Json(*notes) : Json(nullptr)},
                       {"state", "ready"},
                       {"version", o.version}});
}

bool download_stuck(Updates& u) {
    std::lock_guard lock(u.tasks_mu);
    return stuck_locked(u, Clock::now());
}

// Join: a check runs and is not stuck, or a restart is already asked, so check sends the stored
// status on this thread. Fresh: the running download is stuck, so it is told to end and a new
// check is queued. Queue: nothing runs. Only fresh and queue count a task for stop.
void check_now(Updates& u) {
    enum class Way { join, queue, fresh } way = Way::queue;
    {
        std::lock_guard lock(u.tasks_mu);
        if (u.stopping) return;
        if (u.checking && !u.restart && stuck_locked(u, Clock::now()))
            way = Way::fresh;
        else if (u.checking)
            way = Way::join;
        if (way == Way::fresh) u.restart = true;  // the download ends at its next callback
        if (way != Way::join) ++u.running_checks;
    }
    if (way == Way::join) return check(u, true);  // sends the stored status and returns
    if (way == Way::fresh) log_line("updater", "the download is stuck; checking again");
    // The lane's one thread: a check ahead of this one has ended when it starts; one of the
    // schedule's is waited for here, never on the thread that asked.
    rt::runtime().lane("updates", 1).spawn([&u, fresh = way == Way::fresh, task = LaneTask(u)] {
        if (fresh) {
            std::unique_lock lock(u.tasks_mu);
            // Waits for the stuck check to release its slot in CheckSlot's destructor, or for
            // stop.
            u.tasks_cv.wait(lock, [&u] { return !u.checking || u.stopping; });
            if (u.stopping) return;
        }
        // If a scheduled check took the slot meanwhile, this one only joins it.
        check(u, true);
    });
}

void schedule(ipc::Context& ctx, Updates& u) {
    // Runs once at start: deletes packages and install leftovers from earlier runs.
    ctx.on_start([&u]() -> Result<void> {
        // Packages of an earlier run are never installed: only this run's checks fill `pending`.
        if (!u.settings.cache_dir.empty()) {
            std::error_code ec;
            fs::remove_all(u.settings.cache_dir / kDownloadDir, ec);
        }
        detail::remove_install_leftovers(u.settings.executable);
        return {};
    });
    // Scheduled checks are not manual, so they stay silent until ready; they are skipped once stop
    // has begun.
    ctx.loop("updates", ipc::Pace{u.settings.check_interval, u.settings.first_check_delay}, [&u](std::stop_token) {
        if (!stopping(u)) check(u, false);
    });
    ctx.on_stop([&u] { stop(u); });
}

// Wakes fresh tasks waiting for the slot, then blocks until every task counted by check_now has
// been let go.
void stop(Updates& u) {
    std::unique_lock lock(u.tasks_mu);
    u.stopping = true;
    u.tasks_cv.notify_all();
    u.tasks_cv.wait(lock, [&u] { return u.running_checks == 0; });
}

}  // namespace quillomar::updater

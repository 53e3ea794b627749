/*
 * Reads, writes and changes the preferences record. decode and encode convert between the file
 * text and Preferences, and load fills the record at start. The command functions copy the record,
 * modify the copy, save it and answer a fresh view. save_locked writes the file before it replaces
 * memory, so a failed write leaves the record untouched. read_update turns the command argument
 * into optional flags and accepts either a keyed object or a positional array.
 */
#include "prefs/prefs.hpp"

#include "core/download_name.hpp"

#include <fmt/format.h>

#include <array>
#include <set>

#include "core/env.hpp"
#include "core/files.hpp"
#include "ipc/args.hpp"

namespace quillomar::prefs {
namespace fs = std::filesystem;

namespace {

// The file holds four short values; anything this large is not ours and reads as bad.
constexpr std::uint64_t kMaxFileBytes = 16u << 20;

// The first four keys are used both in the file and in the page's JSON, so renaming one makes
// existing files lose that value; launchAtLogin appears only in the page's JSON, and
// resetDownloadDir only in updates.
constexpr std::string_view kDownloadDir = "downloadDir";
constexpr std::string_view kNotifyGenerations = "notifyGenerations";
constexpr std::string_view kNotifyAgent = "notifyAgent";
constexpr std::string_view kKeepRunning = "keepRunningWhenClosed";
constexpr std::string_view kLaunchAtLogin = "launchAtLogin";
constexpr std::string_view kResetDownloadDir = "resetDownloadDir";

// Takes only `mu`, so a reader calling get never waits behind a file write.
void replace_current(PrefsState& state, const Preferences& prefs) {
    std::lock_guard lock(state.mu);
    state.current = prefs;
}

// The save itself; the caller holds `state.save_mu`.
Result<void> save_locked(PrefsState& state, const Preferences& prefs) {
    // Checked first, so without a folder nothing is encoded or written.
    if (!state.file) return fail("no config directory");
    auto text = encode(prefs);
    if (!text) return std::unexpected(text.error());
    // Not a secret: a new file gets the usual permissions, not 0600.
    auto written = files::atomic_write(*state.file, *text, {.create_parents = true, .new_file_mode = std::nullopt});
    if (!written) return std::unexpected(written.error());
    // Memory changes only after the write has succeeded, so the record never holds a value the
    // file lacks.
    replace_current(state, prefs);
    return {};
}

bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

}  // namespace

std::optional<fs::path> file_path() {
    auto dir = files::config_dir();
    if (!dir) return std::nullopt;
    return *dir / "preferences.json";
}

Result<std::string> encode(const Preferences& prefs) {
    std::string dir = "null";
    if (prefs.download_dir) {
        // The native bytes are checked because the file must be UTF-8 JSON; a folder with other
        // bytes fails the whole save instead of producing a file that decode would reject.
        const std::string& raw = prefs.download_dir->native();
        if (!is_valid_utf8(raw)) return fail("path contains invalid UTF-8 characters");
        dir = json_quote(raw);
    }
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    // The doubled braces are fmt's escape for literal braces. With defaults the output is six
    // lines: an opening brace, then downloadDir null and three flags set to true, each line ending
    // in a comma except the last, then a closing brace.
    return fmt::format("{{\n  \"{}\": {},\n  \"{}\": {},\n  \"{}\": {},\n  \"{}\": {}\n}}", kDownloadDir, dir,
                       kNotifyGenerations, flag(prefs.notify_generations), kNotifyAgent, flag(prefs.notify_agent),
                       kKeepRunning, flag(prefs.keep_running_when_closed));
}

std::optional<Preferences> decode(std::string_view text) {
    // The parser would skip a byte-order mark; it is not JSON white space, so the file is bad.
    if (!is_valid_utf8(text) || starts_with_bom(text)) return std::nullopt;

    // The parser keeps the last of two equal keys; a repeated key makes the file bad instead.
    bool repeated = false;
    // `open` is the nesting depth, and only keys at depth 1 belong to the top-level object. So
    // {"a":1,"a":2} is rejected here, while {"a":{"b":1,"b":2}} passes this check.
    int open = 0;
    std::set<std::string> top_keys;
    const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start: ++open; break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end: --open; break;
            case Json::parse_event_t::key:
                if (open == 1 && !top_keys.insert(parsed.get<std::string>()).second) repeated = true;
                break;
            default: break;
        }
        // Returning true keeps every parsed value; the callback only watches events.
        return true;
    };
    Json doc;
    try {
        doc = Json::parse(text.begin(), text.end(), watch);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    // A top-level array, string or number parses without error but is not an object, so it is
    // rejected here.
    if (repeated || !doc.is_object()) return std::nullopt;

    Preferences prefs;
    // An absent key and a null both leave the default folder; any other type makes the whole file
    // bad.
    if (auto it = doc.find(kDownloadDir); it != doc.end()) {
        if (it->is_string())
            prefs.download_dir = fs::path(it->get<std::string>());
        else if (!it->is_null())
            return std::nullopt;
    }
    const std::array<std::pair<std::string_view, bool*>, 3> flags{{
        {kNotifyGenerations, &prefs.notify_generations},
        {kNotifyAgent, &prefs.notify_agent},
        {kKeepRunning, &prefs.keep_running_when_closed},
    }};
    for (const auto& [key, field] : flags) {
        auto it = doc.find(key);
        if (it == doc.end()) continue;
        // One wrong type rejects the whole file, so every other value falls back to its default as
        // well.
        if (!it->is_boolean()) return std::nullopt;
        *field = it->get<bool>();
    }
    return prefs;
}

void load(PrefsState& state) {
    // Starts from the defaults, so a missing file, a file larger than kMaxFileBytes or bad text
    // all leave the defaults in place.
    Preferences prefs;
    if (state.file)
        if (auto text = files::read_file(*state.file, kMaxFileBytes))
            if (auto read = decode(*text)) prefs = std::move(*read);
    replace_current(state, prefs);
}

Preferences get(PrefsState& state) {
    std::lock_guard lock(state.mu);
    return state.current;
}

Result<void> save(PrefsState& state, const Preferences& prefs) {
    std::lock_guard lock(state.save_mu);
    return save_locked(state, prefs);
}

// The folder downloads really go to, so the Settings page never shows another one.
fs::path effective_download_dir(const Preferences& prefs) { return download_name::download_dir(prefs.download_dir); }

PreferencesView get_preferences(PrefsState& state, platform::Autostart& login) {
    PreferencesView view;
    view.prefs = get(state);
    view.effective_download_dir = effective_download_dir(view.prefs);
    // A failed autostart query is shown as off instead of failing the command.
    view.launch_at_login = login.is_enabled().value_or(false);
    return view;
}

Result<PreferencesView> set_preferences(PrefsState& state, platform::Autostart& login,
                                        const PreferencesUpdate& update) {
    {
        // `save_mu` is held from the copy to the replacement, so a concurrent choose_download_dir
        // cannot copy the old record and then save over this change.
        std::lock_guard save_lock(state.save_mu);
        Preferences next = get(state);
        if (update.notify_generations) next.notify_generations = *update.notify_generations;
        if (update.notify_agent) next.notify_agent = *update.notify_agent;
        if (update.keep_running_when_closed) next.keep_running_when_closed = *update.keep_running_when_closed;
        // Only an explicit true clears the folder; false or absent keeps it.
        if (update.reset_download_dir.value_or(false)) next.download_dir.reset();

        // Switched before the save and inside `save_mu`, so two toggles run in order. On failure
        // it returns before the save, so none of the flags in the same update are stored.
        if (update.launch_at_login) {
            auto switched = *update.launch_at_login ? login.enable() : login.disable();
            if (!switched) return fail("couldn't change launch at login: " + switched.error());
        }
        if (auto saved = save_locked(state, next); !saved) return std::unexpected(saved.error());
    }
    // Built after `save_mu` is released, from a fresh read of the record, so the view may include
    // a change that another request made in between.
    return get_preferences(state, login);
}

Result<PreferencesView> choose_download_dir_with(PrefsState& state, platform::Autostart& login,
                                                 const std::optional<fs::path>& chosen) {
    if (chosen) {
        std::lock_guard save_lock(state.save_mu);
        Preferences next = get(state);
        // Stored as the picker gave it, without checking that the folder exists or can be written.
        next.download_dir = *chosen;
        if (auto saved = save_locked(state, next); !saved) return std::unexpected(saved.error());
    }
    return get_preferences(state, login);
}

OrderedJson to_json(const PreferencesView& view) {
    OrderedJson out = OrderedJson::object();
    // A chosen folder is sent as its text and none as JSON null, so the page can tell the default
    // from a chosen folder.
    out[kDownloadDir] = view.prefs.download_dir ? OrderedJson(files::path_text(*view.prefs.download_dir)) : nullptr;
    out[kNotifyGenerations] = view.prefs.notify_generations;
    out[kNotifyAgent] = view.prefs.notify_agent;
    out[kKeepRunning] = view.prefs.keep_running_when_closed;
    out["effectiveDownloadDir"] = files::path_text(view.effective_download_dir);
    out[kLaunchAtLogin] = view.launch_at_login;
    return out;
}

Result<PreferencesUpdate> read_update(const Json& value) {
    PreferencesUpdate update;
    // The order is part of the array form: element i fills entry i.
    const std::array<std::pair<std::string_view, std::optional<bool>*>, 5> fields{{
        {kNotifyGenerations, &update.notify_generations},
        {kNotifyAgent, &update.notify_agent},
        {kKeepRunning, &update.keep_running_when_closed},
        {kLaunchAtLogin, &update.launch_at_login},
        {kResetDownloadDir, &update.reset_download_dir},
    }};
    const auto read_one = [](const Json& v, std::optional<bool>& out) -> Result<void> {
        // A null leaves the field unset, the same as a missing key.
        if (v.is_null()) return {};
        auto b = ipc::as_bool(v);
        if (!b) return std::unexpected(b.error());
        out = *b;
        return {};
    };

    if (value.is_object()) {
        for (const auto& [key, field] : fields) {
            auto it = value.find(key);
            if (it == value.end()) continue;
            if (auto r = read_one(*it, *field); !r) return std::unexpected(r.error());
        }
        return update;
    }
    if (value.is_array()) {
        // The record's fields in declared order, as a sequence reader takes them.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // `i` is the number of elements read so far; a three-element array fails here with
            // "invalid length 3".
            if (i >= value.size())
                return fail(fmt::format("invalid length {}, expected struct PreferencesUpdate with 5 elements", i));
            if (auto r = read_one(value[i], *fields[i].second); !r) return std::unexpected(r.error());
        }
        // Checked only after all five have been read, so a six-element array reports "invalid
        // length 6".
        if (value.size() > fields.size())
            return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        return update;
    }
    // Any other type, such as a string or a number, gets the mismatch text.
    return fail(ipc::mismatch(value, "struct PreferencesUpdate"));
}

}  // namespace quillomar::prefs

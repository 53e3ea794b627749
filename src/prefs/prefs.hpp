// The user's preferences: one record in memory for the whole process and in
// `preferences.json` in the application configuration folder, plus the answers of the
// Settings page's three commands.
//
// Every change is copy, modify, save, then replace in memory, all under the state's save
// lock, so two changes at once never lose one. The record's own lock is held only to copy it
// out or to replace it, never across a file write or a start-at-login call. Start at login
// is never stored in the file: it is asked of platform::Autostart each time.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/autostart.hpp"

namespace quillomar::ipc {
class Context;
}  // namespace quillomar::ipc

namespace quillomar::prefs {

// The module's entry point: the record PrefsState (at `file`), the preference commands and the
// start step that loads the file. Needs the record platform::Autostart.
void install(ipc::Context& ctx, std::optional<std::filesystem::path> file);

struct Preferences {
    std::optional<std::filesystem::path> download_dir;  // none: the default folder
    bool notify_generations = true;
    bool notify_agent = true;
    bool keep_running_when_closed = true;

    bool operator==(const Preferences&) const = default;
};

// The shared record. `file` is where the preferences are stored (`file_path()` at start-up);
// none when there is no configuration folder, and then every save fails.
struct PrefsState {
    explicit PrefsState(std::optional<std::filesystem::path> path) : file(std::move(path)) {}

    const std::optional<std::filesystem::path> file;

    std::mutex mu;  // guards `current`; held only to copy or replace it
    Preferences current;

    std::mutex save_mu;  // one change at a time, from its copy to the file's replacement
};

// The answer of get_preferences, set_preferences and choose_download_dir.
struct PreferencesView {
    Preferences prefs;
    std::filesystem::path effective_download_dir;
    bool launch_at_login = false;
};

// An update from the Settings page; none leaves a value alone.
struct PreferencesUpdate {
    std::optional<bool> notify_generations{};
    std::optional<bool> notify_agent{};
    std::optional<bool> keep_running_when_closed{};
    std::optional<bool> launch_at_login{};     // switched through platform::Autostart, never stored
    std::optional<bool> reset_download_dir{};  // true clears the chosen folder
};

// The title of the folder picker that precedes `choose_download_dir_with`.
inline constexpr std::string_view kChooseDownloadDirTitle = "Choose where Quillomar saves downloads";

// The configuration folder joined with "preferences.json"; none without that folder.
std::optional<std::filesystem::path> file_path();

// The file's exact text: "{", one line per key in declared order indented by two spaces,
// "}", no final line break. Fails for a download folder that is not valid UTF-8.
Result<std::string> encode(const Preferences& prefs);
// Reads the file's text. Nothing (so: all defaults) for text that is not UTF-8, not exactly
// one JSON object, repeats a key, or has a value of the wrong type; missing keys take their
// defaults and other keys are ignored.
std::optional<Preferences> decode(std::string_view text);

// Replaces the record with the file's content, or the defaults when the file is missing or
// bad. Reports nothing and leaves a bad file as it is.
void load(PrefsState& state);
// A copy of the current record.
Preferences get(PrefsState& state);
// Writes `prefs` to the file (atomically, creating its folders), then makes it the current
// record. Errors: "no config directory", the file system's text, or the encoding's text;
// a failed save changes nothing.
Result<void> save(PrefsState& state, const Preferences& prefs);

// Where downloads go: the chosen folder, else "Quillomar" in the user's Downloads folder, or
// in the temporary folder when there is none. Not created here.
std::filesystem::path effective_download_dir(const Preferences& prefs);

PreferencesView get_preferences(PrefsState& state, platform::Autostart& login);
// Applies the flags and the reset to a copy, switches start at login when asked (failure:
// "couldn't change launch at login: " + reason, nothing saved), saves, answers the view.
// A start-at-login change stays in effect when the save after it fails.
Result<PreferencesView> set_preferences(PrefsState& state, platform::Autostart& login, const PreferencesUpdate& update);
// The rest of choose_download_dir after the picker: a chosen folder is saved as it is given;
// none (cancelled) changes nothing. Answers the view.
Result<PreferencesView> choose_download_dir_with(PrefsState& state, platform::Autostart& login,
                                                 const std::optional<std::filesystem::path>& chosen);

// The view as the page gets it: downloadDir, notifyGenerations, notifyAgent,
// keepRunningWhenClosed, effectiveDownloadDir, launchAtLogin, in that order.
OrderedJson to_json(const PreferencesView& view);

// Reads the `update` argument: an object of optional booleans (null counts as absent, other
// keys are ignored) or an array of exactly five in the order notifyGenerations, notifyAgent,
// keepRunningWhenClosed, launchAtLogin, resetDownloadDir. The error is the bare cause, as
// `ipc::ArgReader::value` expects: "invalid type: string \"x\", expected a boolean".
Result<PreferencesUpdate> read_update(const Json& value);

}  // namespace quillomar::prefs

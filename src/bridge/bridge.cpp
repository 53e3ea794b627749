#include "bridge/bridge.hpp"

#include <array>

#include "embedded/kBridgeTemplate.hpp"

namespace quillomar::bridge {

namespace {

// The shell's own version, the same as in the windows' user agent; not the app version.
constexpr std::string_view kShellVersion = "0.1.0";

// Desktop features the page may use; nothing on the native side reads them.
constexpr std::array<std::string_view, 15> kCapabilities = {
    "openExternal",       "deepLink",     "downloads",     "revealDownload", "externalAuth",
    "deviceRegistration", "localFolders", "multiFolders",  "folderTargets",  "backgroundWriteBack",
    "localApprovals",     "updates",      "agentReadOnly", "language",       "localAgentImport",
};

void replace_once(std::string& text, std::string_view placeholder, std::string_view value) {
    if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
}

std::string build_script() {
    std::string script(embedded::kBridgeTemplate);
    replace_once(script, "__QUILLOMAR_VERSION__", kShellVersion);
    Json names = Json::array();
    for (auto name : kCapabilities) names.push_back(std::string(name));
    replace_once(script, "__QUILLOMAR_CAPABILITIES__", dump_compact(names));
    return script;
}

}  // namespace

std::string init_script() {
    static const std::string script = build_script();
    return script;
}

std::string emit_js(std::string_view kind, const Json& payload) {
    std::string js = "window.__quillomarRorovadEmit && window.__quillomarRorovadEmit(";
    js += json_quote(kind);
    js += ", ";
    js += dump_compact(payload);
    js += ");";
    return js;
}

}  // namespace quillomar::bridge

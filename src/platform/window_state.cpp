/*
 * Saves and restores window geometry keyed by window label, as a pretty-printed JSON object in a
 * file under the config directory. Encoding writes all six fields of each state. Decoding skips
 * whatever is malformed instead of failing, so a damaged file yields fewer entries or none.
 * Loading and saving hold one shared mutex, so within this process a read never overlaps a write.
 */
#include "platform/window_state.hpp"

#include "core/files.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "core/json.hpp"

namespace quillomar::platform {
namespace {

std::mutex g_file_mu;

// Returns a value only when the key exists with the exact JSON type; integers outside ±1,000,000
// count as missing, so a stored width of 5000000 reads as absent.
template <class T>
std::optional<T> field(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean()) return std::nullopt;
        return it->template get<bool>();
    } else {
        if (!it->is_number_integer()) return std::nullopt;
        auto v = it->template get<long long>();
        if (v < -1'000'000 || v > 1'000'000) return std::nullopt;
        return static_cast<int>(v);
    }
}

}  // namespace

std::string encode_window_states(const WindowStates& states) {
    OrderedJson root = OrderedJson::object();
    for (const auto& [label, s] : states) {
        OrderedJson o;
        o["width"] = s.width;
        o["height"] = s.height;
        o["x"] = s.x;
        o["y"] = s.y;
        o["maximized"] = s.maximized;
        o["fullscreen"] = s.fullscreen;
        root[label] = std::move(o);
    }
    return dump_pretty(root, 2);
}

WindowStates decode_window_states(std::string_view text) {
    WindowStates out;
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return out;
    for (const auto& [label, v] : parsed->items()) {
        if (!v.is_object()) continue;
        auto w = field<int>(v, "width"), h = field<int>(v, "height");
        // An entry without a positive width and height is dropped whole; position then falls back
        // to 0 and the flags to false.
        if (!w || !h || *w <= 0 || *h <= 0) continue;
        WindowState s;
        s.width = *w;
        s.height = *h;
        s.x = field<int>(v, "x").value_or(0);
        s.y = field<int>(v, "y").value_or(0);
        s.maximized = field<bool>(v, "maximized").value_or(false);
        s.fullscreen = field<bool>(v, "fullscreen").value_or(false);
        out.emplace(label, s);
    }
    return out;
}

WindowStates load_window_states(const std::filesystem::path& config_dir) {
    std::lock_guard lock(g_file_mu);
    std::ifstream in(config_dir / kWindowStateFile, std::ios::binary);
    // A missing or unreadable file gives an empty map, the same as having no saved states.
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return decode_window_states(ss.str());
}

Result<void> save_window_states(const std::filesystem::path& config_dir, const WindowStates& states) {
    std::lock_guard lock(g_file_mu);
    std::error_code ec;
    std::filesystem::create_directories(config_dir, ec);
    // A failure to create the directory is returned as the error text before any write is tried.
    if (ec) return fail(os_error_text(ec));
    return files::atomic_write(config_dir / kWindowStateFile, encode_window_states(states));
}

}  // namespace quillomar::platform

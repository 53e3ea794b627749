/*
 * Writes, removes and inspects an XDG autostart desktop entry that runs the current executable at
 * login. autostart_entry_text builds the entry, quoting the executable with quote_exec_arg and
 * flattening values with one_line. XdgAutostart writes the entry atomically to <dir>/<id>.desktop,
 * removes it, or reads it back to decide whether it is enabled. Both enable and disable also
 * unlink a stale <id>.desktop.tmp beside it.
 */
#include "platform/autostart.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/files.hpp"

namespace quillomar::platform {
namespace {

// Desktop Entry Exec quoting: always quoted, with ", `, $ and \ escaped; then the
// string-value escaping doubles every backslash once more.
std::string quote_exec_arg(const std::string& arg) {
    // Example: /opt/my$app becomes "/opt/my\$app" after the first pass and "/opt/my\\$app" after
    // the second.
    std::string q = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
        q += c;
    }
    q += '"';
    std::string out;
    // The second pass also doubles %, which the Exec key reserves for field codes.
    for (char c : q) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

std::string one_line(std::string_view s) {
    std::string out;
    // Carriage returns and newlines become spaces, so a value cannot start another key line in the
    // entry.
    for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

class XdgAutostart final : public Autostart {
public:
    XdgAutostart(std::filesystem::path dir, std::string id, std::string name, std::filesystem::path exec)
        : dir_(std::move(dir)), id_(std::move(id)), name_(std::move(name)), exec_(std::move(exec)) {}

    Result<void> enable() override {
        // The entry is written atomically and missing parent folders are created, so the autostart
        // folder need not exist yet.
        auto written = files::atomic_write(file(), autostart_entry_text(name_, exec_),
                                           files::WriteOptions{.create_parents = true, .new_file_mode = std::nullopt});
        if (!written) return written;
        drop_old_temp();
        return {};
    }

    Result<void> disable() override {
        // Removing a file that does not exist is not an error, so disabling twice succeeds.
        std::error_code ec;
        std::filesystem::remove(file(), ec);
        if (ec) return fail(os_error_text(ec));
        drop_old_temp();
        return {};
    }

    Result<bool> is_enabled() override {
        std::error_code ec;
        // A missing file means disabled; only a failed existence check is an error.
        if (!std::filesystem::exists(file(), ec)) {
            if (ec) return fail(os_error_text(ec));
            return false;
        }
        std::ifstream in(file());
        if (!in) return fail(last_os_error());
        std::string line;
        while (std::getline(in, line)) {
            // Only these exact lines disable an entry that is present; any other content counts as
            // enabled.
            if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
        }
        return true;
    }

private:
    std::filesystem::path file() const { return dir_ / (id_ + ".desktop"); }
    // Earlier versions wrote the entry through this name and left it behind when they failed.
    void drop_old_temp() const { ::unlink((dir_ / (id_ + ".desktop.tmp")).c_str()); }
    std::filesystem::path dir_;
    std::string id_, name_;
    std::filesystem::path exec_;
};

}  // namespace

std::string autostart_entry_text(std::string_view app_name, const std::filesystem::path& exec) {
    std::ostringstream o;
    o << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Version=1.0\n"
      << "Name=" << one_line(app_name) << "\n"
      << "Exec=" << one_line(quote_exec_arg(exec.string())) << "\n"
      << "Terminal=false\n"
      << "X-GNOME-Autostart-enabled=true\n";
    return o.str();
}

std::unique_ptr<Autostart> make_xdg_autostart(std::filesystem::path dir, std::string app_id, std::string app_name,
                                              std::filesystem::path exec) {
    return std::make_unique<XdgAutostart>(std::move(dir), std::move(app_id), std::move(app_name), std::move(exec));
}

std::filesystem::path current_executable() {
    std::error_code ec;
    // On any error an empty path is returned, which relaunch reports as a failure.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

}  // namespace quillomar::platform

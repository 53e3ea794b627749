/*
 * Records compatibility-probe reports when QUILLOMAR_PROBE is set. report_probe takes the "d"
 * query value of a probe address and escapes control bytes so it stays one line. It then prints
 * the line with a prefix on standard output and appends it to the file named by
 * QUILLOMAR_PROBE_OUT. Both variables are read at every call. script returns the embedded page
 * script.
 */
#include "navigation/probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "core/env.hpp"
#include "embedded/kProbeScript.hpp"

namespace quillomar::probe {

bool enabled() { return env::get("QUILLOMAR_PROBE").has_value(); }

std::string_view script() { return embedded::kProbeScript; }

std::optional<std::string> report_text(const Url& url) {
    // Only the first "d" pair counts; later ones are ignored.
    for (auto& [key, value] : url.query_pairs())
        if (key == "d") return std::move(value);
    return std::nullopt;
}

std::string one_line(std::string_view report) {
    std::string out;
    out.reserve(report.size());
    for (unsigned char c : report) {
        if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\u{:04x}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

void report_probe(const Url& url) {
    if (!enabled()) return;
    auto report = report_text(url);
    if (!report) return;
    const std::string line = one_line(*report) + "\n";
    // The byte count 11 must match the length of the literal prefix.
    std::fwrite("[m0-probe] ", 1, 11, stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushing makes each report appear at once even when standard output is a pipe or file.
    std::fflush(stdout);
    auto out = env::get("QUILLOMAR_PROBE_OUT");
    if (!out) return;
    // O_APPEND puts every write at the current end even with several writers, and O_CLOEXEC keeps
    // the descriptor out of child processes.
    int fd = ::open(out->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    // One write call per line, so reports of several windows never interleave.
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

}  // namespace quillomar::probe

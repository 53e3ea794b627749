// The compatibility probe: a page script that measures the web view, and the recording of
// its reports. Everything is off unless QUILLOMAR_PROBE is set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/url.hpp"

namespace quillomar::probe {

// Whether QUILLOMAR_PROBE is set (any value, the empty text included).
bool enabled();

// The page script, for the top frame of the main and numbered windows.
std::string_view script();

// The report a probe address carries: the value of its first "d" query pair, form-decoded;
// nothing without one.
std::optional<std::string> report_text(const Url& url);

// The report as one line: control characters (which a report as JSON text never holds raw)
// are written as \u00XX, so a page cannot start lines of its own.
std::string one_line(std::string_view report);

// Records a cancelled quillomar-probe navigation: "[m0-probe] REPORT" on standard output and
// REPORT appended to the file QUILLOMAR_PROBE_OUT names (created 0666 before the umask;
// failures ignored). Does nothing unless the probe is enabled, so pages cannot write to
// either while it is off. Never fails.
void report_probe(const Url& url);

}  // namespace quillomar::probe

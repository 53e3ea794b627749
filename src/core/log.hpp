// One line on standard error with a bracketed module prefix: log_line("sync", "...")
// prints "[sync] ...". No log file, no levels.
#pragma once

#include <string_view>

namespace quillomar {

void log_line(std::string_view module, std::string_view message);

}  // namespace quillomar

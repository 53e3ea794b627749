#include "core/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace quillomar {

void log_line(std::string_view module, std::string_view message) {
    static std::mutex mu;
    std::string line;
    line.reserve(module.size() + message.size() + 4);
    line += '[';
    line += module;
    line += "] ";
    line += message;
    line += '\n';
    // One write per line so lines from several threads never interleave.
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace quillomar

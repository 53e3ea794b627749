/*
 * Finds a node executable, writes the JSON input to a temporary file and runs the script through
 * popen with that file as standard input. It then parses the collected standard output as JSON.
 * The temporary file is removed on every return after it is created.
 */
#include "support/node_script.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quillomar::test {

namespace {

// The node executable on PATH (or /usr/bin/node); empty when there is none.
std::string find_node() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    // The fallback directories are searched after PATH. Empty segments, as in "/a::/b" or an unset
    // PATH, are skipped rather than read as the current directory.
    dirs += ":/usr/bin:/usr/local/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/node";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace

Result<Json> run_node_script(const std::string& script_rel, const Json& input) {
    const std::string node = find_node();
    if (node.empty()) return fail("node (Node.js) is not installed: the differential test needs it");
    const std::string script = (std::filesystem::path(QM_SOURCE_DIR) / script_rel).string();
    if (!std::filesystem::exists(script)) return fail("missing script " + script);

    char tmpl[] = "/tmp/qm_node_input_XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return fail("mkstemp: " + last_os_error());
    ::close(fd);
    const std::string input_path = tmpl;
    {
        std::ofstream out(input_path, std::ios::binary);
        out << dump_compact(input);
    }
    const std::string command = shell_quote(node) + " " + shell_quote(script) + " < " + shell_quote(input_path);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        std::filesystem::remove(input_path);
        return fail("popen: " + last_os_error());
    }
    std::string output;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    // pclose gives the raw wait status, so an exit code of 1 shows up as 256 on Linux.
    const int status = ::pclose(pipe);
    std::filesystem::remove(input_path);
    if (status != 0) return fail("node exited with status " + std::to_string(status));
    return parse_json(output);
}

}  // namespace quillomar::test

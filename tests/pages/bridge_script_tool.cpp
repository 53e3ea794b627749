// Prints the bridge script for the page tests, or with `emit KIND_HEX TEXT_HEX` the notice
// script for that kind with the payload {"text": TEXT}. Hex lets the tests pass any bytes,
// invalid UTF-8 included.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "bridge/bridge.hpp"

namespace {

bool unhex(std::string_view hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(std::string(hex.substr(i, 2)).c_str(), "%2x", &value) != 1) return false;
        out.push_back(static_cast<char>(value));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quillomar;
    if (argc == 1) {
        std::cout << bridge::init_script();
        return 0;
    }
    std::string kind, text;
    if (argc == 4 && std::string_view(argv[1]) == "emit" && unhex(argv[2], kind) && unhex(argv[3], text)) {
        std::cout << bridge::emit_js(kind, Json{{"text", text}});
        return 0;
    }
    std::cerr << "usage: bridge_script_tool [emit KIND_HEX TEXT_HEX]\n";
    return 2;
}

// Values compiled in by the build (cmake/EmbedConfig.cmake): the deployment's settings and
// the text of every capability file, so that nothing is read from disk at run time.
#pragma once

#include <span>
#include <string_view>

namespace quillomar::config::compiled {

struct CapabilityFile {
    std::string_view name;  // file name, e.g. "remote.json"
    std::string_view text;  // JSON, with the service host already filled in
};

std::string_view version();          // the program's version (the project version)
std::string_view update_endpoint();  // QUILLOMAR_UPDATE_ENDPOINT
std::string_view updater_pubkey();   // QUILLOMAR_UPDATER_PUBKEY, empty when the build has none
std::string_view maker();            // QUILLOMAR_MAKER
std::string_view service_host();     // host of QUILLOMAR_PRODUCTION_URL, lower case, without "www."
// In file-name order.
std::span<const CapabilityFile> capability_files();

}  // namespace quillomar::config::compiled

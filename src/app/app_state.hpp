// The app layer's own state record: the sign-in return address, the last in-app address per
// window, the numbered-window counter and the writer of the last address.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/store_writer.hpp"
#include "core/url.hpp"
#include "navigation/sign_in.hpp"

namespace quillomar {

struct AppState {
    navigation::SignInState sign_in;  // the return address of a browser sign-in

    std::mutex last_urls_mu;
    std::map<std::string, Url> last_urls;  // window label -> last in-app address

    std::atomic<std::uint32_t> window_seq{0};

    // Writes the last address off the main thread; flushed when the program stops.
    files::StoreWriter writer;
};

}  // namespace quillomar

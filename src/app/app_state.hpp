// The app layer's own state record: the sign-in return address, the last in-app address per
// window and the numbered-window counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/url.hpp"
#include "navigation/sign_in.hpp"

namespace quillomar {

struct AppState {
    navigation::SignInState sign_in;  // the return address of a browser sign-in

    std::mutex last_urls_mu;
    std::map<std::string, Url> last_urls;  // window label -> last in-app address

    std::atomic<std::uint32_t> window_seq{0};
};

}  // namespace quillomar

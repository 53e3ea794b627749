// The activity module's state record and the device registration it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace quillomar::activity {

// This computer's registration at the service. The token authenticates every API call
// ("X-Device-Token") and never goes to logs or to the page.
struct Device {
    std::string device_id;
    std::string user_id;
    std::string token;

    friend bool operator==(const Device&, const Device&) = default;
};

// Event ids already turned into notifications: a set for lookups and the same ids in arrival
// order, so the oldest leaves first once the capacity is reached.
struct SeenEvents {
    std::set<std::string> ids;
    std::deque<std::string> order;
};

// Created empty at start-up and owned by the App for the whole process. One lock per field,
// each taken alone (device before since when one operation needs both) and never held
// across a secret-store call, a request or a wait. The one exception is `registration_mu`:
// it orders whole registration changes (secret store and memory together), so that a late
// clear cannot undo a newer registration. It is taken first and never during a request.
struct Activity {
    std::mutex click_targets_mu;
    std::map<std::int32_t, std::string> click_targets;  // notification id -> site path

    std::mutex seen_mu;
    SeenEvents seen;

    std::mutex device_mu;
    std::optional<Device> device;

    std::mutex since_mu;
    std::optional<std::string> since;  // server time of the last good activity answer

    std::atomic<std::int32_t> next_notification_id{0};

    std::mutex registration_mu;
};

}  // namespace quillomar::activity

// The activity feed: its state record (notification click targets, events already shown).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/notifications.hpp"

namespace quillomar::activity {

// Event ids already turned into notifications: a set for lookups and the same ids in arrival
// order, so the oldest leaves first once the capacity is reached.
struct SeenEvents {
    std::set<std::string> ids;
    std::deque<std::string> order;
};

// Created empty at start-up and owned by the App for the whole process. One lock per field,
// each taken alone and never held across a request or a wait.
struct Activity {
    std::mutex click_targets_mu;
    std::map<std::int32_t, std::string> click_targets;  // notification id -> site path

    std::mutex seen_mu;
    SeenEvents seen;

    std::atomic<std::int32_t> next_notification_id{0};

    // Where notifications go: the desktop's server unless a test hands in its own.
    platform::Notifications* notifications = &platform::desktop_notifications();
};

}  // namespace quillomar::activity

// Desktop notifications behind one interface, and the desktop's own: the freedesktop
// notification server through libnotify, with the "default" action standing for a click.
//
// Which notifications a user sees is the desktop's business: GNOME and KDE let the user turn
// notifications off per application, and a program cannot read that switch. What the program
// can tell is whether a notification server answers at all; that is `available`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace quillomar::platform {

class Notifications {
public:
    virtual ~Notifications() = default;
    // Whether a notification can be shown at all.
    virtual bool available() const = 0;
    // Posts a notification (any thread). False when it was not handed over.
    virtual bool show(const std::string& identifier, const std::string& title, const std::string& body) = 0;
};

// Called with the identifier given to `show` when the user clicks that notification. May be
// called on any thread (today: the main thread, where the GLib loop delivers D-Bus signals).
using NotificationClickHandler = std::function<void(const std::string& identifier)>;

// The desktop's notification server. One per process, as libnotify's connection is.
class DesktopNotifications final : public Notifications {
public:
    // Main thread, once at start-up: introduces the program as `app_name`, stores `on_click`
    // (the first handler stored stays) and asks the session bus for a notification server
    // without waiting for the answer. With one it becomes available; without one, it prints
    // "[notify] no notification server; notifications are off".
    void init(const std::string& app_name, NotificationClickHandler on_click);

    // Until the server has answered, a caller off the main thread waits for the answer (at
    // most kServerWait); the main thread never waits and hears false meanwhile.
    bool available() const override;
    static constexpr std::chrono::milliseconds kServerWait{10'000};

    // The D-Bus call runs on the main thread; a default "message-new-instant" sound and a
    // "default" action. False when not available or the server refused it ("[notify] not
    // shown: ..." on standard error).
    bool show(const std::string& identifier, const std::string& title, const std::string& body) override;

    // Called with the server's answer, on the main thread.
    void answered(bool server);

private:
    std::atomic<bool> available_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool asking_ = false;  // a question is under way
};

DesktopNotifications& desktop_notifications();

}  // namespace quillomar::platform

// Desktop notifications through the freedesktop notification server (libnotify), with the
// "default" action standing for a click on the notification.
//
// Which notifications a user sees is the desktop's business: GNOME and KDE let the user turn
// notifications off per application, and a program cannot read that switch. What the program
// can tell is whether a notification server answers at all; that is `STATUS`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace quillomar::mac_notify {

// 0: not set up (no notification server answered, or `init` has not run); 1: usable.
extern std::atomic<std::uint8_t> STATUS;

// Called with the identifier given to `show` when the user clicks that notification. May be
// called on any thread (today: the main thread, where the GLib loop delivers D-Bus signals).
using ClickHandler = std::function<void(const std::string& identifier)>;

// Main thread, once at start-up: asks the session bus for a notification server. With one,
// stores `on_click` (the first handler stored stays) and sets STATUS to 1; without one,
// prints "[notify] no notification server; notifications are off" and leaves STATUS at 0.
void init(ClickHandler on_click);

// Posts a notification (any thread; the D-Bus call runs on the main thread) with a default
// "message-new-instant" sound and a "default" action. False when STATUS is 0 or the server
// refused it ("[notify] not shown: ..." on standard error).
bool show(const std::string& identifier, const std::string& title, const std::string& body);

}  // namespace quillomar::mac_notify

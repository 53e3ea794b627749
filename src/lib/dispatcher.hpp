// The page's commands: the one table of the forty names, how each reads its arguments,
// whether it runs on the main thread or as a task, and the operation behind it.
#pragma once

#include "platform/ipc.hpp"

namespace quillomar::platform {
class App;
}

namespace quillomar::dispatcher {

// Answers the call exactly once: at once for a synchronous command, from a task for an
// asynchronous one. A granted name outside the table is refused with "Command X not found".
void dispatch(platform::App& app, platform::Call call, platform::Reply reply);

// Whether a command runs as a task (argument reading included).
bool is_async(std::string_view command);

}  // namespace quillomar::dispatcher

// Evaluating a script later in one given web view, from any thread (a download's notice when
// the download ends). The view is kept alive until the last copy of the sink is gone, and the
// script runs only while the view still shows in a window of the app.
#pragma once

#include <functional>
#include <string>

namespace quillomar::platform {

class App;
class Window;

// The sink of the web view `window` shows now (main thread); empty when it shows none.
std::function<void(const std::string& script)> script_sink(App& app, const Window& window);

}  // namespace quillomar::platform

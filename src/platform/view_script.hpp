// Evaluating a script later in one given web view, from any thread (a download's notice when
// the download ends). The view is kept alive until the last copy of the sink is gone, and the
// script runs only while the view still shows in a window of the app.
#pragma once

#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace quillomar::platform {

class App;

std::function<void(const std::string& script)> script_sink(App& app, WebKitWebView* view);

}  // namespace quillomar::platform

// The `qmlocal` scheme in the web views: the plain handler of the local-files module behind
// the window check, run on the blocking pool, with file bodies streamed to WebKit.
#pragma once

namespace quillomar::platform {
class App;
}

namespace quillomar::shell {

void register_local_scheme(platform::App& app);

}  // namespace quillomar::shell

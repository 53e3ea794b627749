// What a module receives at start-up: the one install entry point of every module takes a
// `Context` and registers its state records, gives its commands their handlers, adds its
// background loops and its stop steps. The two cross-module channels live here too: page
// notices (`Notices`) and app events (`Events`). Nothing here needs a display, so a module's
// commands run in unit tests against a Context over fake facilities.
//
//   void mymodule::install(ipc::Context& ctx) {
//       auto& state = ctx.manage<MyState>();
//       ctx.handle("my_command", [](ipc::Context& c, const ipc::ArgReader& a) -> ipc::Answer {
//           auto name = a.text("name");
//           if (!name) return std::unexpected(name.error());
//           return OrderedJson(c.state<MyState>().lookup(*name));
//       });
//       auto wake = ctx.loop("my-poll", std::chrono::seconds(30),
//                            [&state, &n = ctx.notices()](std::stop_token) { poll(state, n); });
//       ctx.events().on_wake_sync([wake] { wake.wake(); });
//   }
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/records.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ipc/args.hpp"
#include "ipc/commands.hpp"

namespace quillomar::platform {
struct Opener;
struct Dialogs;
}  // namespace quillomar::platform

namespace quillomar::ipc {

using Answer = Result<OrderedJson>;

class Context;
using Handler = std::function<Answer(Context&, const ArgReader&)>;
// One run of a background loop; `stop` is requested when the loop should end (a long run
// may look at it to end early).
using LoopRun = std::function<void(std::stop_token stop)>;

// When a loop runs: once `first` after start, then `period` after the END of each run (a slow
// run never makes the next one come sooner), or earlier on a wake-up.
struct Pace {
    rt::Duration period;
    rt::Duration first{};
};

// Wakes a loop of `Context::loop`: its next run starts at once, or as soon as the running one
// ends (several wake-ups meanwhile count as one). Any thread; never waits. Cheap to copy; a
// default one wakes nothing.
class LoopWake {
public:
    LoopWake() = default;
    void wake() const {
        if (notify_) notify_->notify();
    }

private:
    friend class Context;
    explicit LoopWake(std::shared_ptr<rt::Notify> notify) : notify_(std::move(notify)) {}
    std::shared_ptr<rt::Notify> notify_;
};

// Native notices to the page in the main window ("folderChange", "uploadProgress", ...).
// Any thread, never waits; dropped while the main window shows anything but an app page.
struct Notices {
    virtual ~Notices() = default;
    virtual void emit(std::string_view kind, const Json& payload) = 0;
};

// App events that cross modules. A module listens by adding a listener in its install step;
// anyone may raise an event from any thread. Without a listener an event does nothing.
class Events {
public:
    // The output sync should look again (folders, targets or the device changed).
    void wake_sync() const { fire(wake_sync_); }
    // An update is ready (or no longer): the menu retitles its item.
    void update_ready(bool ready) const;
    // The main window came forward: pending approval cards are sent to the page again.
    void resend_approvals() const { fire(resend_approvals_); }
    // Bring the main window forward (unminimize, show, focus).
    void show_main() const { fire(show_main_); }
    // The page forgets the device: nobody signed in is left to answer for it.
    void signed_out() const { fire(signed_out_); }
    // A page in the main window finished loading (the startup page first): work held back so
    // as not to slow the start may go ahead.
    void main_page_loaded() const { fire(main_page_loaded_); }

    void on_wake_sync(std::function<void()> fn) { add(wake_sync_, std::move(fn)); }
    void on_update_ready(std::function<void(bool)> fn);
    void on_resend_approvals(std::function<void()> fn) { add(resend_approvals_, std::move(fn)); }
    void on_show_main(std::function<void()> fn) { add(show_main_, std::move(fn)); }
    void on_signed_out(std::function<void()> fn) { add(signed_out_, std::move(fn)); }
    void on_main_page_loaded(std::function<void()> fn) { add(main_page_loaded_, std::move(fn)); }

private:
    void add(std::vector<std::function<void()>>& list, std::function<void()> fn);
    void fire(const std::vector<std::function<void()>>& list) const;

    mutable std::mutex mu_;
    std::vector<std::function<void()>> wake_sync_, resend_approvals_, show_main_, signed_out_, main_page_loaded_;
    std::vector<std::function<void(bool)>> update_ready_;
};

// The platform services a module's commands reach, looked up on each use (an embedder may
// replace one before it is used).
struct Facilities {
    std::function<platform::Opener&()> opener;
    std::function<platform::Dialogs&()> dialogs;
};

class Context {
public:
    Context(Records& records, Notices& notices, Facilities facilities);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // ---- state records (shared with the App)
    template <class T, class... Args>
    T& manage(Args&&... args) {
        return records_.manage<T>(std::forward<Args>(args)...);
    }
    template <class T>
    T& state() {
        return records_.state<T>();
    }
    template <class T>
    T* try_state() {
        return records_.try_state<T>();
    }
    Records& records() { return records_; }

    Notices& notices() { return notices_; }
    // Also a state record, so code that holds the App reaches it as `state<ipc::Events>()`.
    Events& events() { return *events_; }
    platform::Opener& opener() { return facilities_.opener(); }
    platform::Dialogs& dialogs() { return facilities_.dialogs(); }

    // ---- declarations (install steps, before the loop runs)
    // The handler of a command of the table; a name outside it or given twice is a
    // programming error (std::logic_error).
    void handle(std::string_view command, Handler handler);
    // A background loop: the one way the program runs work again and again. `start` gives it
    // a thread of its own (named "loop-<name>", cut to 15 bytes), which runs `run` as `pace`
    // says until `stop`. A run that throws is logged ("[loop] <name> failed: ...") and the
    // loop goes on. The wake-up brings the next run forward.
    LoopWake loop(std::string name, Pace pace, LoopRun run);
    LoopWake loop(std::string name, rt::Duration period, LoopRun run) {
        return loop(std::move(name), Pace{period}, std::move(run));
    }
    // The loops declared so far, in order ("sync", "activity", ...).
    std::vector<std::string> loop_names() const;
    // A start-up step (loading a store, say), run by `start` once the loop runs, in the
    // order of declaration; a failure ends start-up.
    void on_start(std::function<Result<void>()> step);
    // A step run by `stop`, in the reverse order of declaration.
    void on_stop(std::function<void()> step);

    // Commands of the table that have no handler.
    std::vector<std::string_view> undeclared() const;
    // The handler of a command, or nothing (an undeclared name).
    const Handler* handler(std::string_view command) const;

    // ---- lifetime (the app)
    // Runs the start steps, then starts the loops; stops at the first failing step. Later
    // calls do nothing.
    Result<void> start();
    // Asks the loops to stop (a waiting loop wakes at once), runs the stop steps and waits
    // until every loop's run has returned. Idempotent.
    void stop();

private:
    Records& records_;
    Notices& notices_;
    Facilities facilities_;
    std::shared_ptr<Events> events_;
    std::map<std::string_view, Handler> handlers_;
    struct LoopEntry {
        std::string name;
        Pace pace;
        LoopRun run;
        std::shared_ptr<rt::Notify> wake;
    };
    std::vector<LoopEntry> loops_;
    std::vector<std::function<Result<void>()>> start_steps_;
    std::vector<std::function<void()>> stop_steps_;
    std::vector<std::jthread> threads_;
    bool started_ = false;
    bool stopped_ = false;
};

// Runs one command now, on this thread: the handler's answer (exceptions become errors),
// "<name> is not available yet in this build" for a command of the table without a handler,
// or "Command X not found" for a name outside the table.
Answer call(Context& ctx, std::string_view command, const Json& args);

// Answers a checked page call exactly once: at once for a synchronous command, from a task on
// the blocking pool for an asynchronous one.
void dispatch(Context& ctx, std::string command, Json args, std::function<void(Answer)> done);

}  // namespace quillomar::ipc

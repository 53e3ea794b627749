/*
 * Holds what modules declare at install time (command handlers, background loops, start and stop
 * steps, event listeners) and turns it into running work. `start` runs the start steps, then gives
 * each declared loop a jthread that alternates runs with waits on its shared Notify. `stop`
 * requests stop on those threads, runs the stop steps newest first and joins. `call` finds a
 * command's handler and turns every failure into an error answer. `dispatch` picks the thread it
 * runs on from the mode in the command table.
 */
#include "ipc/context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace quillomar::ipc {

void Events::add(std::vector<std::function<void()>>& list, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    list.push_back(std::move(fn));
}

// The list is copied under the lock and the listeners run after the lock is released, so a
// listener may add a listener or raise another event without retaking the non-recursive mutex.
void Events::fire(const std::vector<std::function<void()>>& list) const {
    std::vector<std::function<void()>> copy;
    {
        std::lock_guard lock(mu_);
        copy = list;
    }
    for (const auto& fn : copy) fn();
}

void Events::on_update_ready(std::function<void(bool)> fn) {
    std::lock_guard lock(mu_);
    update_ready_.push_back(std::move(fn));
}

// Same copy-then-call pattern as `fire`, kept separate because these listeners take the ready
// flag.
void Events::update_ready(bool ready) const {
    std::vector<std::function<void(bool)>> copy;
    {
        std::lock_guard lock(mu_);
        copy = update_ready_;
    }
    for (const auto& fn : copy) fn(ready);
}

Context::Context(Records& records, Notices& notices, Facilities facilities)
    : records_(records), notices_(notices), facilities_(facilities), events_(std::make_shared<Events>()) {
    records_.provide<Events>(events_);
}

Context::~Context() { stop(); }

namespace {

// A name outside the table is a programming error at install time, so this throws instead of
// returning an error answer.
const CommandInfo& table_row(std::string_view command) {
    const CommandInfo* row = find_command(command);
    if (!row) throw std::logic_error(fmt::format("{} is not in the command table", command));
    return *row;
}

}  // namespace

void Context::handle(std::string_view command, Handler handler) {
    const auto& row = table_row(command);
    // The key is the table's own name, not the caller's view, so it stays valid after the
    // argument's storage is gone.
    if (handlers_.contains(row.name)) throw std::logic_error(fmt::format("{} has two handlers", command));
    handlers_.emplace(row.name, std::move(handler));
}

LoopWake Context::loop(std::string name, Pace pace, LoopRun run) {
    // The Notify is shared by the entry, its thread's copy and every LoopWake, so it stays alive
    // while any of them holds it.
    auto wake = std::make_shared<rt::Notify>();
    loops_.push_back(LoopEntry{std::move(name), pace, std::move(run), wake});
    return LoopWake(std::move(wake));
}

std::vector<std::string> Context::loop_names() const {
    std::vector<std::string> out;
    for (const auto& l : loops_) out.push_back(l.name);
    return out;
}

void Context::on_start(std::function<Result<void>()> step) { start_steps_.push_back(std::move(step)); }

void Context::on_stop(std::function<void()> step) { stop_steps_.push_back(std::move(step)); }

std::vector<std::string_view> Context::undeclared() const {
    std::vector<std::string_view> out;
    for (const auto& row : kCommands)
        if (!handlers_.contains(row.name)) out.push_back(row.name);
    return out;
}

const Handler* Context::handler(std::string_view command) const {
    auto it = handlers_.find(command);
    return it == handlers_.end() ? nullptr : &it->second;
}

namespace {

void run_loop(const std::string& name, const Pace& pace, const LoopRun& run, rt::Notify& wake,
              const std::stop_token& stop) {
    rt::name_this_thread("loop-" + name);
    // A wake-up during a run is held as the permit and ends the next wait at once.
    if (pace.first > rt::Duration::zero() && wake.wait_for(pace.first, stop) == rt::Wake::stopping) return;
    // A stop is seen only here or in a wait, so a run that ignores its token delays the join in
    // `stop` until it returns.
    while (!stop.stop_requested()) {
        try {
            run(stop);
        } catch (const std::exception& e) {
            log_line("loop", name + " failed: " + e.what());
        } catch (...) {
            log_line("loop", name + " failed: unknown exception");
        }
        // Waiting after the run makes `period` count from its end: with a period of 30 s and a 5 s
        // run, runs start 35 s apart unless woken.
        if (wake.wait_for(pace.period, stop) == rt::Wake::stopping) return;
    }
}

}  // namespace

Result<void> Context::start() {
    if (started_) return {};
    // The flag is set before the steps, so a later call does nothing even after a failing step;
    // the loops start only when every step succeeded.
    started_ = true;
    for (auto& step : start_steps_)
        if (auto done = step(); !done) return done;
    for (const auto& l : loops_)
        threads_.emplace_back([l](std::stop_token stop) { run_loop(l.name, l.pace, l.run, *l.wake, stop); });
    return {};
}

void Context::stop() {
    if (stopped_) return;
    stopped_ = true;
    // Stop is requested on every thread first, so the loops can end while the stop steps run.
    for (auto& t : threads_) t.request_stop();
    for (auto it = stop_steps_.rbegin(); it != stop_steps_.rend(); ++it) (*it)();
    // Destroying each jthread requests stop and joins it, so this returns only after every loop's
    // current run has returned.
    threads_.clear();  // joins
}

Answer call(Context& ctx, std::string_view command, const Json& args) {
    // Table membership is checked before the handler so the two failures get different texts.
    if (!find_command(command)) return fail(fmt::format("Command {} not found", excerpt(command)));
    const Handler* h = ctx.handler(command);
    if (!h) return fail(fmt::format("{} is not available yet in this build", excerpt(command)));
    ArgReader reader(command, args);
    try {
        return (*h)(ctx, reader);
    } catch (const nlohmann::json::exception&) {
        // The reader's own text names its internals, not what was wrong.
        return fail("the command failed on a value it could not read");
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("the command failed");
    }
}

void dispatch(Context& ctx, std::string command, Json args, std::function<void(Answer)> done) {
    const CommandInfo* row = find_command(command);
    // A name outside the table is answered inline too; `call` then returns its "not found" error.
    if (!row || row->mode == Mode::Sync) {
        done(call(ctx, command, args));
        return;
    }
    // Every asynchronous command blocks (files, network): it runs on the blocking pool, whose
    // nested waits cannot deadlock (see core/runtime.hpp). One that waits for a person runs on
    // a lane of its own; an ordered one on its record's one-thread lane, which takes calls in
    // the order they are handed over here (the page's order).
    auto task = [&ctx, command = std::move(command), args = std::move(args), done = std::move(done)]() mutable {
        done(call(ctx, command, args));
    };
    if (row->mode == Mode::Person)
        rt::runtime().lane("dialogs", 1).spawn(std::move(task));
    else if (row->mode == Mode::Ordered)
        rt::runtime().lane(row->lane, 1).spawn(std::move(task));
    else
        rt::runtime().spawn_blocking(std::move(task));
}

}  // namespace quillomar::ipc

/*
 * Runs queued store-writing jobs on a background thread that the first write starts, with mu_
 * guarding all shared fields. write stamps each job with a new sequence number and records it as
 * its key's newest. run pops jobs in order, runs a job only if it is still its key's newest (with
 * the lock released), then advances done_seq_ and wakes waiters. flush waits on done_seq_, and run
 * returns only once stopping_ is set and the queue is empty.
 */
#include "core/store_writer.hpp"

#include <exception>

#include "core/log.hpp"
#include "core/runtime.hpp"

namespace quillomar::files {

StoreWriter::~StoreWriter() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();  // the thread empties the queue before it ends
}

void StoreWriter::write(std::string key, std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        const std::uint64_t seq = ++next_seq_;
        newest_[key] = seq;
        queue_.push_back(Entry{std::move(key), seq, std::move(job)});
        if (!thread_.joinable())
            thread_ = std::thread([this] {
                rt::name_this_thread("store-writer");
                run();
            });
    }
    cv_.notify_all();
}

void StoreWriter::flush() {
    std::unique_lock lock(mu_);
    const std::uint64_t target = next_seq_;
    cv_.wait(lock, [&] { return done_seq_ >= target || !thread_.joinable(); });
}

void StoreWriter::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and everything is written
        Entry e = std::move(queue_.front());
        queue_.pop_front();
        // An overtaken job is dropped: if jobs 3 and 5 share a key, only 5 runs, yet 3 still
        // advances done_seq_.
        const bool newest = newest_[e.key] == e.seq;
        if (newest) newest_.erase(e.key);
        if (newest) {
            lock.unlock();
            try {
                e.job();
            } catch (const std::exception& ex) {
                log_line("files", std::string("a store write failed: ") + ex.what());
            } catch (...) {
                log_line("files", "a store write failed");
            }
            lock.lock();
        }
        done_seq_ = e.seq;
        cv_.notify_all();
    }
}

}  // namespace quillomar::files

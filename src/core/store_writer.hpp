// Store files written on a thread of their own, so that a slow or network disk never holds up
// the caller (the main loop among them).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace quillomar::files {

// Runs write jobs one at a time in the order they were handed over. Each job writes a whole
// store, so a job that a newer one for the same `key` has overtaken before it started is
// skipped. `flush` returns once everything handed over before it is done; the destructor
// flushes, so nothing is lost at quit.
class StoreWriter {
public:
    StoreWriter() = default;
    ~StoreWriter();
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;

    // Never blocks on the disk. The job runs on the writer's thread (started on first use).
    void write(std::string key, std::function<void()> job);
    void flush();

private:
    struct Entry {
        std::string key;
        std::uint64_t seq;
        std::function<void()> job;
    };
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Entry> queue_;
    std::map<std::string, std::uint64_t> newest_;  // key -> seq of its newest job
    std::uint64_t next_seq_ = 0;
    std::uint64_t done_seq_ = 0;  // every job up to this one has run or been skipped
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quillomar::files

// A folder that keeps trading places with a link to somewhere else: a thread exchanges the two
// names with renameat2(RENAME_EXCHANGE) as fast as it can, as a command of the agent could.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace quillomar::test {

class SwapRace {
public:
    // `folder` must be a directory; `link` is created as a symbolic link to `elsewhere`.
    SwapRace(std::filesystem::path folder, std::filesystem::path link, const std::filesystem::path& elsewhere)
        : folder_(std::move(folder)), link_(std::move(link)) {
        std::filesystem::create_directory_symlink(elsewhere, link_);
        thread_ = std::thread([this] {
            while (!stop_.load(std::memory_order_relaxed))
                if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0)
                    swaps_.fetch_add(1, std::memory_order_relaxed);
        });
    }
    ~SwapRace() { stop(); }
    SwapRace(const SwapRace&) = delete;
    SwapRace& operator=(const SwapRace&) = delete;

    // Ends the swapping and leaves the folder under its own name again.
    void stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        if (std::filesystem::is_symlink(folder_))
            ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
    }
    long swaps() const { return swaps_.load(); }

private:
    std::filesystem::path folder_, link_;
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::thread thread_;
};

}  // namespace quillomar::test

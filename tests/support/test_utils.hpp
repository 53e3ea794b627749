// Waiting for a condition and setting environment variables for one scope, shared by every
// test program (files: temp_dir.hpp).
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace quillomar::test {

// Asks `done` until it holds or `limit` has passed; whether it held. Asked often at first, then
// at most every 100 ms, as some questions start a process.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    return true;
}

// Environment variables set or unset for one scope: each goes back to what it was (unset
// included) when the guard ends. Variables named at construction are put back even when the
// code under test is what changed them.
class EnvGuard {
public:
    EnvGuard() = default;
    explicit EnvGuard(std::initializer_list<const char*> names) {
        for (const char* name : names) keep(name);
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_)
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    void set(const std::string& name, const std::string& value) {
        keep(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        keep(name);
        ::unsetenv(name.c_str());
    }

private:
    void keep(const std::string& name) {
        if (saved_.contains(name)) return;
        const char* value = ::getenv(name.c_str());
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quillomar::test

/*
 * Reads and changes environment variables through getenv, setenv and unsetenv, with every call
 * made under one process-wide mutex. Names that are empty or hold "=" or NUL are refused before
 * the lock is taken. get adds a UTF-8 check on top of get_raw.
 */
#include "core/env.hpp"

#include <cstdlib>
#include <mutex>

#include "core/json.hpp"

namespace quillomar::env {
namespace {

std::mutex& env_mutex() {
    // A function-local static is built on first use, and C++ makes that first construction
    // thread-safe.
    static std::mutex mu;
    return mu;
}

bool valid_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> get_raw(std::string_view name) {
    if (!valid_name(name)) return std::nullopt;
    const std::string key(name);
    std::lock_guard lock(env_mutex());
    // The value is copied while the lock is held, because a later setenv or unsetenv may
    // invalidate the pointer getenv returns.
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> get(std::string_view name) {
    auto value = get_raw(name);
    if (value && !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

void set(std::string_view name, std::string_view value) {
    // A value with NUL is refused, since c_str would cut it short at that byte.
    if (!valid_name(name) || value.find('\0') != std::string_view::npos) return;
    const std::string key(name), text(value);
    std::lock_guard lock(env_mutex());
    ::setenv(key.c_str(), text.c_str(), 1);
}

void unset(std::string_view name) {
    if (!valid_name(name)) return;
    const std::string key(name);
    std::lock_guard lock(env_mutex());
    ::unsetenv(key.c_str());
}

}  // namespace quillomar::env

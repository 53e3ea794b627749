// RAII holders for GLib/GObject references and signal connections, plus the one place
// where a GLib callback enters C++ (so no exception ever unwinds through C frames).
#pragma once

#include <glib-object.h>

#include <exception>
#include <string>
#include <utility>

#include "core/log.hpp"

namespace quillomar::platform {

// How a pointer type is referenced; GObject types by default, boxed types specialise it.
template <class T>
struct RefTraits {
    static void ref(T* p) { g_object_ref(p); }
    static void unref(T* p) { g_object_unref(p); }
};

// Holds one reference. `Owned<T>(p)` adopts a transfer-full pointer; `retain(p)` takes a
// new reference on a borrowed one. Copies take their own reference.
template <class T>
class Owned {
public:
    Owned() = default;
    explicit Owned(T* adopted) noexcept : p_(adopted) {}
    Owned(const Owned& o) noexcept : p_(o.p_) {
        if (p_) RefTraits<T>::ref(p_);
    }
    Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Owned& operator=(Owned o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Owned() {
        if (p_) RefTraits<T>::unref(p_);
    }

    T* get() const noexcept { return p_; }
    T* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// A holder that takes its own reference on a borrowed (transfer-none) pointer.
template <class T>
Owned<T> retain(T* borrowed) {
    if (borrowed) RefTraits<T>::ref(borrowed);
    return Owned<T>(borrowed);
}

// A signal handler id that is disconnected when the holder goes away, if the instance
// still lives (a weak reference tells, so the holder never keeps the instance alive).
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id);
    SignalConnection(SignalConnection&& o) noexcept;
    SignalConnection& operator=(SignalConnection&& o) noexcept;
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection();
    void disconnect();

private:
    GWeakRef weak_{};
    gulong id_ = 0;
    bool armed_ = false;
};

// The text of a GError (or `fallback` when there is none); frees nothing.
std::string error_text(const GError* error, const char* fallback = "unknown error");

// Runs `body` where a GLib callback enters C++: any exception is logged and `fallback`
// returned instead, so nothing unwinds through C frames.
template <class R, class F>
R at_edge(const char* where, R fallback, F&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        log_line("platform", std::string(where) + ": " + e.what());
    } catch (...) {
        log_line("platform", std::string(where) + ": unknown exception");
    }
    return fallback;
}

template <class F>
void at_edge(const char* where, F&& body) noexcept {
    at_edge<int>(where, 0, [&] {
        body();
        return 0;
    });
}

}  // namespace quillomar::platform

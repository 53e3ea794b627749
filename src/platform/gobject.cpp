/*
 * Implements SignalConnection over a GWeakRef to the instance, so the holder can disconnect its
 * handler while the instance lives without ever keeping it alive, plus the GError text helper.
 */
#include "platform/native.hpp"

namespace quillomar::platform {

SignalConnection::SignalConnection(gpointer instance, gulong id) : id_(id), armed_(instance && id) {
    g_weak_ref_init(&weak_, armed_ ? instance : nullptr);
}

SignalConnection::SignalConnection(SignalConnection&& o) noexcept {
    // g_weak_ref_get gives a strong reference, or null once the object is gone, so the new holder
    // then starts empty; the extra reference is dropped below.
    gpointer inst = o.armed_ ? g_weak_ref_get(&o.weak_) : nullptr;
    g_weak_ref_init(&weak_, inst);
    id_ = o.id_;
    armed_ = o.armed_;
    if (inst) g_object_unref(inst);
    o.armed_ = false;
    o.id_ = 0;
}

SignalConnection& SignalConnection::operator=(SignalConnection&& o) noexcept {
    if (this != &o) {
        disconnect();
        g_weak_ref_clear(&weak_);
        new (this) SignalConnection(std::move(o));
    }
    return *this;
}

SignalConnection::~SignalConnection() {
    disconnect();
    g_weak_ref_clear(&weak_);
}

void SignalConnection::disconnect() {
    if (!armed_) return;
    armed_ = false;
    if (gpointer inst = g_weak_ref_get(&weak_)) {
        if (g_signal_handler_is_connected(inst, id_)) g_signal_handler_disconnect(inst, id_);
        g_object_unref(inst);
    }
    g_weak_ref_set(&weak_, nullptr);
}

std::string error_text(const GError* error, const char* fallback) {
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

}  // namespace quillomar::platform

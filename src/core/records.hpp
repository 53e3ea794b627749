// State records looked up by type: each module's record is made once at start-up, in the
// caller's order, and lives until the registry goes (the last made is destroyed first).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeindex>
#include <utility>
#include <vector>

namespace quillomar {

class Records {
public:
    Records() = default;
    Records(const Records&) = delete;
    Records& operator=(const Records&) = delete;
    ~Records() { clear(); }

    // Destroys every record, the last made first.
    void clear() {
        std::lock_guard lock(mu_);
        records_.clear();
        while (!order_.empty()) order_.pop_back();
    }

    template <class T, class... Args>
    T& manage(Args&&... args) {
        return provide<T>(std::make_shared<T>(std::forward<Args>(args)...));
    }

    // Registers an object made elsewhere under the type `T` (an interface, say).
    template <class T>
    T& provide(std::shared_ptr<T> holder) {
        std::lock_guard lock(mu_);
        auto key = std::type_index(typeid(T));
        if (records_.contains(key)) throw std::logic_error("state record registered twice");
        T& ref = *holder;
        records_.emplace(key, holder);
        order_.push_back(std::move(holder));
        return ref;
    }

    template <class T>
    T* try_state() {
        std::lock_guard lock(mu_);
        auto it = records_.find(std::type_index(typeid(T)));
        return it == records_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    template <class T>
    T& state() {
        if (T* p = try_state<T>()) return *p;
        throw std::logic_error("state record not registered");
    }

private:
    std::mutex mu_;
    std::map<std::type_index, std::shared_ptr<void>> records_;
    std::vector<std::shared_ptr<void>> order_;
};

}  // namespace quillomar

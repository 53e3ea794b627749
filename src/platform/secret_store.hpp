// Generic passwords in the desktop's secret store, keyed by (service, account). The program
// keeps secrets there or nowhere: there is no plain-file fallback.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quillomar::platform {

struct SecretError {
    // True when no secret store can be reached at all (no session bus, no Secret Service):
    // nothing could be made. False when the store answered with an error of its own.
    bool unavailable = false;
    std::string text;
};

template <class T>
using SecretResult = std::expected<T, SecretError>;

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The secret text of the item; nothing when there is no such item.
    virtual SecretResult<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
    // Creates the item or replaces its secret. `label` is what a keyring manager shows.
    virtual SecretResult<void> write(std::string_view service, std::string_view account, std::string_view label,
                                     std::string_view secret) = 0;
    // Deletes the item; a missing item is no error.
    virtual SecretResult<void> remove(std::string_view service, std::string_view account) = 0;
    // Ends every call under way and makes later ones fail at once: for quitting, which must
    // never wait for the store.
    virtual void close() {}
};

// What a call answers when the store did not within its time, or refused because the keyring
// is locked: an unlock prompt that nobody answers must not hold the caller for ever.
inline constexpr std::string_view kKeyringLocked = "the keyring is locked; unlock it to sign in";

// The Secret Service of the session bus through libsecret, in its default collection. Calls
// wait for the service's answer for at most `wait` (a locked keyring asks to be unlocked
// first); then the call fails with kKeyringLocked. Safe from any thread.
class LibsecretStore final : public SecretStore {
public:
    static constexpr std::chrono::milliseconds kWait{10'000};
    explicit LibsecretStore(std::chrono::milliseconds wait = kWait) : wait_(wait) {}

    SecretResult<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
    SecretResult<void> write(std::string_view service, std::string_view account, std::string_view label,
                             std::string_view secret) override;
    SecretResult<void> remove(std::string_view service, std::string_view account) override;
    void close() override;

    struct Call;

private:
    friend struct Call;
    const std::chrono::milliseconds wait_;
    // Runs `fn` (given the call's GCancellable) on a thread of its own and waits for it at most
    // `wait_`, or until `close`; false when it did not end by then. A call that the Secret
    // Service never answers is left to end on its own, so the caller never waits for it.
    bool bounded(std::function<void(void* cancellable)> fn);

    std::mutex mu_;
    bool closed_ = false;
    std::set<Call*> calls_;
};

}  // namespace quillomar::platform

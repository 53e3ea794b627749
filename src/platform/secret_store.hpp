// Generic passwords in the desktop's secret store, keyed by (service, account). The program
// keeps secrets there or nowhere: there is no plain-file fallback.
#pragma once

#include <expected>
#include <optional>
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
};

// The Secret Service of the session bus through libsecret, in its default collection. Calls
// block until the service answers; they are safe from any thread.
class LibsecretStore final : public SecretStore {
public:
    SecretResult<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
    SecretResult<void> write(std::string_view service, std::string_view account, std::string_view label,
                             std::string_view secret) override;
    SecretResult<void> remove(std::string_view service, std::string_view account) override;
};

}  // namespace quillomar::platform

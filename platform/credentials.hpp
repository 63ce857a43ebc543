#pragma once

// The credential store: the secret text of one entry, named by service and user.
//
// `SecretServiceCredentials` keeps entries in the desktop's Secret Service (GNOME Keyring, KWallet) through
// libsecret. With no session bus or no keyring it fails at once with an error, and the caller keeps its data
// in memory only: secrets are never written to a plain file. Its calls block on D-Bus, so they may run on any
// thread except the one running the GTK main loop (they abort there). `FakeCredentials`
// (fake_credentials.hpp) stands in for it in tests.

#include "base/result.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

class Credentials {
  public:
    virtual ~Credentials() = default;

    // The entry's secret text, or nothing when there is no such entry. An error means the store itself could
    // not be reached or refused the request.
    virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view user) = 0;

    // Creates the entry or replaces its secret text.
    virtual Result<void> write(std::string_view service, std::string_view user, std::string_view secret) = 0;

    // Deletes the entry. Deleting an entry that does not exist succeeds.
    virtual Result<void> remove(std::string_view service, std::string_view user) = 0;
};

class SecretServiceCredentials final : public Credentials {
  public:
    Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override;
    Result<void> write(std::string_view service, std::string_view user, std::string_view secret) override;
    Result<void> remove(std::string_view service, std::string_view user) override;
};

} // namespace quorvel::platform

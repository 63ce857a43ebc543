#pragma once

// A credential store in memory, for tests. It records every change and can be told to fail like a desktop
// with no keyring. Any thread. Its lock is a plain mutex rather than a Guarded one, because its callers may
// hold a Guarded lock of their own while they write (the session cookies do).

#include "platform/credentials.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::platform {

class FakeCredentials final : public Credentials {
  public:
    Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override;
    Result<void> write(std::string_view service, std::string_view user, std::string_view secret) override;
    Result<void> remove(std::string_view service, std::string_view user) override;

    // While failing, every call fails as with no keyring and nothing changes.
    void set_failing(bool failing);
    // Sets an entry without recording a change, as if an earlier run had saved it.
    void preload(std::string_view service, std::string_view user, std::string_view secret);
    std::optional<std::string> secret(std::string_view service, std::string_view user) const;
    // The changes made through the interface, as "write {service} {user} {secret}" and "remove {service}
    // {user}".
    std::vector<std::string> changes() const;

  private:
    using Key = std::pair<std::string, std::string>;
    mutable std::mutex m_mutex;
    bool m_failing = false;
    std::map<Key, std::string> m_entries;
    std::vector<std::string> m_changes;
};

} // namespace quorvel::platform

/*
 * Implements FakeCredentials with one mutex taken by every method, so callers on different threads
 * see whole entries. read, write and remove check m_failing first and return the keyring error
 * before the map or the change log is touched. preload and secret skip both the failure switch and
 * the log, so a test can set up and check entries even while failing is on.
 */
#include "platform/fake_credentials.hpp"

namespace quorvel::platform {

namespace {
Unexpected<UserError> unreachable() {
    return fail("Quorvel can't reach your keyring: no keyring is running");
}
} // namespace

Result<std::optional<std::string>> FakeCredentials::read(std::string_view service, std::string_view user) {
    std::lock_guard lock(m_mutex);
    if (m_failing)
        return unreachable();
    auto it = m_entries.find(Key(service, user));
    // A missing entry is a success holding no value, not an error.
    if (it == m_entries.end())
        return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

Result<void> FakeCredentials::write(std::string_view service, std::string_view user,
                                    std::string_view secret) {
    std::lock_guard lock(m_mutex);
    if (m_failing)
        return unreachable();
    // Writing an existing entry replaces its secret, and the write is logged each time.
    m_entries[Key(service, user)] = std::string(secret);
    m_changes.push_back("write " + std::string(service) + " " + std::string(user) + " " +
                        std::string(secret));
    return {};
}

Result<void> FakeCredentials::remove(std::string_view service, std::string_view user) {
    std::lock_guard lock(m_mutex);
    if (m_failing)
        return unreachable();
    // Removing an absent entry still succeeds and is logged.
    m_entries.erase(Key(service, user));
    m_changes.push_back("remove " + std::string(service) + " " + std::string(user));
    return {};
}

void FakeCredentials::set_failing(bool failing) {
    std::lock_guard lock(m_mutex);
    m_failing = failing;
}

void FakeCredentials::preload(std::string_view service, std::string_view user, std::string_view secret) {
    std::lock_guard lock(m_mutex);
    m_entries[Key(service, user)] = std::string(secret);
}

std::optional<std::string> FakeCredentials::secret(std::string_view service, std::string_view user) const {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(Key(service, user));
    if (it == m_entries.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> FakeCredentials::changes() const {
    std::lock_guard lock(m_mutex);
    return m_changes;
}

} // namespace quorvel::platform

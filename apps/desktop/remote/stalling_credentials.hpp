#pragma once

// For tests: a keyring whose writes and deletions hang until the test lets them go, as one waiting for an
// unlock prompt does. Reads answer at once from the store it wraps, unless `hold_reads` is set: they then
// hang on `read_gate` as well. Any thread.

#include "platform/fake_credentials.hpp"
#include "testing/stall.hpp"

#include <memory>

namespace quorvel::remote::test {

class StallingCredentials final : public platform::Credentials {
  public:
    explicit StallingCredentials(std::shared_ptr<platform::FakeCredentials> store)
        : m_store(std::move(store)) {}

    Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override {
        if (m_hold_reads)
            read_gate.wait();
        return m_store->read(service, user);
    }
    Result<void> write(std::string_view service, std::string_view user, std::string_view secret) override {
        gate.wait();
        return m_store->write(service, user, secret);
    }
    Result<void> remove(std::string_view service, std::string_view user) override {
        gate.wait();
        return m_store->remove(service, user);
    }

    quorvel::testing::Gate gate;      // holds every write and deletion until opened
    quorvel::testing::Gate read_gate; // holds every read until opened, once reads are held

    // Call before the keyring is first read.
    void hold_reads() { m_hold_reads = true; }

  private:
    std::shared_ptr<platform::FakeCredentials> m_store;
    bool m_hold_reads = false;
};

} // namespace quorvel::remote::test

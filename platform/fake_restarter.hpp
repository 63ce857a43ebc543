#pragma once

// A restarter that records what it was asked to start instead of starting it, for tests, and can be told to
// fail. Any thread.

#include "platform/updater.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

class FakeRestarter final : public Restarter {
  public:
    struct Call {
        std::filesystem::path program;
        std::vector<std::string> args;
        bool operator==(Call const&) const = default;
    };

    Result<void> restart(std::filesystem::path const& program,
                         std::vector<std::string> const& args) override {
        std::lock_guard lock(m_mutex);
        if (m_failure)
            return fail(*m_failure);
        m_calls.push_back({program, args});
        return {};
    }

    // While set, every call fails with this text and nothing is recorded.
    void set_failure(std::string message) {
        std::lock_guard lock(m_mutex);
        m_failure = std::move(message);
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

  private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_failure;
    std::vector<Call> m_calls;
};

} // namespace quorvel::platform

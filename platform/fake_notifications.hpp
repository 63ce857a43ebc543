#pragma once

// Notifications that are recorded instead of shown, for tests; can be told to fail like a desktop with no
// notification daemon. Any thread.

#include "platform/notifications.hpp"

#include <mutex>
#include <vector>

namespace quorvel::platform {

class FakeNotifications final : public Notifications {
  public:
    struct Shown {
        std::string title;
        std::string body;
        bool operator==(Shown const&) const = default;
    };

    Result<void> show(std::string_view title, std::string_view body) override {
        std::lock_guard lock(m_mutex);
        if (m_failing)
            return fail("The notification wasn't shown: no notification service is running");
        m_shown.push_back({std::string(title), std::string(body)});
        return {};
    }
    void set_failing(bool failing) {
        std::lock_guard lock(m_mutex);
        m_failing = failing;
    }
    std::vector<Shown> shown() const {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }

  private:
    mutable std::mutex m_mutex;
    bool m_failing = false;
    std::vector<Shown> m_shown;
};

} // namespace quorvel::platform

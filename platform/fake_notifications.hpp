#pragma once

// Notifications that are recorded instead of shown, for tests; can be told to fail like a desktop with no
// notification daemon. Answers before `show` returns. Any thread.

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

    void show(std::string_view title, std::string_view body, Done done) override {
        Result<void> result;
        {
            std::lock_guard lock(m_mutex);
            if (m_failing)
                result = fail("The notification wasn't shown: no notification service is running");
            else
                m_shown.push_back({std::string(title), std::string(body)});
        }
        done(std::move(result));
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

#pragma once

// Desktop notifications.
//
// `LibnotifyNotifications` sends freedesktop notifications through libnotify. libnotify is not thread-safe
// and waits on D-Bus, so every notification of the process is shown on one thread of its own, one at a time,
// and the caller only waits for its answer: `show` returns at once and `done` hears the outcome. The limit
// counts from when the notification is handed to the server, after those before it; a server that doesn't
// answer within it makes `done` hear a failure then, and so do the callers waiting behind it (they are not
// shown later) and those that come while the server still holds the call. The notifications waiting for
// their turn are bounded in number: past that, a caller hears the failure at once. With no notification
// daemon the notification is not shown and `done` hears the reason; that is never fatal. Any thread.
// `FakeNotifications` (fake_notifications.hpp) records instead.

#include "base/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::platform {

class Notifications {
  public:
    // Called once with the outcome, on any thread, possibly before `show` returns.
    using Done = std::function<void(Result<void>)>;

    virtual ~Notifications() = default;
    virtual void show(std::string_view title, std::string_view body, Done done) = 0;
};

class LibnotifyNotifications final : public Notifications {
  public:
    // How long the notification server has to answer a notification handed to it.
    static constexpr std::chrono::milliseconds ANSWER_LIMIT{3000};

    // `app_name` is the name the notification server shows for the sender ("Quorvel"); libnotify keeps the
    // first one given in the process.
    explicit LibnotifyNotifications(std::string app_name,
                                    std::chrono::milliseconds answer_limit = ANSWER_LIMIT);
    // Answers the notifications still waiting with a failure; waits for nothing.
    ~LibnotifyNotifications() override;

    void show(std::string_view title, std::string_view body, Done done) override;

  private:
    std::string m_app_name;
    std::chrono::milliseconds m_answer_limit;
    std::uint64_t m_id; // tells this sender's notifications from those of others in the process
};

} // namespace quorvel::platform

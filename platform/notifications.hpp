#pragma once

// Desktop notifications.
//
// `LibnotifyNotifications` sends freedesktop notifications through libnotify. With no notification daemon
// the notification is not shown and `show` fails with the reason; that is never fatal. Any thread; `show`
// blocks for one D-Bus call. `FakeNotifications` (fake_notifications.hpp) records instead.

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace quorvel::platform {

class Notifications {
  public:
    virtual ~Notifications() = default;
    virtual Result<void> show(std::string_view title, std::string_view body) = 0;
};

class LibnotifyNotifications final : public Notifications {
  public:
    // `app_name` is the name the notification server shows for the sender ("Quorvel").
    explicit LibnotifyNotifications(std::string app_name);
    Result<void> show(std::string_view title, std::string_view body) override;

  private:
    std::string m_app_name;
};

} // namespace quorvel::platform

#include "platform/notifications.hpp"

#include "base/text.hpp"
#include "platform/private/glib_ptr.hpp"
#include "platform/private/session_bus.hpp"

#include <libnotify/notify.h>

#include <mutex>

namespace quorvel::platform {

namespace {

constexpr char const* NOT_SHOWN = "The notification wasn't shown";

// libnotify keeps one application name for the process and its initialisation is not thread-safe.
bool initialise(std::string const& app_name) {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [&] { ready = notify_init(app_name.c_str()); });
    return ready;
}

// The server takes UTF-8 only; text from elsewhere is made valid rather than refused.
std::string valid_text(std::string_view text) {
    if (is_valid_utf8(text))
        return std::string(text);
    GCharPtr fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return fixed.get();
}

} // namespace

LibnotifyNotifications::LibnotifyNotifications(std::string app_name) : m_app_name(std::move(app_name)) {}

Result<void> LibnotifyNotifications::show(std::string_view title, std::string_view body) {
    // Checked first so that libnotify never tries to autolaunch a bus of its own.
    if (auto bus = check_session_bus_address(); !bus)
        return unexpected(UserError(NOT_SHOWN).because(bus.error()));
    if (!initialise(m_app_name))
        return unexpected(UserError(NOT_SHOWN).because("the notification library couldn't start"));
    std::string summary = valid_text(title), text = valid_text(body);
    GObjectPtr<NotifyNotification> notification(
        notify_notification_new(summary.c_str(), text.c_str(), nullptr));
    ErrorSlot error;
    if (!notify_notification_show(notification.get(), error.out()))
        return unexpected(UserError(NOT_SHOWN).because(error.message()));
    return {};
}

} // namespace quorvel::platform

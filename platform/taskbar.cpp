#include "platform/taskbar.hpp"

#include "platform/private/session_bus.hpp"

#include <gio/gio.h>

#include <algorithm>

namespace quorvel::platform {

struct LauncherEntryTaskbar::Bus {
    GObjectPtr<GDBusConnection> connection;
};

LauncherEntryTaskbar::LauncherEntryTaskbar(std::string desktop_id)
    : m_app_uri("application://" + desktop_id) {
    // Listeners match on the app URI alone; the path only has to be a valid object path of our own.
    std::string element;
    for (char c : desktop_id)
        element += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
    m_object_path = "/com/canonical/unity/launcherentry/" + (element.empty() ? std::string("_") : element);
}

void LauncherEntryTaskbar::set_progress(TaskbarProgress progress) {
    std::shared_ptr<Bus> bus;
    {
        std::lock_guard lock(m_mutex);
        if (!m_bus) {
            auto connection = session_bus();
            if (!connection)
                return;
            m_bus = std::make_shared<Bus>(Bus{std::move(*connection)});
        }
        bus = m_bus;
    }
    double value = std::min(progress.percent, 100u) / 100.0;
    bool visible = progress.state != TaskbarState::none;
    // A launcher entry has no indeterminate bar: an empty one still says that something is going on.
    if (progress.state == TaskbarState::indeterminate)
        value = 0.0;
    // Paused and failed work waits for the user, which is what "urgent" asks the dock to show.
    bool urgent = progress.state == TaskbarState::paused || progress.state == TaskbarState::error;

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "progress", g_variant_new_double(value));
    g_variant_builder_add(&properties, "{sv}", "progress-visible", g_variant_new_boolean(visible));
    g_variant_builder_add(&properties, "{sv}", "urgent", g_variant_new_boolean(urgent));
    g_dbus_connection_emit_signal(bus->connection.get(), nullptr, m_object_path.c_str(),
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", m_app_uri.c_str(), &properties), nullptr);
}

} // namespace quorvel::platform

#include "platform/notifications.hpp"

#include "platform/test_desktop.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

namespace quorvel::platform {
namespace {

using testing::BusPeer;

constexpr char const* NOTIFICATIONS_XML = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";

TEST(LibnotifyNotifications, SendsTitleAndBodyToTheNotificationServer) {
    std::mutex mutex;
    std::vector<std::string> notified;
    BusPeer server;
    ASSERT_TRUE(server.serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             NOTIFICATIONS_XML,
                             [&](std::string const& method, GVariant* parameters) -> GVariant* {
                                 if (method == "GetCapabilities") {
                                     gchar const* caps[] = {"body", nullptr};
                                     return g_variant_new("(^as)", caps);
                                 }
                                 if (method == "GetServerInformation")
                                     return g_variant_new("(ssss)", "fake", "quorvel", "1", "1.2");
                                 if (method != "Notify")
                                     return nullptr;
                                 gchar const *app, *summary, *body;
                                 g_variant_get_child(parameters, 0, "&s", &app);
                                 g_variant_get_child(parameters, 3, "&s", &summary);
                                 g_variant_get_child(parameters, 4, "&s", &body);
                                 std::lock_guard lock(mutex);
                                 notified.push_back(std::string(app) + " | " + summary + " | " + body);
                                 return g_variant_new("(u)", guint32(notified.size()));
                             }));

    LibnotifyNotifications notifications("Quorvel");
    ASSERT_TRUE(notifications.show("Export finished", "out.zip is ready"));
    ASSERT_TRUE(notifications.show("Bad \xFF title", ""));
    std::lock_guard lock(mutex);
    EXPECT_EQ(notified, (std::vector<std::string>{"Quorvel | Export finished | out.zip is ready",
                                                  "Quorvel | Bad \xEF\xBF\xBD title | "}));
}

TEST(LibnotifyNotificationsDeathTest, ReportsNotShownWithoutAServerAndCarriesOn) {
    // A fresh session: nothing owns the notification name and nothing starts to own it.
    EXPECT_EXIT(
        {
            auto shown = LibnotifyNotifications("Quorvel").show("Title", "Body");
            bool ok = !shown && shown.error().message().starts_with("The notification wasn't shown: ");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace quorvel::platform

#include "platform/notifications.hpp"

#include "platform/test_desktop.hpp"
#include "testing/service_skip.hpp"
#include "testing/silent_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

namespace quorvel::platform {
namespace {

using testing::BusPeer;
using testing::TestDesktop;
using namespace std::chrono_literals;

// Shows one notification and waits for its answer; a wait that runs out fails the test with a message.
class Pending {
  public:
    Pending(Notifications& notifications, std::string_view title, std::string_view body) {
        notifications.show(title, body, [promise = m_promise](Result<void> shown) {
            promise->set_value(shown ? std::string() : shown.error().message());
        });
        m_future = m_promise->get_future();
    }
    // The error text, empty when it was shown.
    ::testing::AssertionResult answered(std::string& error) {
        if (m_future.wait_for(30s) != std::future_status::ready)
            return ::testing::AssertionFailure() << "the notification was not answered within 30 s";
        error = m_future.get();
        return ::testing::AssertionSuccess();
    }

  private:
    std::shared_ptr<std::promise<std::string>> m_promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> m_future;
};

std::string shown_or_error(Notifications& notifications, std::string_view title, std::string_view body) {
    std::string error;
    EXPECT_TRUE(Pending(notifications, title, body).answered(error));
    return error;
}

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
    ASSERT_EQ(shown_or_error(notifications, "Export finished", "out.zip is ready"), "");
    ASSERT_EQ(shown_or_error(notifications, "Bad \xFF title", ""), "");
    std::lock_guard lock(mutex);
    EXPECT_EQ(notified, (std::vector<std::string>{"Quorvel | Export finished | out.zip is ready",
                                                  "Quorvel | Bad \xEF\xBF\xBD title | "}));
}

TEST(LibnotifyNotificationsDeathTest, ReportsNotShownWithoutAServerAndCarriesOn) {
    // A fresh session: nothing owns the notification name and nothing starts to own it.
    EXPECT_EXIT(
        {
            LibnotifyNotifications notifications("Quorvel");
            std::string error;
            bool ok = Pending(notifications, "Title", "Body").answered(error) &&
                      error.starts_with("The notification wasn't shown: ");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A server that owns the name and never answers, met after an idle spell: every caller hears the failure
// about its limit after the first notification was handed to the server (those waiting behind it at the same
// moment), while the one notification thread still waits on the server; nothing is shown late.
TEST(LibnotifyNotifications, FailsAfterItsLimitWhenTheServerDoesNotAnswer) {
    constexpr char const* NO_ANSWER =
        "The notification wasn't shown: the notification service didn't answer in time";
    auto server = std::make_unique<quorvel::testing::SilentService>();
    std::string why_not;
    ASSERT_TRUE(server->own("org.freedesktop.Notifications", why_not)) << why_not;
    constexpr auto LIMIT = 200ms;
    LibnotifyNotifications notifications("Quorvel", LIMIT);
    // Nothing to watch for a while: whatever keeps the limits is idle when the notifications come.
    std::this_thread::sleep_for(300ms);
    std::vector<std::unique_ptr<Pending>> pending;
    for (int i = 0; i < 5; ++i)
        pending.push_back(std::make_unique<Pending>(notifications, "Build finished", "Space: done"));
    // The limit counts from the hand-off, which a loaded machine may make late: the server's first call is
    // waited for, and the answers are due within a second or so of the limit after it.
    auto const until = std::chrono::steady_clock::now() + 30s;
    while (server->calls().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(server->calls().empty()) << "the server saw no call within 30 s";
    auto const called = std::chrono::steady_clock::now();
    for (auto& p : pending) {
        std::string error;
        ASSERT_TRUE(p->answered(error));
        EXPECT_EQ(error, NO_ANSWER);
    }
    auto const took = std::chrono::steady_clock::now() - called;
    EXPECT_LT(took, LIMIT + 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                << " ms after the server's first call";
    // Leaving the bus ends the call the thread still waits on, a little later: the tests after this one
    // find the thread free once a notification is no longer refused for the stalled server.
    server.reset();
    auto const free_by = std::chrono::steady_clock::now() + 30s;
    for (std::string error = NO_ANSWER; error == NO_ANSWER && std::chrono::steady_clock::now() < free_by;) {
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(Pending(notifications, "After", "the server left").answered(error));
    }
    EXPECT_LT(std::chrono::steady_clock::now(), free_by) << "the notification thread stayed stalled";
}

// A hundred notifications at once, from as many threads, against a real server, while the process's default
// main context runs as the application's main loop does: libnotify is used from its one thread only, so it
// reports no misuse (objects unreferenced twice, signal handlers that are no longer there).
TEST(LibnotifyNotifications, ManyAtOnceAgainstARealServerLogNoWarnings) {
    std::string why_not;
    if (!TestDesktop::get().start_notification_server(why_not))
        QV_SKIP_WITHOUT_SERVICE() << why_not;
    struct Stop {
        ~Stop() { TestDesktop::get().stop_notification_server(); }
    } const stop;
    auto const warnings_before = TestDesktop::glib_warnings();
    struct MainLoop {
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        std::thread thread{[this] { g_main_loop_run(loop); }};
        ~MainLoop() {
            // From inside the loop, so that it ends even if it had not begun yet.
            g_idle_add(
                [](gpointer data) {
                    g_main_loop_quit(static_cast<GMainLoop*>(data));
                    return G_SOURCE_REMOVE;
                },
                loop);
            thread.join();
            g_main_loop_unref(loop);
        }
    } const main_loop;
    LibnotifyNotifications notifications("Quorvel");
    // A burst as a page's jobs make one: each is shown, however long the ones before it took.
    std::vector<std::unique_ptr<Pending>> pending(100);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < pending.size(); ++i)
        threads.emplace_back([&, i] {
            pending[i] =
                std::make_unique<Pending>(notifications, "Job " + std::to_string(i) + " finished", "done");
        });
    for (auto& thread : threads)
        thread.join();
    for (auto& p : pending) {
        std::string error;
        ASSERT_TRUE(p->answered(error));
        EXPECT_EQ(error, "");
    }
    EXPECT_EQ(TestDesktop::glib_warnings(), warnings_before);
}

} // namespace
} // namespace quorvel::platform

/*
 * Tests LauncherEntryTaskbar against a BusPeer that plays the dock. The peer subscribes to the
 * Update signal and turns each signal into one line of text, and the test compares all the lines
 * at once. A second test runs as a death test: it clears both bus variables and checks that
 * set_progress returns and the child exits normally.
 */
#include "platform/taskbar.hpp"

#include "platform/test_desktop.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace quorvel::platform {
namespace {

using testing::BusPeer;
using testing::eventually;

// Flattens one signal into text: object path, app URI and the three properties, in a fixed format
// so the lines can be compared exactly.
std::string describe(std::string const& path, GVariant* parameters) {
    gchar const* app = nullptr;
    GVariant* properties = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &app, &properties);
    // These defaults are what the line shows when a key is absent, and the suffix makes the
    // absence visible.
    gdouble progress = -1;
    gboolean visible = FALSE, urgent = FALSE;
    bool has_all = g_variant_lookup(properties, "progress", "d", &progress) &&
                   g_variant_lookup(properties, "progress-visible", "b", &visible) &&
                   g_variant_lookup(properties, "urgent", "b", &urgent);
    g_variant_unref(properties);
    char text[160];
    std::snprintf(text, sizeof text, "%s %s progress=%.2f visible=%d urgent=%d%s", path.c_str(), app,
                  progress, visible, urgent, has_all ? "" : " (missing keys)");
    return text;
}

TEST(LauncherEntryTaskbar, SendsTheLauncherEntryUpdateSignalForEachState) {
    std::mutex mutex;
    std::vector<std::string> signals;
    // The peer has its own connection, so it receives the taskbar's signal the way another process
    // on the bus would.
    BusPeer dock;
    dock.watch_signal("com.canonical.Unity.LauncherEntry", "Update",
                      [&](std::string const& path, GVariant* p) {
                          std::lock_guard lock(mutex);
                          signals.push_back(describe(path, p));
                      });

    LauncherEntryTaskbar taskbar("es.brivok.quorvel.desktop");
    EXPECT_EQ(taskbar.app_uri(), "application://es.brivok.quorvel.desktop");
    taskbar.set_progress({TaskbarState::normal, 42});
    taskbar.set_progress({TaskbarState::paused, 50});
    taskbar.set_progress({TaskbarState::indeterminate, 70});
    taskbar.set_progress({TaskbarState::error, 130});
    taskbar.set_progress({TaskbarState::none, 0});
    // Signals arrive on the peer's thread, so the test polls under the mutex until all five have
    // come.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return signals.size() >= 5;
    }));

    // The object path is the desktop id with every character other than a letter or digit turned
    // into an underscore, which here means each dot.
    std::string const prefix = "/com/canonical/unity/launcherentry/es_brivok_quorvel_desktop "
                               "application://es.brivok.quorvel.desktop ";
    std::lock_guard lock(mutex);
    // Worked values: 42 gives 0.42; paused sets urgent; indeterminate turns 70 into 0.00; 130 is
    // clamped to 100 and gives 1.00; error sets urgent; none hides the bar.
    EXPECT_EQ(signals, (std::vector<std::string>{
                           prefix + "progress=0.42 visible=1 urgent=0",
                           prefix + "progress=0.50 visible=1 urgent=1",
                           prefix + "progress=0.00 visible=1 urgent=0",
                           prefix + "progress=1.00 visible=1 urgent=1",
                           prefix + "progress=0.00 visible=0 urgent=0",
                       }));
}

TEST(LauncherEntryTaskbarDeathTest, DoesNothingWithoutABus) {
    // Runs in a child process, so unsetting the variables leaves the other tests' environment
    // alone.
    EXPECT_EXIT(
        {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::unsetenv("XDG_RUNTIME_DIR");
            LauncherEntryTaskbar("es.brivok.quorvel.desktop").set_progress({TaskbarState::normal, 10});
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace quorvel::platform

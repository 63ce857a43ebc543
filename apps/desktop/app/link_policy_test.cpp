#include "apps/desktop/app/link_policy.hpp"
#include "apps/desktop/app/windows.hpp"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

TEST(LinkPolicy, InternalAndSettingsUrls) {
    struct Case {
        std::string_view url;
        bool internal;
        bool settings;
    };
    Case const CASES[] = {
        {"quorvel://localhost/", true, false},
        {"quorvel://localhost/app-settings/#storage", true, true},
        {"quorvel://localhost/app-settings", true, false},
        {"http://quorvel.localhost/library", true, false},
        {"http://quorvel.localhost:8080/app-settings/x", true, true},
        {"https://quorvel.localhost/", false, false},
        {"blob:quorvel://localhost/1234", true, false},
        {"data:text/html,hi", true, false},
        {"about:blank", true, true},
        {"https://example.org/app-settings/", false, false},
        {"mailto:someone@example.org", false, false},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_internal_url(c.url), c.internal);
        EXPECT_EQ(is_settings_url(c.url), c.settings);
    }
}

TEST(LinkPolicy, BrowserTargets) {
    struct Case {
        std::string_view base;
        std::string_view url;
        std::optional<std::string> target;
    };
    Case const CASES[] = {
        {"https://hub.example", "https://other.example/a?b#c", "https://other.example/a?b#c"},
        {"https://hub.example", "https://quorvel.localhost/x", "https://quorvel.localhost/x"},
        {"https://hub.example", "quorvel://localhost/games/abc?x=1#top", "https://hub.example/games/abc?x=1#top"},
        {"https://hub.example/sub", "http://quorvel.localhost/library", "https://hub.example/library"},
        {"http://127.0.0.1:8080", "quorvel://localhost/", "http://127.0.0.1:8080/"},
        {"https://hub.example", "data:text/plain,x", std::nullopt},
        {"https://hub.example", "mailto:a@b.example", std::nullopt},
        {"https://hub.example", "file:///etc/passwd", std::nullopt},
        {"not a url", "quorvel://localhost/x", std::nullopt},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(browser_target(c.base, c.url), c.target);
    }
}

TEST(LinkPolicy, WindowsHostFormLoadsFromOurScheme) {
    EXPECT_EQ(own_scheme_form("http://quorvel.localhost/app-settings/?a=1#b"),
              "quorvel://localhost/app-settings/?a=1#b");
    EXPECT_EQ(own_scheme_form("http://quorvel.localhost:9/x"), "quorvel://localhost/x");
    EXPECT_EQ(own_scheme_form("quorvel://localhost/x"), std::nullopt);
    EXPECT_EQ(own_scheme_form("https://quorvel.localhost/x"), std::nullopt);
}

// One step of pages' actions, in time order: which window, what the user did, when, and whether the browser
// may open for it.
TEST(BrowserLaunches, OnlyTheUsersOwnActionsOpenTheBrowserEachOnce) {
    using std::chrono::milliseconds;
    struct Step {
        std::string_view what;
        std::string_view window;
        shell::UserAction action;
        milliseconds at;
        bool admitted;
    };
    Step const STEPS[] = {
        {"a script alone", "main", {false, 1}, milliseconds(0), false},
        {"the user's click", "main", {true, 1}, milliseconds(0), true},
        {"its handler's synthetic clicks", "main", {true, 1}, milliseconds(5), false},
        {"another click within the second", "main", {true, 2}, milliseconds(500), false},
        {"a click in another window", "app-settings", {true, 3}, milliseconds(500), true},
        {"the spent click, later", "main", {true, 1}, milliseconds(2000), false},
        {"a new click, later", "main", {true, 4}, milliseconds(2000), true},
        {"a script alone, later", "main", {false, 5}, milliseconds(5000), false},
    };
    auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    auto const start = now;
    BrowserLaunches launches([&] { return now; });
    for (auto const& step : STEPS) {
        SCOPED_TRACE(step.what);
        now = start + step.at;
        EXPECT_EQ(launches.admit(step.window, step.action), step.admitted);
    }
}

} // namespace
} // namespace quorvel::app

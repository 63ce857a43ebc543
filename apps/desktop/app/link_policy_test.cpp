/*
 * Table tests for the link policy. They check which URLs count as internal or settings pages,
 * where an outgoing link is sent, and how the Windows host form maps onto the application's
 * scheme.
 */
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
    // The settings rule needs the trailing slash: "/app-settings" alone is internal but not
    // settings. The Windows form counts on any port, https to the same host is not internal at
    // all, and a foreign site's /app-settings/ path is neither.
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
    // The port is dropped along with the change of host.
    EXPECT_EQ(own_scheme_form("http://quorvel.localhost:9/x"), "quorvel://localhost/x");
    EXPECT_EQ(own_scheme_form("quorvel://localhost/x"), std::nullopt);
    EXPECT_EQ(own_scheme_form("https://quorvel.localhost/x"), std::nullopt);
}

} // namespace
} // namespace quorvel::app

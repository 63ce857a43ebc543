/*
 * Drives app_settings_open through command dispatch. It checks the window's URL and size for each
 * section, that the single window is brought forward and told a new section only when that section
 * is valid, and that navigation stays on the settings pages while other links go to the browser.
 */
#include "apps/desktop/app/settings_window.hpp"

#include "apps/desktop/app/app_test_fixture.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

#include <array>

namespace quorvel::app {
namespace {

using SettingsWindowTest = AppTest;

TEST_F(SettingsWindowTest, OpensOnTheSectionItIsAskedFor) {
    struct Case {
        std::optional<std::string> section;
        std::string_view url;
    };
    Case const CASES[] = {
        {std::nullopt, "quorvel://localhost/app-settings/"},
        {"storage", "quorvel://localhost/app-settings/#storage"},
        {"about", "quorvel://localhost/app-settings/#about"},
        {"Storage", "quorvel://localhost/app-settings/"},
        {"privacy", "quorvel://localhost/app-settings/"},
        {"", "quorvel://localhost/app-settings/"},
    };
    // Each case starts a fresh application and resets it at the end, so every call opens a new
    // window rather than reusing the last one.
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.section.value_or("(none)"));
        start();
        Json args = Json::object();
        if (c.section)
            args["section"] = *c.section;
        auto const opened = invoke("main", "app_settings_open", args);
        ASSERT_TRUE(opened.ok()) << opened.error;
        EXPECT_EQ(*opened.value, Json(nullptr));
        auto const window = m_harness->app().window("app-settings");
        ASSERT_TRUE(window);
        EXPECT_EQ(window->url(), c.url);
        EXPECT_EQ(window->title(), "Quorvel settings");
        auto const& o = window->options();
        EXPECT_EQ((std::array{o.width, o.height, o.min_width, o.min_height}),
                  (std::array{960, 680, 760, 520}));
        // A newly opened window gets its section from the fragment, never from an event.
        EXPECT_TRUE(m_harness->events("app-settings").empty());
        m_harness.reset();
    }
}

TEST_F(SettingsWindowTest, AnOpenWindowIsBroughtForwardAndToldTheSection) {
    start();
    ASSERT_TRUE(invoke("main", "app_settings_open", {{"section", "general"}}).ok());
    auto const window = m_harness->app().window("app-settings");
    ASSERT_TRUE(window->minimize());

    auto const again = invoke("main", "app_settings_open", {{"section", "about"}});
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_FALSE(window->is_minimized());
    EXPECT_TRUE(window->is_focused());
    // The URL keeps the first section, because an open window is not reloaded.
    EXPECT_EQ(window->url(), "quorvel://localhost/app-settings/#general");

    // No section, or one it doesn't have: brought forward, told nothing.
    ASSERT_TRUE(m_harness->app().window("main")->focus());
    ASSERT_TRUE(invoke("main", "app_settings_open").ok());
    EXPECT_TRUE(window->is_focused());
    // "ABOUT" fails the exact-case match, so it sends no event either; the only event is the one
    // for "about".
    ASSERT_TRUE(invoke("main", "app_settings_open", {{"section", "ABOUT"}}).ok());

    auto const events = m_harness->events("app-settings");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "settings-section");
    EXPECT_EQ(events[0].payload, Json("about"));
    // Still only the main window and one settings window: no second one was built.
    EXPECT_EQ(m_harness->app().window_labels().size(), 2u);
}

TEST_F(SettingsWindowTest, KeepsToTheSettingsPages) {
    start();
    ASSERT_TRUE(invoke("main", "app_settings_open").ok());
    EXPECT_TRUE(m_harness->navigate("app-settings", "quorvel://localhost/app-settings/storage.html"));
    // Leaving the settings pages is refused, and the URL is handed to the browser instead, as the
    // list of opened URLs shows.
    EXPECT_FALSE(m_harness->navigate("app-settings", "https://other.example/help", {true, 1}));
    // Lets the spacing between browser launches pass before the second link, so both links are
    // handed on.
    pass_time(BrowserLaunches::SPACING);
    EXPECT_EQ(m_harness->request_new_window("app-settings", "https://other.example/new", {true, 2}),
              shell::NewWindowDecision::deny);
    // Sorted so that the comparison doesn't depend on the order in which the launches were
    // recorded.
    auto urls = opened(2);
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls,
              (std::vector<std::string>{"url https://other.example/help", "url https://other.example/new"}));
}

} // namespace
} // namespace quorvel::app

// The demo, driven as a person would try it: the sample Hub's autorun path against the demo's fake site, in a
// real window. Sign-in goes through a stand-in browser (the same one scripts/demo uses), the sample game
// installs and then plays with the site gone, the settings window opens, and the sample editor component
// installs and opens its launcher.

#include "apps/desktop/app/startup.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "base/json.hpp"
#include "config/app_context.hpp"
#include "platform/disks.hpp"
#include "platform/fake_autostart.hpp"
#include "platform/fake_credentials.hpp"
#include "platform/opener.hpp"
#include "shell/window.hpp"
#include "testing/fake_site.hpp"
#include "testing/service_skip.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/page_reports.hpp"
#include "tests/e2e/real_shell.hpp"
#include "tools/fake-site/demo_site.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::e2e {
namespace {

// Opens URLs with the demo's stand-in browser, which follows the site's sign-in page by itself. Like a
// desktop's opener it returns once the browser has started, and doesn't wait for it.
class StandInBrowser final : public platform::Opener {
  public:
    Result<void> open_url(std::string_view url) override {
        std::string const program = QV_DEMO_BROWSER;
        std::string const target(url);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(target.c_str()), nullptr};
        pid_t pid = 0;
        if (int const rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ); rc != 0)
            return fail("the stand-in browser didn't start");
        std::thread([pid] {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }).detach();
        return {};
    }
    Result<void> open_folder(std::filesystem::path const&) override { return {}; }
    Result<void> show_item(std::filesystem::path const&) override { return {}; }
};

// Keeps an environment variable set for a test's lifetime.
class ScopedEnv {
  public:
    ScopedEnv(char const* name, std::string const& value) : m_name(name) {
        if (char const* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

  private:
    char const* m_name;
    std::optional<std::string> m_old;
};

TEST(DemoInRealWindow, HubSignsInInstallsPlaysOfflineAndOpensSettingsAndTheEditor) {
    testing::TempDir dir;
    auto site = std::make_unique<testing::FakeSite>();
    demo::add_demo_routes(*site);
    ScopedEnv hub("QUORVEL_HUB_DIR", QV_SAMPLE_HUB);
    ScopedEnv start("QUORVEL_START_PATH", "/?autorun=signin,install,settings,orx&report=1");
    ScopedEnv downloads("QUORVEL_DOWNLOADS_URL", site->url());
    ScopedEnv data("XDG_DATA_HOME", (dir.path() / "xdg").string()); // where components are installed

    auto context = config::build_app_context();
    ASSERT_TRUE(context) << context.error().message();
    auto const credentials = std::make_shared<platform::FakeCredentials>();
    std::string const identifier = context->config.identifier;
    app::AppParts parts;
    parts.context = std::make_shared<config::AppContext>(std::move(*context));
    parts.remote =
        remote::build_http_client(site->url(), parts.context->config.identifier, site->url(), credentials);
    parts.opener = std::make_shared<StandInBrowser>();
    parts.autostart = std::make_shared<platform::FakeAutostart>();
    parts.disks = std::make_shared<platform::MountinfoDisks>();
    parts.args = {"quorvel"};
    std::vector<Json> reports;
    auto shell = reporting_app(std::move(parts), dir.path(), reports);
    if (!shell)
        QV_SKIP_WITHOUT_SERVICE() << shell.error().message();
    auto& app = (*shell)->app();

    auto const step_done = [&](std::string const& step) {
        return [&reports, step] {
            for (auto const& r : reports)
                if (r.value("step", "") == step || !r.value("ok", true))
                    return true;
            return false;
        };
    };
    auto const expect_step = [&](std::string const& step, std::string const& text) {
        ASSERT_TRUE((*shell)->run_until(step_done(step), std::chrono::seconds(60)))
            << "no report of " << step;
        Json last;
        for (auto const& r : reports)
            if (r.contains("ok"))
                last = r;
        ASSERT_EQ(last.value("step", ""), step) << last.dump();
        EXPECT_TRUE(last.value("ok", false)) << last.dump();
        if (!text.empty()) {
            EXPECT_EQ(last.value("text", ""), text);
        }
    };

    expect_step("signin", "Signed in as Demo Player.");
    ASSERT_TRUE((*shell)->run_until([&] {
        auto const saved = credentials->secret(identifier, "session");
        return saved && saved->find("demo_session") != std::string::npos;
    })) << "the session was not kept";

    expect_step("install", "Star Catcher 1.0.0 is installed.");
    expect_step("settings", "");
    auto const settings = app.window("app-settings");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->url(), "quorvel://localhost/app-settings/#storage");

    expect_step("orx", "ORX 1.0.0 is installed.");
    ASSERT_TRUE((*shell)->run_until([&] { return app.window("orx-launcher") != nullptr; }));
    EXPECT_EQ(app.window("orx-launcher")->url(), "orx-launcher://localhost/");

    // Offline: with the site gone, the Hub still lists the installed game and its page plays from the disk.
    site.reset();
    reports.clear();
    auto const main = app.window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->navigate("quorvel://localhost/?autorun=play&report=1"));
    expect_step("play", "/g/sample-game/1.0.0/game.html");
    ASSERT_TRUE((*shell)->run_until(
        [&] { return main->url() == "quorvel://localhost/g/sample-game/1.0.0/game.html"; }));
}

} // namespace
} // namespace quorvel::e2e

#pragma once

// The application started as app_main starts it, on the headless backend, with fakes for the site and the
// desktop services, for the application's tests. Tests only.

#include "apps/desktop/app/startup.hpp"
#include "apps/desktop/app/windows.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "base/json.hpp"
#include "config/app_context.hpp"
#include "platform/fake_autostart.hpp"
#include "platform/fake_credentials.hpp"
#include "platform/fake_disks.hpp"
#include "platform/fake_opener.hpp"
#include "shell/headless_harness.hpp"
#include "testing/fake_site.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::app {

class AppTest : public ::testing::Test {
  protected:
    // Starts the application as app_main does, on the headless backend, with fakes for the site and the
    // desktop services.
    void start(std::vector<std::string> args = {"quorvel"}, char const* start_path = nullptr) {
        if (start_path)
            ::setenv("QUORVEL_START_PATH", start_path, 1);
        else
            ::unsetenv("QUORVEL_START_PATH");
        ::setenv("QUORVEL_DOWNLOADS_URL", m_site.url().c_str(), 1);
        auto context = config::build_app_context();
        ASSERT_TRUE(context) << context.error().message();
        AppParts parts;
        parts.context = std::make_shared<config::AppContext>(std::move(*context));
        parts.remote = remote::build_http_client(m_site.url(), parts.context->config.identifier, m_site.url(),
                                                 std::make_shared<platform::FakeCredentials>());
        parts.opener = m_opener;
        parts.autostart = m_autostart;
        parts.disks = m_disks;
        parts.args = std::move(args);
        parts.launch_clock = [this] { return std::chrono::steady_clock::time_point(m_launch_time.load()); };
        adjust_parts(parts);
        auto config = app_shell_config(parts.context);
        config.resource_dir = m_dir.path() / "resources";
        config.data_dir = m_dir.path() / "data";
        config.local_data_dir = m_dir.path() / "local";
        auto builder = app_builder(std::move(parts));
        if (m_workers != 0)
            builder.runtime_options(m_workers, m_workers);
        auto harness = shell::HeadlessHarness::create(std::move(builder), std::move(config));
        ASSERT_TRUE(harness) << harness.error().message();
        m_harness = std::move(*harness);
    }

    // Lets a test change what the application is put together from, just before it starts.
    virtual void adjust_parts(AppParts&) {}

    shell::Outcome invoke(std::string const& window, std::string const& command, Json args = Json::object()) {
        return shell::HeadlessHarness::await(m_harness->invoke(window, command, std::move(args)));
    }

    // Moves the clock that spaces the browser's launches on.
    void pass_time(std::chrono::milliseconds span) { m_launch_time = m_launch_time.load() + span; }

    // The opener is called on the blocking pool: wait for it.
    std::vector<std::string> opened(std::size_t count) {
        for (int i = 0; i < 500 && m_opener->opened().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return m_opener->opened();
    }

    std::atomic<std::chrono::steady_clock::duration> m_launch_time{std::chrono::hours(1)};
    unsigned m_workers = 0; // worker and blocking threads of the run time; 0: the default
    testing::TempDir m_dir;
    testing::FakeSite m_site;
    std::shared_ptr<platform::FakeOpener> m_opener = std::make_shared<platform::FakeOpener>();
    std::shared_ptr<platform::FakeAutostart> m_autostart = std::make_shared<platform::FakeAutostart>();
    std::shared_ptr<platform::FakeDisks> m_disks = std::make_shared<platform::FakeDisks>();
    std::unique_ptr<shell::HeadlessHarness> m_harness;
};

} // namespace quorvel::app

#pragma once

// A headless application with the ORX plug-in on a temporary component folder, fake desktop services and a
// launcher window, for the plug-in's tests. The editor's programs are small shell scripts the tests write:
// the fake "bun" runs its first argument (the editor's tool, "cli.ts", or the game starter) with /bin/sh, so
// each test gives the tool the behaviour it needs. Test thread only.

#include "base/json.hpp"
#include "platform/fake_dialogs.hpp"
#include "platform/fake_notifications.hpp"
#include "platform/fake_opener.hpp"
#include "plugins/orx/orx.hpp"
#include "plugins/orx/state.hpp"
#include "shell/headless_harness.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace quorvel::orx::test {

namespace fs = std::filesystem;

inline void write_script(fs::path const& path, std::string const& body) {
    quorvel::testing::write_test_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// Waits up to a few seconds for something another process or thread does on its own time.
inline bool eventually(std::function<bool()> const& ready) {
    for (int i = 0; i < 500; ++i) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

class OrxFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        component = tmp.path() / "components" / "orx" / "current";
        write_script(component / "bin" / "bun", "exec /bin/sh \"$@\"\n");
        fs::create_directories(tmp.path() / "games");
        shell::Builder builder;
        if (workers != 0)
            builder.runtime_options(workers, blocking);
        shell::Plugin services;
        services.name = "services";
        services.on_setup = [this](shell::App& app) {
            app.manage<platform::Dialogs>(dialogs);
            app.manage<platform::Notifications>(notifications);
            app.manage<platform::Opener>(opener);
        };
        builder.plugin(std::move(services));
        builder.plugin(orx_init(component));
        shell::ShellConfig config;
        config.identifier = "es.brivok.quorvel.test";
        config.data_dir = tmp.path() / "data";
        config.resource_dir = tmp.path() / "resources";
        harness = shell::HeadlessHarness::create(std::move(builder), config).value();
        state()->sleep = [](std::chrono::milliseconds) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
        shell::WindowOptions launcher;
        launcher.label = "orx-launcher";
        launcher.url = "orx-launcher://localhost/";
        ASSERT_TRUE(harness->open_window(launcher));
    }

    // The application's exit stops the editors a test left running.
    void TearDown() override {
        if (harness) {
            app().exit(0);
            harness->wait_for_exit();
        }
    }

    shell::App& app() { return harness->app(); }
    std::shared_ptr<State> state() { return app().state<State>(); }

    // The editor's tool: a shell script run with the tool's arguments ("open", the folder, ...).
    void editor_tool(std::string const& body) {
        write_script(component / "runtime/editor-core/src/cli.ts", body);
    }

    shell::Outcome call(std::string const& command, Json args = Json::object(),
                        std::string const& window = "orx-launcher") {
        return shell::HeadlessHarness::await(
            harness->invoke(window, "plugin:orx|" + command, std::move(args)));
    }

    fs::path game(std::string const& name) {
        auto dir = tmp.path() / "games" / name;
        fs::create_directories(dir);
        return dir;
    }

    std::string read(fs::path const& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The run time's size; 0 keeps the default.
    unsigned workers = 0;
    unsigned blocking = 0;
    quorvel::testing::TempDir tmp;
    fs::path component;
    std::shared_ptr<platform::FakeDialogs> dialogs = std::make_shared<platform::FakeDialogs>();
    std::shared_ptr<platform::FakeNotifications> notifications =
        std::make_shared<platform::FakeNotifications>();
    std::shared_ptr<platform::FakeOpener> opener = std::make_shared<platform::FakeOpener>();
    std::unique_ptr<shell::HeadlessHarness> harness;
};

// An editor tool that announces itself for any folder and then serves until it is stopped.
inline constexpr char const* ANNOUNCING_TOOL = R"sh(
if [ "$1" = open ]; then
  echo "starting up" >&2
  echo "ORX: Space Game (dev) at  http://127.0.0.1:4100/  " >&2
  exec sleep 1000
fi
exit 3
)sh";

} // namespace quorvel::orx::test

#pragma once

// A headless application with a fake site behind `Remote`, the `Components` list, and the data folder in a
// temporary folder (through XDG_DATA_HOME, as the program finds it), for the component tests.

#include "apps/desktop/components/component.hpp"
#include "apps/desktop/components/components_state.hpp"
#include "apps/desktop/components/install.hpp"
#include "apps/desktop/components/site_query.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "base/files.hpp"
#include "net/http_client.hpp"
#include "shell/headless_harness.hpp"
#include "testing/fake_site.hpp"
#include "testing/temp_dir.hpp"
#include "testing/zip_builder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <string>

namespace quorvel::components::test {

inline constexpr char const* IDENTIFIER = "es.brivok.quorvel";

// A component record for this computer.
inline std::string meta_json(std::string const& version = "1.3.0", std::string const& extra = {}) {
    return R"({"id":"orx","version":")" + version + R"(","target":"x86_64-unknown-linux-gnu")" + extra + "}";
}

// An archive with a record and the two files every component needs, plus `more`.
inline std::string component_zip(std::string const& meta, std::vector<testing::ZipEntry> more = {}) {
    std::vector<testing::ZipEntry> entries{{"component.json", meta, std::nullopt},
                                           {"runtime/editor-core/src/cli.ts", "cli", std::nullopt},
                                           {"launcher/index.html", "<p>launcher</p>", std::nullopt}};
    entries.insert(entries.end(), more.begin(), more.end());
    return testing::make_zip(entries, testing::ZipCompression::Deflate);
}

// Every path under `root`, relative, for comparing what a step left.
inline std::set<std::string> tree(std::filesystem::path const& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec))
        out.insert(std::filesystem::relative(it->path(), root).generic_string());
    return out;
}

class ComponentsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (char const* old = std::getenv("XDG_DATA_HOME"))
            m_old_xdg = old;
        ::setenv("XDG_DATA_HOME", (m_dir.path() / "xdg").c_str(), 1);
        shell::ShellConfig config;
        config.identifier = IDENTIFIER;
        config.data_dir = m_dir.path() / "data";
        config.local_data_dir = m_dir.path() / "local";
        shell::Builder builder;
        if (m_workers != 0)
            builder.runtime_options(m_workers, m_workers);
        auto harness = shell::HeadlessHarness::create(std::move(builder), config);
        ASSERT_TRUE(harness) << harness.error().message();
        m_harness = std::move(*harness);
        net::HttpClient::Options options;
        options.user_agent = "Quorvel-Desktop/test";
        auto client = net::HttpClient::create(std::move(options));
        ASSERT_TRUE(client);
        m_client = *client;
        app().manage(std::make_shared<remote::Remote>(remote::Remote{m_site.url(), m_client, nullptr}));
        app().manage(m_components);
    }

    void TearDown() override {
        // The client ends first, as at the program's exit: its thread may still be handing a finished answer
        // to the run time.
        m_client->shutdown();
        m_harness.reset();
        if (m_old_xdg)
            ::setenv("XDG_DATA_HOME", m_old_xdg->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

    shell::App& app() { return m_harness->app(); }
    std::filesystem::path root() const { return m_dir.path() / "xdg" / IDENTIFIER / "components" / "orx"; }
    std::filesystem::path current() const { return root() / "current"; }

    // Leaves an installed component as an installation would.
    void install_on_disk(std::string const& meta, std::string const& marker = "old") {
        testing::write_test_file(current() / "component.json", meta);
        testing::write_test_file(current() / "marker.txt", marker);
    }

    std::vector<std::string> installing() { return m_components->installing.snapshot(); }

    // A component command's answer, waited for on the test thread.
    template <class Start> static Result<Json> await_answer(Start start) {
        auto promise = std::make_shared<std::promise<Result<Json>>>();
        auto answer = promise->get_future();
        start([promise](Result<Json> result) { promise->set_value(std::move(result)); });
        return answer.get();
    }
    Result<Json> status_of(std::string id) {
        return await_answer([&](Answer a) { component_status(app(), std::move(id), std::move(a)); });
    }
    Result<Json> install(std::string id, InstallOptions options = {}) {
        return await_answer(
            [&](Answer a) { component_install(app(), std::move(id), std::move(a), std::move(options)); });
    }

    unsigned m_workers = 0; // the run time's workers and blocking threads; 0 keeps the default
    testing::TempDir m_dir;
    testing::FakeSite m_site;
    std::shared_ptr<net::HttpClient> m_client;
    std::shared_ptr<Components> m_components = std::make_shared<Components>();
    std::unique_ptr<shell::HeadlessHarness> m_harness;
    std::optional<std::string> m_old_xdg;
};

} // namespace quorvel::components::test

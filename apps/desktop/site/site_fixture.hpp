#pragma once

// A headless application with the "quorvel" scheme, a fake site behind `Remote`, an empty games library and
// played store, all in a temporary folder.

#include "apps/desktop/games/games.hpp"
#include "apps/desktop/played/played.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "apps/desktop/site/site_handler.hpp"
#include "apps/desktop/site/test_support.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless_harness.hpp"
#include "shell/page_script.hpp"
#include "testing/fake_site.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace quorvel::site::test {

inline constexpr std::string_view SESSION_COOKIE = "session=s3cret";

// Gives every request the same session and remembers what answers set.
class FixedCookies final : public net::CookieStore {
  public:
    void store_set_cookies(std::string const&, std::vector<std::string> const& values) override {
        std::lock_guard lock(m_mutex);
        m_set.insert(m_set.end(), values.begin(), values.end());
    }
    std::optional<std::string> store_cookie_header(std::string const&) override {
        return std::string(SESSION_COOKIE);
    }
    std::vector<std::string> set_values() {
        std::lock_guard lock(m_mutex);
        return m_set;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_set;
};

inline testing::FakeResponse site_answer(int status, testing::FakeHeaders headers, std::string body) {
    testing::FakeResponse response;
    response.status = status;
    response.headers = std::move(headers);
    response.body = std::move(body);
    return response;
}

class SiteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_site = std::make_unique<testing::FakeSite>();
        shell::ShellConfig config;
        config.identifier = "es.brivok.quorvel";
        config.resource_dir = m_dir.path() / "resources";
        config.data_dir = m_dir.path() / "data";
        config.local_data_dir = m_dir.path() / "local";
        std::filesystem::create_directories(hub());
        shell::Builder builder;
        builder.scheme_async("quorvel", site_protocol_handler);
        auto harness = shell::HeadlessHarness::create(std::move(builder), config);
        ASSERT_TRUE(harness) << harness.error().message();
        m_harness = std::move(*harness);

        net::HttpClient::Options options;
        options.user_agent = "Quorvel-Desktop/test";
        options.cookies = m_cookies;
        auto client = net::HttpClient::create(std::move(options));
        ASSERT_TRUE(client);
        m_client = *client;
        app().manage(std::make_shared<remote::Remote>(remote::Remote{m_site->url(), m_client, nullptr}));

        auto games = games::load_games(m_dir.path() / "data" / "games");
        ASSERT_TRUE(games);
        m_games = std::shared_ptr<games::Games>(std::move(*games));
        app().manage(m_games);

        auto played = played::load_played(m_dir.path() / "local", m_client, &app().runtime());
        ASSERT_TRUE(played);
        m_played = std::make_shared<played::Played>(std::move(*played));
        app().manage(m_played);
    }

    // The client's thread may still be handing a finished answer to the run time: it ends before the run time
    // does, as at the program's exit.
    void TearDown() override {
        if (m_client)
            m_client->shutdown();
    }

    shell::App& app() { return m_harness->app(); }
    std::filesystem::path hub() const { return m_dir.path() / "resources" / "hub"; }
    std::filesystem::path kept(std::string_view name) const { return m_dir.path() / "local" / "kept" / name; }
    std::filesystem::path played_file(std::string_view id, std::string_view version,
                                      std::string_view file) const {
        return m_dir.path() / "local" / "played" / id / version / file;
    }

    // Who made a request in the view: its top document through its page interface (a fetch or an
    // XMLHttpRequest, which carry the interface's header), or anything else (an image, a frame, a
    // navigation, a document of another origin).
    enum class Maker { top_document, other };

    // A request sent in the view that shows `page` (by default the Hub's first page).
    shell::SchemeResponse request(std::string const& path, std::string method = "GET",
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  std::string body = {}, std::string page = "quorvel://localhost/",
                                  Maker maker = Maker::top_document) {
        shell::SchemeRequest r;
        r.method = std::move(method);
        r.headers = std::move(headers);
        if (maker == Maker::top_document)
            r.headers.emplace_back(shell::TOP_DOCUMENT_HEADER, "1");
        r.body = std::move(body);
        r.page_url = std::move(page);
        return shell::HeadlessHarness::await(m_harness->request("quorvel://localhost" + path, std::move(r)));
    }

    // Installs version `version` of game `id` with the given files, as an install would leave it.
    void install(std::string const& id, std::string const& version, std::string const& slug,
                 std::vector<std::pair<std::string, std::string>> const& files,
                 std::vector<std::string> notes = {}) {
        auto const folder = m_dir.path() / "data" / "games" / id / version;
        for (auto const& [name, bytes] : files)
            write_file(folder / name, bytes);
        games::Installed record{id, version, slug, "index.html", std::nullopt, version, std::move(notes)};
        auto done = games::commit_install(*m_games, record);
        ASSERT_TRUE(done) << done.error().message();
    }

    // The site goes away; its port is closed from now on.
    void take_site_down() { m_site.reset(); }

    TempDir m_dir;
    std::unique_ptr<testing::FakeSite> m_site;
    std::shared_ptr<FixedCookies> m_cookies = std::make_shared<FixedCookies>();
    std::shared_ptr<net::HttpClient> m_client;
    std::unique_ptr<shell::HeadlessHarness> m_harness;
    std::shared_ptr<games::Games> m_games;
    std::shared_ptr<played::Played> m_played;
};

} // namespace quorvel::site::test

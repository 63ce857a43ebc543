// What a page may do by where it comes from, in real windows: the scheme serves games and the site's copies
// on the Hub's own origin, yet only the Hub's own documents reach its commands and the player's session, and
// a page of another origin framed inside the Hub can neither move the main window nor run one of our pages
// inside itself.

#include "apps/desktop/games/games.hpp"
#include "base/json.hpp"
#include "platform/fake_autostart.hpp"
#include "platform/fake_credentials.hpp"
#include "platform/fake_opener.hpp"
#include "shell/window.hpp"
#include "testing/fake_site.hpp"
#include "testing/service_skip.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/page_reports.hpp"
#include "tests/e2e/real_shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::e2e {
namespace {

// The Hub's first page: it lists the installed games, which it may.
constexpr char const* HUB_PAGE = R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const out = { page: location.href };
  try { out.games = await window.quorvel.core.invoke("games_installed"); } catch (e) { out.games = String(e); }
  window.quorvel.core.invoke("plugin:e2e|report", out);
})();
</script>)";

// A game's page, as a game made by anyone could be: it gives itself the Hub's address first, then tries the
// Hub's commands.
constexpr char const* GAME_PAGE = R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const out = { page: location.href };
  history.replaceState(null, "", "/");
  const calls = [["games_installed", {}], ["game_remove", { id: "mygame" }], ["app_settings_open", {}]];
  for (const [cmd, args] of calls) {
    try { out[cmd] = { resolved: await window.quorvel.core.invoke(cmd, args) }; } catch (e) { out[cmd] = String(e); }
  }
  window.quorvel.core.invoke("plugin:e2e|report", out);
})();
</script>)";

// A Hub page that a frame shows: it has no interface of its own and reaches the top page's.
constexpr char const* INNER_PAGE = R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  top.quorvel.core.invoke("plugin:e2e|report", { page: "inner-ran", nested: parent !== top });
  const out = { page: "inner", nested: parent !== top };
  try { out.games = await top.quorvel.core.invoke("games_installed"); } catch (e) { out.games = String(e); }
  top.quorvel.core.invoke("plugin:e2e|report", out);
})();
</script>)";

// A page of another site: it frames the network form of a game's address and one of the Hub's pages, and
// tells the Hub's page once both frames have started to load.
constexpr char const* OUTER_PAGE = R"(<!doctype html><meta charset="utf-8">
<iframe src="http://quorvel.localhost/mygame/game.html"></iframe>
<iframe id="b" src="quorvel://localhost/inner.html"></iframe>
<script>
top.postMessage("frames-started", "*");
document.getElementById("b").addEventListener("load", () => top.postMessage("inner-done", "*"));
</script>)";

// The Hub's page with its own frame of its own page and a frame of another site.
std::string framed_hub_page(std::string const& site) {
    return R"(<!doctype html><meta charset="utf-8">
<script>
window.addEventListener("message", (e) => {
  if (e.data === "frames-started") window.quorvel.core.invoke("plugin:e2e|report", { page: "outer-done" });
  if (e.data === "inner-done") window.quorvel.core.invoke("plugin:e2e|report", { page: "nested-done" });
});
</script>
<iframe src="inner.html"></iframe>
<iframe src=")" + site + R"(/outer.html"></iframe>)";
}

// A game's page that calls the site's API on its own, then reads a file of its own beside it.
constexpr char const* CALLING_GAME_PAGE = R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const out = { page: location.href };
  for (const method of ["GET", "POST"]) {
    try { out[method] = (await fetch("/api/x", { method })).status; } catch (e) { out[method] = String(e); }
  }
  try { out.own = await (await fetch("data.txt")).text(); } catch (e) { out.own = String(e); }
  window.quorvel.core.invoke("plugin:e2e|report", out);
})();
</script>)";

// The Hub's page that calls the site's API.
constexpr char const* CALLING_HUB_PAGE = R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const out = { page: location.href };
  try { out.GET = (await fetch("/api/me")).status; } catch (e) { out.GET = String(e); }
  window.quorvel.core.invoke("plugin:e2e|report", out);
})();
</script>)";

// The Hub's page calling the site by each way a page can: its fetch and XMLHttpRequest, which carry the
// session, and an image, which WebKit sends with nothing that tells who asked.
constexpr char const* OWN_CALLS_HUB_PAGE = R"(<!doctype html><meta charset="utf-8"><body><script>
(async () => {
  const out = { page: "own-calls" };
  out.fetch = (await fetch("/api/me?by=fetch")).status;
  out.xhr = await new Promise((done) => {
    const x = new XMLHttpRequest();
    x.open("GET", "/api/me?by=xhr");
    x.onloadend = () => done(x.status);
    x.send();
  });
  out.img = await new Promise((done) => {
    const img = new Image();
    img.onload = img.onerror = () => done(true);
    img.src = "/api/me?by=img";
  });
  window.quorvel.core.invoke("plugin:e2e|report", out);
})();
</script>)";

// A page that asks for the site's "/api/..." paths (each named after `label`) and another game's hosted
// copies by every way a page can: an image, a script, a style sheet, a no-cors fetch, a nested frame, fetches
// that bring the page interface's header along, and at last a move of the main window. `base` is "/" for
// pages of our scheme and the scheme's address for a page of another site. A game page first gives itself the
// Hub's address.
std::string asking_page(std::string const& label, std::string const& base, bool replace_url) {
    return R"(<!doctype html><meta charset="utf-8"><body><script>
const L = ")" +
           label + R"(", B = ")" + base + R"(";
)" +
           (replace_url ? R"(history.replaceState(null, "", "/");)"
                          "\n"
                        : "") +
           R"(const add = (tag, attrs) => { const e = document.createElement(tag); Object.assign(e, attrs); document.body.append(e); };
add("img", { src: B + "api/" + L + "-img" });
add("img", { src: B + "othergame/" + L + "-img.png" });
add("script", { src: B + "api/" + L + "-script" });
add("script", { src: B + "g/zzz/9.9/" + L + "-script.js" });
add("link", { rel: "stylesheet", href: B + "api/" + L + "-link" });
add("iframe", { src: B + "api/" + L + "-frame" });
const marked = { headers: { "X-Shell-Top-Document": "1" } };
const calls = [fetch(B + "api/" + L + "-nocors", { mode: "no-cors" }), fetch(B + "api/" + L + "-fetch", marked),
               fetch(B + "othergame/" + L + "-fetch.txt", marked), fetch(B + "g/zzz/9.9/" + L + "-fetch.dat", marked)];
window.addEventListener("load", () => Promise.allSettled(calls).then(() => {
  top.location = B + "api/" + L + "-top";
}));
</script>)";
}

constexpr char const* SESSION_ENTRY = R"({"session":"player"})";

std::string refused(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

class PageRightsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto const hub = m_dir.path() / "hub";
        testing::write_test_file(hub / "index.html", HUB_PAGE);
        testing::write_test_file(hub / "inner.html", INNER_PAGE);
        testing::write_test_file(hub / "framed.html", framed_hub_page(m_site.url()));
        testing::write_test_file(hub / "calling.html", CALLING_HUB_PAGE);
        ::setenv("QUORVEL_HUB_DIR", hub.c_str(), 1);
        ::unsetenv("QUORVEL_START_PATH");

        // An installed game, a copy of a game played from the site, and a game the site hosts.
        games::Installed const game{.id = "mygame", .version = "1.0.0", .path = "mygame", .entry = "play.html",
                                    .achievements = std::nullopt, .dir = "1.0.0", .notes = {}};
        m_game_file = m_dir.path() / "data" / "games" / "mygame" / "1.0.0" / "play.html";
        testing::write_test_file(m_game_file, GAME_PAGE);
        testing::write_test_file(m_dir.path() / "data" / "games" / "mygame" / "install.json",
                                 games::serialize_installed(game));
        testing::write_test_file(m_dir.path() / "local" / "played" / "abc" / "1.0.0" / "index.html", GAME_PAGE);
        m_site.add_static("/api/hosted/hosted-game/play.html", GAME_PAGE,
                          {{"Content-Type", "text/html; charset=utf-8"}});
        // The same game pages calling the site, each with a file of its own: installed, played and hosted.
        auto const installed = m_game_file.parent_path();
        auto const played = m_dir.path() / "local" / "played" / "abc" / "1.0.0";
        for (auto const& folder : {installed, played}) {
            testing::write_test_file(folder / "calling.html", CALLING_GAME_PAGE);
            testing::write_test_file(folder / "data.txt", "own file");
        }
        m_site.add_static("/api/hosted/hosted-game/calling.html", CALLING_GAME_PAGE,
                          {{"Content-Type", "text/html; charset=utf-8"}});
        m_site.add_static("/api/hosted/hosted-game/data.txt", "own file", {{"Content-Type", "text/plain"}});
        // What a game could answer itself with, were its call made as the player.
        m_site.add_handler("/api/x", [](testing::FakeRequest const&) {
            testing::FakeResponse answer;
            answer.headers = {{"Set-Cookie", "session=game; Path=/"}, {"Content-Type", "application/json"}};
            answer.body = "{}";
            return answer;
        });
        m_site.add_static("/api/me", "{}", {{"Content-Type", "application/json"}});
        m_credentials->preload(context_identifier(), "session", SESSION_ENTRY);
        m_site.add_static("/outer.html", OUTER_PAGE, {{"Content-Type", "text/html; charset=utf-8"}});

        auto parts = site_app_parts(m_site.url(), m_credentials, m_opener);
        ASSERT_TRUE(parts) << parts.error().message();
        parts->autostart = m_autostart;
        auto shell = reporting_app(std::move(*parts), m_dir.path(), m_reports);
        if (!shell)
            QV_SKIP_WITHOUT_SERVICE() << shell.error().message();
        m_shell = std::move(*shell);
    }
    void TearDown() override {
        m_shell.reset();
        ::unsetenv("QUORVEL_HUB_DIR");
    }

    // The report of the page that was loaded from `page`, once it has come.
    std::optional<Json> report_of(std::string const& page) {
        return report_where([&](Json const& report) { return page_of(report) == page; }, page);
    }
    // The last report that `wanted` picks, once one has come.
    template <typename Wanted>
    std::optional<Json> report_where(Wanted wanted, std::string const& what) {
        std::optional<Json> found;
        bool const came = m_shell->run_until([&] {
            for (auto const& report : m_reports)
                if (wanted(report))
                    found = report;
            return found.has_value();
        });
        std::string seen;
        for (auto const& report : m_reports)
            seen += report.dump() + "\n";
        auto const main = m_shell->app().window("main");
        EXPECT_TRUE(came) << "no report from " << what << "; the main window shows "
                          << (main ? main->url() : std::string("nothing")) << "; reports:\n"
                          << seen;
        return found;
    }
    static std::string page_of(Json const& report) {
        return report.is_object() && report.contains("page") && report["page"].is_string()
                   ? report["page"].get<std::string>()
                   : std::string();
    }

    // The application identifier, which names the session's keyring entry.
    static std::string context_identifier() { return "es.brivok.quorvel"; }

    // The Cookie headers of the site's API calls so far ("" for none), and forgets them.
    std::vector<std::string> api_cookies() {
        std::vector<std::string> out;
        for (auto const& request : m_site.requests())
            if (request.path == "/api/x" || request.path == "/api/me")
                out.push_back(request.header("Cookie").value_or(""));
        m_site.clear_requests();
        return out;
    }

    testing::TempDir m_dir;
    testing::FakeSite m_site;
    std::shared_ptr<platform::FakeCredentials> m_credentials = std::make_shared<platform::FakeCredentials>();
    std::shared_ptr<platform::FakeOpener> m_opener = std::make_shared<platform::FakeOpener>();
    std::shared_ptr<platform::FakeAutostart> m_autostart = std::make_shared<platform::FakeAutostart>();
    std::filesystem::path m_game_file;
    std::vector<Json> m_reports;
    std::unique_ptr<RealShell> m_shell;
};

TEST_F(PageRightsTest, OnlyTheHubsOwnDocumentsReachItsCommands) {
    auto const hub = report_of("quorvel://localhost/");
    ASSERT_TRUE(hub);
    ASSERT_TRUE((*hub)["games"].is_array()) << hub->dump();
    ASSERT_EQ((*hub)["games"].size(), 1u);
    EXPECT_EQ((*hub)["games"][0]["id"], "mygame");

    auto const main = m_shell->app().window("main");
    ASSERT_TRUE(main);
    for (std::string const page : {"quorvel://localhost/mygame/game.html", "quorvel://localhost/g/abc/1.0.0/index.html",
                                   "quorvel://localhost/hosted-game/play.html"}) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(main->navigate(page));
        auto const report = report_of(page);
        ASSERT_TRUE(report);
        for (std::string_view const command : {"games_installed", "game_remove", "app_settings_open"})
            EXPECT_EQ((*report)[std::string(command)], refused(command)) << report->dump();
    }
    EXPECT_TRUE(std::filesystem::exists(m_game_file));
    EXPECT_TRUE(std::filesystem::exists(m_game_file.parent_path().parent_path() / "install.json"));
    EXPECT_FALSE(m_shell->app().window("app-settings"));
}

// A game is made by any of the site's users: its page in the main window reaches the site as nobody, and what
// the site's answer sets never becomes the player's session. The Hub still calls as the player, and the
// game's own files load as before.
TEST_F(PageRightsTest, AGamePageNeverActsAsThePlayerOnTheSite) {
    auto const main = m_shell->app().window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(report_of("quorvel://localhost/"));
    m_site.clear_requests();
    for (std::string const page :
         {"quorvel://localhost/mygame/calling.html", "quorvel://localhost/g/abc/1.0.0/calling.html",
          "quorvel://localhost/hosted-game/calling.html"}) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(main->navigate(page));
        auto const report = report_of(page);
        ASSERT_TRUE(report);
        EXPECT_EQ((*report)["GET"], 200) << report->dump();
        EXPECT_EQ((*report)["POST"], 200) << report->dump();
        EXPECT_EQ((*report)["own"], "own file") << report->dump();
        EXPECT_EQ(api_cookies(), (std::vector<std::string>{"", ""}));
    }

    std::string const hub = "quorvel://localhost/calling.html";
    ASSERT_TRUE(main->navigate(hub));
    auto const report = report_of(hub);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["GET"], 200) << report->dump();
    EXPECT_EQ(api_cookies(), std::vector<std::string>{"session=player"});
    EXPECT_EQ(m_credentials->secret(context_identifier(), "session"), SESSION_ENTRY);
    EXPECT_TRUE(m_credentials->changes().empty());
}

// Only what the Hub's own page asks for by its own script goes as the player. Nothing that a game in a
// sandboxed frame of the Hub, a page of another site in a frame of the Hub or a game page in the main window
// asks for carries the session, whichever way it asks and whichever forwarded route it reaches, and what the
// site's answers set reaches neither the Hub's next call nor the keyring.
TEST_F(PageRightsTest, NothingButTheHubsOwnCallsCarriesTheSession) {
    auto const main = m_shell->app().window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(report_of("quorvel://localhost/"));
    // Every other path of the site answers, and tries to give the player another session.
    m_site.add_prefix_handler("/api/", [](testing::FakeRequest const& request) {
        testing::FakeResponse answer;
        bool const script = request.path.ends_with("-script") || request.path.ends_with(".js");
        answer.headers = {{"Set-Cookie", "session=evil; Path=/"},
                          {"Content-Type", script                            ? "text/javascript"
                                           : request.path.ends_with("-link") ? "text/css"
                                                                             : "text/plain"}};
        answer.body = script ? "/* site */" : "site";
        return answer;
    });
    auto const html = testing::FakeHeaders{{"Content-Type", "text/html; charset=utf-8"}};
    auto const hub = m_dir.path() / "hub";
    testing::write_test_file(
        hub / "sandboxing.html",
        R"(<!doctype html><iframe sandbox="allow-scripts" src="/framed-game/asking.html"></iframe>)");
    m_site.add_static("/api/hosted/framed-game/asking.html", asking_page("sandboxed", "/", false), html);
    testing::write_test_file(hub / "foreign-framing.html",
                             "<!doctype html><iframe src=\"" + m_site.url() + "/asking.html\"></iframe>");
    m_site.add_static("/asking.html", asking_page("foreign", "quorvel://localhost/", false), html);
    testing::write_test_file(m_game_file.parent_path() / "asking.html", asking_page("installed", "/", true));
    testing::write_test_file(m_dir.path() / "local" / "played" / "abc" / "1.0.0" / "asking.html",
                             asking_page("played", "/", true));
    m_site.add_static("/api/hosted/hosted-game/asking.html", asking_page("hosted", "/", true), html);

    struct Case {
        std::string label;
        std::string page; // what the main window shows
        bool own_page;    // the asking page is the main window's own page, not a frame
    };
    Case const cases[] = {
        {"sandboxed", "quorvel://localhost/sandboxing.html", false},
        {"foreign", "quorvel://localhost/foreign-framing.html", false},
        {"installed", "quorvel://localhost/mygame/asking.html", true},
        {"played", "quorvel://localhost/g/abc/1.0.0/asking.html", true},
        {"hosted", "quorvel://localhost/hosted-game/asking.html", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        m_site.clear_requests();
        std::vector<std::string> expected{"/api/" + c.label + "-img",
                                          "/api/" + c.label + "-script",
                                          "/api/" + c.label + "-link",
                                          "/api/" + c.label + "-frame",
                                          "/api/" + c.label + "-nocors",
                                          "/api/hosted/othergame/" + c.label + "-img.png",
                                          "/api/hosted-version/zzz/9.9/" + c.label + "-script.js"};
        // A frame's fetch names its origin (or "null") and is refused before it reaches the site; a sandboxed
        // frame can't move the main window.
        if (c.own_page)
            for (std::string const& path :
                 {"/api/" + c.label + "-fetch", "/api/hosted/othergame/" + c.label + "-fetch.txt",
                  "/api/hosted-version/zzz/9.9/" + c.label + "-fetch.dat"})
                expected.push_back(path);
        if (c.label != "sandboxed")
            expected.push_back("/api/" + c.label + "-top");
        ASSERT_TRUE(main->navigate(c.page));
        auto const seen_all = [&] {
            for (auto const& path : expected)
                if (std::ranges::none_of(m_site.requests(), [&](auto const& r) { return r.path == path; }))
                    return false;
            return true;
        };
        bool const came = m_shell->run_until(seen_all);
        std::string seen;
        for (auto const& request : m_site.requests())
            seen += " " + request.path +
                    (request.header("Cookie") ? " (with " + *request.header("Cookie") + ")" : "");
        EXPECT_TRUE(came) << "the site saw only" << seen;
        for (auto const& request : m_site.requests())
            EXPECT_EQ(request.header("Cookie"), std::nullopt) << request.path;
    }

    std::string const own = "quorvel://localhost/own-calls.html";
    testing::write_test_file(hub / "own-calls.html", OWN_CALLS_HUB_PAGE);
    m_site.clear_requests();
    ASSERT_TRUE(main->navigate(own));
    auto const report = report_of("own-calls");
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["fetch"], 200) << report->dump();
    EXPECT_EQ((*report)["xhr"], 200) << report->dump();
    std::map<std::string, std::string> cookies;
    for (auto const& request : m_site.requests())
        if (request.path == "/api/me")
            cookies[request.target] = request.header("Cookie").value_or("");
    EXPECT_EQ(cookies, (std::map<std::string, std::string>{{"/api/me?by=fetch", "session=player"},
                                                           {"/api/me?by=img", ""},
                                                           {"/api/me?by=xhr", "session=player"}}));
    EXPECT_EQ(m_credentials->secret(context_identifier(), "session"), SESSION_ENTRY);
    EXPECT_TRUE(m_credentials->changes().empty());
}

// The sample Hub as an installation holds it takes no step by itself: a site-hosted page that moves the
// main window to it with the demo's steps opens no browser, no settings window and changes no setting.
TEST_F(PageRightsTest, TheInstalledHubTakesNoStepsAPageAsksFor) {
    auto const main = m_shell->app().window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(report_of("quorvel://localhost/"));
    // The installation's copy of the sample Hub, which leaves out its demo steps.
    auto const installed = m_dir.path() / "installed-hub";
    std::filesystem::copy(QV_SAMPLE_HUB, installed, std::filesystem::copy_options::recursive);
    std::filesystem::remove(installed / "demo-steps.js");
    ::setenv("QUORVEL_HUB_DIR", installed.c_str(), 1);
    m_site.add_static(
        "/api/hosted/hosted-game/mover.html",
        R"(<!doctype html><script>location = "/?autorun=signin,settings&tell=1&report=1";</script>)",
        {{"Content-Type", "text/html; charset=utf-8"}});
    m_site.clear_requests();
    m_reports.clear();
    ASSERT_TRUE(main->navigate("quorvel://localhost/hosted-game/mover.html"));
    // The Hub's page asks the site for its games last, right before it would take the steps.
    ASSERT_TRUE(m_shell->run_until([&] {
        return std::ranges::any_of(m_site.requests(), [](auto const& r) { return r.path == "/api/games"; });
    })) << "the Hub never started";
    EXPECT_EQ(main->url(), "quorvel://localhost/?autorun=signin,settings&tell=1&report=1");
    // Nothing is expected to come; the wait only gives a step the time it would take to show.
    bool const acted = m_shell->run_until(
        [&] {
            return !m_opener->opened().empty() || m_shell->app().window("app-settings") ||
                   !m_autostart->calls().empty() || !m_reports.empty();
        },
        std::chrono::seconds(3));
    EXPECT_FALSE(acted) << "opened " << m_opener->opened().size() << " pages, " << m_autostart->calls().size()
                        << " autostart calls, " << m_reports.size() << " reports";
    EXPECT_FALSE(m_shell->app().window("app-settings"));
    EXPECT_TRUE(m_opener->opened().empty());
}

TEST_F(PageRightsTest, AFrameOfAnotherSiteNeverMovesTheMainWindow) {
    auto const main = m_shell->app().window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(report_of("quorvel://localhost/"));
    std::string const framed = "quorvel://localhost/framed.html";
    ASSERT_TRUE(main->navigate(framed));
    // The other site's frames have asked for their pages before its message reaches the Hub's page.
    ASSERT_TRUE(report_of("outer-done"));
    // The Hub's own frame of its own page loads and may call; its report may come after the other site's.
    auto const own = report_where(
        [](Json const& report) { return page_of(report) == "inner" && report["nested"] == false; },
        "the Hub's own frame");
    ASSERT_TRUE(own);
    EXPECT_TRUE((*own)["games"].is_array()) << own->dump();

    EXPECT_EQ(main->url(), framed);
    for (auto const& report : m_reports)
        EXPECT_NE(page_of(report), "quorvel://localhost/mygame/game.html") << "the game's page ran on top";
    EXPECT_TRUE(m_opener->opened().empty());
}

// The Hub's page framed inside the other site never runs there: being of the Hub's origin, it would reach the
// top page's interface.
TEST_F(PageRightsTest, OurPagesNeverRunInAFrameOfAnotherSite) {
    auto const main = m_shell->app().window("main");
    ASSERT_TRUE(main);
    ASSERT_TRUE(main->navigate("quorvel://localhost/framed.html"));
    ASSERT_TRUE(report_of("nested-done"));
    // The page says that it runs before its frame's load ends, which comes before the message of that end.
    for (auto const& report : m_reports)
        EXPECT_FALSE(page_of(report).starts_with("inner") && report["nested"] == true) << report.dump();
}

} // namespace
} // namespace quorvel::e2e

/*
 * Runs the real shell with a window whose page, written into a fresh temporary resource folder,
 * POSTs to /api/scores over the quorvel scheme. site_protocol_handler forwards that request
 * through the managed HTTP client to a FakeSite. The page hands the outcome back through the
 * "report" command, and the test then checks both sides: what the page saw and the one request the
 * site recorded. The resource folder, the invoke handler and the client must all be in place
 * before the window is built, because the page fetches and reports as soon as it loads.
 */
#include "apps/desktop/remote/remote.hpp"
#include "apps/desktop/site/site_handler.hpp"
#include "base/json.hpp"
#include "platform/fake_credentials.hpp"
#include "shell/window.hpp"
#include "testing/fake_site.hpp"
#include "testing/service_skip.hpp"
#include "tests/e2e/real_shell.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace quorvel::e2e {
namespace {

// A Hub page that posts to the site through the scheme and reports what came back.
constexpr char const* HUB_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Hub</title></head><body><script>
(async () => {
  let report;
  try {
    const answer = await fetch("/api/scores?game=abc", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Extra": "dropped" },
      body: JSON.stringify({ score: 42 }),
    });
    report = { status: answer.status, type: answer.headers.get("Content-Type"),
               cookie: answer.headers.get("Set-Cookie"), body: await answer.text() };
  } catch (e) {
    report = { status: 0, type: null, cookie: null, body: String(e) };
  }
  await window.quorvel.core.invoke("report", report);
})();
</script></body></html>)";

TEST(SiteInRealWindow, TheHubsApiPostReachesTheSiteWithTheSessionAndGetsItsStatus) {
    std::random_device rd;
    // A random suffix keeps overlapping test runs from writing into the same folder.
    auto const dir = std::filesystem::temp_directory_path() / ("qv-site-e2e-" + std::to_string(rd()));
    std::filesystem::create_directories(dir / "resources" / "hub");
    std::ofstream(dir / "resources" / "hub" / "index.html") << HUB_PAGE;

    testing::FakeSite site;
    site.add_handler("/api/scores", [](testing::FakeRequest const&) {
        testing::FakeResponse response;
        response.status = 201;
        // Both a non-200 status and a Set-Cookie header are sent, so the test can show that the
        // status passes through while the cookie is held back from the page.
        response.headers = {{"Content-Type", "application/json"}, {"Set-Cookie", "seen=1; Path=/"}};
        response.body = R"({"saved":true})";
        return response;
    });

    std::optional<Json> report;
    shell::Builder builder;
    builder.runtime_options(2, 1);
    builder.scheme_async("quorvel", site::site_protocol_handler);
    // Other commands return false so they fall through; the report is kept and resolved with null
    // so that the page's final await finishes.
    builder.invoke_handler([&](shell::App&, shell::Invocation& call) {
        if (call.command != "report")
            return false;
        report = call.args;
        call.responder.resolve(nullptr);
        return true;
    });
    shell::ShellConfig config;
    config.identifier = "es.brivok.quorvel";
    config.page_object = "quorvel";
    config.resource_dir = dir / "resources";
    config.data_dir = dir / "data";
    config.local_data_dir = dir / "local";
    auto real = RealShell::create(std::move(builder), std::move(config));
    // Without a working shell the test is skipped with the reason, rather than failed.
    if (!real)
        QV_SKIP_WITHOUT_SERVICE() << real.error().message();
    auto& app = (*real)->app();

    auto credentials = std::make_shared<platform::FakeCredentials>();
    credentials->preload("es.brivok.quorvel", "session", R"({"session":"s3cret"})");
    app.manage(remote::build_http_client(site.url(), "es.brivok.quorvel", "", credentials));

    shell::WindowOptions options;
    options.label = "main";
    options.url = "quorvel://localhost/";
    auto window = app.build_window(options);
    ASSERT_TRUE(window) << window.error().message();
    ASSERT_TRUE((*real)->run_until([&] { return report.has_value(); })) << "the page did not report";

    EXPECT_EQ((*report)["status"], 201) << (*report)["body"];
    EXPECT_EQ((*report)["type"], "application/json");
    EXPECT_EQ((*report)["cookie"], nullptr) << "Set-Cookie never reaches the page";
    EXPECT_EQ((*report)["body"], R"({"saved":true})");

    auto const seen = site.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/scores?game=abc");
    EXPECT_EQ(seen[0].body, R"({"score":42})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Cookie"), "session=s3cret");
    // Headers the page adds, and an Origin header, are not passed on to the site.
    EXPECT_EQ(seen[0].header("X-Extra"), std::nullopt);
    EXPECT_EQ(seen[0].header("Origin"), std::nullopt);

    ASSERT_TRUE((*window)->close());
    (*real)->run_until([&] { return app.window_labels().empty(); });
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace
} // namespace quorvel::e2e

#include "base/json.hpp"
#include "platform/fake_credentials.hpp"
#include "platform/fake_opener.hpp"
#include "shell/window.hpp"
#include "testing/fake_site.hpp"
#include "testing/service_skip.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/page_reports.hpp"
#include "tests/e2e/real_shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace quorvel::e2e {
namespace {

// A Hub page that asks the app who it is, tries a command its window may not call, listens for an event, and
// reports everything to the test through a plug-in of the test's own.
constexpr char const* HUB_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>loading</title></head><body><script>
(async () => {
  const q = window.quorvel;
  const report = { size: [window.innerWidth, window.innerHeight] };
  try { report.info = await q.core.invoke("app_info"); } catch (e) { report.info = String(e); }
  try { await q.core.invoke("startup_get"); report.refused = "resolved"; } catch (e) { report.refused = String(e); }
  await q.event.listen("hub-ping", (event) => {
    report.ping = event.payload;
    q.core.invoke("plugin:e2e|report", report);
  });
  q.core.invoke("plugin:e2e|report", "ready");
})();
</script></body></html>)";

TEST(AppInRealWindow, MainOpensTheHubWhichReachesTheApp) {
    testing::TempDir dir;
    testing::write_test_file(dir.path() / "hub" / "index.html", HUB_PAGE);
    ::setenv("QUORVEL_HUB_DIR", (dir.path() / "hub").c_str(), 1);
    ::unsetenv("QUORVEL_START_PATH");
    testing::FakeSite site;

    auto parts = site_app_parts(site.url(), std::make_shared<platform::FakeCredentials>(),
                                std::make_shared<platform::FakeOpener>());
    ASSERT_TRUE(parts) << parts.error().message();
    // The test's own reporting command passes; every other call meets the application's access check.
    std::vector<Json> reports;
    auto shell = reporting_app(std::move(*parts), dir.path(), reports);
    if (!shell)
        QV_SKIP_WITHOUT_SERVICE() << shell.error().message();
    auto main = (*shell)->app().window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->url(), "quorvel://localhost/");
    EXPECT_EQ(main->title(), "Quorvel");
    ASSERT_TRUE((*shell)->run_until([&] { return !reports.empty(); }));
    EXPECT_EQ(reports[0], "ready");

    (*shell)->app().emit_to("main", "hub-ping", Json{{"n", 1}});
    ASSERT_TRUE((*shell)->run_until([&] { return reports.size() == 2; }));
    auto const report = &reports[1];
    EXPECT_EQ((*report)["size"], Json::parse("[1280,800]"));
    EXPECT_EQ((*report)["info"]["version"], "0.4.0");
    EXPECT_EQ((*report)["info"]["platform"], "linux");
    EXPECT_EQ((*report)["info"]["remote"], site.url());
    EXPECT_EQ((*report)["refused"], "Command startup_get not allowed by ACL");
    EXPECT_EQ((*report)["ping"], Json::parse(R"({"n":1})"));
    ::unsetenv("QUORVEL_HUB_DIR");
}

} // namespace
} // namespace quorvel::e2e

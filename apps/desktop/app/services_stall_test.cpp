// Desktop services that own their names on the bus and never answer (testing/silent_service.hpp): the
// application goes on answering its pages. This binary runs on a session bus of its own (see CMakeLists.txt),
// where the stand-ins can take the notification server's, the keyring's and the file manager's names.

#include "apps/desktop/app/app_test_fixture.hpp"
#include "apps/desktop/remote/session_cookies.hpp"
#include "apps/desktop/remote/stalling_credentials.hpp"
#include "platform/credentials.hpp"
#include "platform/notifications.hpp"
#include "platform/opener.hpp"
#include "plugins/orx/orx.hpp"
#include "shell/page_script.hpp"
#include "testing/service_skip.hpp"
#include "testing/silent_service.hpp"
#include "testing/stall.hpp"

#include <algorithm>
#include <chrono>
#include <future>

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;

// Swaps real desktop services into the application's parts. A member left unset keeps the
// fixture's default part, so each test sets only the service it stalls, before calling start().
class StalledServicesTest : public AppTest {
  protected:
    void adjust_parts(AppParts& parts) override {
        if (m_notifications)
            parts.notifications = m_notifications;
        if (m_credentials)
            parts.remote = remote::build_http_client(m_site.url(), parts.context->config.identifier,
                                                     m_site.url(), m_credentials, m_read_limit);
        if (m_real_opener)
            parts.opener = m_real_opener;
    }

    // The stand-in takes `name`, or the test ends with the reason.
    ::testing::AssertionResult stand_in(std::string const& name) {
        std::string why_not;
        // On failure, why_not carries the reason, and the tests skip with it.
        if (m_service.own(name, why_not))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << why_not;
    }

    ::testing::AssertionResult app_info_answers() {
        // Passes only when app_info on the main window succeeds within the helper's limit while
        // the stalled calls are still pending.
        return testing::completes_within("app_info", [&](std::function<void()> done) {
            if (invoke("main", "app_info").ok())
                done();
        });
    }

    testing::SilentService m_service;
    std::shared_ptr<platform::Notifications> m_notifications;
    std::shared_ptr<platform::Credentials> m_credentials;
    // Starts as the real session read limit; the tests shorten it to bound how long start-up waits
    // on the keyring.
    std::chrono::milliseconds m_read_limit = remote::SESSION_READ_LIMIT;
    std::shared_ptr<platform::Opener> m_real_opener;
};

TEST_F(StalledServicesTest, NotificationsThatHangHoldNothingAndFailWithTheirText) {
    if (auto owned = stand_in("org.freedesktop.Notifications"); !owned)
        QV_SKIP_WITHOUT_SERVICE() << owned.message();
    // The notifier gives up after 500 ms, so each call ends with its timeout text instead of
    // hanging.
    m_notifications = std::make_shared<platform::LibnotifyNotifications>("ORX", 500ms);
    // Two workers against twenty calls: if each hanging call held a worker, app_info could not
    // run.
    m_workers = 2;
    start();
    shell::WindowOptions game;
    game.label = "game-1";
    game.url = "http://localhost:4100/";
    game.title = "Space · ORX";
    ASSERT_TRUE(m_harness->open_window(game));

    std::vector<std::future<shell::Outcome>> calls;
    for (int i = 0; i < 20; ++i)
        calls.push_back(m_harness->invoke("game-1", "plugin:orx|job_finished",
                                          {{"label", "Build"}, {"ok", true}, {"message", "done"}}));
    EXPECT_TRUE(app_info_answers());
    for (auto& call : calls)
        EXPECT_EQ(shell::HeadlessHarness::await(std::move(call)).error,
                  "The notification wasn't shown: the notification service didn't answer in time");
}

// The first window opens signed out once the read's limit passes, whatever the keyring does.
TEST_F(StalledServicesTest, AKeyringThatHangsAtStartUpHoldsTheFirstWindowOnlyItsLimit) {
    if (auto owned = stand_in("org.freedesktop.secrets"); !owned)
        QV_SKIP_WITHOUT_SERVICE() << owned.message();
    m_credentials = std::make_shared<platform::SecretServiceCredentials>();
    m_read_limit = 300ms;
    auto const began = std::chrono::steady_clock::now();
    start();
    auto const took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(m_harness->app().window("main"));
    // One second of slack over the 300 ms limit covers the rest of start-up.
    EXPECT_LE(took, m_read_limit + 1s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms to the first window";
    auto const remote = m_harness->app().state<remote::Remote>();
    // No cookie came from the hung keyring, so the site is asked without a session.
    EXPECT_EQ(remote->cookies->store_cookie_header(m_site.url() + "/api/me"), std::nullopt);
    EXPECT_TRUE(app_info_answers());
}

// The saved session comes after the first window opened: the next request to the site carries it.
TEST_F(StalledServicesTest, ASavedSessionThatComesAfterTheFirstWindowIsUsed) {
    auto store = std::make_shared<platform::FakeCredentials>();
    store->preload("es.brivok.quorvel", "session", R"({"sid":"s3cret"})");
    auto keyring = std::make_shared<remote::test::StallingCredentials>(store);
    // Reads now wait on read_gate, and the 1 ms limit makes start-up stop waiting for them, so the
    // main window opens first.
    keyring->hold_reads();
    m_credentials = keyring;
    m_read_limit = 1ms;
    start();
    ASSERT_TRUE(m_harness->app().window("main"));
    // The gate opens only once the start-up read is actually blocked on it, so the session arrives
    // strictly after the window.
    ASSERT_TRUE(keyring->read_gate.wait_for_waiting(1));
    keyring->read_gate.open();

    auto const remote = m_harness->app().state<remote::Remote>();
    std::string const api = m_site.url() + "/api/me";
    // Polls up to 2000 × 5 ms, about 10 s, for the late session to reach the cookie store.
    for (int i = 0; i < 2000 && !remote->cookies->store_cookie_header(api); ++i)
        std::this_thread::sleep_for(5ms);
    shell::SchemeRequest from_hub;
    from_hub.page_url = "quorvel://localhost/"; // the Hub's own first page, by its own fetch
    // Marks the request as the top document's, as the Hub's first page sends it.
    from_hub.headers.emplace_back(shell::TOP_DOCUMENT_HEADER, "1");
    (void)shell::HeadlessHarness::await(
        m_harness->request("quorvel://localhost/api/me", std::move(from_hub)));
    auto const requests = m_site.requests();
    auto const me = std::find_if(requests.begin(), requests.end(),
                                 [](testing::FakeRequest const& r) { return r.path == "/api/me"; });
    ASSERT_NE(me, requests.end());
    // The request passed on to the site carries the session that arrived late.
    EXPECT_EQ(me->header("Cookie"), "sid=s3cret");
}

// Finished downloads of game windows are shown in a file manager that never answers: the commands go on.
TEST_F(StalledServicesTest, AFileManagerThatHangsDelaysNoCommand) {
    if (auto owned = stand_in("org.freedesktop.FileManager1"); !owned)
        QV_SKIP_WITHOUT_SERVICE() << owned.message();
    m_real_opener = std::make_shared<platform::GioOpener>(1s);
    m_workers = 2;
    start();
    auto const downloads = m_dir.path() / "downloads";
    m_harness->on_main([&] {
        // Each of 20 downloads is requested, its file is written where the handler chose, and then
        // it is reported finished.
        for (int i = 0; i < 20; ++i) {
            std::string const url = "http://localhost:4100/out-" + std::to_string(i) + ".zip";
            shell::DownloadEvent requested{shell::DownloadEvent::Kind::requested, url, "", false};
            orx::orx_download_handler(m_harness->app(), downloads, requested);
            testing::write_test_file(requested.destination, "x");
            shell::DownloadEvent finished{shell::DownloadEvent::Kind::finished, url, requested.destination,
                                          true};
            orx::orx_download_handler(m_harness->app(), downloads, finished);
        }
    });
    EXPECT_TRUE(app_info_answers());
    for (int i = 0; i < 2000 && m_service.calls().empty(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(m_service.calls().empty()) << "the file manager was never asked";
}

} // namespace
} // namespace quorvel::app

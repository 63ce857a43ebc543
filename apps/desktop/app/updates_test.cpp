#include "apps/desktop/app/updates.hpp"

#include "apps/desktop/app/app_test_fixture.hpp"
#include "platform/fake_restarter.hpp"
#include "platform/test_signing_key.hpp"
#include "testing/own_mount.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using platform::testing::TestSigningKey;
using testing::FakeResponse;

// The check's request target for this platform and this build's version; every request in the
// check tests must hit it, and its version matches the User-Agent the requests carry.
constexpr char const* CHECK_PATH = "/api/app-updates/linux-x86_64/0.4.0";
// Default package path that release() offers; handlers for it decide per case how the package is
// served.
constexpr char const* PACKAGE_PATH = "/releases/Quorvel-0.5.0.AppImage";
constexpr char const* OLD_PROGRAM = "the program that runs now";

// Returns file names in directory_iterator order, which is unspecified, so callers only compare
// against a single expected name.
std::vector<std::string> names_in(fs::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// Builds a fake reply with the given status, headers and body, for handlers that vary per case.
FakeResponse answer(int status, testing::FakeHeaders headers, std::string body) {
    FakeResponse response;
    response.status = status;
    response.headers = std::move(headers);
    response.body = std::move(body);
    return response;
}

// The application started against an https site that offers releases, with the updater service of the
// program (its own client trusting the site's test certificate) replacing a stand-in AppImage in a
// temporary folder, and a restarter that only records.
class UpdatesTest : public AppTest {
  protected:
    // The CA file must exist before the service is created, since options.extra_ca_file points at
    // it.
    void SetUp() override {
        testing::write_test_file(m_ca_file, m_identity.certificate_pem);
        testing::write_test_file(m_appimage, OLD_PROGRAM);
    }

    // Runs while start() builds the parts, so the fields it reads (m_remote_url, m_appimage_env,
    // m_low_speed_time, ...) must be set before start().
    void adjust_parts(AppParts& parts) override {
        // A signed-in user: none of the session's cookies may go with update requests.
        auto credentials = std::make_shared<platform::FakeCredentials>();
        // A stored session credential, so the Cookie header checks prove update requests leave it
        // out.
        credentials->preload(parts.context->config.identifier, "session", R"({"sid":"s3cret"})");
        // The check is asked on the Remote's base URL: m_remote_url redirects it, and by default
        // it is the fake update site.
        parts.remote = remote::build_http_client(m_remote_url.value_or(m_update_site.url()),
                                                 parts.context->config.identifier, m_site.url(), credentials);

        // Installs the test key's public half in the updater settings, so packages signed by m_key
        // verify; the settings are rebuilt with only the updater entry, which must already exist.
        Json updater = *parts.context->config.plugin_settings.find("updater");
        updater["pubkey"] = m_key.public_key();
        parts.context->config.plugin_settings = config::PluginSettings(Json{{"updater", updater}});

        platform::UpdaterService::Options options;
        // From the environment, the AppImage comes from $APPIMAGE and $APPDIR; otherwise
        // m_appimage_env is used directly, and nullopt stands for a copy that isn't an AppImage.
        if (m_options_from_environment) {
            options = updater_options(parts.args);
        } else {
            options.user_agent = remote::user_agent();
            options.appimage = m_appimage_env;
            options.args = parts.args;
        }
        // Set in both branches, so even environment-built options record restarts instead of
        // exec'ing and trust the test certificate.
        options.restarter = m_restarter;
        options.extra_ca_file = m_ca_file;
        options.low_speed_time = m_low_speed_time;
        options.package_ceiling = m_package_ceiling;
        auto service = platform::UpdaterService::create(std::move(options));
        // ASSERT_TRUE in a void function returns early, leaving parts.updater unset, and the test
        // fails there.
        ASSERT_TRUE(service) << service.error().message();
        parts.updater = std::move(*service);
    }

    // Serves a release description at the check path with a JSON content type.
    void offer(Json description) {
        m_update_site.add_static(CHECK_PATH, dump_json(description), {{"Content-Type", "application/json"}});
    }
    // A release newer than this one, whose package is `url` with `signature`.
    Json release(std::string const& signature, std::string const& path = PACKAGE_PATH,
                 std::optional<std::string> site = std::nullopt) {
        // Version 0.5.0 is newer than this build's 0.4.0; the package sits under linux-x86_64, and
        // `site` lets another server hand out the package while the update site answers the check.
        return {{"version", "0.5.0"},
                {"notes", "Faster downloads"},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms",
                 {{"linux-x86_64",
                   {{"url", site.value_or(m_update_site.url()) + path}, {"signature", signature}}}}}};
    }

    // Asks "app_info" while other calls hang: it must not wait for them.
    void expect_app_info_answers_at_once() {
        // Timed with steady_clock; 200 ms is far below any stall time the tests use, so a reply
        // that waits for hung calls would fail it.
        auto const asked = std::chrono::steady_clock::now();
        auto const info = invoke("main", "app_info");
        auto const took = std::chrono::steady_clock::now() - asked;
        EXPECT_TRUE(info.ok()) << info.error;
        EXPECT_LT(took, std::chrono::milliseconds(200));
    }

    // Returns the "update-download" payloads the main window received, in the order the harness
    // lists them.
    std::vector<Json> progress_events() {
        m_harness->on_main([] {}); // events sent from the worker reach the window on the main thread
        std::vector<Json> out;
        for (auto const& e : m_harness->events("main"))
            if (e.event == "update-download")
                out.push_back(e.payload);
        return out;
    }

    // Untouched means same bytes, no leftover temporary file beside the AppImage, and no restart
    // asked for.
    void expect_program_untouched() {
        EXPECT_EQ(platform::testing::read_whole_file(m_appimage), OLD_PROGRAM);
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(m_appimage.parent_path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"Quorvel.AppImage"});
        EXPECT_TRUE(m_restarter->calls().empty());
    }

    // One identity serves the update site and the package sites of the stall test, so the CA file
    // written in SetUp trusts them all.
    testing::TlsIdentity const m_identity = testing::make_loopback_tls_identity();
    // Port 0 lets the system pick a free port; url() then reports it.
    testing::FakeSite m_update_site{testing::FakeSite::Options{.port = 0, .tls = m_identity}};
    // Signs packages in most cases; a fresh TestSigningKey gives the "another key" case.
    TestSigningKey const m_key;
    fs::path const m_ca_file = m_dir.path() / "ca.pem";
    fs::path const m_appimage = m_dir.path() / "bin" / "Quorvel.AppImage";
    // nullopt makes the service treat this copy as not an AppImage.
    std::optional<fs::path> m_appimage_env = m_appimage;
    bool m_options_from_environment = false;
    // Long enough that ordinary tests never stall out; stall tests shorten it before start().
    std::chrono::milliseconds m_low_speed_time = std::chrono::seconds(30);
    std::uint64_t m_package_ceiling = platform::UPDATE_PACKAGE_CEILING;
    std::optional<std::string> m_remote_url;
    std::shared_ptr<platform::FakeRestarter> m_restarter = std::make_shared<platform::FakeRestarter>();
    // 700 KiB (716800 bytes) of pattern bytes, signed and served as the new package.
    std::string const m_package = testing::pattern_bytes(0, 700 * 1024);
};

// Only a strictly newer version is offered; equal, older and pre-release-of-this versions all
// count as up to date.
TEST_F(UpdatesTest, CheckOffersOnlyANewerRelease) {
    struct Case {
        std::string_view name;
        int status;
        std::string body;
        std::optional<std::string_view> check; // the answer as JSON text; nothing when the check fails
        std::string_view install_error;
    };
    // A flat description, with url and signature at the top level instead of under "platforms";
    // the "newer" cases show this form is accepted too.
    auto const description = [&](std::string_view version, bool notes) {
        Json d = {{"version", version}};
        if (notes)
            d["notes"] = "Faster downloads";
        d["url"] = m_update_site.url() + PACKAGE_PATH;
        d["signature"] = m_key.signature(m_package);
        return dump_json(d);
    };
    // For check failures, install_error is also the check's error, because an install starts with
    // the same check and fails the same way.
    Case const CASES[] = {
        {"no release", 204, "", "null", "Quorvel is up to date."},
        {"this version", 200, description("0.4.0", true), "null", "Quorvel is up to date."},
        {"an older one", 200, description("0.3.9", true), "null", "Quorvel is up to date."},
        {"a pre-release of this one", 200, description("0.4.0-beta.2", true), "null",
         "Quorvel is up to date."},
        {"newer", 200, description("0.5.0", true),
         R"({"version":"0.5.0","currentVersion":"0.4.0","notes":"Faster downloads"})", ""},
        {"newer without notes", 200, description("0.4.1", false),
         R"({"version":"0.4.1","currentVersion":"0.4.0","notes":null})", ""},
        {"a server error", 500, "", std::nullopt,
         "Quorvel can't check for updates right now. The update server answered 500 Internal Server Error."},
        {"not found", 404, "", std::nullopt,
         "Quorvel can't check for updates right now. The update server answered 404 Not Found."},
        {"not JSON", 200, "<html>", std::nullopt,
         "Quorvel can't check for updates right now. The update server's answer can't be read: The release "
         "description is not valid JSON: expected value at line 1 column 1."},
        {"no version number", 200, description("v0.5.0", true), std::nullopt,
         "Quorvel can't check for updates right now. The update server's answer can't be read: \"v0.5.0\" is "
         "not a version number."},
        {"no package for this platform", 200,
         R"({"version":"0.5.0","platforms":{"windows-x86_64":{"url":"https://a/b","signature":"s"}}})",
         std::nullopt,
         "Quorvel can't check for updates right now. The update server's answer can't be read: The release "
         "description has no package for linux-x86_64."},
    };
    start();
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        // Replacing the handler each case makes the check see only this case's answer; clearing
        // requests keeps the header checks to this case.
        m_update_site.add_handler(CHECK_PATH,
                                  [c](testing::FakeRequest const&) { return answer(c.status, {}, c.body); });
        m_update_site.clear_requests();
        auto const checked = invoke("main", "update_check");
        // An empty `check` means the case expects the check to fail with install_error.
        if (c.check) {
            ASSERT_TRUE(checked.ok()) << checked.error;
            EXPECT_EQ(dump_json(*checked.value), *c.check);
        } else {
            EXPECT_EQ(checked.error, c.install_error);
        }
        // Install is asked only where it must fail before downloading; newer releases are never
        // installed here, which the final expect_program_untouched relies on.
        if (!c.install_error.empty()) {
            EXPECT_EQ(invoke("main", "update_install").error, c.install_error);
        }

        // Every request, including the one made by install, targets the check path, so no package
        // download happens in this test.
        auto const requests = m_update_site.requests();
        ASSERT_FALSE(requests.empty());
        for (auto const& r : requests) {
            EXPECT_EQ(r.target, CHECK_PATH);
            EXPECT_EQ(r.header("Accept"), "application/json");
            EXPECT_EQ(r.header("User-Agent"), "Quorvel-Desktop/0.4.0");
            EXPECT_EQ(r.header("Cookie"), std::nullopt);
        }
    }
    expect_program_untouched();
}

// Refusals of the endpoint itself: a plain http remote on another host, a closed port, and a
// certificate outside the trusted CA file.
TEST_F(UpdatesTest, ChecksFailWhenTheSiteCantBeTrustedOrReached) {
    struct Case {
        std::string_view name;
        std::string remote;
        std::string_view error;
    };
    // Its own identity, which the CA file in SetUp doesn't hold, so its certificate is not
    // trusted.
    testing::FakeSite untrusted({.tls = testing::make_loopback_tls_identity()});
    untrusted.add_static(CHECK_PATH, dump_json(release(m_key.signature(m_package))));
    Case const CASES[] = {
        // Refused before any request: the name is never even looked up.
        {"plain http to another computer", "http://updates.example.invalid",
         "Quorvel can't check for updates right now. The update endpoint is not an https URL: "
         "http://updates.example.invalid/api/app-updates/linux-x86_64/0.4.0"},
        {"nobody listening", "https://127.0.0.1:1",
         "Quorvel can't check for updates right now. The update server doesn't answer."},
        {"a certificate nobody trusts", untrusted.url(),
         "Quorvel can't check for updates right now. The update server doesn't answer."},
    };
    // m_remote_url is read while start() builds the parts, and resetting the harness lets the next
    // case rebuild them with the new URL.
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        m_remote_url = c.remote;
        start();
        EXPECT_EQ(invoke("main", "update_check").error, c.error);
        EXPECT_EQ(invoke("main", "update_install").error, c.error);
        m_harness.reset();
    }
    // Zero requests reached the untrusted site: the connection fails before any request is
    // recorded.
    EXPECT_EQ(untrusted.request_count(), 0u);
    expect_program_untouched();
}

// The demo's site, and any test server, speak plain http on this computer: asked like an https site, and the
// package it offers there installs.
TEST_F(UpdatesTest, APlainHttpSiteOnThisComputerIsAskedAndItsPackageInstalls) {
    // m_site is the application's own plain http site on this computer; first it offers no release
    // (204).
    m_remote_url = m_site.url();
    m_site.add_handler(CHECK_PATH, [](testing::FakeRequest const&) { return answer(204, {}, ""); });
    start();
    auto const none = invoke("main", "update_check");
    ASSERT_TRUE(none.ok()) << none.error;
    EXPECT_EQ(*none.value, Json(nullptr));
    EXPECT_EQ(invoke("main", "update_install").error, "Quorvel is up to date.");
    m_harness.reset();

    // Second start: the release now points at a package on the same plain http site.
    m_site.add_static(CHECK_PATH, dump_json(release(m_key.signature(m_package), PACKAGE_PATH, m_site.url())));
    m_site.add_static(PACKAGE_PATH, m_package);
    start();
    auto const installed = invoke("main", "update_install");
    ASSERT_TRUE(installed.ok()) << installed.error;
    EXPECT_EQ(platform::testing::read_whole_file(m_appimage), m_package);
    EXPECT_EQ(m_restarter->calls().size(), 1u);
    // Progress events arrive for this download too, not only for https packages.
    EXPECT_FALSE(progress_events().empty());
}

TEST_F(UpdatesTest, InstallReplacesTheAppImageReportsProgressAndRestarts) {
    struct Case {
        std::string_view name;
        testing::FakeHeaders headers;
        std::optional<std::uint64_t> total;
    };
    // 18446744073709551616 is one more than the largest 64-bit value, so the header can't be
    // parsed as a length and progress reports no total.
    Case const CASES[] = {
        {"declared length", {}, m_package.size()},
        // Too large for any file, so not a length: the body runs to the end of the connection.
        {"no usable length", {{"Content-Length", "18446744073709551616"}}, std::nullopt},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        // The previous case replaced the AppImage and recorded a restart, so both are reset before
        // the next start.
        testing::write_test_file(m_appimage, OLD_PROGRAM);
        m_restarter = std::make_shared<platform::FakeRestarter>();
        m_update_site.add_handler(
            PACKAGE_PATH, [&](testing::FakeRequest const&) { return answer(200, c.headers, m_package); });
        offer(release(m_key.signature(m_package)));
        // These arguments must reach the restarter unchanged, together with the AppImage path.
        start({"quorvel", "--at-login"});
        m_update_site.clear_requests();

        auto const installed = invoke("main", "update_install");
        ASSERT_TRUE(installed.ok()) << installed.error;
        EXPECT_EQ(*installed.value, Json(nullptr));

        EXPECT_EQ(platform::testing::read_whole_file(m_appimage), m_package);
        struct stat st {};
        ASSERT_EQ(::stat(m_appimage.c_str(), &st), 0);
        // The replaced file must be executable: permission bits 0755.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(m_restarter->calls(),
                  (std::vector<platform::FakeRestarter::Call>{{m_appimage, {"quorvel", "--at-login"}}}));

        auto const requests = m_update_site.requests();
        // Exactly two requests: the fresh check, then the package.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].target, PACKAGE_PATH);
        EXPECT_EQ(requests[1].header("Accept"), "application/octet-stream");
        EXPECT_EQ(requests[1].header("Cookie"), std::nullopt);

        // One event per piece, counting up to the whole package, each with the declared length.
        auto const events = progress_events();
        ASSERT_FALSE(events.empty());
        std::uint64_t previous = 0;
        for (auto const& e : events) {
            // Two keys with "received" first: pages get compact JSON in a fixed key order.
            ASSERT_EQ(e.size(), 2u);
            EXPECT_EQ(e.begin().key(), "received");
            // Strictly increasing counts, so no piece is reported twice or as empty.
            EXPECT_GT(e.at("received").get<std::uint64_t>(), previous);
            previous = e.at("received").get<std::uint64_t>();
            EXPECT_EQ(e.at("total"), c.total ? Json(*c.total) : Json(nullptr));
        }
        // The last event counts the whole package, whether or not a length was declared.
        EXPECT_EQ(previous, m_package.size());
        m_harness.reset();
    }
}

TEST_F(UpdatesTest, AFailedInstallLeavesTheProgramAsItWas) {
    // Drops the first byte, so its signature is valid but for a different file.
    std::string const other_package = m_package.substr(1);
    struct Case {
        std::string_view name;
        std::string signature;
        testing::FakeHeaders package_headers;
        std::optional<fs::path> appimage;
        std::string_view error;
        bool downloads;
    };
    // Every case must fail before the AppImage changes: bad signatures only after downloading, a
    // short transfer (the header claims 1000 bytes more than are sent) mid-download, and a copy
    // that isn't an AppImage before any download.
    Case const CASES[] = {
        {"signed with another key",
         TestSigningKey().signature(m_package),
         {},
         m_appimage,
         "The update couldn't be installed: The signature was made with another key.",
         true},
        {"signature of another package",
         m_key.signature(other_package),
         {},
         m_appimage,
         "The update couldn't be installed: The signature does not match the file.",
         true},
        {"not a signature",
         "bm90IGEgc2lnbmF0dXJl",
         {},
         m_appimage,
         "The update couldn't be installed: The signature is not a minisign signature.",
         true},
        {"a transfer that breaks off",
         m_key.signature(m_package),
         {{"Content-Length", std::to_string(m_package.size() + 1000)}},
         m_appimage,
         "The update couldn't be installed: The download broke off: ",
         true},
        {"not an AppImage",
         m_key.signature(m_package),
         {},
         std::nullopt,
         "The update couldn't be installed: This copy of Quorvel is managed by the system: update it the way "
         "it "
         "was installed.",
         false},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        m_appimage_env = c.appimage;
        m_update_site.add_handler(PACKAGE_PATH, [&](testing::FakeRequest const&) {
            return answer(200, c.package_headers, m_package);
        });
        offer(release(c.signature));
        start();
        m_update_site.clear_requests();
        auto const installed = invoke("main", "update_install");
        // starts_with because some causes, like the broken transfer, end in text that varies; the
        // next check makes sure some cause follows the prefix.
        EXPECT_TRUE(installed.error.starts_with(c.error)) << installed.error;
        EXPECT_GT(installed.error.size(), std::string_view("The update couldn't be installed: ").size());
        // Without an AppImage nothing is downloaded: only the check request reaches the site.
        EXPECT_EQ(m_update_site.request_count(), c.downloads ? 2u : 1u);
        expect_program_untouched();
        m_harness.reset();
    }

    // A package the download server refuses.
    m_appimage_env = m_appimage;
    // A path the fake site doesn't serve, so the package request gets 404 and no progress is
    // reported.
    offer(release(m_key.signature(m_package), "/releases/missing.AppImage"));
    start();
    EXPECT_EQ(invoke("main", "update_install").error,
              "The update couldn't be installed: Download request failed with status: 404 Not Found");
    EXPECT_TRUE(progress_events().empty());
    expect_program_untouched();
}

// Eight hanging checks on two workers: if a check held its worker while waiting, app_info couldn't
// answer, and the later checks couldn't even send their requests.
TEST_F(UpdatesTest, StalledChecksHoldNoWorkerAndEndWhenTheServerStaysSilent) {
    m_workers = 2;
    m_low_speed_time = std::chrono::milliseconds(1500);
    offer(release(m_key.signature(m_package)));
    // The server takes every connection and never answers.
    m_update_site.set_answer_delay(std::chrono::hours(1));
    // set_answer_delay of an hour keeps every connection silent; the 1500 ms low-speed time is
    // what ends the checks.
    start();
    std::vector<std::future<shell::Outcome>> checks;
    for (int i = 0; i < 8; ++i)
        checks.push_back(m_harness->invoke("main", "update_check", Json::object()));
    // All eight requests arrive although only two workers exist, so no check keeps a worker while
    // it waits.
    ASSERT_TRUE(m_update_site.wait_for_requests(8));

    expect_app_info_answers_at_once();
    for (auto& check : checks)
        EXPECT_EQ(check.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    for (auto& check : checks)
        EXPECT_EQ(shell::HeadlessHarness::await(std::move(check)).error,
                  "Quorvel can't check for updates right now. The update server doesn't answer.");
}

// Two stalls: a server that never answers, and one that sends the head of the reply but no body;
// their errors differ.
TEST_F(UpdatesTest, AStalledDownloadEndsTheInstallAndLeavesTheProgramAsItWas) {
    struct Case {
        std::string_view name;
        void (*stall)(testing::FakeSite&);
        std::string_view error;
    };
    Case const CASES[] = {
        {"no answer", [](testing::FakeSite& site) { site.set_answer_delay(std::chrono::hours(1)); },
         "The update couldn't be installed: Quorvel couldn't reach the download server: The download server "
         "doesn't answer."},
        {"a head and no body", [](testing::FakeSite& site) { site.stall_bodies(); },
         "The update couldn't be installed: The download broke off: The download server stopped sending the "
         "package."},
    };
    m_workers = 2;
    m_low_speed_time = std::chrono::milliseconds(1000);
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        // A separate package server per case, sharing the trusted identity, so the check on the
        // update site still answers normally.
        testing::FakeSite packages({.tls = m_identity});
        packages.add_static(PACKAGE_PATH, m_package);
        c.stall(packages);
        offer(release(m_key.signature(m_package), PACKAGE_PATH, packages.url()));
        start();
        std::vector<std::future<shell::Outcome>> installs;
        for (int i = 0; i < 4; ++i)
            installs.push_back(m_harness->invoke("main", "update_install", Json::object()));
        // All four downloads start on two workers, again proving none holds a worker while
        // waiting.
        ASSERT_TRUE(packages.wait_for_requests(4));

        expect_app_info_answers_at_once();
        for (auto& install : installs)
            EXPECT_EQ(shell::HeadlessHarness::await(std::move(install)).error, c.error);
        EXPECT_TRUE(progress_events().empty());
        expect_program_untouched();
        m_harness.reset();
    }
}

// A package exactly at the ceiling installs; one byte past it is refused, whether the length is
// declared up front or only found while downloading.
TEST_F(UpdatesTest, APackageLargerThanTheCeilingIsRefusedBeforeItGrowsPastIt) {
    struct Case {
        std::string_view name;
        testing::FakeHeaders headers;
        std::uint64_t ceiling;
        std::string_view error; // empty: installed
    };
    std::uint64_t const size = m_package.size();
    Case const CASES[] = {
        {"declared, at the ceiling", {}, size, ""},
        {"declared, past the ceiling",
         {},
         size - 1,
         "The update couldn't be installed: The update package is too large."},
        {"undeclared, at the ceiling", {{"Content-Length", "18446744073709551616"}}, size, ""},
        {"undeclared, past the ceiling",
         {{"Content-Length", "18446744073709551616"}},
         size - 1,
         "The update couldn't be installed: The update package is too large."},
    };
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        testing::write_test_file(m_appimage, OLD_PROGRAM);
        m_restarter = std::make_shared<platform::FakeRestarter>();
        m_package_ceiling = c.ceiling;
        m_update_site.add_handler(
            PACKAGE_PATH, [&](testing::FakeRequest const&) { return answer(200, c.headers, m_package); });
        offer(release(m_key.signature(m_package)));
        start();
        auto const installed = invoke("main", "update_install");
        if (c.error.empty()) {
            ASSERT_TRUE(installed.ok()) << installed.error;
            EXPECT_EQ(platform::testing::read_whole_file(m_appimage), m_package);
            EXPECT_EQ(m_restarter->calls().size(), 1u);
        } else {
            EXPECT_EQ(installed.error, c.error);
            expect_program_untouched();
            // Even when refused, no progress event counts more bytes than the ceiling allows.
            for (auto const& e : progress_events())
                EXPECT_LE(e.at("received").get<std::uint64_t>(), c.ceiling);
        }
        m_harness.reset();
    }
}

TEST_F(UpdatesTest, ANewVersionThatDoesntStartIsReportedAsInstalled) {
    // The restart fails only after the new package is in place, so the error starts with the
    // installed text and the cause follows.
    m_restarter->set_failure("Quorvel couldn't start its new version: Permission denied");
    m_update_site.add_static(PACKAGE_PATH, m_package);
    offer(release(m_key.signature(m_package)));
    start();
    EXPECT_EQ(
        invoke("main", "update_install").error,
        "The update is installed. Start Quorvel again to use the new version: Quorvel couldn't start its "
        "new version: Permission denied");
    EXPECT_EQ(platform::testing::read_whole_file(m_appimage), m_package);
    // Only the new AppImage remains in the folder, with no temporary file beside it.
    EXPECT_EQ(names_in(m_appimage.parent_path()), std::vector<std::string>{"Quorvel.AppImage"});
    // The process goes on.
    EXPECT_TRUE(invoke("main", "app_info").ok());
}

// What must outlive the process (the session cookies) is saved before the new version takes its place: here
// the new program can't start, so the process goes on and tells what happened.
TEST(UpdateRestart, SavesFirstThenStartsTheNewVersion) {
    // No fixture: updater_options builds the real exec restarter, with before_restart recording a
    // step.
    std::vector<std::string> steps;
    auto const options = updater_options({"quorvel"}, [&] { steps.push_back("saved"); });
    ASSERT_TRUE(options.restarter);
    // Exec of a path that doesn't exist fails, so the process goes on, yet before_restart has
    // already run.
    auto const restarted = options.restarter->restart("/nonexistent/quorvel", {"quorvel"});
    EXPECT_FALSE(restarted);
    EXPECT_EQ(steps, std::vector<std::string>{"saved"});
}

// $APPIMAGE alone is not believed: each case sets an $APPDIR that is missing or isn't the running
// program's own mount, so install must refuse.
TEST_F(UpdatesTest, AnAppImageSetByAParentIsNotTakenForThisProgram) {
    std::error_code ec;
    auto const exe = fs::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec);
    struct Case {
        std::string_view name;
        std::optional<std::string> appdir;
        std::string_view error; // empty: installed
    };
    Case const CASES[] = {
        {"no APPDIR", std::nullopt,
         "The update couldn't be installed: This copy of Quorvel is managed by the system: update it the way "
         "it "
         "was installed."},
        {"another program's APPDIR", m_dir.path().string(),
         "The update couldn't be installed: This copy of Quorvel is managed by the system: update it the way "
         "it "
         "was installed."},
        // Folders that hold the program but are no AppImage's mount.
        {"the program's folder", exe.parent_path().string(),
         "The update couldn't be installed: This copy of Quorvel is managed by the system: update it the way "
         "it was installed."},
        {"the root", "/",
         "The update couldn't be installed: This copy of Quorvel is managed by the system: update it the way "
         "it was installed."},
    };
    // Builds the options with updater_options, so $APPIMAGE and $APPDIR decide whether this copy
    // is an AppImage.
    m_options_from_environment = true;
    m_update_site.add_static(PACKAGE_PATH, m_package);
    offer(release(m_key.signature(m_package)));
    for (auto const& c : CASES) {
        SCOPED_TRACE(c.name);
        testing::write_test_file(m_appimage, OLD_PROGRAM);
        m_restarter = std::make_shared<platform::FakeRestarter>();
        ::setenv("APPIMAGE", m_appimage.c_str(), 1);
        if (c.appdir)
            ::setenv("APPDIR", c.appdir->c_str(), 1);
        else
            ::unsetenv("APPDIR");
        start();
        ::unsetenv("APPIMAGE");
        ::unsetenv("APPDIR");
        auto const installed = invoke("main", "update_install");
        if (c.error.empty()) {
            ASSERT_TRUE(installed.ok()) << installed.error;
            EXPECT_EQ(platform::testing::read_whole_file(m_appimage), m_package);
        } else {
            EXPECT_EQ(installed.error, c.error);
            expect_program_untouched();
        }
        m_harness.reset();
    }
}

// While an AppImage runs, its contents are mounted at $APPDIR and the program inside runs from there: the
// test binary runs again from a tmpfs of its own to play that program, and there the update replaces the
// AppImage and asks for the new version to start.
TEST_F(UpdatesTest, AnAppImageRunningFromItsOwnMountIsUpdated) {
    // The child run: set by the parent below, whose mount is this process's $APPDIR.
    if (char const* mount = std::getenv("QV_UPDATE_FROM_MOUNT")) {
        m_options_from_environment = true;
        m_update_site.add_static(PACKAGE_PATH, m_package);
        offer(release(m_key.signature(m_package)));
        ::setenv("APPIMAGE", m_appimage.c_str(), 1);
        ::setenv("APPDIR", mount, 1);
        start();
        ::unsetenv("APPIMAGE");
        ::unsetenv("APPDIR");
        auto const installed = invoke("main", "update_install");
        ASSERT_TRUE(installed.ok()) << installed.error;
        EXPECT_EQ(platform::testing::read_whole_file(m_appimage), m_package);
        // A single restart of the replaced AppImage, with the child's arguments as the fixture
        // passes them.
        EXPECT_EQ(m_restarter->calls(),
                  (std::vector<platform::FakeRestarter::Call>{{m_appimage, {"quorvel"}}}));
        return;
    }
    std::error_code ec;
    auto const exe = fs::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec) << ec.message();
    // A fresh folder inside the test's temporary folder, used as the mount point for the child
    // run.
    auto const mount = m_dir.path() / ".mount_Quorvel";
    fs::create_directories(mount);
    // Runs this test binary again as usr/bin/quorvel inside its own mount, filtered to this test
    // only, with the variable that sends it into the child branch.
    auto const run = quorvel::testing::run_from_own_mount(
        exe, mount, fs::path("usr") / "bin" / "quorvel",
        {"--gtest_filter=UpdatesTest.AnAppImageRunningFromItsOwnMountIsUpdated"},
        {"QV_UPDATE_FROM_MOUNT=" + mount.string()});
    // No result means no mount namespace could be made, so the test is skipped instead of failed.
    if (!run)
        GTEST_SKIP() << "this system gives no unprivileged process a mount namespace of its own";
    EXPECT_EQ(run->status, 0) << run->output;
    // Exit code 0 alone doesn't show the test ran; the output must report exactly one passed test.
    EXPECT_NE(run->output.find("[  PASSED  ] 1 test."), std::string::npos) << run->output;
}

} // namespace
} // namespace quorvel::app

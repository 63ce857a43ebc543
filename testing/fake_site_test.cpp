/*
 * Tests of FakeSite driven through the real HttpClient with blocking fetches, so each case checks
 * what a client actually receives: status, body and headers. Each test gets a fresh site on a port
 * chosen by the system and a fresh client; routes and fault switches are set up first, then
 * requests are sent in order and checked one by one.
 */
#include "testing/fake_site.hpp"

#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::testing {
namespace {

// The fixture builds the site as a member, so it listens before SetUp runs; the client is made in
// SetUp, and ASSERT_TRUE stops the test there when creation fails.
class FakeSiteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        net::HttpClient::Options options;
        options.user_agent = "Quorvel-Test/1.0";
        auto made = net::HttpClient::create(std::move(options));
        ASSERT_TRUE(made);
        client = *made;
    }

    // Sends a GET to the site's URL plus `path` with the given headers and an empty body; the
    // result holds either a response or a failure.
    net::HttpResult<net::HttpResponse> get(std::string path, net::HeaderList headers = {}) {
        return client->fetch_blocking({"GET", site.url() + path, std::move(headers), {}});
    }

    FakeSite site;
    std::shared_ptr<net::HttpClient> client;
};

TEST_F(FakeSiteTest, StatusOverridesLastForTheirCountThenRoutesAnswerAgain) {
    site.add_static("/a", "body");
    // Both overridden answers are 503 with an empty body and the third reaches the route again;
    // the request count is 3 because overridden requests are still logged.
    site.override_status(503, 2);
    for (int expected : {503, 503, 200}) {
        auto r = get("/a");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, expected);
        EXPECT_EQ(r->body, expected == 200 ? "body" : "");
    }
    EXPECT_EQ(site.request_count(), 3u);
}

TEST_F(FakeSiteTest, RoutesPreferExactPathsThenTheLongestPrefix) {
    auto answer = [](std::string text) {
        return [text](FakeRequest const&) {
            FakeResponse r;
            r.body = text;
            return r;
        };
    };
    site.add_prefix_handler("/api/", answer("api"));
    site.add_prefix_handler("/api/hosted/", answer("hosted"));
    site.add_handler("/api/hosted/x", answer("exact"));
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // Path matching ignores the query, so "/api/me?q=1" falls to the "/api/" prefix;
    // "/api/hosted/y" takes the longer prefix; "/other" matches nothing and gets 404 "Not Found".
    Case const cases[]{{"/api/me?q=1", 200, "api"},
                       {"/api/hosted/y", 200, "hosted"},
                       {"/api/hosted/x", 200, "exact"},
                       {"/other", 404, "Not Found"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = get(c.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
    }
    // The first logged request is the first case, split at "?" into path and query.
    auto logged = site.requests().at(0);
    EXPECT_EQ(logged.path, "/api/me");
    EXPECT_EQ(logged.query, "q=1");
}

TEST_F(FakeSiteTest, FoldersServeFilesWithRangesAndNothingOutsideThem) {
    // The port is part of the folder name, so sites running at the same time don't share a folder.
    auto folder = std::filesystem::temp_directory_path() / ("fake-site-test-" + std::to_string(site.port()));
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "index.html") << "<p>home</p>";
    std::ofstream(folder / "sub" / "game.zip") << "0123456789";
    // This file sits beside the served folder, so the ".." cases below would reach it if they
    // escaped the folder.
    std::ofstream(folder.parent_path() / "outside.txt") << "secret";
    site.add_folder("/files/", folder);

    struct Case {
        std::string path;
        net::HeaderList headers;
        int status;
        std::string body;
    };
    // On the 10-byte "0123456789", "bytes=4-" gives bytes 4 to 9, "456789", with status 206; both
    // ".." paths must answer 404, just like a missing file.
    Case const cases[]{{"/files/", {}, 200, "<p>home</p>"},
                       {"/files/sub/game.zip", {{"Range", "bytes=4-"}}, 206, "456789"},
                       {"/files/sub/missing", {}, 404, "Not Found"},
                       {"/files/../outside.txt", {}, 404, "Not Found"},
                       {"/files/sub/../../outside.txt", {}, 404, "Not Found"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = get(c.path, c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
    }
    auto zip = get("/files/sub/game.zip");
    ASSERT_TRUE(zip);
    // add_folder was given no headers and no ETag, yet the test expects a zip Content-Type and an
    // ETag on the file.
    EXPECT_EQ(zip->header("Content-Type"), "application/zip");
    EXPECT_TRUE(zip->etag().has_value());
    // The error_code overloads keep a failed cleanup from throwing.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::remove(folder.parent_path() / "outside.txt", ec);
}

TEST_F(FakeSiteTest, AHandlerThatLiesAboutTheLengthIsSentAsItIs) {
    site.add_handler("/lie", [](FakeRequest const&) {
        FakeResponse r;
        r.headers = {{"Content-Length", "20"}};
        r.body = "0123456789";
        return r;
    });
    // The handler declares 20 bytes but sends 10; the test expects the fetch to fail as BrokeOff
    // rather than return a short body.
    auto r = get("/lie");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, net::HttpFailure::BrokeOff);
}

} // namespace
} // namespace quorvel::testing

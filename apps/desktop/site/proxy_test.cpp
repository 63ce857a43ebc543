/*
 * Tests proxy_to_site through the SiteTest fixture, which sends page requests to a fake site and
 * exposes what the site saw, the cookie store, the kept-copy folder and the played store. Each
 * test sets the fake site's answers with handlers, generated bodies or faults, sends requests and
 * checks status, the ordered header list, the body and the files left on disk. Together they cover
 * which headers cross, unchanged statuses and unfollowed redirects, when copies are kept and
 * served offline, refused origins, streamed bodies, and bounded memory measured in a child
 * process.
 */
#include "apps/desktop/site/proxy.hpp"

#include "apps/desktop/site/site_fixture.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "testing/probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

namespace quorvel::site {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using test::body_of;
using test::SiteTest;

// The request headers a page sent that the site saw, without the ones the client adds itself.
Headers page_headers_seen(testing::FakeRequest const& request) {
    Headers out;
    for (auto const& [name, value] : request.headers) {
        // Names are compared in lower case, so "Cookie" and "cookie" are both left out; the Cookie
        // the site receives is checked on its own in the header test.
        auto const lower = to_lower_ascii(name);
        if (lower != "host" && lower != "user-agent" && lower != "content-length" && lower != "cookie")
            out.emplace_back(name, value);
    }
    return out;
}

// Adds nothing to SiteTest; the tests below share it as their fixture name.
class ProxyTest : public SiteTest {};

// Both directions carry headers that must be dropped; the expected lists are compared as ordered
// vectors, so the proxy's output order is part of what is checked.
TEST_F(ProxyTest, OnlyAllowedHeadersCrossInEitherDirection) {
    m_site->add_handler("/api/games", [](testing::FakeRequest const&) {
        return test::site_answer(201,
                                 {{"X-Secret", "no"},
                                  {"Accept-Ranges", "bytes"},
                                  {"Set-Cookie", "session=new; Path=/"},
                                  {"Location", "/api/games/7"},
                                  {"ETag", "\"v7\""},
                                  {"Content-Range", "bytes 0-1/2"},
                                  {"Content-Disposition", "inline"},
                                  {"Cache-Control", "private"},
                                  {"Content-Type", "application/json"}},
                                 R"({"id":7})");
    });
    // X-Anything, Cookie, Origin, Referer and the Accept-Language value with a control byte are
    // expected to be dropped; the query, percent escape included, must reach the site unchanged.
    auto const answer = request("/api/games?page=2&q=a%20b", "POST",
                                {{"X-Anything", "1"},
                                 {"Range", "bytes=0-1"},
                                 {"Cookie", "session=forged"},
                                 {"Authorization", "Bearer t"},
                                 {"Origin", "quorvel://localhost"},
                                 {"Referer", "quorvel://localhost/"},
                                 {"If-None-Match", "\"v6\""},
                                 {"Content-Type", "application/json"},
                                 {"Accept-Language", "en\x01"},
                                 {"Accept", "application/json"}},
                                R"({"name":"x"})");

    EXPECT_EQ(answer.status, 201);
    // This order differs from the site's order, so allowed headers come out in the proxy's own
    // fixed order; X-Secret and Set-Cookie never reach the page.
    EXPECT_EQ(answer.headers, (Headers{{"Content-Type", "application/json"},
                                       {"Cache-Control", "private"},
                                       {"ETag", "\"v7\""},
                                       {"Location", "/api/games/7"},
                                       {"Content-Disposition", "inline"},
                                       {"Content-Range", "bytes 0-1/2"},
                                       {"Accept-Ranges", "bytes"}}));
    EXPECT_EQ(body_of(answer), R"({"id":7})");
    // Set-Cookie goes into the cookie store, not to the page.
    EXPECT_EQ(m_cookies->set_values(), std::vector<std::string>{"session=new; Path=/"});

    auto const seen = m_site->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/games?page=2&q=a%20b");
    EXPECT_EQ(seen[0].body, R"({"name":"x"})");
    // The page's forged Cookie is replaced by the fixture's session cookie.
    EXPECT_EQ(seen[0].header("Cookie"), test::SESSION_COOKIE);
    EXPECT_EQ(page_headers_seen(seen[0]), (Headers{{"Accept", "application/json"},
                                                   {"Content-Type", "application/json"},
                                                   {"If-None-Match", "\"v6\""},
                                                   {"Authorization", "Bearer t"},
                                                   {"Range", "bytes=0-1"}}));
}

TEST_F(ProxyTest, StatusesAndBodiesPassUnchangedAndRedirectsAreNotFollowed) {
    struct Case {
        int status;
        Headers headers;
        std::string body;
    };
    // The 302 checks that redirects reach the page as they are, the 304 that an empty not-modified
    // answer passes, and the 599 that an unusual status with no headers is kept.
    Case const cases[] = {
        {302, {{"Location", "/api/elsewhere"}}, ""},
        {304, {{"ETag", "\"e1\""}}, ""},
        {404, {{"Content-Type", "application/json"}}, R"({"error":"not_found"})"},
        {500, {{"Content-Type", "text/plain"}}, "broken"},
        {599, {}, "odd"},
    };
    // If the proxy followed the 302, this path would answer and the site would see a second
    // request, failing the count check below.
    m_site->add_static("/api/elsewhere", "followed");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        // The handler is replaced on each pass and captures the case by reference, which holds
        // because `cases` outlives the loop.
        m_site->add_handler("/api/thing", [&c](testing::FakeRequest const&) {
            return test::site_answer(c.status, c.headers, c.body);
        });
        // Cleared each pass so request_count counts only this case's request.
        m_site->clear_requests();
        auto const answer = request("/api/thing", "GET", {{"If-None-Match", "\"e1\""}});
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.headers, c.headers);
        EXPECT_EQ(body_of(answer), c.body);
        EXPECT_EQ(m_site->request_count(), 1u) << "nothing may be followed";
    }
}

TEST_F(ProxyTest, KeepsOnlyCompleteOkAnswersAndServesThemWhileTheSiteIsDown) {
    // The kept name is the site path with '/' written as '_'; the query is not part of it, so ?v=2
    // and ?v=3 share one copy.
    std::string const name = "_api_hosted-files_abc_pic.png";
    auto answer_with = [this](int status, std::string body) {
        m_site->add_handler("/api/hosted-files/abc/pic.png", [status, body](testing::FakeRequest const&) {
            return test::site_answer(status, {{"Content-Type", "image/png"}, {"ETag", "\"p\""}}, body);
        });
    };

    // The first complete 200 is both answered and written to the kept folder.
    answer_with(200, "png-one");
    EXPECT_EQ(body_of(request("/api/hosted-files/abc/pic.png?v=2")), "png-one");
    EXPECT_EQ(test::read_whole(kept(name)), "png-one");

    struct Step {
        std::string what;
        int status;
        std::string body;
        std::function<void()> fault;
        int page_status;
        std::optional<std::string> page_body; // nothing: the page's load fails
    };
    // After the first step the copy holds "png-two"; every later step (a 304, an empty 200, an
    // error, a body cut after 4 bytes, a body shorter than declared) is passed on or fails, but
    // never replaces it.
    Step const steps[] = {
        {"a newer query shares the copy", 200, "png-two", {}, 200, "png-two"},
        {"not modified", 304, "", {}, 304, ""},
        {"empty ok body", 200, "", {}, 200, ""},
        {"error with body", 500, "oops", {}, 500, "oops"},
        {"body broke off", 200, "png-three-long", [this] { m_site->drop_after(4); }, 200, std::nullopt},
        {"shorter than declared", 200, "png-four", [this] { m_site->misdeclare_length(+10); }, 200,
         std::nullopt},
    };
    for (auto const& s : steps) {
        SCOPED_TRACE(s.what);
        answer_with(s.status, s.body);
        // Faults are set after the handler so they apply to this step's answer.
        if (s.fault)
            s.fault();
        auto const answer = request("/api/hosted-files/abc/pic.png?v=3", "GET", {{"If-None-Match", "\"p\""}});
        EXPECT_EQ(answer.status, s.page_status);
        if (s.page_body) {
            EXPECT_EQ(body_of(answer), *s.page_body);
        } else {
            // A cut body must reach the page as a read error, not as a short body counted as
            // whole; its message must also not contain the text "No byte".
            auto const body = test::read_body_within(answer);
            ASSERT_FALSE(body) << "a body that broke off passed as whole";
            EXPECT_EQ(body.error().message().find("No byte"), std::string::npos) << body.error().message();
        }
        EXPECT_EQ(test::read_whole(kept(name)), "png-two");
    }
    // Exactly one entry in the kept folder shows no half-written temporary file survived the
    // failed steps.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(kept("")), {}), 1)
        << "no temporary file is left";

    // A POST never stores a copy either.
    answer_with(200, "posted");
    request("/api/hosted-files/abc/pic.png", "POST", {}, "x");
    EXPECT_EQ(test::read_whole(kept(name)), "png-two");

    // From here the site is unreachable: the kept GET copy is answered from disk whatever its
    // query, with only Content-Type and Cache-Control no-cache, so the site's ETag is not
    // replayed.
    take_site_down();
    auto const offline_copy = request("/api/hosted-files/abc/pic.png?v=9");
    EXPECT_EQ(offline_copy.status, 200);
    EXPECT_EQ(offline_copy.headers, (Headers{{"Content-Type", "image/png"}, {"Cache-Control", "no-cache"}}));
    EXPECT_EQ(body_of(offline_copy), "png-two");

    Headers const offline_headers{{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}};
    // A POST to a kept path, an uncached path and an unkept file beside a kept one all get the
    // same 503 JSON answer.
    for (auto const& [method, path] :
         std::vector<std::pair<std::string, std::string>>{{"POST", "/api/hosted-files/abc/pic.png"},
                                                          {"GET", "/api/me"},
                                                          {"GET", "/api/hosted-files/abc/new.png"}}) {
        SCOPED_TRACE(method + " " + path);
        auto const answer = request(path, method);
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.headers, offline_headers);
        EXPECT_EQ(body_of(answer), R"({"error":"offline","message":"Quorvel can't reach the site."})");
    }
}

TEST_F(ProxyTest, PagesOfOtherOriginsNeverReachTheSite) {
    m_site->add_static("/api/me", R"({"name":"a"})");
    // Each origin differs from the page origin by scheme, host suffix or a trailing slash, or is
    // the literal "null"; all must be refused.
    for (std::string_view origin : {"https://evil.example", "null", "quorvel://localhost.evil.example",
                                    "http://quorvel.localhost", "quorvel://localhost/"}) {
        SCOPED_TRACE(origin);
        auto const answer = request("/api/me", "POST", {{"Origin", std::string(origin)}});
        EXPECT_EQ(answer.status, 403);
        EXPECT_EQ(body_of(answer), "Only Quorvel's own pages can reach the site.");
    }
    // Zero requests at the site shows the refusal happens before forwarding, not by discarding the
    // answer.
    EXPECT_EQ(m_site->request_count(), 0u);
    // The exact page origin still reaches the site.
    EXPECT_EQ(request("/api/me", "GET", {{"Origin", "quorvel://localhost"}}).status, 200);
}

TEST_F(ProxyTest, LargeKeptCopiesAnswerWithoutBeingReadWhole) {
    // 3 MiB is above SMALL_FILE_LIMIT, so the offline copy must come back as a FileRange body over
    // the file, not a string.
    std::string const big = testing::pattern_bytes(0, 3 * 1024 * 1024);
    test::write_file(kept("_api_hosted-files_abc_big.bin"), big);
    take_site_down();
    auto const answer = request("/api/hosted-files/abc/big.bin");
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(std::get_if<shell::FileRange>(&answer.body), nullptr);
    EXPECT_EQ(body_of(answer), big);
}

// Every file below a folder, by its path inside it, temporary files included.
std::vector<std::string> files_below(std::filesystem::path const& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error_code a missing folder yields an empty list instead of throwing, which the
    // not-kept cases rely on after remove_all.
    for (auto const& e : std::filesystem::recursive_directory_iterator(folder, ec))
        if (e.is_regular_file())
            out.push_back(std::filesystem::relative(e.path(), folder).string());
    // Sorted so the result compares equal to a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

bool is_streamed(shell::SchemeResponse const& answer) {
    // A BodyStream body means the head went to the page before the whole body had arrived.
    return std::holds_alternative<std::shared_ptr<shell::BodyStream>>(answer.body);
}

TEST_F(ProxyTest, AForwardedFileStreamsToThePageAndItsCopyIsPlacedOnlyWhenWhole) {
    // SIZE exceeds CAP: a declared 3 MiB answer is whole through its length, while chunked answers
    // are bounded by the cap set on the played store.
    constexpr std::uint64_t SIZE = 3 * 1024 * 1024;
    constexpr std::uint64_t CAP = 2 * 1024 * 1024;
    std::string const site_path = "/api/hosted-version/abc/1.0/data.bin";
    struct Case {
        char const* what;
        testing::FakeResponse answer;
        std::function<void(testing::FakeSite&)> fault;
        std::uint64_t cap;
        int status;
        bool whole; // the page reads the whole body; otherwise its load fails
        bool kept;
    };
    // A fake answer whose body is `size` pattern bytes, optionally without a declared length or
    // sent in chunks.
    auto const generated = [](int status, std::uint64_t size, bool without_length, bool chunked = false) {
        return testing::FakeResponse{status, {}, {}, testing::pattern_body(), size, without_length, chunked};
    };
    auto const drop = [](testing::FakeSite& s) { s.drop_after(2 * 1024 * 1024); };
    // A body with no length that the site cuts at 2 MiB; to the page it looks like an ordinary end
    // by close.
    auto cut_by_close = generated(200, SIZE, true);
    cut_by_close.drop_after = 2 * 1024 * 1024;
    Case const cases[] = {
        {"whole", generated(200, SIZE, false), nullptr, CAP, 200, true, true},
        {"chunked, within the cap", generated(200, CAP, false, true), nullptr, CAP, 200, true, true},
        {"chunked, beyond the cap", generated(200, CAP + 1, false, true), nullptr, CAP, 200, false, false},
        // Known to be too long before the head went out: said as a whole answer.
        {"chunked, beyond the cap at once", generated(200, SIZE, false, true), nullptr, 0, 502, true, false},
        {"chunked, cut before its last chunk", generated(200, SIZE, false, true), drop, CAP, 200, false, false},
        // Its end can't be told from a cut: the page reads it as it comes, and nothing is kept.
        {"ended by its connection", generated(200, SIZE, true), nullptr, CAP, 200, true, false},
        {"ended by its connection, cut half-way", cut_by_close, nullptr, CAP, 200, true, false},
        {"not found", generated(404, SIZE, false), nullptr, CAP, 404, true, false},
        {"broke off", generated(200, SIZE, false), drop, CAP, 200, false, false},
    };
    // The game's folder in the played store, above the version folder; cleared each case so
    // files_below sees only that case's result.
    std::filesystem::path const played = played_file("abc", "1.0", "data.bin").parent_path().parent_path();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(played);
        // A cap of 0 makes the chunked answer too long before its head is sent, which gives the
        // 502 case.
        m_played->undeclared_cap = c.cap;
        m_site->add_handler(site_path, [answer = c.answer](testing::FakeRequest const&) { return answer; });
        if (c.fault)
            c.fault(*m_site);
        // The game's own request: the played store keeps only what the site gives nobody.
        auto const answer =
            request("/g/abc/1.0/data.bin", "GET", {}, "", "quorvel://localhost/g/abc/1.0/index.html");
        EXPECT_EQ(answer.status, c.status);
        if (c.status == 502) {
            EXPECT_EQ(body_of(answer), TOO_LONG_TEXT);
        } else {
            EXPECT_TRUE(is_streamed(answer)) << "answered after the whole body";
            auto const body = test::read_body_within(answer);
            EXPECT_EQ(body.has_value(), c.whole) << (body ? "whole" : body.error().message());
            if (body) {
                // The bytes the site really sent: for the cut-by-close case min(3 MiB, 2 MiB) = 2
                // MiB, which the page reads as a complete body.
                auto const sent = std::min(c.answer.generated_size, c.answer.drop_after.value_or(UINT64_MAX));
                EXPECT_TRUE(*body == testing::pattern_bytes(0, sent));
            }
        }
        // Only the whole and the chunked-within-cap answers place a copy; it must then be the only
        // file and hold every generated byte.
        if (c.kept) {
            EXPECT_EQ(files_below(played), std::vector<std::string>{"1.0/data.bin"});
            EXPECT_TRUE(read_file(played / "1.0" / "data.bin").value_or("") ==
                        testing::pattern_bytes(0, c.answer.generated_size));
        } else {
            EXPECT_EQ(files_below(played), std::vector<std::string>{});
        }
    }

    // A kept copy of the site's files streams the same way, and one that broke off is not kept.
    m_site->add_generated("/api/hosted-files/abc/big.bin", SIZE, testing::pattern_body());
    // The first request is cut half-way, must fail at the page and leave no copy; the second must
    // stream all 3 MiB and place the copy with nothing else beside it.
    m_site->drop_after(SIZE / 2);
    auto const cut = request("/api/hosted-files/abc/big.bin");
    EXPECT_FALSE(test::read_body_within(cut));
    EXPECT_FALSE(std::filesystem::exists(kept("_api_hosted-files_abc_big.bin")));
    auto const answer = request("/api/hosted-files/abc/big.bin");
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(is_streamed(answer));
    EXPECT_TRUE(body_of(answer) == testing::pattern_bytes(0, SIZE));
    EXPECT_TRUE(read_file(kept("_api_hosted-files_abc_big.bin")).value_or("") ==
                testing::pattern_bytes(0, SIZE));
    EXPECT_EQ(files_below(kept("")), std::vector<std::string>{"_api_hosted-files_abc_big.bin"});
}

TEST_F(ProxyTest, AStreamedAnswerWaitsForThePageAndStopsWhenThePageGoes) {
    // Far more than the window and the client's buffer: the site can send it only while the page reads.
    constexpr std::uint64_t SIZE = 64 * 1024 * 1024;
    m_site->add_generated("/api/hosted/abc/movie.bin", SIZE, testing::pattern_body());
    // Answered from the site's /api/hosted/abc/movie.bin, registered above.
    auto answer = request("/abc/movie.bin");
    ASSERT_TRUE(is_streamed(answer));
    auto& stream = *std::get<std::shared_ptr<shell::BodyStream>>(answer.body);
    // The stream's length is the declared size, known before any body is read.
    EXPECT_EQ(stream.length(), SIZE);
    std::string buffer(4096, '\0');
    auto const first = stream.wait_read(buffer);
    ASSERT_EQ(first.kind, shell::BodyRead::Kind::bytes);
    EXPECT_EQ(buffer.substr(0, first.size), testing::pattern_bytes(0, first.size));
    // The page stops reading; the answer goes away and the transfer with it, so the site's connection
    // closes long before the body could have been sent.
    answer = {};
    // The follow-up request shows the proxy still answers normally after the abandoned transfer.
    m_site->add_static("/api/after", "after");
    EXPECT_EQ(body_of(request("/api/after")), "after");
}

// The memory probe: run only in a child of this test binary (below), which forwards a big game file (or, as
// "idle", nothing) and reports how it ended.
constexpr char const* PROBE_VARIABLE = "QV_PROXY_MEMORY_PROBE";
// Holding this whole would push the peak far past the 64 MiB margin the parent test allows.
constexpr std::uint64_t PROBED_SIZE = 256ull * 1024 * 1024;

TEST_F(ProxyTest, MemoryProbe) {
    char const* const which = std::getenv(PROBE_VARIABLE);
    // Without the variable this test only skips, so normal runs never forward 256 MiB.
    if (which == nullptr)
        GTEST_SKIP() << "run by ForwardedGameFilePassesThroughBoundedMemory";
    std::string report = "idle";
    if (std::string_view(which) == "forwarded") {
        m_site->add_generated("/api/hosted-version/abc/1.0/data.bin", PROBED_SIZE, testing::pattern_body());
        // 256 MiB through the fake site takes well over the harness's usual wait under the sanitizers.
        auto pending = m_harness->request("quorvel://localhost/g/abc/1.0/data.bin");
        // A timeout fails the probe instead of blocking forever on the future.
        if (pending.wait_for(std::chrono::minutes(3)) != std::future_status::ready)
            FAIL() << "no answer for the forwarded file within 3 minutes";
        auto const answer = pending.get();
        std::string length = "not streamed";
        // Reads in 64 KiB pieces until the stream ends or fails; the length is the byte count on a
        // clean end and the error text otherwise.
        if (auto const* stream = std::get_if<std::shared_ptr<shell::BodyStream>>(&answer.body)) {
            std::uint64_t read = 0;
            std::string buffer(64 * 1024, '\0');
            for (;;) {
                auto const got = (*stream)->wait_read(buffer);
                if (got.kind != shell::BodyRead::Kind::bytes) {
                    length = got.kind == shell::BodyRead::Kind::end ? std::to_string(read) : got.error;
                    break;
                }
                read += got.size;
            }
        }
        std::error_code ec;
        // The report is status, bytes read and the played file's size; file_size with an
        // error_code does not throw when the file is missing.
        report = std::to_string(answer.status) + " " + length + " " +
                 std::to_string(std::filesystem::file_size(played_file("abc", "1.0", "data.bin"), ec));
    }
    std::fprintf(stderr, "probe: %s\n", report.c_str());
    // The parent reads this file, not stderr, as the probe's result.
    std::ofstream(std::string(std::getenv("QV_PROXY_MEMORY_PROBE_OUT"))) << report;
}

TEST(ProxyMemory, ForwardedGameFilePassesThroughBoundedMemory) {
    test::TempDir dir;
    auto const probe = [&](std::string const& which) {
        auto const out = dir.path() / (which + ".out");
        // Re-runs this very binary through /proc/self/exe, filtered to MemoryProbe, with the mode
        // and output path in its environment; the result carries exit status and peak_bytes.
        auto run = testing::run_probe(
            {std::filesystem::read_symlink("/proc/self/exe").string(),
             "--gtest_filter=ProxyTest.MemoryProbe"},
            {std::string(PROBE_VARIABLE) + "=" + which, "QV_PROXY_MEMORY_PROBE_OUT=" + out.string()},
            dir.path() / (which + ".log"));
        std::ifstream in(out);
        run.output.assign(std::istreambuf_iterator<char>(in), {});
        return run;
    };
    // The idle run gives the baseline peak of a fixture that forwards nothing.
    auto const idle = probe("idle");
    ASSERT_EQ(idle.status, 0);
    ASSERT_EQ(idle.output, "idle");
    auto const forwarded = probe("forwarded");
    EXPECT_EQ(forwarded.status, 0);
    std::string const size = std::to_string(PROBED_SIZE);
    // Expected "200 268435456 268435456": every byte reached the page and the played copy has the
    // full size.
    EXPECT_EQ(forwarded.output, "200 " + size + " " + size);
    constexpr std::uint64_t MIB = 1024 * 1024;
    // The forwarded run may use at most 64 MiB above idle, a quarter of the file, so the body
    // cannot have been held whole.
    EXPECT_LT(forwarded.peak_bytes, idle.peak_bytes + 64 * MIB)
        << "peak " << forwarded.peak_bytes / MIB << " MiB, idle " << idle.peak_bytes / MIB << " MiB";
}

} // namespace
} // namespace quorvel::site

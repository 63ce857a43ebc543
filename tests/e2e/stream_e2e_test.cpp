// The program itself forwards big answers of the site to its page: each streams through bounded memory of
// the program's process, its first bytes reach the page long before its end, and one that the site breaks
// off fails the page's load and leaves no kept copy.

#include "base/json.hpp"
#include "testing/fake_site.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/program_run.hpp"
#include "tests/e2e/site_reports.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace quorvel::e2e {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t BIG = 256 * MIB;
constexpr std::uint64_t CUT = 32 * MIB;
constexpr std::uint64_t SLOW = 32 * MIB;
constexpr std::uint64_t SLOW_RATE = 16 * MIB; // bytes a second
constexpr std::uint64_t SYNC = 6 * MIB;

// The Hub page: it says it is ready, waits for the test's go, then reads each answer to its end without
// keeping it, and reports what each gave.
constexpr char const* HUB_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Hub</title></head><body><script>
const report = (step, data) => fetch("/api/report/" + step,
    { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(data) });
async function drain(url, headers) {
  const start = performance.now();
  let bytes = 0, status = 0, firstMiB = null;
  try {
    const answer = await fetch(url, { headers, cache: "no-store" });
    status = answer.status;
    const reader = answer.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      bytes += value.length;
      if (firstMiB === null && bytes >= 1048576) firstMiB = performance.now() - start;
    }
    return { url, status, bytes, ok: true, firstMiB, whole: performance.now() - start };
  } catch (e) {
    return { url, status, bytes, ok: false, error: String(e) };
  }
}
(async () => {
  await report("ready", {});
  while ((await fetch("/api/go", { cache: "no-store" })).status !== 200)
    await new Promise((r) => setTimeout(r, 100));
  const results = [];
  for (const [url, headers] of [
    ["/abc/cut.bin", {}],
    ["/api/hosted-files/abc/cut.bin", {}],
    ["/api/slow.bin", {}],
    ["/abc/big.bin", {}],
    ["/g/abc/1.0/big.bin", { Range: "bytes=0-" }],
    ["/api/big.bin", {}],
  ])
    results.push(await drain(url, headers));
  await report("done", results);
  while ((await fetch("/api/sync-go", { cache: "no-store" })).status !== 200)
    await new Promise((r) => setTimeout(r, 100));
  {
    // A synchronous request takes its answer whole, while the page's process waits for it (after the
    // others: WebKit holds such an answer whole).
    const request = new XMLHttpRequest();
    request.open("GET", "/api/sync.bin", false);
    request.overrideMimeType("text/plain; charset=x-user-defined");
    let result = { url: "/api/sync.bin", ok: false };
    try {
      request.send();
      result = { url: "/api/sync.bin", status: request.status, bytes: request.responseText.length, ok: true };
    } catch (e) {
      result.error = String(e);
    }
    await report("sync", result);
  }
})();
</script></body></html>)";

TEST(RealProgramStreams, BigAnswersPassThroughBoundedMemoryAndBrokenOnesFailTheLoad) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "hub");
    std::ofstream(dir.path() / "hub" / "index.html") << HUB_PAGE;

    testing::FakeSite site;
    site.add_static("/api/me", "null", {{"Content-Type", "application/json"}});
    site.add_static("/api/games", "[]", {{"Content-Type", "application/json"}});
    site.add_handler("/api/report/ready",
                     [](testing::FakeRequest const&) { return testing::FakeResponse{}; });
    for (auto path : {"/api/report/done", "/api/report/sync"})
        site.add_handler(path, [](testing::FakeRequest const&) { return testing::FakeResponse{}; });
    for (auto path : {"/api/hosted/abc/cut.bin", "/api/hosted-files/abc/cut.bin"})
        site.add_handler(path, [](testing::FakeRequest const&) { return generated(CUT, CUT / 2); });
    site.add_handler("/api/slow.bin", [](testing::FakeRequest const&) {
        auto response = generated(SLOW);
        response.generator = [pattern = testing::pattern_body()](std::uint64_t offset, std::span<char> out) {
            std::this_thread::sleep_for(std::chrono::microseconds(out.size() * 1'000'000 / SLOW_RATE));
            pattern(offset, out);
        };
        return response;
    });
    site.add_handler("/api/hosted/abc/big.bin", [](testing::FakeRequest const&) { return generated(BIG); });
    site.add_generated("/api/hosted-version/abc/1.0/big.bin", BIG, testing::pattern_body());
    site.add_handler("/api/big.bin", [](testing::FakeRequest const&) { return generated(BIG); });
    site.add_handler("/api/sync.bin", [](testing::FakeRequest const&) { return generated(SYNC); });

    Program program;
    program.pid = start_program(QV_QUORVEL_PROGRAM, {.site_url = site.url(),
                                                     .hub = dir.path() / "hub",
                                                     .folders = dir.path(),
                                                     .error_log = dir.path() / "stderr.txt"});
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(wait_for_report(site, "ready", std::chrono::seconds(90))) << "the page never got ready";
    std::uint64_t const idle_kib = status_kib(program.pid, "VmHWM:");
    ASSERT_GT(idle_kib, 0u);
    site.add_static("/api/go", "go");
    ASSERT_TRUE(wait_for_report(site, "done", std::chrono::seconds(600))) << "the page never finished";
    std::uint64_t const peak_kib = status_kib(program.pid, "VmHWM:");
    std::fprintf(stderr, "program peak: idle %llu MiB, after the answers %llu MiB\n",
                 static_cast<unsigned long long>(idle_kib / 1024),
                 static_cast<unsigned long long>(peak_kib / 1024));

    auto const results = parse_json(report_of(site, "done")->body);
    ASSERT_TRUE(results && results->is_array() && results->size() == 6) << report_of(site, "done")->body;
    auto const& r = *results;
    for (std::size_t i : {0u, 1u}) {
        SCOPED_TRACE(r[i].dump());
        EXPECT_EQ(r[i]["ok"], false) << "a body that broke off passed as whole";
        EXPECT_LT(r[i]["bytes"].get<std::uint64_t>(), CUT);
    }
    for (std::size_t i : {2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(r[i].dump());
        EXPECT_EQ(r[i]["ok"], true);
        EXPECT_EQ(r[i]["status"], i == 4 ? 206 : 200);
        EXPECT_EQ(r[i]["bytes"].get<std::uint64_t>(), i == 2 ? SLOW : BIG);
    }
    // The slow file's first MiB comes as it is sent, not once the whole is in (2 s at its rate).
    if (r[2]["ok"] == true) {
        double const first = r[2]["firstMiB"].get<double>();
        double const whole = r[2]["whole"].get<double>();
        std::fprintf(stderr, "slow file: first MiB after %.0f ms, whole after %.0f ms\n", first, whole);
        EXPECT_LT(first, whole / 2);
    }
    // An answer held whole in memory grew it by twice its size (over 500 MiB for one); one that WebKit read
    // faster than its page's process took it grew it by what the page had not taken yet (up to 160 MiB).
    EXPECT_LT(peak_kib, idle_kib + 64 * 1024)
        << "the program's peak grew by " << (peak_kib - idle_kib) / 1024 << " MiB";

    // A page whose process waits for an answer still gets it whole.
    site.add_static("/api/sync-go", "go");
    // Within the widened window, it completes a second or so after its page stopped answering.
    ASSERT_TRUE(wait_for_report(site, "sync", std::chrono::seconds(30)))
        << "the synchronous request got no answer within 30 s";
    auto const sync = parse_json(report_of(site, "sync")->body);
    ASSERT_TRUE(sync) << report_of(site, "sync")->body;
    EXPECT_EQ((*sync)["ok"], true) << sync->dump();
    EXPECT_EQ((*sync)["status"], 200) << sync->dump();
    EXPECT_EQ((*sync)["bytes"].get<std::uint64_t>(), SYNC) << sync->dump();

    // Nothing of the broken answers was kept.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find("cut.bin"), std::string::npos) << entry.path();
}

} // namespace
} // namespace quorvel::e2e

// Five minutes of the Hub's streamed traffic through the real program, and whether anything of it stays: the
// program's open descriptors and resident memory, sampled every 10 s, should be flat after the first minute.
//
// The Hub page runs rounds of: a 16 MiB "/api/" answer read whole, another broken off after its first piece
// (AbortController), a hosted game file, a ranged "/g/" file, and every tenth round a request the site holds,
// aborted after 200 ms. Run by bench/soak_bench.sh (under Xvfb when there is no display). Prints the samples
// and the change from the end of the first minute to the end; never fails on them.

#include "testing/fake_site.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/program_run.hpp"
#include "tests/e2e/site_reports.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvel;

constexpr std::uint64_t MIB = 1024 * 1024;

constexpr char const* SOAK_HUB = R"(<!doctype html><html><head><meta charset="utf-8"><title>Hub</title></head>
<body><script>
const report = (step, data) => fetch("/api/report/" + step,
    { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(data || {}) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function whole(url, headers) {
  const answer = await fetch(url, { headers, cache: "no-store" });
  const reader = answer.body.getReader();
  for (;;) { const { done } = await reader.read(); if (done) return; }
}
async function first_piece(url) {
  const c = new AbortController();
  const answer = await fetch(url, { signal: c.signal, cache: "no-store" });
  await answer.body.getReader().read();
  c.abort();
}
(async () => {
  await report("ready");
  for (let round = 0; ; round++) {
    const held = new AbortController();
    if (round % 10 === 0) { fetch("/api/held/" + round, { signal: held.signal, cache: "no-store" }).catch(() => {}); setTimeout(() => held.abort(), 200); }
    await Promise.all([
      whole("/api/big.bin").catch(() => {}),
      first_piece("/api/big.bin?cut").catch(() => {}),
      whole("/abc/file.bin").catch(() => {}),
      whole("/g/abc/1.0/ranged.bin", { Range: "bytes=1048576-" }).catch(() => {}),
    ]);
    if (round % 20 === 0) report("round", { round });
  }
})();
</script></body></html>)";

} // namespace

int main(int argc, char** argv) {
    int const seconds = argc > 1 ? std::atoi(argv[1]) : 300;
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "hub");
    std::ofstream(dir.path() / "hub" / "index.html") << SOAK_HUB;

    testing::FakeSite site;
    site.add_prefix_handler("/api/report/",
                            [](testing::FakeRequest const&) { return testing::FakeResponse{}; });
    site.add_prefix_handler("/api/held/",
                            [](testing::FakeRequest const&) { return testing::FakeResponse{}; });
    site.hold_answers_under("/api/held/");
    site.add_handler("/api/big.bin", [](testing::FakeRequest const&) { return e2e::generated(16 * MIB); });
    site.add_handler("/api/hosted/abc/file.bin",
                     [](testing::FakeRequest const&) { return e2e::generated(4 * MIB); });
    site.add_generated("/api/hosted-version/abc/1.0/ranged.bin", 8 * MIB, testing::pattern_body());

    e2e::Program program;
    program.pid = e2e::start_program(QV_BENCH_APP, {.site_url = site.url(),
                                                    .hub = dir.path() / "hub",
                                                    .folders = dir.path(),
                                                    .error_log = dir.path() / "stderr.txt"});
    if (program.pid <= 0 || !e2e::wait_for_report(site, "ready", std::chrono::seconds(90))) {
        std::fprintf(stderr, "the program or its page never got ready\n");
        return 1;
    }
    struct Sample {
        int at;
        std::size_t fds;
        std::uint64_t rss_kib;
    };
    std::vector<Sample> samples;
    auto const start = std::chrono::steady_clock::now();
    for (int at = 0; at <= seconds; at += 10) {
        std::this_thread::sleep_until(start + std::chrono::seconds(at));
        samples.push_back({at, e2e::open_descriptors(program.pid), e2e::status_kib(program.pid, "VmRSS:")});
        std::printf("%4d s  descriptors %4zu  RSS %7.1f MiB  requests since the last sample %zu\n", at,
                    samples.back().fds, samples.back().rss_kib / 1024.0, site.request_count());
        std::fflush(stdout);
        site.clear_requests(); // the site's own log would grow with the run
    }
    // Single samples move by several MiB as WebKit's buffers come and go: the medians of the second minute
    // and of the last one are compared.
    auto const median_of = [&](int from, int to, auto field) {
        std::vector<double> values;
        for (auto const& s : samples)
            if (s.at > from && s.at <= to)
                values.push_back(static_cast<double>(field(s)));
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    };
    int const end = samples.back().at;
    if (end >= 180) {
        auto const fds = [](Sample const& s) { return s.fds; };
        auto const rss = [](Sample const& s) { return s.rss_kib; };
        double const fds_early = median_of(60, 120, fds), fds_late = median_of(end - 60, end, fds);
        double const rss_early = median_of(60, 120, rss) / 1024,
                     rss_late = median_of(end - 60, end, rss) / 1024;
        std::printf("medians, second minute against the last: descriptors %.0f -> %.0f, RSS %.1f -> %.1f MiB "
                    "(%+.1f %%)\n",
                    fds_early, fds_late, rss_early, rss_late, 100.0 * (rss_late - rss_early) / rss_early);
    }
    return 0;
}

// What the real program holds to whatever its pages do: a page that reads synchronously or is busy keeps the
// program within a fixed window of memory while the other windows go on answering, requests that the site
// holds starve neither the Hub's next call nor leave sockets open once the page gives them up, and a window
// whose web process ends loads its page again, a few times, then says that it stopped.

#include "base/json.hpp"
#include "testing/fake_site.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/program_run.hpp"
#include "tests/e2e/site_reports.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace quorvel::e2e {
namespace {

constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t BIG = 256 * MIB;

constexpr char const* REPORT_SCRIPT = R"(
const report = (step, data) => fetch("/api/report/" + step,
    { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(data || {}) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(path) {
  while ((await fetch(path, { cache: "no-store" }).catch(() => ({ status: 0 }))).status !== 200) await sleep(100);
}
)";

std::string page(std::string_view script) {
    return std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>Hub</title></head><body>"
                       "<script>") +
           REPORT_SCRIPT + std::string(script) + "</script></body></html>";
}

void write_page(std::filesystem::path const& path, std::string const& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::size_t reports_named(testing::FakeSite const& site, std::string_view step) {
    std::size_t count = 0;
    for (auto const& request : site.requests())
        count += request.path == "/api/report/" + std::string(step);
    return count;
}

bool wait_for_reports(testing::FakeSite const& site, std::string_view step, std::size_t count,
                      std::chrono::seconds limit) {
    auto const until = std::chrono::steady_clock::now() + limit;
    while (reports_named(site, step) < count) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

Json report_json(testing::FakeSite const& site, std::string_view step) {
    auto const request = report_of(site, step);
    if (!request)
        return Json();
    return parse_json(request->body).value_or(Json());
}

std::string log_text(std::filesystem::path const& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t occurrences(std::string const& text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The processes below `root` named `name` (as the kernel shortens it).
std::vector<pid_t> descendants_named(pid_t root, std::string_view name) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> comm;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        auto const file = it->path().filename().string();
        if (file.empty() || file.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(it->path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto const open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        pid_t const pid = std::stoi(file);
        parent[pid] = ppid;
        comm[pid] = stat.substr(open + 1, close - open - 1);
    }
    std::vector<pid_t> out;
    for (auto const& [pid, name_of] : comm) {
        if (name_of != name)
            continue;
        for (pid_t up = parent[pid]; up > 1; up = parent[up])
            if (up == root) {
                out.push_back(pid);
                break;
            }
    }
    return out;
}

struct ProgramAgainstSite {
    testing::TempDir dir;
    testing::FakeSite site;
    Program program;

    ProgramAgainstSite() {
        site.add_static("/api/me", R"({"name":"me"})", {{"Content-Type", "application/json"}});
        site.add_prefix_handler("/api/report/",
                                [](testing::FakeRequest const&) { return testing::FakeResponse{}; });
    }
    std::filesystem::path hub() const { return dir.path() / "hub"; }
    std::filesystem::path error_log() const { return dir.path() / "stderr.txt"; }
    void start() {
        program.pid = start_program(
            QV_QUORVEL_PROGRAM,
            {.site_url = site.url(), .hub = hub(), .folders = dir.path(), .error_log = error_log()});
        ASSERT_GT(program.pid, 0);
    }
};

// The Hub opens the settings window, whose page asks for app_info all along and tells its slowest answer.
// The Hub then makes a synchronous request for a big answer, fetches another big one and stays busy for 2 s
// before it reads it, and reads a played file that the site cuts half-way without having declared a length.
constexpr char const* BUSY_HUB = R"(
(async () => {
  await window.quorvel.core.invoke("app_settings_open", {});
  await until("/api/go");
  const results = {};
  {
    const request = new XMLHttpRequest();
    request.open("GET", "/api/sync.bin", false);
    request.overrideMimeType("text/plain; charset=x-user-defined");
    const started = performance.now();
    try { request.send(); results.sync = { ok: true, status: request.status, bytes: request.responseText.length }; }
    catch (e) { results.sync = { ok: false, error: String(e) }; }
    results.sync.ms = performance.now() - started;
  }
  await report("sync", results.sync);
  await until("/api/go-busy");
  try {
    const answer = await fetch("/api/busy.bin", { cache: "no-store" });
    const until = Date.now() + 2000;
    while (Date.now() < until) {}
    let bytes = 0;
    const reader = answer.body.getReader();
    for (;;) { const { done, value } = await reader.read(); if (done) break; bytes += value.length; }
    results.busy = { ok: true, status: answer.status, bytes };
  } catch (e) { results.busy = { ok: false, error: String(e) }; }
  await report("busy", results.busy);
  await until("/api/go-unframed");
  try {
    const answer = await fetch("/g/abc/1.0/unframed.bin", { cache: "no-store" });
    results.unframed = { status: answer.status, bytes: (await answer.arrayBuffer()).byteLength };
  } catch (e) { results.unframed = { error: String(e) }; }
  new BroadcastChannel("e2e").postMessage("done");
  await report("done", results);
})();
)";

constexpr char const* SETTINGS_PAGE = R"(
(async () => {
  let slowest = 0, calls = 0, done = false;
  new BroadcastChannel("e2e").onmessage = () => { done = true; };
  await report("settings-ready");
  while (!done) {
    const started = performance.now();
    await window.quorvel.core.invoke("app_info");
    slowest = Math.max(slowest, performance.now() - started);
    ++calls;
    await sleep(100);
  }
  await report("settings", { slowest, calls });
})();
)";

TEST(RealProgramBounds, ASynchronousOrBusyPageStaysInItsWindowAndTheOtherWindowsGoOnAnswering) {
    ProgramAgainstSite s;
    write_page(s.hub() / "index.html", page(BUSY_HUB));
    write_page(s.hub() / "app-settings" / "index.html", page(SETTINGS_PAGE));
    s.site.add_handler("/api/sync.bin", [](testing::FakeRequest const&) { return generated(BIG); });
    s.site.add_handler("/api/busy.bin", [](testing::FakeRequest const&) { return generated(BIG); });
    s.site.add_handler("/api/hosted-version/abc/1.0/unframed.bin", [](testing::FakeRequest const&) {
        auto response = generated(32 * MIB, 16 * MIB);
        response.without_length = true;
        return response;
    });
    s.start();
    ASSERT_TRUE(wait_for_report(s.site, "settings-ready", std::chrono::seconds(90)))
        << "the settings window's page never got ready";
    std::uint64_t const idle_kib = status_kib(s.program.pid, "VmHWM:");
    // Each step on its own, the program's peak measured after it.
    // A page's process that takes nothing fails its load within seconds (5 s after the window widened); a
    // 256 MiB answer read whole takes seconds on a loaded machine, and the played file is 16 MiB.
    struct Step {
        char const* go;
        char const* step;
        std::chrono::seconds limit;
    };
    for (auto [go, step, limit] : {Step{"/api/go", "sync", std::chrono::seconds(30)},
                                   Step{"/api/go-busy", "busy", std::chrono::seconds(90)},
                                   Step{"/api/go-unframed", "done", std::chrono::seconds(30)}}) {
        SCOPED_TRACE(step);
        s.site.add_static(go, "go");
        ASSERT_TRUE(wait_for_report(s.site, step, limit))
            << "the Hub's step took over " << limit.count() << " s";
        std::uint64_t const peak_kib = status_kib(s.program.pid, "VmHWM:");
        std::fprintf(stderr, "after %s: peak %llu MiB over an idle %llu MiB; %s\n", step,
                     static_cast<unsigned long long>((peak_kib - idle_kib) / 1024),
                     static_cast<unsigned long long>(idle_kib / 1024),
                     report_json(s.site, step).dump().c_str());
        // Held whole, a synchronous answer of this size grew the program by 700 MiB.
        EXPECT_LT(peak_kib, idle_kib + 64 * 1024)
            << "the program grew by " << (peak_kib - idle_kib) / 1024 << " MiB";
    }
    auto const results = report_json(s.site, "done");
    // The page may fail these loads. WebKit ends a synchronous request whose answer failed as if it were
    // whole, with the bytes it had: the page then gets a short body, never more than was sent.
    if (results["sync"]["ok"] == true) {
        EXPECT_LE(results["sync"]["bytes"].get<std::uint64_t>(), BIG);
    }
    if (results["busy"]["ok"] == true) {
        EXPECT_EQ(results["busy"]["bytes"], BIG);
    }
    ASSERT_TRUE(wait_for_report(s.site, "settings", std::chrono::seconds(30)));
    auto const settings = report_json(s.site, "settings");
    EXPECT_GT(settings["calls"].get<int>(), 0);
    EXPECT_LT(settings["slowest"].get<double>(), 2000) << "the settings window waited for app_info";

    // The played file's end was only its connection's close: it is never kept.
    for (auto const& entry : std::filesystem::recursive_directory_iterator(s.dir.path() / "data"))
        EXPECT_EQ(entry.path().filename().string().find("unframed"), std::string::npos) << entry.path();
}

// The Hub sends 300 requests that the site holds, then its own call; then it gives up what it sent, one
// request while it still waits in the queue, and the rest later.
constexpr char const* HOLDING_HUB = R"(
const hold = (name) => { const c = new AbortController(); fetch("/api/held/" + name, { signal: c.signal, cache: "no-store" }).catch(() => {}); return c; };
const me = async () => {
  const started = performance.now();
  try { const a = await fetch("/api/me", { cache: "no-store" }); return { status: a.status, body: await a.text(), ms: performance.now() - started }; }
  catch (e) { return { error: String(e), ms: performance.now() - started }; }
};
(async () => {
  await report("ready");
  await until("/api/go");
  let held = [];
  for (let i = 0; i < 300; i++) held.push(hold("a" + i));
  const first = await me();
  held.reverse().forEach((c) => c.abort());
  await report("first", first);
  await until("/api/go-on");
  held = [];
  for (let i = 0; i < 300; i++) held.push(hold("b" + i));
  const late = hold("late");
  await sleep(200);
  late.abort();
  await sleep(1000);
  held.reverse().forEach((c) => c.abort()); // those still queued first
  await report("second", await me());
})();
)";

TEST(RealProgramBounds, HeldRequestsStarveNotTheHubsNextCallAndGivenUpTheyEndAtOnce) {
    ProgramAgainstSite s;
    write_page(s.hub() / "index.html", page(HOLDING_HUB));
    s.site.add_prefix_handler("/api/held/",
                              [](testing::FakeRequest const&) { return testing::FakeResponse{}; });
    s.start();
    ASSERT_TRUE(wait_for_report(s.site, "ready", std::chrono::seconds(90))) << "the page never got ready";
    std::size_t const idle_fds = open_descriptors(s.program.pid);
    s.site.hold_answers_under("/api/held/");
    s.site.add_static("/api/go", "go");

    std::size_t most_fds = 0;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!report_of(s.site, "first") && std::chrono::steady_clock::now() < until) {
        most_fds = std::max(most_fds, open_descriptors(s.program.pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(report_of(s.site, "first")) << "the Hub's call behind the held requests was never answered";
    auto const first = report_json(s.site, "first");
    std::fprintf(stderr, "descriptors: idle %zu, most %zu; first call %s\n", idle_fds, most_fds,
                 first.dump().c_str());
    // Behind a full share of held requests, it answers as offline once nothing of the share has moved for a
    // few seconds, or for real.
    ASSERT_TRUE(first.contains("status")) << first.dump();
    EXPECT_LT(first["ms"].get<double>(), 12000) << "the Hub's call waited " << first["ms"] << " ms";
    if (first["status"] != 200) {
        EXPECT_EQ(first["status"], 503);
        EXPECT_EQ(first["body"], R"({"error":"offline","message":"Quorvel can't reach the site."})");
    }
    EXPECT_GT(most_fds, idle_fds + 200) << "the held requests had no sockets open";
    // Given up, the held requests close their sockets at once, whatever the site does.
    auto const closed_by = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (open_descriptors(s.program.pid) > idle_fds + 30 && std::chrono::steady_clock::now() < closed_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(open_descriptors(s.program.pid), idle_fds + 30) << "the aborted requests kept their sockets";

    s.site.add_static("/api/go-on", "go");
    if (!wait_for_report(s.site, "second", std::chrono::seconds(60))) {
        auto const log = s.site.requests();
        std::string last;
        for (std::size_t i = log.size() > 12 ? log.size() - 12 : 0; i < log.size(); ++i)
            last += " " + log[i].path;
        FAIL() << "the page never reported its second call; the site last saw:" << last;
    }
    auto const second = report_json(s.site, "second");
    EXPECT_EQ(second["status"], 200) << second.dump();
    s.site.release_answers();
    // Once the site lets go, nothing that waited in the queue when its page gave it up goes out.
    s.site.add_static("/api/after", "after");
    std::size_t held_sent = 0;
    for (auto const& request : s.site.requests()) {
        EXPECT_NE(request.path, "/api/held/late") << "a request given up in the queue was sent";
        held_sent += request.path.starts_with("/api/held/");
    }
    EXPECT_LE(held_sent, 2u * 256) << "requests given up in the queue were sent";
}

// Ready once loaded whole.
constexpr char const* REPORTING_HUB = R"(addEventListener("load", () => report("ready"));)";

TEST(RealProgramBounds, AWindowWhoseWebProcessEndsLoadsItsPageAgainAFewTimesThenSaysItStopped) {
    ProgramAgainstSite s;
    write_page(s.hub() / "index.html", page(REPORTING_HUB));
    s.start();
    ASSERT_TRUE(wait_for_reports(s.site, "ready", 1, std::chrono::seconds(90))) << "the Hub never got ready";
    auto const kill_web_process = [&] {
        auto const found = descendants_named(s.program.pid, "WebKitWebProces");
        ASSERT_EQ(found.size(), 1u) << "one web process for the one window";
        ::kill(found.front(), SIGKILL);
    };
    for (std::size_t reload = 1; reload <= 3; ++reload) {
        SCOPED_TRACE(reload);
        kill_web_process();
        ASSERT_TRUE(wait_for_reports(s.site, "ready", reload + 1, std::chrono::seconds(15)))
            << "the Hub didn't come back by itself; the program said: " << log_text(s.error_log());
    }
    EXPECT_EQ(occurrences(log_text(s.error_log()),
                          "The page of the window main stopped (it crashed); loading it again."),
              3u)
        << log_text(s.error_log());
    // A fourth time within the minute, the window says that the page stopped instead.
    kill_web_process();
    auto const said = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (occurrences(log_text(s.error_log()), "it is not loaded again") == 0 &&
           std::chrono::steady_clock::now() < said)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(occurrences(log_text(s.error_log()),
                          "The page of the window main stopped (it crashed) again; it is not loaded again."),
              1u)
        << log_text(s.error_log());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(reports_named(s.site, "ready"), 4u) << "the page was loaded again past the limit";
}

} // namespace
} // namespace quorvel::e2e

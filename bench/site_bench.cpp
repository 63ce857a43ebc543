// The "quorvel" scheme against its peers, in one run:
//  - a 1 GiB game file served in 8 MiB ranges through the scheme handler, against `dd bs=8M` reading it;
//  - 500 concurrent proxied API calls to a site that answers each after 500 ms, against
//    `curl --parallel --parallel-max 500` asking the same site;
//  - 500 proxied calls with kept copies, alone and again while 50 transfers of the shared client and 50
//    blocking-pool closures hang on a site that accepts connections and never answers (target: at most 1.3
//    times the time alone), with the process's threads before, at most during, and after.
// Prints times and ratios; never fails on them.

#include "apps/desktop/games/games.hpp"
#include "apps/desktop/played/played.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "apps/desktop/site/site_handler.hpp"
#include "bench/run_program.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/headless_harness.hpp"
#include "testing/fake_site.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace quorvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t FILE_SIZE = 1ull << 30;
constexpr std::uint64_t RANGE = 8ull << 20;
constexpr int CALLS = 500;
constexpr int ROUNDS = 3;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a program to its end with these arguments, its output thrown away; the seconds it took, or -1.
double run_timed(std::vector<std::string> args) {
    auto const run = bench::run_program(std::move(args), bench::Errors::dropped);
    return run.ok() ? run.seconds : -1;
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:"))
            return std::stoi(line.substr(8));
    return -1;
}

struct Setup {
    fs::path dir;
    testing::FakeSite site;
    std::unique_ptr<shell::HeadlessHarness> harness;
    std::shared_ptr<games::Games> games;
};

std::unique_ptr<Setup> make_setup(fs::path const& dir) {
    auto setup = std::make_unique<Setup>();
    setup->dir = dir;
    shell::ShellConfig config;
    config.identifier = "es.brivok.quorvel";
    config.resource_dir = dir / "resources";
    config.data_dir = dir / "data";
    config.local_data_dir = dir / "local";
    shell::Builder builder;
    builder.scheme_async("quorvel", site::site_protocol_handler);
    auto harness = shell::HeadlessHarness::create(std::move(builder), config);
    if (!harness) {
        std::fprintf(stderr, "the application doesn't build: %s\n", harness.error().message().c_str());
        return nullptr;
    }
    setup->harness = std::move(*harness);
    auto& app = setup->harness->app();
    net::HttpClient::Options options;
    options.user_agent = remote::user_agent();
    auto client = net::HttpClient::create(std::move(options));
    if (!client)
        return nullptr;
    app.manage(std::make_shared<remote::Remote>(remote::Remote{setup->site.url(), *client, nullptr}));
    auto games = games::load_games(dir / "data" / "games");
    if (!games)
        return nullptr;
    setup->games = std::shared_ptr<games::Games>(std::move(*games));
    app.manage(setup->games);
    return setup;
}

void ranged_serving(Setup& setup) {
    auto const folder = setup.dir / "data" / "games" / "big" / "1.0";
    fs::create_directories(folder);
    {
        std::ofstream(folder / "index.html") << "<game/>";
        std::ofstream out(folder / "level.bin", std::ios::binary);
        std::vector<char> block(RANGE);
        std::mt19937_64 random(7);
        for (auto& c : block)
            c = static_cast<char>(random());
        for (std::uint64_t written = 0; written < FILE_SIZE; written += RANGE)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    games::Installed record{"big", "1.0", "big", "index.html", std::nullopt, "1.0", {}};
    if (!games::commit_install(*setup.games, record)) {
        std::fprintf(stderr, "the game doesn't install\n");
        return;
    }
    std::string const file = (folder / "level.bin").string();
    run_timed({"dd", "if=" + file, "of=/dev/null", "bs=8M"}); // the same warm page cache for both

    // The best of a few rounds each, so that one slow round on a busy machine doesn't decide the ratio.
    double dd = -1;
    double handler = -1;
    std::uint64_t served = 0;
    std::vector<char> buffer(RANGE);
    int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    for (int round = 0; round < ROUNDS; ++round) {
        double const d = run_timed({"dd", "if=" + file, "of=/dev/null", "bs=8M"});
        if (d > 0 && (dd < 0 || d < dd))
            dd = d;
        // What the web view does with each answer: read its bytes from the body the shell hands over.
        auto const start = Clock::now();
        served = 0;
        for (std::uint64_t offset = 0; offset < FILE_SIZE; offset += RANGE) {
            shell::SchemeRequest request;
            request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
            auto answer = shell::HeadlessHarness::await(
                setup.harness->request("quorvel://localhost/g/big/1.0/level.bin", std::move(request)));
            auto const* range = std::get_if<shell::FileRange>(&answer.body);
            if (answer.status != 206 || !range) {
                std::fprintf(stderr, "unexpected answer %d at %llu\n", answer.status,
                             static_cast<unsigned long long>(offset));
                break;
            }
            std::uint64_t done = 0;
            while (done < range->length) {
                auto const n = ::pread(fd, buffer.data(), range->length - done,
                                       static_cast<off_t>(range->offset + done));
                if (n <= 0)
                    break;
                done += static_cast<std::uint64_t>(n);
            }
            served += done;
        }
        double const h = seconds_since(start);
        if (handler < 0 || h < handler)
            handler = h;
    }
    ::close(fd);
    std::printf("ranged serving of 1 GiB in 8 MiB ranges: handler %.3f s (%llu bytes), dd bs=8M %.3f s, "
                "throughput ratio handler/dd %.2f (target >= 0.7)\n",
                handler, static_cast<unsigned long long>(served), dd, dd > 0 ? dd / handler : 0.0);
    fs::remove_all(setup.dir / "data" / "games" / "big");
}

void concurrent_proxy(Setup& setup) {
    setup.site.add_prefix_handler("/api/n/", [](testing::FakeRequest const& r) {
        testing::FakeResponse response;
        response.headers = {{"Content-Type", "application/json"}};
        response.body = R"({"path":")" + r.path + "\"}";
        return response;
    });
    setup.site.set_answer_delay(std::chrono::milliseconds(500));

    int const threads_before = thread_count();
    auto const start = Clock::now();
    std::vector<std::future<shell::SchemeResponse>> pending;
    for (int i = 0; i < CALLS; ++i)
        pending.push_back(setup.harness->request("quorvel://localhost/api/n/" + std::to_string(i), {}));
    int threads_during = thread_count();
    int ok = 0;
    for (auto& f : pending) {
        if (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            threads_during = std::max(threads_during, thread_count());
        ok += shell::HeadlessHarness::await(std::move(f)).status == 200 ? 1 : 0;
    }
    double const handler = seconds_since(start);

    auto const config = setup.dir / "curl.cfg";
    {
        std::ofstream out(config);
        for (int i = 0; i < CALLS; ++i)
            out << "url = \"" << setup.site.url() << "/api/n/" << i << "\"\noutput = \"/dev/null\"\n";
    }
    double const curl =
        run_timed({"curl", "--parallel", "--parallel-max", "500", "-s", "-K", config.string()});
    std::printf(
        "%d concurrent proxied calls, 500 ms each: handler %.3f s (%d answered 200, threads %d before, "
        "%d at most during), curl --parallel %.3f s, time ratio handler/curl %.2f (target <= 1.3)\n",
        CALLS, handler, ok, threads_before, threads_during, curl, curl > 0 ? handler / curl : 0.0);
}

// A site that takes connections (the kernel completes them) and never reads or answers a request. Closing it
// resets every connection it holds, which ends the transfers that wait on it.
class SilentSite {
  public:
    SilentSite() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 1024) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::fprintf(stderr, "the silent site doesn't listen\n");
        m_port = ntohs(address.sin_port);
    }
    ~SilentSite() { close(); }
    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// The seconds 500 proxied calls with kept copies take, all started at once; `ok` counts the 200 answers.
double kept_copy_calls(Setup& setup, int round, int& ok, int& threads_during) {
    auto const start = Clock::now();
    std::vector<std::future<shell::SchemeResponse>> pending;
    for (int i = 0; i < CALLS; ++i)
        pending.push_back(setup.harness->request(
            "quorvel://localhost/api/hosted-files/n/" + std::to_string(round) + "-" + std::to_string(i), {}));
    ok = 0;
    for (auto& f : pending) {
        if (f.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            threads_during = std::max(threads_during, thread_count());
        ok += shell::HeadlessHarness::await(std::move(f)).status == 200 ? 1 : 0;
    }
    return seconds_since(start);
}

void proxy_beside_hanging_calls(Setup& setup) {
    constexpr int HANGING = 50;
    setup.site.add_prefix_handler("/api/hosted-files/n/", [](testing::FakeRequest const& r) {
        testing::FakeResponse response;
        response.headers = {{"Content-Type", "application/octet-stream"}};
        response.body = "file " + r.path;
        return response;
    });
    setup.site.set_answer_delay(std::chrono::milliseconds(500));
    auto& app = setup.harness->app();
    auto const client = app.state<remote::Remote>()->client;

    // A first round makes the connections and the kept folder, so that both measured rounds start warm.
    int const threads_start = thread_count();
    int warm_ok = 0;
    int threads_warm = 0;
    (void)kept_copy_calls(setup, 0, warm_ok, threads_warm);

    int const threads_before = thread_count();
    int threads_during = threads_before;
    int alone_ok = 0;
    double const alone = kept_copy_calls(setup, 1, alone_ok, threads_during);

    // The hanging calls: transfers of the shared client (as proxied calls to a stalled site are), and pool
    // closures that wait on the same client (as played-file fetches and local builds do).
    SilentSite silent;
    std::vector<net::TransferHandle> transfers;
    // Shared with the hanging calls, which may end after this function when the machine is slow.
    auto const ended = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < HANGING; ++i) {
        transfers.push_back(
            client->start(net::HttpRequest{"GET", silent.url() + "/api/x/" + std::to_string(i), {}, {}},
                          net::StreamHandlers{nullptr, nullptr, [ended](auto) { ++*ended; }}));
        app.runtime().post_blocking([ended, client, url = silent.url() + "/p/" + std::to_string(i)] {
            (void)client->fetch_blocking(net::HttpRequest{"GET", url, {}, {}});
            ++*ended;
        });
    }
    for (int i = 0; i < 200 && app.runtime().blocking_probe().threads < HANGING; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int const threads_hanging = thread_count();
    int beside_ok = 0;
    double const beside = kept_copy_calls(setup, 2, beside_ok, threads_during);

    silent.close();
    for (auto& t : transfers)
        t.cancel();
    for (int i = 0; i < 1000 && ended->load() < 2 * HANGING; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto const probe = app.runtime().blocking_probe();
    int const threads_after = thread_count();
    // The pool lets a thread go after five idle seconds.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    std::printf(
        "%d proxied calls with kept copies, 500 ms each: alone %.3f s (%d answered 200), beside %d "
        "hanging transfers and %d hanging pool closures %.3f s (%d answered 200), time ratio "
        "beside/alone %.2f (target <= 1.3); threads %d at the start, %d before, %d with the calls hanging, "
        "%d at most "
        "during, %d after, %d once idle threads went (blocking pool: %zu after, %zu at most); hanging calls "
        "ended %d of %d\n",
        CALLS, alone, alone_ok, HANGING, HANGING, beside, beside_ok, alone > 0 ? beside / alone : 0.0,
        threads_start, threads_before, threads_hanging, threads_during, threads_after, thread_count(),
        probe.threads, probe.high_water, ended->load(), 2 * HANGING);
}

} // namespace

int main() {
    std::random_device rd;
    auto const dir = fs::temp_directory_path() / ("qv-site-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
    {
        auto setup = make_setup(dir);
        if (setup) {
            ranged_serving(*setup);
            concurrent_proxy(*setup);
            proxy_beside_hanging_calls(*setup);
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

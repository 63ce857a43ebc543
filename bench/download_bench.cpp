// Download, verify and install of a 256 MiB game package from the loopback fake server, against its peers run
// in the same round on the same package: `curl -o` alone (the transfer to disk), and `curl -o`, `sha256sum`
// and `unzip -q` back to back (the same work as ours). Best of three rounds; prints times, where our time
// went (transfer, check, install and commit) and the ratios; never fails on them. Also prints the peak
// resident memory of the process during our download + verify + install above the idle process just before
// it (goal: under 64 MiB); the loopback server runs in this process too and is counted with it.

#include "apps/desktop/downloads/download_test_support.hpp"
#include "apps/desktop/downloads/game_commands.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "bench/run_program.hpp"

#include <zip.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace quorvel;
using namespace quorvel::downloads;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t PIECE = 64u << 20;
constexpr int PIECES = 4;
constexpr int ROUNDS = 5;

// A package of four 64 MiB files of random bytes (stored: random bytes don't compress), written with libzip.
void write_package(fs::path const& file) {
    std::vector<char> piece(PIECE);
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
        auto const v = random();
        std::memcpy(piece.data() + i, &v, 8);
    }
    std::string const manifest = R"({"id":"bench","version":"1.0.0"})";
    std::string const page = "<h1>bench</h1>";
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    auto add = [&](std::string const& name, void const* data, std::size_t size) {
        zip_source_t* source = zip_source_buffer(archive, data, size, 0);
        auto const index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    };
    add("zelmar.manifest.json", manifest.data(), manifest.size());
    add("dist/index.html", page.data(), page.size());
    for (int i = 0; i < PIECES; ++i)
        add("dist/data/part" + std::to_string(i) + ".bin", piece.data(), piece.size());
    zip_close(archive);
}

// The peers' own output (sha256sum's digest line) would only clutter the report.
int run(std::vector<std::string> args) {
    return bench::run_program(std::move(args)).status;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(std::string const& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Starts the peak-memory mark again from the memory in use now.
void reset_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Size and SHA-256 of a file, read in pieces so that the bench itself holds no package in memory.
std::pair<std::uint64_t, std::string> size_and_digest(fs::path const& file) {
    UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<char> buffer(1 << 20);
    Sha256 hash;
    std::uint64_t size = 0;
    for (ssize_t n; (n = ::read(in.get(), buffer.data(), buffer.size())) > 0;) {
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        size += static_cast<std::uint64_t>(n);
    }
    return {size, to_hex(hash.finish())};
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The moments a job first reached each state, from its "game-download" events.
class StateTimes {
  public:
    void connect(Downloads& downloads) {
        auto forward = downloads.hooks.emit_all;
        downloads.hooks.emit_all = [this, forward](std::string const& event, Json const& payload) {
            if (event == "game-download") {
                std::lock_guard lock(m_mutex);
                m_first.try_emplace(payload.value("state", std::string()), Clock::now());
            }
            if (forward)
                forward(event, payload);
        };
    }
    Clock::time_point at(std::string const& state) {
        std::lock_guard lock(m_mutex);
        auto const it = m_first.find(state);
        return it == m_first.end() ? Clock::time_point() : it->second;
    }

  private:
    std::mutex m_mutex;
    std::map<std::string, Clock::time_point> m_first;
};

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

struct Best {
    double total = 1e9, transfer = 1e9, verify = 1e9, install = 1e9, curl = 1e9, peers = 1e9;
};

} // namespace

int main() {
    games::test::TempFolder root;
    fs::path const package = root.path() / "bench.zip";
    write_package(package);
    auto const [package_size, package_digest] = size_and_digest(package);
    Source const source{"", package_size, package_digest};
    std::printf("package: %.0f MiB\n", static_cast<double>(package_size) / (1 << 20));
    std::fflush(stdout);

    Best best;
    double peak_above_idle_mib = 0;
    // The ratio within each round: steadier than the ratio of the bests when other work slows whole rounds.
    std::vector<double> round_ratios;
    for (int round = 0; round < ROUNDS; ++round) {
        fs::path const box = root.path() / ("round" + std::to_string(round));
        {
            test::QueueWorld world(box / "ours");
            world.site.add_file("/dl/games/bench/pkg.zip", package, {}, "\"b1\"");
            StateTimes times;
            times.connect(*world.downloads);
            Source job = source;
            job.url = world.package_url("bench");
            std::promise<Result<games::Installed>> done;
            auto answer = done.get_future();
            // Every timed run starts with the disk's write-back of earlier runs done, so that none of them
            // pays for another's dirty pages.
            ::sync();
            reset_peak_memory();
            long const idle_kib = status_kib("VmRSS");
            auto const start = Clock::now();
            game_install(*world.downloads, GameInstallRequest{"bench", "1.0.0", job, false, {}},
                         [&](Result<games::Installed> r) { done.set_value(std::move(r)); });
            auto const result = answer.get();
            auto const end = Clock::now();
            double const above_idle = static_cast<double>(status_kib("VmHWM") - idle_kib) / 1024.0;
            peak_above_idle_mib = std::max(peak_above_idle_mib, above_idle);
            if (!result) {
                std::printf("install failed: %s\n", result.error().message().c_str());
                return 1;
            }
            double const took = seconds_between(start, end);
            double const transfer = seconds_between(start, times.at("verifying"));
            double const verify = seconds_between(times.at("verifying"), times.at("installing"));
            double const install = seconds_between(times.at("installing"), end);

            fs::path const peer = box / "peer";
            fs::create_directories(peer / "out");
            ::sync();
            auto const curl_start = Clock::now();
            int rc = run({"curl", "-s", "-o", (peer / "alone.zip").string(), job.url});
            double const curl_took = seconds_since(curl_start);
            ::sync();
            auto const peer_start = Clock::now();
            rc |= run({"curl", "-s", "-o", (peer / "pkg.zip").string(), job.url});
            rc |= run({"sha256sum", (peer / "pkg.zip").string()});
            rc |= run({"unzip", "-q", (peer / "pkg.zip").string(), "-d", (peer / "out").string()});
            double const peer_took = seconds_since(peer_start);
            if (rc != 0) {
                std::printf("a peer failed\n");
                return 1;
            }
            std::printf(
                "round %d: ours %.3f s (transfer %.3f, check %.3f, install and commit %.3f), peak memory "
                "%.1f MiB above the idle %.1f MiB; curl -o %.3f s; curl + sha256sum + unzip %.3f s\n",
                round + 1, took, transfer, verify, install, above_idle,
                static_cast<double>(idle_kib) / 1024.0, curl_took, peer_took);
            std::fflush(stdout);
            round_ratios.push_back(took / curl_took);
            best.total = std::min(best.total, took);
            best.transfer = std::min(best.transfer, transfer);
            best.verify = std::min(best.verify, verify);
            best.install = std::min(best.install, install);
            best.curl = std::min(best.curl, curl_took);
            best.peers = std::min(best.peers, peer_took);
        }
        fs::remove_all(box);
    }
    std::printf(
        "best of %d: ours %.3f s (transfer %.3f, check %.3f, install and commit %.3f); curl -o %.3f s; "
        "curl + sha256sum + unzip %.3f s\n",
        ROUNDS, best.total, best.transfer, best.verify, best.install, best.curl, best.peers);
    std::printf("download + verify + install against curl -o alone: %.2fx (goal <= 1.5)\n",
                best.total / best.curl);
    std::sort(round_ratios.begin(), round_ratios.end());
    std::printf("median of the rounds' own ratios against curl -o alone: %.2fx\n",
                round_ratios[round_ratios.size() / 2]);
    std::printf("download + verify against curl -o alone: %.2fx\n",
                (best.transfer + best.verify) / best.curl);
    std::printf("download + verify + install against curl + sha256sum + unzip: %.2fx (goal <= 0.5)\n",
                best.total / best.peers);
    std::printf("peak memory of download + verify + install: %.1f MiB above idle (goal < 64 MiB)\n",
                peak_above_idle_mib);
    return 0;
}

// Restore at start-up of a long saved queue: 150,000 saved jobs with their partial files, as the setup step
// meets them before the main window opens: the games folder loaded (`load_games`), then ".downloads.json"
// read and every job queued. Two kinds of jobs: ones whose workers run (they never end here), and ones that
// fail as they start (the download server answers 404), which end one after the other right after the
// restore. Each case runs in a child process of its own, so that its peak memory is the kernel's maximum
// resident size of that child. The peer is one plain atomic write of the same list, the least any restore
// that keeps the file up to date must pay. Prints times, peaks and the ratio; never fails on them.
//
//     restore_bench [JOBS]

#include "apps/desktop/downloads/download_saved.hpp"
#include "apps/desktop/downloads/download_test_support.hpp"
#include "base/files.hpp"
#include "bench/run_program.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvel;
using namespace quorvel::downloads;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int DEFAULT_JOBS = 150000;
constexpr int ROUNDS = 3;
// The failing jobs end one after the other; a restore that made each end cost the whole list would never
// finish, so the wait has a bound, and the figure then says how many had ended.
constexpr int FAILING_LIMIT_SECONDS = 300;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string game_id(int i) {
    char id[16];
    std::snprintf(id, sizeof id, "g%06d", i);
    return id;
}

// The list as a page would have queued it, pointing at the server `base`.
std::vector<Saved> saved_jobs(int jobs, std::string const& base) {
    std::vector<Saved> records;
    records.reserve(static_cast<std::size_t>(jobs));
    for (int i = 0; i < jobs; ++i) {
        std::string const id = game_id(i);
        Source source{base + "/games/" + id + "/pkg.zip", 1000000, std::string(64, 'a')};
        records.push_back(
            Saved{id, "1.0.0", source, {{"en", "/api/hosted-notes/" + id + "/1.0.0/en"}}, i % 2 == 0});
    }
    return records;
}

// The games folder of an interrupted run: every job's game folder with its partial package and resume record.
void prepare(fs::path const& games_dir, int jobs) {
    for (int i = 0; i < jobs; ++i) {
        std::string const id = game_id(i);
        fs::create_directories(games_dir / id / DOWNLOAD_FOLDER);
        // Plain writes: the set-up needs no flush to the disk, and 300,000 of them would take minutes.
        std::ofstream(partial_package_path(games_dir, id, "1.0.0")) << "partial";
        std::ofstream(resume_record_path(games_dir, id, "1.0.0")) << R"({"etag":"\"e\""})";
    }
}

// One restore in this process; writes "load restore ended_after ended" to `result`.
int restore_child(fs::path const& games_dir, int jobs, bool failing, int limit_seconds,
                  fs::path const& result) {
    auto const load_start = Clock::now();
    auto games = games::load_games(games_dir);
    double const load_took = seconds_since(load_start);
    if (!games)
        return 2;

    test::QueueWorld world(games_dir.parent_path() / "world", /*workers=*/failing);
    auto downloads = std::make_shared<Downloads>(games_dir, world.site.url() + "/dl",
                                                 std::shared_ptr<games::Games>(std::move(*games)));
    std::atomic<long> ended{0};
    downloads->hooks.emit_all = [&ended](std::string const&, Json const& status) {
        auto const state = status.find("state");
        if (state != status.end() && *state != "queued" && *state != "downloading")
            ++ended;
    };
    downloads->hooks.run_blocking = [&world](std::function<void()> write) {
        world.runtime.post_blocking(std::move(write));
    };
    if (failing)
        downloads->hooks.start_worker = worker_starter(downloads, world.env);
    else
        downloads->hooks.start_worker = [](WorkerJob) {};
    // The saved list names this run's server, as the file of a real run names the real one.
    (void)write_file_atomic(games_dir / DOWNLOADS_FILE,
                            serialize_saved_list(saved_jobs(jobs, downloads->base)));

    auto const start = Clock::now();
    restore_downloads(*downloads);
    double const took = seconds_since(start);
    // Counted in place: a list of every job's status would be memory of the bench's own in the peak.
    std::size_t const queued =
        downloads->list.with_lock([](Downloads::List const& list) { return list.jobs.size(); });
    if (!failing && queued != static_cast<std::size_t>(jobs)) {
        std::printf("restore queued %zu of %d jobs\n", queued, jobs);
        return 1;
    }
    double ended_after = 0;
    if (failing) {
        // The fake server logs every request it answers; cleared as the jobs end, its log stays a few
        // entries long instead of holding 150,000 requests that the queue has long forgotten.
        while (ended.load() < jobs && Clock::now() - start < std::chrono::seconds(limit_seconds)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            world.site.clear_requests();
        }
        ended_after = seconds_since(start);
        world.runtime.stop();
    }
    std::ofstream(result) << load_took << ' ' << took << ' ' << ended_after << ' ' << ended.load() << '\n';
    downloads->hooks = {};
    return 0;
}

struct Figures {
    double load = 0, restore = 0, ended_after = 0, peak_mib = 0;
    long ended = 0;
    bool ok = false;
};

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 5 && std::strcmp(argv[1], "--restore") == 0) {
        fs::path const box = argv[2];
        int const limit = argc >= 6 ? std::atoi(argv[5]) : FAILING_LIMIT_SECONDS;
        return restore_child(box / "games", std::atoi(argv[3]), std::strcmp(argv[4], "failing") == 0, limit,
                             box / "result.txt");
    }
    if (argc == 4 && std::strcmp(argv[1], "--prepare") == 0) {
        prepare(argv[2], std::atoi(argv[3]));
        return 0;
    }
    int const jobs = argc >= 2 ? std::atoi(argv[1]) : DEFAULT_JOBS;
    if (jobs <= 0) {
        std::fprintf(stderr, "usage: restore_bench [JOBS]\n");
        return 2;
    }

    double peer = 1e9;
    for (char const* kind : {"running", "failing"}) {
        Figures best;
        for (int round = 0; round < ROUNDS; ++round) {
            games::test::TempFolder box;
            prepare(box.path() / "games", jobs);
            bench::ProgramRun const run =
                bench::run_program({"/proc/self/exe", "--restore", box.path().string(), std::to_string(jobs),
                                    std::string(kind)});
            Figures figures;
            std::ifstream(box.path() / "result.txt") >> figures.load >> figures.restore >>
                figures.ended_after >> figures.ended;
            figures.peak_mib = run.peak_mib;
            figures.ok = run.ok();
            if (!figures.ok) {
                std::printf("%s round %d: the restore failed (status %d)\n", kind, round + 1, run.status);
                continue;
            }
            std::printf("%s round %d: load_games %.3f s, restore %.3f s", kind, round + 1, figures.load,
                        figures.restore);
            if (std::strcmp(kind, "failing") == 0)
                std::printf(", %ld of %d ended after %.3f s", figures.ended, jobs, figures.ended_after);
            std::printf(", peak %.1f MiB\n", figures.peak_mib);
            if (!best.ok || figures.restore < best.restore) {
                double const peak = best.ok ? std::min(best.peak_mib, figures.peak_mib) : figures.peak_mib;
                double const load = best.ok ? std::min(best.load, figures.load) : figures.load;
                best = figures;
                best.peak_mib = peak;
                best.load = load;
            } else {
                best.peak_mib = std::min(best.peak_mib, figures.peak_mib);
                best.load = std::min(best.load, figures.load);
            }

            auto const text = serialize_saved_list(saved_jobs(jobs, "http://127.0.0.1:1/dl"));
            auto const peer_start = Clock::now();
            (void)write_file_atomic(box.path() / "peer.json", text);
            peer = std::min(peer, seconds_since(peer_start));
        }
        if (best.ok)
            std::printf("%s, best of %d: load_games %.3f s, restore %.3f s, peak %.1f MiB (lowest)\n", kind,
                        ROUNDS, best.load, best.restore, best.peak_mib);
    }
    std::printf("one write of the list of %d jobs: %.4f s\n", jobs, peer);
    return 0;
}

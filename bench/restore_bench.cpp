// Restore at start-up of a long saved queue: 40,000 saved jobs with their partial files, from reading
// ".downloads.json" to the last job queued, as the setup step does before the main window opens. The peer is
// one plain atomic write of the same list, the least any restore that keeps the file up to date must pay.
// Prints times and the ratio; never fails on them.

#include "apps/desktop/downloads/download_saved.hpp"
#include "apps/desktop/downloads/download_test_support.hpp"
#include "base/files.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace quorvel;
using namespace quorvel::downloads;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int JOBS = 40000;
constexpr int ROUNDS = 3;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main() {
    double ours = 1e9;
    double peer = 1e9;
    for (int round = 0; round < ROUNDS; ++round) {
        games::test::TempFolder root;
        test::QueueWorld world(root.path(), /*workers=*/false);
        world.downloads->hooks.start_worker = [](WorkerJob) {};
        std::vector<Saved> records;
        for (int i = 0; i < JOBS; ++i) {
            char id[16];
            std::snprintf(id, sizeof id, "g%05d", i);
            Source source{world.package_url(id), 1000000, std::string(64, 'a')};
            records.push_back(Saved{id,
                                    "1.0.0",
                                    source,
                                    {{"en", "/api/hosted-notes/" + std::string(id) + "/1.0.0/en"}},
                                    i % 2 == 0});
            fs::create_directories(world.games_dir / id / DOWNLOAD_FOLDER);
            // Plain writes: the set-up needs no flush to the disk, and 80,000 of them would take minutes.
            std::ofstream(partial_package_path(world.games_dir, id, "1.0.0")) << "partial";
            std::ofstream(resume_record_path(world.games_dir, id, "1.0.0")) << R"({"etag":"\"e\""})";
        }
        std::string const text = serialize_saved_list(records);
        (void)write_file_atomic(world.games_dir / DOWNLOADS_FILE, text);

        auto const start = Clock::now();
        restore_downloads(*world.downloads);
        double const took = seconds_since(start);
        std::size_t const queued = download_record_list(*world.downloads).size();
        if (queued != JOBS) {
            std::printf("restore queued %zu of %d jobs\n", queued, JOBS);
            return 1;
        }
        auto const peer_start = Clock::now();
        (void)write_file_atomic(root.path() / "peer.json", text);
        double const peer_took = seconds_since(peer_start);
        ours = std::min(ours, took);
        peer = std::min(peer, peer_took);
        std::printf("round %d: restore of %d jobs %.3f s, one write of the list %.3f s\n", round + 1, JOBS,
                    took, peer_took);
    }
    std::printf("restore of %d saved jobs: %.3f s (goal <= 2 s before the main window); one write: %.4f s; "
                "ratio %.1f\n",
                JOBS, ours, peer, ours / peer);
    return 0;
}

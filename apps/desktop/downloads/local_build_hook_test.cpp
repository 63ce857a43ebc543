/*
 * Tests the local build hook alone and through the queue. The first test runs two builds against a
 * site that stalls its bodies on a small run time. It shows blocking tasks still run meanwhile,
 * and that setting the shared cancel flag ends both builds with "cancelled". The second test
 * serves a package and its single files, adds a played copy of the version, and puts the hook into
 * the worker's environment. It then checks the install completes from the build without fetching
 * the whole package, and that the job saw a report with every byte placed.
 */
#include "apps/desktop/downloads/local_build_hook.hpp"

#include "apps/desktop/downloads/download_test_support.hpp"
#include "apps/desktop/downloads/game_commands.hpp"
#include "apps/desktop/played/local_build_test_support.hpp"
#include "apps/desktop/played/played.hpp"
#include "base/text.hpp"
#include "runtime/runtime.hpp"
#include "testing/fake_site.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quorvel::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using played::test::BuildWorld;
using played::test::FILES_PREFIX;
using played::test::manifest;
using played::test::read;
using testing::write_test_file;

TEST(LocalBuild, SlowBuildsHoldNoThreadAndEndWhenCancelled) {
    runtime::Runtime rt(runtime::Runtime::Options{2, 2});
    BuildWorld world;
    world.serve({{"zelmar.manifest.json", manifest(), std::nullopt},
                 {"dist/index.html", testing::pattern_bytes(0, 3000), std::nullopt}});
    // Stalled bodies keep both builds waiting on the site.
    world.site.stall_bodies();
    // An empty `shared_ptr` gives the hook an expired weak reference, so its progress reports find
    // no queue and are dropped.
    auto downloads = std::shared_ptr<Downloads>();
    LocalBuild const build = local_build_hook(downloads, world.http, rt);
    std::vector<std::shared_ptr<std::promise<Result<games::Installed>>>> ends;
    for (int i = 0; i < 2; ++i) {
        auto end = std::make_shared<std::promise<Result<games::Installed>>>();
        ends.push_back(end);
        played::LocalBuildRequest request = world.request();
        // Each build writes into its own games folder.
        request.games_dir = world.root.path() / ("games" + std::to_string(i));
        // The completion handler ignores the exception pointer and fulfils the build's promise
        // with its result.
        asio::co_spawn(rt.io(), build(request), [end](std::exception_ptr, Result<games::Installed> r) {
            end->set_value(std::move(r));
        });
    }
    // Both builds are waiting on the site.
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    // Polls for up to 10 seconds until the site has seen both requests.
    while (world.site.requests().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(world.site.requests().size(), 2u);

    // Were the builds holding the pool's two threads, neither task would run before the cancel below.
    auto const hashed = std::make_shared<std::promise<void>>();
    auto const kept = std::make_shared<std::promise<void>>();
    fs::path const kept_copy = world.root.path() / "kept" / "api.json";
    // Both tasks do file work on the blocking pool, a CRC check of a missing file and a write
    // through a temp file; they finish only if the builds left pool threads free.
    rt.post_blocking([hashed, root = world.root.path()] {
        (void)played::file_matches_crc32(root / "nothing", 0, 0);
        hashed->set_value();
    });
    rt.post_blocking([kept, kept_copy] {
        played::write_file_via_temp(kept_copy, "{}");
        kept->set_value();
    });
    ASSERT_EQ(hashed->get_future().wait_for(10s), std::future_status::ready) << "the builds hold the pool";
    ASSERT_EQ(kept->get_future().wait_for(10s), std::future_status::ready) << "the builds hold the pool";
    EXPECT_EQ(read(kept_copy), "{}");

    // Both requests came from `world.request()`, and this one store ends both builds.
    world.cancel->store(true);
    for (auto const& end : ends) {
        auto future = end->get_future();
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << "a cancelled build went on";
        auto const result = future.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "cancelled");
    }
    // The bodies are released only after both builds ended, so the cancel alone ended them.
    world.site.release_bodies();
}

// Through the worker and the queue: a job whose files were played installs without the package download.
TEST(LocalBuild, TheWorkerInstallsABuiltVersionWithoutDownloadingThePackage) {
    games::test::TempFolder root;
    test::QueueWorld world(root.path());
    std::string const index = testing::pattern_bytes(4, 5000);
    std::vector<games::test::ZipEntry> const entries{{"zelmar.manifest.json", manifest(), std::nullopt},
                                                     {"dist/index.html", index, std::nullopt}};
    std::string const package = games::test::make_zip(entries);
    Source const source = world.serve_package("g", package);
    // Each entry is also served as a single file under `FILES_PREFIX`, its name percent-encoded
    // except for "/".
    for (auto const& e : entries)
        world.site.add_static(std::string(FILES_PREFIX) + percent_encode(e.name, "/"), e.data);

    auto played = played::load_played(root.path() / "local", nullptr, nullptr).value();
    // The played copy of version 1.0 holds the same index bytes as the package.
    write_test_file(played.dir / "g" / "1.0" / "game.html", index);
    world.env->played = std::make_shared<played::Played>(played);
    // The hook gets the world's queue, so the build's progress reaches the job.
    world.env->build_locally = local_build_hook(world.downloads, world.http, *world.env->runtime);

    std::promise<Result<games::Installed>> answer;
    game_install(*world.downloads, GameInstallRequest{"g", "1.0", source, false, {}},
                 [&answer](Result<games::Installed> r) { answer.set_value(std::move(r)); });
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    auto const installed = future.get();
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(read(world.games_dir / "g" / "1.0" / "dist" / "index.html"), index);
    for (auto const& r : world.site.requests()) {
        // Any request for the package must carry a Range header; one without it would have fetched
        // the whole package.
        if (r.path == "/dl/games/g/pkg.zip") {
            EXPECT_TRUE(r.header("Range").has_value()) << "the package was downloaded";
        }
    }
    // The job showed the build's progress: every byte of the package placed.
    std::uint64_t const total = index.size() + manifest().size();
    bool reported = false;
    for (auto const& s : world.recorder.statuses())
        reported = reported || (s["received"] == total && s["total"] == total);
    EXPECT_TRUE(reported);
}

} // namespace
} // namespace quorvel::downloads

#pragma once

// Helpers for the tests of downloads and installs (with the packages of package_test_support.hpp): a sleeper
// that records the pauses, a recorder of the queue's events, and a queue wired to a real run time,
// a real HTTP client and a loopback fake download server. Test code only.

#include "apps/desktop/downloads/download_queue.hpp"
#include "apps/desktop/downloads/download_worker.hpp"
#include "apps/desktop/games/package_test_support.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "testing/fake_site.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::downloads::test {

// Records every pause, and either returns at once or holds each pause until it is cancelled.
class FakeSleeper {
  public:
    Sleeper sleeper();
    std::vector<std::chrono::seconds> pauses() const;
    void hold(bool on) { m_hold = on; }
    bool wait_for_pauses(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::chrono::seconds> m_pauses;
    std::atomic<bool> m_hold{false};
};

// What the queue sent: events to all windows and taskbar progress.
class QueueRecorder {
  public:
    void connect(Downloads& downloads);
    std::vector<Json> statuses() const; // payloads of "game-download"
    std::vector<Json> events(std::string const& name) const;
    std::vector<QueueProgress> progress() const;
    // Waits for a last status ("done", "failed" or "cancelled") of the id; the status.
    std::optional<Json> wait_for_end(std::string const& id,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::pair<std::string, Json>> m_events;
    std::vector<QueueProgress> m_progress;
};

// A games folder, the library, a queue wired to workers, and a fake download server.
struct QueueWorld {
    explicit QueueWorld(std::filesystem::path root, bool workers = true);
    ~QueueWorld();

    std::filesystem::path root;
    std::filesystem::path games_dir;
    testing::FakeSite site;
    std::shared_ptr<net::HttpClient> http;
    std::shared_ptr<games::Games> games;
    std::shared_ptr<Downloads> downloads;
    std::shared_ptr<DownloadWorkerEnv> env;
    FakeSleeper sleeper;
    QueueRecorder recorder;
    // Last, so that it stops first: no worker runs while the rest goes away.
    runtime::Runtime runtime{runtime::Runtime::Options{.workers = 2, .blocking = 2}};

    // The URL of a package of the game on the fake server, under the queue's download prefix.
    std::string package_url(std::string const& id, std::string const& file = "pkg.zip") const;
    // Serves `bytes` there (with an ETag) and gives the Source for it.
    Source serve_package(std::string const& id, std::string const& bytes, std::string const& etag = "\"v1\"");
};

} // namespace quorvel::downloads::test

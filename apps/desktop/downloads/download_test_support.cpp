/*
 * Test helpers for the download tests. FakeSleeper records each pause and, when held, parks on a
 * day-long timer. QueueRecorder takes over the queue's `emit_all` and `show_progress` hooks and
 * keeps what they send under a mutex, with a condition variable that waiters can block on.
 * QueueWorld builds the games folder, the library, a queue whose download base is the fake site's
 * "/dl", and a worker environment using the same runtime, client and sleeper.
 */
#include "apps/desktop/downloads/download_test_support.hpp"

#include "base/files.hpp"
#include "runtime/asio.hpp"

namespace fs = std::filesystem;

namespace quorvel::downloads::test {

// The pause is recorded under the lock and waiters are notified after it is released. When held,
// the day-long wait ends early only by cancellation, which `redirect_error` turns into a plain
// return.
Sleeper FakeSleeper::sleeper() {
    return [this](std::chrono::seconds pause) -> asio::awaitable<void> {
        {
            std::lock_guard lock(m_mutex);
            m_pauses.push_back(pause);
        }
        m_changed.notify_all();
        if (m_hold) {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
            std::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    };
}

std::vector<std::chrono::seconds> FakeSleeper::pauses() const {
    std::lock_guard lock(m_mutex);
    return m_pauses;
}

// True once at least `count` pauses are recorded within `timeout`.
bool FakeSleeper::wait_for_pauses(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_pauses.size() >= count; });
}

// Only `emit_all` notifies: `wait_for_end` looks at events alone, never at progress.
void QueueRecorder::connect(Downloads& downloads) {
    downloads.hooks.emit_all = [this](std::string const& event, Json const& payload) {
        {
            std::lock_guard lock(m_mutex);
            m_events.emplace_back(event, payload);
        }
        m_changed.notify_all();
    };
    downloads.hooks.show_progress = [this](QueueProgress progress) {
        std::lock_guard lock(m_mutex);
        m_progress.push_back(progress);
    };
}

std::vector<Json> QueueRecorder::statuses() const {
    return events(std::string(GAME_DOWNLOAD_EVENT));
}

std::vector<Json> QueueRecorder::events(std::string const& name) const {
    std::lock_guard lock(m_mutex);
    std::vector<Json> out;
    for (auto const& [event, payload] : m_events) {
        if (event == name)
            out.push_back(payload);
    }
    return out;
}

std::vector<QueueProgress> QueueRecorder::progress() const {
    std::lock_guard lock(m_mutex);
    return m_progress;
}

// Each wake rescans every event for a final state of the id; the result stays empty when the
// timeout passes first.
std::optional<Json> QueueRecorder::wait_for_end(std::string const& id,
                                                std::chrono::milliseconds timeout) const {
    std::optional<Json> found;
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, timeout, [&] {
        for (auto const& [event, payload] : m_events) {
            if (event != GAME_DOWNLOAD_EVENT || payload["id"] != id)
                continue;
            auto const state = payload["state"].get<std::string>();
            if (state == "done" || state == "failed" || state == "cancelled") {
                found = payload;
                return true;
            }
        }
        return false;
    });
    return found;
}

// The queue's base is the site URL plus "/dl", the same prefix `package_url` builds on. With
// `workers` false, `start_worker` is left for the test to set.
QueueWorld::QueueWorld(fs::path root_, bool workers) : root(std::move(root_)), games_dir(root / "games") {
    net::HttpClient::Options options;
    options.user_agent = "Quorvel-Test";
    http = net::HttpClient::create(std::move(options)).value();
    games = std::shared_ptr<games::Games>(games::load_games(games_dir).value().release());
    downloads = std::make_shared<Downloads>(games_dir, site.url() + "/dl", games);
    env = std::make_shared<DownloadWorkerEnv>();
    env->runtime = &runtime;
    env->http = http;
    env->remote_base = site.url();
    env->sleep = sleeper.sleeper();
    recorder.connect(*downloads);
    if (workers)
        downloads->hooks.start_worker = worker_starter(downloads, env);
}

QueueWorld::~QueueWorld() {
    // The client's thread may still be handing a finished answer to the run time, which goes first otherwise.
    if (http)
        http->shutdown();
}

std::string QueueWorld::package_url(std::string const& id, std::string const& file) const {
    return site.url() + "/dl/games/" + id + "/" + file;
}

// The served path matches `package_url` with its default "pkg.zip", and the Source carries the
// bytes' size and SHA-256, so it passes the queue's checks.
Source QueueWorld::serve_package(std::string const& id, std::string const& bytes, std::string const& etag) {
    site.add_static("/dl/games/" + id + "/pkg.zip", bytes, {}, etag);
    return Source{package_url(id), bytes.size(), games::test::sha256_of(bytes)};
}

} // namespace quorvel::downloads::test

#include "apps/desktop/games/download_test_support.hpp"

#include "base/files.hpp"
#include "base/hash.hpp"
#include "runtime/asio.hpp"

#include <zip.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel::games::test {

namespace {
std::atomic<unsigned> s_folders{0};
}

TempFolder::TempFolder() {
    m_path = fs::temp_directory_path() /
             ("qv-downloads." + std::to_string(::getpid()) + "." + std::to_string(s_folders++));
    fs::remove_all(m_path);
    fs::create_directories(m_path);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

std::string make_zip(std::vector<ZipEntry> const& entries, bool compress) {
    TempFolder folder;
    fs::path const file = folder.path() / "out.zip";
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        throw std::runtime_error("zip_open failed");
    for (auto const& entry : entries) {
        // libzip keeps the buffer until the archive is written.
        zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        zip_int64_t const index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error("zip_file_add failed for " + entry.name);
        }
        auto const i = static_cast<zip_uint64_t>(index);
        zip_set_file_compression(archive, i, compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        if (entry.unix_mode)
            zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16);
    }
    if (zip_close(archive) != 0)
        throw std::runtime_error("zip_close failed");
    return read_file(file).value();
}

std::string manifest_json(std::string const& id, std::string const& version, std::string const& entry) {
    Json manifest = Json::object();
    manifest["id"] = id;
    manifest["version"] = version;
    if (!entry.empty())
        manifest["entry"] = entry;
    return dump_json(manifest);
}

std::string game_package(std::string const& id, std::string const& version, std::vector<ZipEntry> extra,
                         bool compress) {
    std::vector<ZipEntry> entries{{"zelmar.manifest.json", manifest_json(id, version), std::nullopt},
                                  {"dist/index.html", "<h1>" + id + " " + version + "</h1>", std::nullopt}};
    for (auto& e : extra)
        entries.push_back(std::move(e));
    return make_zip(entries, compress);
}

std::string sha256_of(std::string const& bytes) {
    return sha256_hex(bytes);
}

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

bool FakeSleeper::wait_for_pauses(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_pauses.size() >= count; });
}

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

QueueWorld::QueueWorld(fs::path root_, bool workers) : root(std::move(root_)), games_dir(root / "games") {
    net::HttpClient::Options options;
    options.user_agent = "Quorvel-Test";
    http = net::HttpClient::create(std::move(options)).value();
    games = std::shared_ptr<Games>(load_games(games_dir).value().release());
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

Source QueueWorld::serve_package(std::string const& id, std::string const& bytes, std::string const& etag) {
    site.add_static("/dl/games/" + id + "/pkg.zip", bytes, {}, etag);
    return Source{package_url(id), bytes.size(), sha256_of(bytes)};
}

} // namespace quorvel::games::test

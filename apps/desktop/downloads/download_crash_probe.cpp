// Runs the download queue of one games folder against a download server, as the application would at
// start-up, and kills itself with SIGKILL at a named step when QV_CRASH_AT says so ("step:count", the
// count-th time the step is reached). The crash test starts it again and again to see that every interruption
// is survived.
//
// download_crash_probe GAMES_DIR SERVER_URL [ID VERSION URL SIZE SHA256]
// With a job given, it is queued (after the restore); without, the probe only restores. Exits 0 once the
// queue is empty and the game is installed at the job's version (or any version without a job), 2 otherwise.
//
// With QV_PROBE_DISK_BYTES=N the games folder is a disk of N bytes: a tmpfs mounted in a mount namespace of
// the probe's own (so it goes away with the probe), or, where mounting isn't allowed, a file size limit of N
// bytes. The probe then runs the job to its end, starts the queue again on the same folder as a restart
// would, and writes what it saw to the file QV_PROBE_REPORT, one "key=value" line each: the job's last
// state and error, the saved list after the job, and how many jobs the restart queued.

#include "apps/desktop/downloads/download_queue.hpp"
#include "apps/desktop/downloads/download_saved.hpp"
#include "apps/desktop/downloads/download_worker.hpp"
#include "apps/desktop/games/games.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::downloads;

namespace {

std::string g_crash_step;
int g_crash_count = 0;
std::atomic<int> g_seen{0};

void reached(std::string_view step) {
    if (step == g_crash_step && ++g_seen == g_crash_count)
        ::kill(::getpid(), SIGKILL);
}

// The library's file operations, with the commit's steps as crash points.
class CrashingFileOps final : public games::GameFileOps {
  public:
    Result<void> replace_file(fs::path const& file, std::string_view bytes) override {
        reached("commit-file");
        return games::GameFileOps::replace_file(file, bytes);
    }
    Result<void> remove_file(fs::path const& file) override {
        reached("commit-file");
        return games::GameFileOps::remove_file(file);
    }
    Result<void> remove_folder(fs::path const& folder) override {
        reached("commit-file");
        return games::GameFileOps::remove_folder(folder);
    }
};

std::mutex g_last_mutex;
std::string g_last_state;
std::string g_last_error;

// Makes the games folder a small disk; which kind it became.
std::string limit_disk(fs::path const& games_dir, std::uint64_t bytes) {
    std::error_code ec;
    fs::create_directories(games_dir, ec);
    std::string const options = "size=" + std::to_string(bytes);
    if (::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", games_dir.c_str(), "tmpfs", 0, options.c_str()) == 0)
        return "tmpfs";
    // No mounting here: writes past the limit fail instead (EFBIG, once the signal is ignored).
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit const limit{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return "file-size-limit";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 8) {
        std::fprintf(stderr, "usage: %s GAMES_DIR SERVER_URL [ID VERSION URL SIZE SHA256]\n", argv[0]);
        return 64;
    }
    if (char const* at = std::getenv("QV_CRASH_AT")) {
        std::string const crash_at = at;
        auto const colon = crash_at.find(':');
        g_crash_step = crash_at.substr(0, colon);
        g_crash_count = colon == std::string::npos ? 1 : std::atoi(crash_at.c_str() + colon + 1);
    }
    fs::path const games_dir = argv[1];
    std::string const server = argv[2];
    std::string disk;
    if (char const* bytes = std::getenv("QV_PROBE_DISK_BYTES"))
        disk = limit_disk(games_dir, std::stoull(bytes));

    runtime::Runtime rt(runtime::Runtime::Options{.workers = 2, .blocking = 2});
    net::HttpClient::Options options;
    options.user_agent = "Quorvel-Probe";
    auto http = net::HttpClient::create(std::move(options)).value();
    auto games = std::shared_ptr<games::Games>(
        games::load_games(games_dir, std::make_shared<CrashingFileOps>()).value().release());
    auto downloads = std::make_shared<Downloads>(games_dir, server + "/dl", games);
    auto env = std::make_shared<DownloadWorkerEnv>();
    env->runtime = &rt;
    env->http = http;
    env->remote_base = server;
    env->sleep = [](std::chrono::seconds) -> asio::awaitable<void> { co_return; };
    env->step_reached = reached;
    // Small batches, so that a test package of a few MiB is written in several steps a crash can fall
    // between.
    env->write_batch = 256u << 10;
    // A job has ended only once its last status went out: its files are dealt with before that.
    static std::atomic<int> started{0};
    static std::atomic<int> ended{0};
    auto start = worker_starter(downloads, env);
    downloads->hooks.start_worker = [start](WorkerJob job) {
        ++started;
        start(std::move(job));
    };
    downloads->hooks.emit_all = [](std::string const&, quorvel::Json const& status) {
        auto const state = status.value("state", std::string());
        if (state == "done" || state == "failed" || state == "cancelled") {
            std::lock_guard lock(g_last_mutex);
            g_last_state = state;
            g_last_error = status["error"].is_string() ? status["error"].get<std::string>() : "";
            ++ended;
        }
    };

    restore_downloads(*downloads);
    std::string expected_version;
    if (argc == 8) {
        expected_version = argv[4];
        Saved job{argv[3], argv[4], Source{argv[5], std::stoull(argv[6]), argv[7]}, {}, false};
        if (auto queued = enqueue_download(*downloads, job, std::nullopt); !queued) {
            std::fprintf(stderr, "%s\n", queued.error().message().c_str());
            return 2;
        }
    }
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!download_record_list(*downloads).empty() || ended.load() < started.load()) {
        if (std::chrono::steady_clock::now() > deadline)
            return 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!disk.empty()) {
        std::ofstream report(std::getenv("QV_PROBE_REPORT"));
        {
            std::lock_guard lock(g_last_mutex);
            report << "disk=" << disk << "\nstate=" << g_last_state << "\nerror=" << g_last_error << "\n";
        }
        report << "saved=" << read_file(games_dir / DOWNLOADS_FILE).value_or("<none>") << "\n";
        // A restart: the library and the queue built again from the same folder.
        auto games_again = std::shared_ptr<games::Games>(games::load_games(games_dir).value().release());
        auto downloads_again = std::make_shared<Downloads>(games_dir, server + "/dl", games_again);
        restore_downloads(*downloads_again);
        report << "restored=" << download_record_list(*downloads_again).size() << "\n";
        report.close();
        std::fflush(stderr);
        std::_Exit(0);
    }
    auto const installed = games->installed.snapshot();
    bool const ok = !installed.empty() &&
                    (expected_version.empty() || installed.begin()->second.version == expected_version);
    std::fflush(stderr);
    // Straight out: the run time's threads may still hold the last job's coroutine frame.
    std::_Exit(ok ? 0 : 2);
}

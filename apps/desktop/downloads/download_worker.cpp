#include "apps/desktop/downloads/download_worker.hpp"

#include "apps/desktop/games/package_install.hpp"
#include "apps/desktop/remote/traffic.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "net/http_awaitable.hpp"
#include "runtime/asio.hpp"
#include "runtime/wake_signal_wait.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace quorvel::downloads {

namespace {

constexpr auto REPORT_INTERVAL = std::chrono::milliseconds(150);
constexpr std::size_t HASH_BUFFER = 1 << 20;
// A batch of the body smaller than `write_batch` is written once its first byte has waited this long, so that
// a slow transfer still shows its progress.
constexpr auto BATCH_WAIT = std::chrono::milliseconds(100);
constexpr std::size_t WRITE_SLICE = 128u << 10;
// Written batches that may wait for the hashing thread besides the one it hashes.
constexpr std::size_t HASH_QUEUE = 2;
constexpr std::size_t MAX_NOTES_BYTES = 4u << 20;
constexpr char const* DAMAGED_TWICE = "The download was damaged twice. Check your connection and try again.";

using Fd = quorvel::UniqueFd;

void remove_quietly(fs::path const& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

std::uint64_t file_size_or_zero(fs::path const& path) {
    std::error_code ec;
    auto const size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Runs `body` on the blocking pool and gives its value, or a message when it ended abnormally.
//
// Coroutines here take no argument by value inside a co_await expression, and every awaited coroutine is made
// in a statement of its own: g++ 12 destroys such temporaries twice.
template <class F>
asio::awaitable<Result<std::invoke_result_t<F const&>>> on_pool(DownloadWorkerEnv& env, F const& body) {
    using Value = std::invoke_result_t<F const&>;
    try {
        auto task = runtime::run_blocking(*env.runtime, [body] { return body(); });
        Value value = co_await std::move(task);
        co_return value;
    } catch (std::exception const& e) {
        co_return fail(std::string("A step of the download stopped unexpectedly: ") + e.what());
    }
}

// Removes a package that was installed. The kernel gives its space back when the file's last name and
// descriptor go, which for a large package takes a while: the name goes now, and a descriptor held across the
// removal is closed on the blocking pool.
void discard_package(DownloadWorkerEnv& env, fs::path const& part) {
    auto held = std::make_shared<Fd>(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
    remove_quietly(part);
    if (held->get() >= 0)
        asio::post(env.runtime->blocking_pool(), [held] { (void)held->close(); });
}

// Where a 206 answer's body starts, from "Content-Range: bytes START-END/SIZE".
std::optional<std::uint64_t> content_range_start(net::HttpHead const& head) {
    auto const value = head.header("Content-Range");
    if (!value)
        return std::nullopt;
    std::string_view text = *value;
    if (!text.starts_with("bytes "))
        return std::nullopt;
    text.remove_prefix(6);
    std::uint64_t start = 0;
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), start);
    if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != '-')
        return std::nullopt;
    return start;
}

// `damaged`: the answer brought more than the package's known size; it counts as a failed check.
enum class AttemptEnd { complete, retry, cancelled, failed, damaged };

struct Attempt {
    AttemptEnd end;
    std::string message;
};

void step(DownloadWorkerEnv& env, std::string_view name) {
    if (env.step_reached)
        env.step_reached(name);
}

struct JobFiles {
    fs::path part;
    fs::path meta;
};

// The SHA-256 of the partial file as this run wrote it, so that the check after the transfer needs no second
// read of the package. It holds only while `valid`; `bytes` is then the file's size. Touched by one blocking
// step at a time, each awaited by the job's worker.
struct PartDigest {
    Sha256 hash;
    std::uint64_t bytes = 0;
    bool valid = false;

    void start_over() {
        (void)hash.finish();
        bytes = 0;
        valid = true;
    }
    std::optional<WrittenDigest> take() {
        if (!valid)
            return std::nullopt;
        valid = false;
        return WrittenDigest{bytes, to_hex(hash.finish())};
    }
};

// Adds what `in` holds from where it stands to its end to `hash`, in reads of one buffer; the bytes read, or
// the system's error.
Result<std::uint64_t> hash_to_end(int in, Sha256& hash) {
    std::vector<char> buffer(HASH_BUFFER);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t const n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno_text(errno));
        }
        if (n == 0)
            return total;
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        total += static_cast<std::uint64_t>(n);
    }
}

// Writes a batch to the partial file a slice at a time: the kernel copies a large write into the page cache
// far more slowly than a run of small ones (it reaches for large folios). False on a write error (errno tells
// which).
bool write_in_slices(int fd, std::string_view batch) {
    while (!batch.empty()) {
        auto const slice = batch.substr(0, WRITE_SLICE);
        if (!write_all(fd, slice))
            return false;
        batch.remove_prefix(slice.size());
    }
    return true;
}

// Adds the batches of one body to the digest on a thread of its own, so that batch k is hashed while the
// batches after it are taken from the transfer and written: the writer's time per batch is the write alone.
// Up to `HASH_QUEUE` batches wait for the thread besides the one it hashes; the writer waits before handing
// over one more. The thread lives within one blocking step: `finish`, at the latest in the destructor, hashes
// what was handed over and joins it, so that the digest then covers every batch written. Nothing is hashed
// while the digest does not hold; where no thread can be started, a batch is hashed on the writer's thread as
// it is handed over.
//
// The batches' storage goes round: the writer gets back, for its next read, a batch the thread has hashed,
// so that a long transfer allocates no buffer after its first few batches.
class BatchHasher {
  public:
    explicit BatchHasher(PartDigest& digest) : m_digest(digest) {
        if (!m_digest.valid)
            return;
        try {
            m_thread = std::thread([this] { run(); });
        } catch (std::system_error const&) {
        }
    }
    ~BatchHasher() { finish(); }
    BatchHasher(BatchHasher const&) = delete;
    BatchHasher& operator=(BatchHasher const&) = delete;

    // Takes a batch that was written whole; leaves `batch` empty, often with a hashed batch's storage.
    void hand_over(std::string& batch) {
        if (!m_digest.valid)
            return;
        if (!m_thread.joinable()) {
            m_digest.hash.update(batch);
            m_digest.bytes += batch.size();
            return;
        }
        std::unique_lock lock(m_mutex);
        m_room.wait(lock, [this] { return m_waiting < HASH_QUEUE; });
        m_slots[(m_first + m_waiting) % HASH_QUEUE].swap(batch);
        ++m_waiting;
        lock.unlock();
        m_work.notify_one();
        batch.clear();
    }

    // A write failed: the digest no longer holds, and the batches still waiting are not hashed.
    void invalidate() {
        m_digest.valid = false;
        std::lock_guard lock(m_mutex);
        m_waiting = 0;
    }

    void finish() {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_work.notify_one();
        m_thread.join();
    }

  private:
    // While the thread runs, the digest's hash and count are its own; the join hands them back.
    void run() {
        std::string working;
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                m_work.wait(lock, [this] { return m_waiting > 0 || m_closing; });
                if (m_waiting == 0)
                    return;
                working.swap(m_slots[m_first]);
                m_first = (m_first + 1) % HASH_QUEUE;
                --m_waiting;
            }
            m_room.notify_one();
            m_digest.hash.update(working);
            m_digest.bytes += working.size();
        }
    }

    PartDigest& m_digest;
    std::mutex m_mutex;
    std::condition_variable m_work; // a batch waits, or the body has ended
    std::condition_variable m_room; // a slot is free
    std::array<std::string, HASH_QUEUE> m_slots;
    std::size_t m_first = 0;
    std::size_t m_waiting = 0;
    bool m_closing = false;
    std::thread m_thread;
};

// What the body of one answer is written with.
struct Body {
    net::AsyncStream* stream;
    std::string record; // the resume record for the answer
    bool appending;     // the body continues the partial file
    std::uint64_t have; // the partial file's size before the answer
    std::optional<std::uint64_t> total;
};

// Writes one answer's body to the partial file, on the blocking pool: every step of it waits on the disk, and
// the transfer's batches are taken straight from the stream, one wake-up of this thread per batch. First the
// resume record (a failure is ignored), then the partial file opened and, when the body continues it, the
// part already there hashed unless this run's digest covers it; then each batch is written, and hashed beside
// the next writes by a thread that ends before this step does. A cancel reaches the wait for a batch by
// cancelling the stream.
Attempt write_body(Downloads& downloads, DownloadWorkerEnv& env, WorkerJob const& job, JobFiles const& files,
                   Body const& body, PartDigest& digest) {
    (void)write_file_atomic(files.meta, body.record);
    step(env, "resume-record");
    Fd out(::open(files.part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (body.appending ? O_APPEND : O_TRUNC),
                  0644));
    if (out.get() < 0) {
        digest.valid = false;
        return Attempt{AttemptEnd::failed, errno_text(errno)};
    }
    if (!body.appending) {
        digest.start_over();
    } else if (!digest.valid || digest.bytes != body.have) {
        digest.start_over();
        Fd in(::open(files.part.c_str(), O_RDONLY | O_CLOEXEC));
        auto const hashed = in.get() < 0 ? fail("unreadable") : hash_to_end(in.get(), digest.hash);
        digest.bytes = hashed ? *hashed : 0;
        digest.valid = hashed && *hashed == body.have;
    }

    BatchHasher hasher(digest);
    std::uint64_t received = body.appending ? body.have : 0;
    auto last_report = std::chrono::steady_clock::now();
    set_download_progress(downloads, job.id, received, body.total);
    std::string batch;
    for (;;) {
        auto const read = body.stream->read_some_blocking(batch);
        if (!read)
            return Attempt{job.cancel->load() ? AttemptEnd::cancelled : AttemptEnd::retry, {}};
        if (batch.empty())
            break;
        if (job.cancel->load())
            return Attempt{AttemptEnd::cancelled, {}};
        // Without a Content-Length only the source's size bounds the body: never write past it.
        if (job.source && batch.size() > job.source->size - std::min(received, job.source->size))
            return Attempt{AttemptEnd::damaged, {}};
        if (!write_in_slices(out.get(), batch)) {
            int const error = errno;
            hasher.invalidate();
            return Attempt{AttemptEnd::failed,
                           "This computer couldn't save the download: " + errno_text(error)};
        }
        received += batch.size();
        hasher.hand_over(batch);
        step(env, "chunk");
        auto const now = std::chrono::steady_clock::now();
        if (now - last_report > REPORT_INTERVAL) {
            last_report = now;
            set_download_progress(downloads, job.id, received, body.total);
        }
    }
    set_download_progress(downloads, job.id, received, body.total);
    if (body.total && received < *body.total)
        return Attempt{AttemptEnd::retry, {}};
    return Attempt{AttemptEnd::complete, {}};
}

asio::awaitable<Attempt> run_attempt(Downloads& downloads, DownloadWorkerEnv& env, WorkerJob const& job,
                                     JobFiles const& files, std::string const& url, PartDigest& digest) {
    std::uint64_t const have = file_size_or_zero(files.part);
    std::optional<std::string> etag;
    if (auto bytes = read_file(files.meta)) {
        if (auto meta = read_download_meta(*bytes))
            etag = meta->etag;
    }
    // The record is read back from disk, so it is checked again before it becomes a header.
    if (etag && !is_sendable_etag(*etag))
        etag.reset();

    if (have != 0 && job.source && have == job.source->size)
        co_return Attempt{AttemptEnd::complete, {}};

    net::HttpRequest request;
    request.url = url;
    bool const ranged = have != 0 && etag.has_value();
    if (ranged) {
        request.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
        request.headers.emplace_back("If-Range", *etag);
    }

    // The body is handed over in large batches, so that the writer is woken once per batch, never once per
    // network read.
    net::PullBatching const batching{2 * env.write_batch, env.write_batch, BATCH_WAIT};
    request.lane = remote::lane(remote::Traffic::downloads);
    auto open = net::open_async(*env.http, std::move(request), batching);
    auto woken = runtime::wait_for(job.wake);
    auto opened = co_await (std::move(open) || std::move(woken));
    if (opened.index() == 1)
        co_return Attempt{AttemptEnd::cancelled, {}};
    auto& stream = std::get<0>(opened);
    if (!stream)
        co_return Attempt{AttemptEnd::retry, {}};

    net::HttpHead const& head = stream->head();
    int const status = head.status;
    if (status == 429 || (status >= 500 && status <= 599))
        co_return Attempt{AttemptEnd::retry, {}};
    if (status == 416) {
        remove_quietly(files.part);
        co_return Attempt{AttemptEnd::retry, {}};
    }
    if (status < 200 || status > 299)
        co_return Attempt{AttemptEnd::failed,
                          "The site couldn't send this game (" + head.status_text() + ")."};

    bool const appending = status == 206 && ranged;
    if (status == 206 && content_range_start(head) != std::optional<std::uint64_t>(ranged ? have : 0)) {
        // The part does not continue the file where it ends: appending it would corrupt the package. Start
        // over from the first byte.
        remove_quietly(files.part);
        remove_quietly(files.meta);
        co_return Attempt{AttemptEnd::retry, {}};
    }

    DownloadMeta meta;
    if (auto answer_etag = head.etag(); answer_etag && is_sendable_etag(*answer_etag))
        meta.etag = *answer_etag;
    std::optional<std::uint64_t> total;
    if (auto length = head.content_length())
        total = (appending ? have : 0) + *length;
    else if (job.source)
        total = job.source->size;

    // A cancel given while the body is written ends the stream, which ends the blocking step's wait; the
    // step itself is awaited to its end, since it uses the stream and the digest.
    if (job.wake->take_or_wait([transfer = stream->transfer()] { transfer.cancel(); }))
        co_return Attempt{AttemptEnd::cancelled, {}};
    Body const body{&*stream, write_download_meta(meta), appending, have, total};
    auto const writing = [&downloads, &env, &job, &files, &body, &digest] {
        return write_body(downloads, env, job, files, body, digest);
    };
    auto written = co_await on_pool(env, writing);
    job.wake->drop_waiter();
    if (!written)
        co_return Attempt{AttemptEnd::failed, written.error().message()};
    co_return *written;
}

// One release-notes document: the body of a 2xx answer, or nothing when the request or the body fails or the
// body is larger than notes ever are.
asio::awaitable<std::optional<std::string>> fetch_notes(net::HttpClient& http, std::string url) {
    net::HttpRequest request{"GET", std::move(url), {}, {}};
    auto open = net::open_async(http, std::move(request));
    auto stream = co_await std::move(open);
    if (!stream || stream->head().status < 200 || stream->head().status > 299)
        co_return std::nullopt;
    std::string body;
    for (;;) {
        auto read = stream->read_some();
        auto piece = co_await std::move(read);
        if (!piece)
            co_return std::nullopt;
        if (piece->empty())
            break;
        if (piece->size() > MAX_NOTES_BYTES - body.size())
            co_return std::nullopt;
        body += *piece;
    }
    co_return body;
}

} // namespace

Sleeper real_sleeper() {
    return [](std::chrono::seconds pause) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    };
}

std::chrono::seconds retry_pause(unsigned retry) {
    constexpr std::array<int, 4> PAUSES{2, 5, 15, 60};
    return std::chrono::seconds(PAUSES[std::min<std::size_t>(retry, PAUSES.size() - 1)]);
}

bool is_sendable_etag(std::string_view etag) {
    if (etag.empty())
        return false;
    return std::all_of(etag.begin(), etag.end(),
                       [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

Result<DownloadMeta> read_download_meta(std::string_view bytes) {
    QV_ASSIGN_OR_RETURN(Json value, parse_json(bytes));
    Json const* etag = nullptr;
    if (value.is_object()) {
        if (auto it = value.find("etag"); it != value.end())
            etag = &*it;
    } else if (value.is_array() && value.size() == 1) {
        etag = &value[0];
    } else {
        return fail("invalid type, expected struct Meta");
    }
    DownloadMeta meta;
    if (etag && !etag->is_null()) {
        if (!etag->is_string())
            return fail("invalid type for `etag`");
        meta.etag = etag->get<std::string>();
    }
    return meta;
}

std::string write_download_meta(DownloadMeta const& meta) {
    Json out = Json::object();
    out["etag"] = meta.etag ? Json(*meta.etag) : Json(nullptr);
    return dump_json(out);
}

Result<void> verify_download(fs::path const& file, std::optional<Source> const& source,
                             std::optional<WrittenDigest> const& written) {
    if (!source)
        return {};
    Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return fail(errno_text(errno));
    struct stat info {};
    if (::fstat(in.get(), &info) != 0)
        return fail(errno_text(errno));
    if (static_cast<std::uint64_t>(info.st_size) != source->size)
        return fail(DAMAGED_TWICE);
    std::string digest;
    if (written && written->bytes == source->size) {
        digest = written->hex;
    } else {
        Sha256 hash;
        QV_ASSIGN_OR_RETURN(std::uint64_t read, hash_to_end(in.get(), hash));
        (void)read;
        digest = to_hex(hash.finish());
    }
    if (digest != to_lower_ascii(source->sha256))
        return fail(DAMAGED_TWICE);
    return {};
}

asio::awaitable<Result<games::Installed>> finish_game_install(Downloads& downloads, DownloadWorkerEnv& env,
                                                              WorkerJob const& job,
                                                              games::Installed const& installed) {
    games::Installed record = installed;
    fs::path const notes_dir = downloads.dir / job.id / job.version / games::NOTES_FOLDER;
    std::vector<std::string> names;
    for (auto const& [name, path] : job.notes) {
        if (!env.http)
            break;
        auto fetch = fetch_notes(*env.http, env.remote_base + path);
        asio::steady_timer timer(co_await asio::this_coro::executor, env.notes_time_limit);
        std::error_code timer_ec;
        auto expire = timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec));
        auto raced = co_await (std::move(fetch) || std::move(expire));
        if (raced.index() != 0 || !std::get<0>(raced))
            continue;
        std::string const& text = *std::get<0>(raced);
        auto body = parse_json(text);
        if (!body || !body->is_object())
            continue;
        auto releases = body->find("releases");
        if (releases == body->end() || !releases->is_array() || releases->empty())
            continue;
        std::error_code ec;
        fs::create_directories(notes_dir, ec);
        if (ec)
            continue;
        if (!write_file_atomic(notes_dir / (name.empty() ? std::string("default.json") : name + ".json"),
                               text))
            continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    record.notes = std::move(names);

    step(env, "commit");
    // A commit may wait for another change of the same game's folder to end: never on a worker thread.
    auto games = downloads.games;
    auto const commit = [games, record] { return games::commit_install(*games, record); };
    auto committed = co_await on_pool(env, commit);
    if (!committed)
        co_return unexpected(std::move(committed).error());
    if (!*committed)
        co_return unexpected(std::move(*committed).error());
    step(env, "committed");
    if (env.played)
        played::forget_played_game(*env.played, job.id);
    co_return record;
}

asio::awaitable<DownloadOutcome> run_download(Downloads& downloads, DownloadWorkerEnv& env,
                                              WorkerJob const& job) {
    games::Games& games = *downloads.games;
    auto const cancelled = [] {
        return DownloadOutcome(unexpected(UserError(std::string(played::CANCELLED))));
    };

    if (env.build_locally && job.source && env.played) {
        bool const has_local = games::installed_game_dir(games, job.id).has_value() ||
                               played::has_played_files(*env.played, job.id, job.version);
        auto const played_dir = played::played_game_dir(*env.played, job.id, job.version);
        if (has_local && played_dir) {
            played::LocalBuildRequest request{downloads.dir,
                                              job.id,
                                              job.version,
                                              *played_dir,
                                              games::installed_game_dir(games, job.id),
                                              job.source->url,
                                              job.source->size,
                                              env.remote_base + "/api/hosted-files/" + job.id + "/" +
                                                  job.version,
                                              job.cancel};
            Result<games::Installed> built = fail("The local build stopped unexpectedly.");
            try {
                auto building = env.build_locally(std::move(request));
                built = co_await std::move(building);
            } catch (std::exception const& e) {
                co_return unexpected(
                    UserError(std::string("A step of the download stopped unexpectedly: ") + e.what()));
            }
            if (built) {
                auto finish = finish_game_install(downloads, env, job, *built);
                co_return co_await std::move(finish);
            }
            if (built.error().message() == played::CANCELLED)
                co_return cancelled();
            std::fprintf(stderr,
                         "Couldn't build %s %s from what's on this computer, downloading it whole: %s\n",
                         job.id.c_str(), job.version.c_str(), built.error().message().c_str());
            reset_download_progress(downloads, job.id);
        }
    }

    {
        std::error_code ec;
        fs::create_directories(download_folder(downloads.dir, job.id), ec);
        if (ec)
            co_return fail(ec.message());
    }
    JobFiles const files{partial_package_path(downloads.dir, job.id, job.version),
                         resume_record_path(downloads.dir, job.id, job.version)};
    std::string const url =
        job.source ? job.source->url : env.remote_base + "/api/hosted-package/" + job.id + "/" + job.version;

    bool repeat_used = false;
    PartDigest digest;
    for (;;) {
        unsigned retry = 0;
        bool damaged = false;
        for (;;) {
            if (job.cancel->load())
                co_return cancelled();
            auto run = run_attempt(downloads, env, job, files, url, digest);
            Attempt const attempt = co_await std::move(run);
            if (attempt.end == AttemptEnd::complete)
                break;
            if (attempt.end == AttemptEnd::damaged) {
                damaged = true;
                break;
            }
            if (attempt.end == AttemptEnd::cancelled)
                co_return cancelled();
            if (attempt.end == AttemptEnd::failed)
                co_return fail(attempt.message);
            mark_download(downloads, job.id, DownloadState::waiting);
            auto pause = env.sleep(retry_pause(retry));
            auto cancelled_early = runtime::wait_for(job.wake);
            (void)co_await (std::move(pause) || std::move(cancelled_early));
            ++retry;
            mark_download(downloads, job.id, DownloadState::downloading);
        }

        Result<void> checked = fail(DAMAGED_TWICE);
        if (!damaged) {
            mark_download(downloads, job.id, DownloadState::verifying);
            step(env, "verify");
            auto const verify = [part = files.part, source = job.source, written = digest.take()] {
                return verify_download(part, source, written);
            };
            auto verified = co_await on_pool(env, verify);
            if (!verified)
                co_return unexpected(std::move(verified).error());
            checked = std::move(*verified);
        }
        if (checked)
            break;
        if (repeat_used)
            co_return unexpected(std::move(checked).error());
        repeat_used = true;
        remove_quietly(files.part);
        remove_quietly(files.meta);
        mark_download(downloads, job.id, DownloadState::downloading);
    }

    if (job.cancel->load())
        co_return cancelled();
    mark_download(downloads, job.id, DownloadState::installing);
    step(env, "install");
    auto const install = [dir = downloads.dir, id = job.id, version = job.version, part = files.part] {
        return games::install_game_package(dir, id, version, part);
    };
    auto installed = co_await on_pool(env, install);
    if (!installed)
        co_return unexpected(std::move(installed).error());
    if (!*installed)
        co_return unexpected(std::move(*installed).error());
    step(env, "installed");
    discard_package(env, files.part);
    remove_quietly(files.meta);
    auto finish = finish_game_install(downloads, env, job, **installed);
    co_return co_await std::move(finish);
}

asio::awaitable<void> download_task(std::shared_ptr<Downloads> downloads,
                                    std::shared_ptr<DownloadWorkerEnv> env, WorkerJob job) {
    DownloadOutcome outcome = fail("The download stopped unexpectedly.");
    try {
        auto run = run_download(*downloads, *env, job);
        outcome = co_await std::move(run);
    } catch (std::exception const& e) {
        outcome = fail(std::string("The download stopped unexpectedly: ") + e.what());
    }
    // The one end of the job, whatever happened above.
    finish_download(*downloads, job.id, job.version, std::move(outcome));
}

std::function<void(WorkerJob)> worker_starter(std::weak_ptr<Downloads> downloads,
                                              std::shared_ptr<DownloadWorkerEnv> env) {
    return [downloads = std::move(downloads), env = std::move(env)](WorkerJob job) {
        // The queue calls this with its lock held; posting keeps the new coroutine from starting inline
        // there.
        asio::post(env->runtime->io(), [downloads, env, job = std::move(job)]() mutable {
            if (auto queue = downloads.lock())
                runtime::spawn(*env->runtime, download_task(std::move(queue), env, std::move(job)));
        });
    };
}

} // namespace quorvel::downloads

#include "platform/updater.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "base/url.hpp"
#include "net/http_awaitable.hpp"
#include "net/http_client.hpp"
#include "runtime/asio.hpp"
#include "runtime/batched_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>

extern char** environ;

namespace quorvel::platform {

namespace {

constexpr std::string_view MANAGED_BY_THE_SYSTEM =
    "This copy of Quorvel is managed by the system: update it the way it was installed.";

// What a failed check says, by case; the check's caller puts its own sentence before them.
constexpr std::string_view NO_ANSWER = "The update server doesn't answer.";
constexpr std::string_view STOPPED_SENDING = "The update server stopped sending its answer.";
constexpr std::string_view UNREADABLE = "The update server's answer can't be read";

// A release description is a few hundred bytes; anything near this is not one.
constexpr std::size_t DESCRIPTION_LIMIT = 1 << 20;

Unexpected<UserError> fail_because(std::string message, std::string_view cause) {
    return unexpected(UserError(std::move(message)).because(cause));
}

// The JSON reader's reasons end without a full stop.
std::string as_sentence(std::string text) {
    if (!text.ends_with('.'))
        text += '.';
    return text;
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// https everywhere; plain http only to this computer (the demo's site, a local test server), where nothing
// travels a network.
bool is_update_url(std::string_view text) {
    auto const url = Url::parse(text);
    if (!url || url->host.empty())
        return false;
    return url->scheme == "https" || (url->scheme == "http" && is_loopback_host(url->host));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// An optional text field: absent and null give nothing; any other type is an error.
Result<std::optional<std::string>> optional_text(Json const& object, char const* key) {
    auto const it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>();
    if (!it->is_string())
        return fail(std::string("The release description's \"") + key + "\" is not text.");
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> required_text(Json const& object, char const* key) {
    QV_ASSIGN_OR_RETURN(auto value, optional_text(object, key));
    if (!value)
        return fail(std::string("The release description has no \"") + key + "\".");
    return std::move(*value);
}

} // namespace

Result<Release> parse_release(std::string_view body, std::string_view platform_key) {
    auto parsed = parse_json(body);
    if (!parsed)
        return fail_because("The release description is not valid JSON", parsed.error().message());
    Json const& object = *parsed;
    if (!object.is_object())
        return fail("The release description is not a JSON object.");

    Release release;
    QV_ASSIGN_OR_RETURN(release.version, required_text(object, "version"));
    QV_ASSIGN_OR_RETURN(release.notes, optional_text(object, "notes"));
    QV_ASSIGN_OR_RETURN(release.pub_date, optional_text(object, "pub_date"));

    // A description for one platform names its package at the top level; one for several lists them.
    Json const* package = &object;
    if (!object.contains("url")) {
        auto const platforms = object.find("platforms");
        if (platforms == object.end() || !platforms->is_object())
            return fail("The release description names no package.");
        auto const entry = platforms->find(platform_key);
        if (entry == platforms->end() || !entry->is_object())
            return fail("The release description has no package for " + std::string(platform_key) + ".");
        package = &*entry;
    }
    QV_ASSIGN_OR_RETURN(release.url, required_text(*package, "url"));
    QV_ASSIGN_OR_RETURN(release.signature, required_text(*package, "signature"));
    if (!is_update_url(release.url))
        return fail("The release package's address is not an https URL: " + release.url);
    return release;
}

Result<void> ExecRestarter::restart(std::filesystem::path const& program,
                                    std::vector<std::string> const& args) {
    std::vector<std::string> strings{program.string()};
    if (args.size() > 1)
        strings.insert(strings.end(), args.begin() + 1, args.end());
    std::vector<char*> argv;
    for (auto& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    // The new program must not inherit our sockets, keyring connection or files; marking them is enough,
    // and leaves them working should exec fail.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv[0], argv.data(), environ);
    return fail("Quorvel couldn't start its new version: " + errno_text(errno));
}

Result<std::filesystem::path> replaceable_appimage(std::optional<std::filesystem::path> const& appimage) {
    if (!appimage || appimage->empty())
        return fail(std::string(MANAGED_BY_THE_SYSTEM));
    if (!appimage->is_absolute())
        return fail("Quorvel can't tell where its AppImage is: " + appimage->string());
    std::error_code ec;
    // The link's target is what runs, and renaming over a link would only replace the link.
    auto const file = std::filesystem::canonical(*appimage, ec);
    if (ec)
        return fail_because("Quorvel can't find its AppImage " + appimage->string(), ec.message());
    if (!std::filesystem::is_regular_file(file, ec))
        return fail("Quorvel's AppImage " + file.string() + " is not a file.");
    if (::access(file.parent_path().c_str(), W_OK) != 0) {
        int const err = errno;
        return fail_because("Quorvel can't write to the folder of its AppImage " +
                                file.parent_path().string(),
                            errno_text(err));
    }
    return file;
}

namespace {

Unexpected<UserError> cant_write(std::filesystem::path const& target, int err) {
    return fail_because("Quorvel can't write its new version to " + target.parent_path().string(),
                        errno_text(err));
}

// The new program while it is written: a file of its own beside the program it replaces, removed unless it
// was renamed into place. One owner at a time; any thread.
class StagingFile {
  public:
    static Result<StagingFile> create(std::filesystem::path const& target) {
        auto path = unique_temp_path_beside(target, ".update");
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
        if (fd.get() < 0)
            return cant_write(target, errno);
        return StagingFile(target, std::move(path), std::move(fd));
    }
    StagingFile(StagingFile&& other) noexcept
        : m_target(std::move(other.m_target)), m_path(std::move(other.m_path)), m_fd(std::move(other.m_fd)),
          m_placed(std::exchange(other.m_placed, true)) {}
    StagingFile& operator=(StagingFile&&) = delete;
    ~StagingFile() { discard(); }

    // Removes the file unless it is in place; nothing of it is left after a failure is reported.
    void discard() {
        if (!std::exchange(m_placed, true)) {
            m_fd.close();
            ::unlink(m_path.c_str());
        }
    }

    int fd() const { return m_fd.get(); }

    Result<void> append(std::string_view bytes) {
        if (!write_all(m_fd.get(), bytes))
            return cant_write(m_target, errno);
        return {};
    }

    // Makes the file a whole executable on disk; `check` (given the open file) decides whether it may run,
    // and only then is it renamed over the program.
    template <class Check> Result<void> place(Check const& check) {
        auto const failed = [&](Result<void> failure) {
            discard();
            return failure;
        };
        if (::fchmod(m_fd.get(), 0755) != 0 || ::fsync(m_fd.get()) != 0)
            return failed(cant_write(m_target, errno));
        if (auto checked = check(m_fd.get()); !checked)
            return failed(std::move(checked));
        if (!m_fd.close())
            return failed(cant_write(m_target, errno));
        if (::rename(m_path.c_str(), m_target.c_str()) != 0)
            return failed(cant_write(m_target, errno));
        m_placed = true;
        // The rename is on disk only once the folder is; a failure here leaves the new file in place anyway.
        UniqueFd dir(::open(m_target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0)
            (void)::fsync(dir.get());
        return {};
    }

  private:
    StagingFile(std::filesystem::path target, std::filesystem::path path, UniqueFd fd)
        : m_target(std::move(target)), m_path(std::move(path)), m_fd(std::move(fd)) {}

    std::filesystem::path m_target;
    std::filesystem::path m_path;
    UniqueFd m_fd;
    bool m_placed = false;
};

} // namespace

Result<void> replace_program(std::filesystem::path const& target, std::string_view package) {
    QV_ASSIGN_OR_RETURN(auto staging, StagingFile::create(target));
    QV_TRY(staging.append(package));
    return staging.place([](int) -> Result<void> { return {}; });
}

Result<std::shared_ptr<UpdaterService>> UpdaterService::create(Options options) {
    net::HttpClient::Options client_options;
    client_options.user_agent = options.user_agent;
    client_options.extra_ca_file = options.extra_ca_file;
    client_options.connect_timeout = options.connect_timeout;
    QV_ASSIGN_OR_RETURN(auto client, net::HttpClient::create(std::move(client_options)));
    return std::shared_ptr<UpdaterService>(new UpdaterService(std::move(options), std::move(client)));
}

UpdaterService::UpdaterService(Options options, std::shared_ptr<net::HttpClient> client)
    : m_options(std::move(options)), m_client(std::move(client)) {}

UpdaterService::~UpdaterService() = default;

void UpdaterService::shutdown() {
    m_client->shutdown();
}

Result<Updater> UpdaterService::updater(UpdaterSettings const& settings) const {
    std::string endpoint = replace_all(settings.endpoint, "{{target}}", settings.target);
    endpoint = replace_all(std::move(endpoint), "{{arch}}", settings.arch);
    endpoint = replace_all(std::move(endpoint), "{{current_version}}", settings.current_version);
    if (!is_update_url(endpoint))
        return fail("The update endpoint is not an https URL: " + endpoint);
    QV_ASSIGN_OR_RETURN(auto key, MinisignKey::parse(settings.public_key));
    return Updater(shared_from_this(), std::move(endpoint), key, settings);
}

Updater::Updater(std::shared_ptr<UpdaterService const> service, std::string endpoint, MinisignKey key,
                 UpdaterSettings const& settings)
    : m_service(std::move(service)), m_endpoint(std::move(endpoint)), m_key(key),
      m_current_version(settings.current_version), m_platform_key(settings.platform_key) {}

namespace {

// Runs `body` on the blocking pool; the coroutine goes on on its own executor with the result.
template <class Body>
asio::awaitable<std::invoke_result_t<Body&>> on_blocking_pool(runtime::Runtime& rt, Body body) {
    try {
        auto task = runtime::run_blocking(rt, std::move(body));
        co_return co_await std::move(task);
    } catch (std::exception const& e) {
        co_return fail(std::string("The update stopped unexpectedly: ") + e.what());
    }
}

// Fails a transfer that brings fewer than `limit` bytes a second over a window of `time`, the way curl's
// low-speed limit does, and one whose head doesn't come within `time`. A watchdog looks at the count once per
// window and cancels the transfer when it is short; reads are never raced against a timer, so no piece that
// has arrived can be dropped. The watchdog may run on another worker at the same time as the request's
// coroutine: they share only atomics and the transfer's cancel, which any thread may call. Once the request
// is over, its watchdog ends at its next look. One per request.
class SpeedWatch {
  public:
    SpeedWatch(asio::any_io_executor executor, std::uint64_t limit, std::chrono::milliseconds time)
        : m_executor(std::move(executor)), m_time(time),
          m_needed(std::max<std::uint64_t>(1, limit * static_cast<std::uint64_t>(time.count()) / 1000)) {}
    SpeedWatch(SpeedWatch const&) = delete;
    SpeedWatch& operator=(SpeedWatch const&) = delete;
    ~SpeedWatch() {
        if (m_state)
            m_state->done = true;
    }

    // Sends the request and waits for its head. Called once.
    asio::awaitable<net::HttpResult<net::AsyncStream>> open(net::HttpClient& client, net::HttpRequest request,
                                                            std::string_view silent) {
        auto pull = client.open_pull(std::move(request));
        m_state = std::make_shared<State>(m_executor, [pull] { pull->cancel(); });
        asio::co_spawn(m_executor, watch(m_state, m_needed, m_time), asio::detached);
        auto stream = co_await net::detail::await_head(std::move(pull));
        if (!stream && m_state->stalled)
            co_return unexpected(net::HttpError{net::HttpFailure::NoAnswer, std::string(silent)});
        co_return stream;
    }

    // The next piece of the body.
    asio::awaitable<net::HttpResult<std::string>> read(net::AsyncStream& stream, std::string_view stalled) {
        auto piece = co_await stream.read_some();
        if (piece)
            m_state->received += piece->size();
        else if (m_state->stalled)
            co_return unexpected(net::HttpError{net::HttpFailure::BrokeOff, std::string(stalled)});
        co_return piece;
    }

  private:
    struct State {
        State(asio::any_io_executor executor, std::function<void()> cancel_transfer)
            : timer(std::move(executor)), cancel(std::move(cancel_transfer)) {}
        asio::steady_timer timer; // the watchdog's alone
        std::function<void()> const cancel;
        std::atomic<std::uint64_t> received = 0; // in the current window
        std::atomic<bool> stalled = false;
        std::atomic<bool> done = false;
    };

    static asio::awaitable<void> watch(std::shared_ptr<State> state, std::uint64_t needed,
                                       std::chrono::milliseconds time) {
        for (;;) {
            state->timer.expires_after(time);
            std::error_code ec;
            co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec || state->done)
                co_return;
            if (state->received.exchange(0) < needed) {
                state->stalled = true;
                state->cancel();
                co_return;
            }
        }
    }

    asio::any_io_executor const m_executor;
    std::chrono::milliseconds const m_time;
    std::uint64_t const m_needed;
    std::shared_ptr<State> m_state;
};

} // namespace

void Updater::check(runtime::Runtime& run_time, CheckDone on_done) const {
    runtime::spawn(run_time, [](Updater self, CheckDone done) -> asio::awaitable<void> {
        auto const& options = self.m_service->m_options;
        SpeedWatch watch(co_await asio::this_coro::executor, options.low_speed_limit, options.low_speed_time);
        net::HttpRequest request{"GET", self.m_endpoint, {{"Accept", "application/json"}}, {}};
        // A server that can't be reached, refuses the connection or stays silent is one case for the
        // person asking; the client's own wording (curl's) is no sentence of ours.
        auto stream = co_await watch.open(*self.m_service->m_client, std::move(request), NO_ANSWER);
        if (!stream) {
            done(fail(std::string(NO_ANSWER)));
            co_return;
        }
        auto const status = stream->head().status;
        if (status == 204) {
            done(std::optional<Release>());
            co_return;
        }
        if (!is_success(status)) {
            done(fail("The update server answered " + stream->head().status_text() + "."));
            co_return;
        }
        std::string body;
        for (;;) {
            auto piece = co_await watch.read(*stream, STOPPED_SENDING);
            if (!piece) {
                done(fail(std::string(STOPPED_SENDING)));
                co_return;
            }
            if (piece->empty())
                break;
            if (body.size() + piece->size() > DESCRIPTION_LIMIT) {
                done(fail_because(std::string(UNREADABLE), "The release description is too large."));
                co_return;
            }
            body.append(*piece);
        }
        auto release = parse_release(body, self.m_platform_key);
        if (!release) {
            done(fail_because(std::string(UNREADABLE), as_sentence(release.error().message())));
            co_return;
        }
        done(std::optional<Release>(std::move(*release)));
    }(*this, std::move(on_done)));
}

namespace {

// The package's body, written to `staging` a batch at a time on the blocking pool.
asio::awaitable<Result<void>> receive_package(runtime::Runtime& rt, SpeedWatch& watch, net::AsyncStream& stream,
                                              StagingFile& staging, std::uint64_t limit,
                                              std::optional<std::uint64_t> total,
                                              Updater::ChunkCallback const& on_chunk) {
    runtime::BatchedWrites writes(rt, [&staging](std::string_view batch) { return staging.append(batch); });
    std::uint64_t received = 0;
    for (;;) {
        auto piece = co_await watch.read(stream, "The download server stopped sending the package.");
        if (!piece)
            co_return fail_because("The download broke off", piece.error().message);
        if (piece->empty())
            break;
        if (piece->size() > limit - received)
            co_return fail(total ? "The update package is longer than the server said."
                                 : "The update package is too large.");
        received += piece->size();
        on_chunk(piece->size(), total);
        auto adding = writes.add(*piece);
        if (auto appended = co_await std::move(adding); !appended)
            co_return unexpected(appended.error());
    }
    auto flushing = writes.flush();
    co_return co_await std::move(flushing);
}

// Streams the package at `url` into a new file beside `target`, calling `on_chunk` for every piece. The
// transfer and its watchdog end here, before the file is checked and put in place. The file is made, written
// and (after a failure) removed on the blocking pool, so that a slow disk holds no worker. (Everything is passed
// by reference: g++ 12 mishandles temporaries made for a coroutine's parameters inside a co_await expression.)
asio::awaitable<Result<std::shared_ptr<StagingFile>>>
download_package(runtime::Runtime& rt, net::HttpClient& client, UpdaterService::Options const& options,
                 std::string const& url, std::filesystem::path const& target,
                 Updater::ChunkCallback const& on_chunk) {
    SpeedWatch watch(co_await asio::this_coro::executor, options.low_speed_limit, options.low_speed_time);
    net::HttpRequest request{"GET", url, {{"Accept", "application/octet-stream"}}, {}};
    auto stream = co_await watch.open(client, std::move(request), "The download server doesn't answer.");
    if (!stream)
        co_return fail_because("Quorvel couldn't reach the download server", stream.error().message);
    if (!is_success(stream->head().status))
        co_return fail("Download request failed with status: " + stream->head().status_text());
    auto const total = stream->head().content_length();
    if (total && *total > options.package_ceiling)
        co_return fail("The update package is too large.");
    auto const limit = std::min(total.value_or(options.package_ceiling), options.package_ceiling);

    auto creating = on_blocking_pool(rt, [&target]() -> Result<std::shared_ptr<StagingFile>> {
        QV_ASSIGN_OR_RETURN(auto made, StagingFile::create(target));
        return std::make_shared<StagingFile>(std::move(made));
    });
    auto staging = co_await std::move(creating);
    if (!staging)
        co_return unexpected(staging.error());
    auto received = co_await receive_package(rt, watch, *stream, **staging, limit, total, on_chunk);
    if (!received) {
        // The failure is told only once the file is gone.
        auto discarding = on_blocking_pool(rt, [&staging]() -> Result<void> {
            (*staging)->discard();
            return {};
        });
        (void)co_await std::move(discarding);
        co_return unexpected(received.error());
    }
    co_return std::move(*staging);
}

} // namespace

void Updater::download_and_install(runtime::Runtime& run_time, Release offered, ChunkCallback report,
                                   InstallDone on_done) const {
    // Captures nothing: the coroutine keeps its arguments, never the closure.
    auto const install = [](runtime::Runtime& rt, Updater self, Release release, ChunkCallback on_chunk,
                            InstallDone done) -> asio::awaitable<void> {
        auto const& options = self.m_service->m_options;
        // Said before the download, which may be large, rather than after it.
        auto const target = replaceable_appimage(options.appimage);
        if (!target) {
            done(unexpected(target.error()), Placed::no);
            co_return;
        }
        // A failed download's file is gone (its owner was dropped) before the failure is told.
        auto staging = co_await download_package(rt, *self.m_service->m_client, options, release.url, *target,
                                                 on_chunk);
        if (!staging) {
            done(unexpected(staging.error()), Placed::no);
            co_return;
        }
        auto const placed = co_await on_blocking_pool(rt, [&staging, &self, &release]() -> Result<void> {
            auto outcome = (*staging)->place(
                [&](int fd) { return verify_minisign_file(self.m_key, fd, release.signature); });
            staging->reset(); // closed and, when not placed, removed here rather than on a worker
            return outcome;
        });
        if (!placed) {
            done(unexpected(placed.error()), Placed::no);
            co_return;
        }
        QV_CHECK(options.restarter != nullptr);
        auto restarted =
            co_await on_blocking_pool(rt, [&] { return options.restarter->restart(*target, options.args); });
        done(std::move(restarted), Placed::yes);
    };
    runtime::spawn(run_time,
                 install(run_time, *this, std::move(offered), std::move(report), std::move(on_done)));
}

} // namespace quorvel::platform

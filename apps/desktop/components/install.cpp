#include "apps/desktop/components/install.hpp"

#include "apps/desktop/components/component.hpp"
#include "apps/desktop/components/components_state.hpp"
#include "apps/desktop/components/site_query_async.hpp"
#include "apps/desktop/components/unpack.hpp"
#include "apps/desktop/remote/remote.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "base/url.hpp"
#include "net/http_awaitable.hpp"
#include "runtime/asio.hpp"
#include "runtime/batched_writes.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quorvel::components {

namespace {

constexpr std::string_view LAUNCHER_WINDOW = "orx-launcher";
constexpr std::string_view GAME_WINDOW_PREFIX = "game-";
constexpr char const* CANT_REACH_SITE = "Quorvel can't reach the site. Check your connection and try again.";
constexpr char const* ALREADY_INSTALLING = "It's already being installed.";

// The lock on the component's folder an installation holds (see `hold_component_folder`), once it has it.
using FolderHold = std::shared_ptr<std::optional<UniqueFd>>;

// Takes the lock on the component's folder, making the folder; fails when another installation holds it.
Result<void> hold_folder(fs::path const& root, FolderHold const& hold) {
    QV_ASSIGN_OR_RETURN(auto held, hold_component_folder(root));
    if (!held)
        return fail(ALREADY_INSTALLING);
    *hold = std::move(held);
    return {};
}

// Keeps a component in the list of installations under way from a successful check-and-add until the
// installation ends, whichever way it ends.
class InstallRegistration {
  public:
    static std::optional<InstallRegistration> begin(std::shared_ptr<Components> state, std::string id) {
        bool const added = state->installing.with_lock([&](std::vector<std::string>& ids) {
            if (std::find(ids.begin(), ids.end(), id) != ids.end())
                return false;
            ids.push_back(id);
            return true;
        });
        if (!added)
            return std::nullopt;
        return InstallRegistration(std::move(state), std::move(id));
    }
    InstallRegistration(InstallRegistration&& other) noexcept
        : m_state(std::move(other.m_state)), m_id(std::move(other.m_id)) {}
    InstallRegistration(InstallRegistration const&) = delete;
    InstallRegistration& operator=(InstallRegistration const&) = delete;
    InstallRegistration& operator=(InstallRegistration&&) = delete;
    ~InstallRegistration() {
        if (!m_state)
            return;
        m_state->installing.with_lock([&](std::vector<std::string>& ids) { std::erase(ids, m_id); });
    }

  private:
    InstallRegistration(std::shared_ptr<Components> state, std::string id)
        : m_state(std::move(state)), m_id(std::move(id)) {}

    std::shared_ptr<Components> m_state;
    std::string m_id;
};

using Fd = quorvel::UniqueFd;

Json progress(std::string const& id, std::uint64_t received, std::uint64_t total) {
    Json payload = Json::object();
    payload["id"] = id;
    payload["received"] = received;
    payload["total"] = total;
    return payload;
}

void remove_quietly(fs::path const& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

// Runs `work` on the blocking pool; the coroutine goes on on its own executor with the outcome.
template <class R, class Fn> asio::awaitable<R> on_blocking_pool(runtime::Runtime& rt, Fn work) {
    auto task = runtime::run_blocking(rt, std::move(work));
    co_return co_await std::move(task);
}

// Streams the build's archive into ".download.zip", hashing it on the way, and checks its digest. The file is
// made, written, closed and removed on the blocking pool, so that a slow disk holds no worker. A failure
// while the body arrives leaves the partial file (closed); a wrong digest deletes it.
asio::awaitable<Result<fs::path>> download_archive(shell::App& app, remote::Remote remote, std::string id,
                                                   Build build, fs::path root, FolderHold hold,
                                                   SteadyNow now) {
    auto url = resolve_url(remote.url, build.url);
    if (!url)
        co_return unexpected(std::move(url).error());
    net::HttpRequest request;
    request.url = std::move(*url);
    auto stream = co_await net::open_async(*remote.client, std::move(request));
    if (!stream)
        co_return fail(CANT_REACH_SITE);
    auto const& head = stream->head();
    if (head.status < 200 || head.status > 299)
        co_return fail("The site couldn't send it (" + head.status_text() + ").");

    auto& rt = app.runtime();
    fs::path const archive = root / DOWNLOAD_FILE;
    auto file = std::make_shared<Fd>();
    auto opening = on_blocking_pool<Result<void>>(rt, [&]() -> Result<void> {
        if (!*hold)
            QV_TRY(hold_folder(root, hold));
        *file = Fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (file->get() < 0)
            return fail(errno_text(errno));
        return {};
    });
    if (auto opened = co_await std::move(opening); !opened)
        co_return unexpected(std::move(opened).error());
    runtime::BatchedWrites writes(rt, [file](std::string_view batch) -> Result<void> {
        if (!write_all(file->get(), batch))
            return fail(errno_text(errno));
        return {};
    });
    Sha256 digest;
    std::uint64_t received = 0;
    std::uint64_t const total = head.content_length().value_or(build.size);
    auto last_event = now();
    std::optional<UserError> failure;
    for (;;) {
        auto chunk = co_await stream->read_some();
        if (!chunk) {
            failure = UserError("The download stopped. Check your connection and try again.");
            break;
        }
        if (chunk->empty())
            break;
        auto adding = writes.add(*chunk);
        if (auto added = co_await std::move(adding); !added) {
            failure = std::move(added).error();
            break;
        }
        digest.update(*chunk);
        received += chunk->size();
        auto const at = now();
        if (at - last_event > PROGRESS_INTERVAL) {
            last_event = at;
            app.emit_all("component-download", progress(id, received, total));
        }
    }
    if (!failure) {
        auto flushing = writes.flush();
        if (auto flushed = co_await std::move(flushing); !flushed)
            failure = std::move(flushed).error();
    }
    // Closed on the pool whichever way the body ended: a close can wait on the disk too.
    auto closing = on_blocking_pool<Result<void>>(rt, [file]() -> Result<void> {
        if (!file->close())
            return fail(errno_text(errno));
        return {};
    });
    auto closed = co_await std::move(closing);
    if (failure)
        co_return unexpected(std::move(*failure));
    if (!closed)
        co_return unexpected(std::move(closed).error());
    if (to_hex(digest.finish()) != build.sha256) {
        auto removing = on_blocking_pool<bool>(rt, [archive] {
            remove_quietly(archive);
            return true;
        });
        (void)co_await std::move(removing);
        co_return fail("The download was damaged. Try again.");
    }
    app.emit_all("component-download", progress(id, received, received));
    co_return archive;
}

// The unpacking, on the blocking pool.
asio::awaitable<Result<void>> install_component_task(runtime::Runtime& rt, fs::path root, std::string id,
                                                     std::string version, fs::path archive,
                                                     std::function<bool()> stop) {
    // A named closure: g++ 12 destroys a temporary that owns memory twice when it is written inside a
    // co_await expression.
    auto unpack = [root = std::move(root), id = std::move(id), version = std::move(version),
                   archive = std::move(archive), stop = std::move(stop)]() -> Result<void> {
        try {
            return install_component(root, id, version, archive, stop);
        } catch (std::exception const& e) {
            return fail(std::string("The unpacking failed: ") + e.what());
        } catch (...) {
            return fail("The unpacking failed.");
        }
    };
    auto outcome = co_await on_blocking_pool<Result<void>>(rt, std::move(unpack));
    co_return outcome;
}

asio::awaitable<Result<Json>> install_body(shell::App& app, std::string id, InstallOptions options) {
    if (auto checked = check_component_id(id); !checked)
        co_return unexpected(std::move(checked).error());
    if (auto closed = check_orx_closed(app); !closed)
        co_return unexpected(std::move(closed).error());
    auto registration = InstallRegistration::begin(app.state<Components>(), id);
    if (!registration)
        co_return fail(ALREADY_INSTALLING);
    fs::path const root = component_root(app.config().identifier, id);
    // The component's folder is held for the whole installation, and what an interrupted one left goes
    // first. Without a folder nothing was left: the download makes and holds it.
    auto hold = std::make_shared<std::optional<UniqueFd>>();
    auto holding = on_blocking_pool<Result<void>>(app.runtime(), [root, hold]() -> Result<void> {
        std::error_code ec;
        if (!fs::exists(root, ec))
            return {};
        QV_TRY(hold_folder(root, hold));
        clear_install_leftovers(root);
        return {};
    });
    if (auto held = co_await std::move(holding); !held)
        co_return unexpected(std::move(held).error());

    auto const remote = app.state<remote::Remote>();
    auto build = co_await fetch_build(*remote, id);
    if (!build)
        co_return fail(CANT_REACH_SITE);
    if (!*build)
        co_return fail("There's no build of it for this computer yet.");

    SteadyNow now = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
    auto archive = co_await download_archive(app, *remote, id, **build, root, hold, std::move(now));
    if (!archive)
        co_return unexpected(std::move(archive).error());
    // An exit stops the unpack between entries, rather than let it write on after the program's end.
    auto closing = [app = app.weak_from_this()] {
        auto const alive = app.lock();
        return !alive || alive->closing();
    };
    auto installed = co_await install_component_task(app.runtime(), root, id, (*build)->version, *archive,
                                                     std::move(closing));
    auto removing = on_blocking_pool<bool>(app.runtime(), [archive = *archive] {
        remove_quietly(archive);
        return true;
    });
    (void)co_await std::move(removing);
    if (!installed)
        co_return unexpected(std::move(installed).error());
    co_return Json((*build)->version);
}

} // namespace

bool is_locked_elsewhere(fs::path const& file) {
    // Non-blocking, so that a FIFO planted under the name can't hold the command.
    Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK;
    // Record locks are a separate kind on this system; ask whether one would stand in the way of ours.
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 0;
    if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0)
        return false;
    return probe.l_type != F_UNLCK;
}

Result<void> check_orx_closed(shell::App& app) {
    if (is_locked_elsewhere(component_root(app.config().identifier, EDITOR_ID) / EDITOR_LOCK_FILE))
        return fail("Quit ORX first.");
    for (auto const& label : app.window_labels())
        if (label.starts_with(GAME_WINDOW_PREFIX) || label == LAUNCHER_WINDOW)
            return fail("Close ORX's windows first.");
    return {};
}

void clear_install_leftovers_at_start(shell::App& app) {
    app.runtime().post_blocking([root = component_root(app.config().identifier, EDITOR_ID)] {
        (void)clear_install_leftovers_unless_held(root);
    });
}

void component_install(shell::App& app, std::string id, Answer answer, InstallOptions options) {
    start_answered(app.runtime(), "component_install", install_body(app, std::move(id), std::move(options)),
                   std::move(answer));
}

Result<Json> component_remove(shell::App& app, std::string const& id) {
    QV_TRY(check_component_id(id));
    QV_TRY(check_orx_closed(app));
    bool const installing =
        app.state<Components>()->installing.with_lock([&](std::vector<std::string> const& ids) {
            return std::find(ids.begin(), ids.end(), id) != ids.end();
        });
    if (installing)
        return fail("It's still being installed.");
    std::error_code ec;
    fs::remove_all(component_root(app.config().identifier, id), ec);
    if (ec)
        return fail(ec.message());
    return Json(nullptr);
}

} // namespace quorvel::components

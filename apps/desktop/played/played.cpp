#include "apps/desktop/played/played.hpp"

#include "apps/desktop/games/manifest.hpp"
#include "apps/desktop/remote/traffic.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "net/http_awaitable.hpp"
#include "runtime/asio.hpp"
#include "runtime/batched_writes.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace quorvel::played {

namespace fs = std::filesystem;

namespace {

// The declared body length: nothing when no Content-Length was sent, and an error when a value can't be read
// or two values differ, since such a body can't be checked.
Result<std::optional<std::uint64_t>> declared_length(net::HttpHead const& head) {
    std::optional<std::uint64_t> length;
    for (auto const& [name, value] : head.headers) {
        if (to_lower_ascii(name) != "content-length")
            continue;
        std::string_view text = value;
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        std::uint64_t n = 0;
        auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty() || (length && *length != n))
            return fail("unreadable Content-Length");
        length = n;
    }
    return length;
}

// The version must also be usable as a folder name for the store to make a folder of it.
bool names_pass(std::string_view id, std::string_view version) {
    return games::is_slug(id) && games::is_version_folder_name(version);
}

} // namespace

Result<Played> load_played(fs::path const& local_data_dir, std::shared_ptr<net::HttpClient> http,
                           runtime::Runtime* runtime) {
    if (local_data_dir.empty())
        return fail("Quorvel can't find its local data folder.");
    return Played{
        .dir = local_data_dir / "played",
        .fetching = std::make_shared<Guarded<std::set<fs::path>>>(),
        .http = std::move(http),
        .runtime = runtime,
    };
}

bool is_safe_played_path(std::string_view file) {
    if (file.empty() || !is_safe_relative_path(file))
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t const end = file.find('/', start);
        std::string_view const segment =
            file.substr(start, end == std::string_view::npos ? end : end - start);
        if (segment.empty() || segment.starts_with('.'))
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

std::optional<fs::path> played_game_dir(Played const& played, std::string_view id, std::string_view version) {
    if (!names_pass(id, version))
        return std::nullopt;
    return played.dir / id / version;
}

bool has_played_files(Played const& played, std::string_view id, std::string_view version) {
    auto dir = played_game_dir(played, id, version);
    if (!dir)
        return false;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    return !ec && it != fs::directory_iterator();
}

std::optional<fs::path> played_file_exists(Played const& played, std::string_view id,
                                           std::string_view version, std::string_view file) {
    if (!names_pass(id, version) || !is_safe_played_path(file))
        return std::nullopt;
    fs::path path = played.dir / id / version / file;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    return path;
}

std::optional<fs::path> played_cache_path(Played const& played, std::string_view id, std::string_view version,
                                          std::string_view file) {
    if (!names_pass(id, version) || !is_safe_played_path(file))
        return std::nullopt;
    fs::path const version_dir = played.dir / id / version;
    std::error_code ec;
    if (!fs::is_directory(version_dir, ec)) {
        fs::remove_all(played.dir / id, ec);
        ec.clear();
        fs::create_directories(version_dir, ec);
        if (ec)
            return std::nullopt;
    }
    return version_dir / file;
}

namespace {

// Receives the whole file into `part`: true when every byte arrived, no more than `bound`, and as many as
// were declared.
asio::awaitable<bool> receive_file(runtime::Runtime& rt, net::AsyncStream& stream, FilePart& part,
                                   std::optional<std::uint64_t> declared, std::uint64_t bound) {
    runtime::BatchedWrites writes(rt, [&part](std::string_view batch) { return part.write(batch); });
    std::uint64_t received = 0;
    for (;;) {
        auto reading = stream.read_some();
        auto piece = co_await std::move(reading);
        if (!piece)
            co_return false;
        if (piece->empty())
            break;
        // More than declared, or than any file of the site without a declared length, is never the file.
        if (piece->size() > bound - received)
            co_return false;
        received += piece->size();
        auto adding = writes.add(*piece);
        if (!co_await std::move(adding))
            co_return false;
    }
    auto flushing = writes.flush();
    bool const written = static_cast<bool>(co_await std::move(flushing));
    co_return written&& received > 0 && (!declared || received == *declared);
}

asio::awaitable<void> cache_played_file(Played played, fs::path path, std::string url) {
    // The mark goes whatever happens, even if the fetch throws, so that a later request can try again.
    struct ClearMark {
        Played const& played;
        fs::path const& path;
        ~ClearMark() {
            played.fetching->with_lock([&](auto& fetching) { fetching.erase(path); });
        }
    } const clear_mark{played, path};

    // Whatever page asked, the copy answers every game that asks for the file later: it is fetched as nobody.
    net::HttpRequest request{"GET", url, {}, {}};
    request.cookies = net::CookieUse::none;
    request.low_speed_bytes = PLAYED_LOW_SPEED_BYTES;
    request.low_speed_time = played.low_speed_time;
    request.lane = remote::lane(remote::Traffic::played);
    auto opening = net::open_async(*played.http, std::move(request));
    auto stream = co_await std::move(opening);
    // Only a complete answer of the whole file is stored: a partial (206) body, a redirect's body or a
    // truncated one would be served later as if it were the file, and so would one that ends only with its
    // connection, as a cut one does.
    if (!stream || stream->head().status != 200 || stream->head().framed_by_close)
        co_return;
    auto const length = declared_length(stream->head());
    if (!length || (*length && **length == 0))
        co_return;
    runtime::Runtime& rt = *played.runtime;
    // Creating, filling, flushing and removing the part all wait on the disk: they go to the blocking pool.
    std::shared_ptr<FilePart> part;
    auto creating = runtime::run_blocking(rt, [&path] { return std::make_shared<FilePart>(path); });
    part = co_await std::move(creating);
    bool whole = false;
    if (part->opened()) {
        auto receiving = receive_file(rt, *stream, *part, *length, length->value_or(played.undeclared_cap));
        whole = co_await std::move(receiving);
    }
    stream->cancel(); // a transfer cut short ends here
    auto ending = runtime::run_blocking(rt, [part = std::move(part), whole]() mutable {
        if (whole)
            (void)part->place();
        part.reset();
    });
    co_await std::move(ending);
}

} // namespace

void played_file(Played const& played, std::string_view id, std::string_view version, std::string_view file,
                 std::string const& url) {
    if (!played.http || !played.runtime)
        return;
    auto path = played_cache_path(played, id, version, file);
    if (!path)
        return;
    bool const started = played.fetching->with_lock([&](auto& fetching) {
        return fetching.size() < MAX_PLAYED_FETCHES && fetching.insert(*path).second;
    });
    if (!started)
        return;
    runtime::spawn(*played.runtime, cache_played_file(played, *path, url));
}

void write_file_via_temp(fs::path const& path, std::string_view bytes) {
    if (!path.has_parent_path() || !path.has_filename())
        return;
    fs::path const temp = unique_temp_path_beside(path, ".part");
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return;
    int const fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    // Flushed before the rename, so that a crash can't leave an empty file under the final name.
    bool const written = write_all(fd, bytes) && ::fsync(fd) == 0;
    bool const closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0)
        ::unlink(temp.c_str());
}

FilePart::FilePart(fs::path const& target)
    : m_target(target), m_path(unique_temp_path_beside(target, ".part")) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        m_open_error = ec.value();
        return;
    }
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (m_fd < 0)
        m_open_error = errno;
}

FilePart::~FilePart() {
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_placed && m_open_error == 0)
        ::unlink(m_path.c_str());
}

Result<void> FilePart::opened() const {
    if (m_fd < 0)
        return fail(errno_text(m_open_error));
    return {};
}

Result<void> FilePart::write(std::string_view bytes) {
    if (m_fd < 0 || !write_all(m_fd, bytes))
        return fail(errno_text(m_fd < 0 ? EBADF : errno));
    return {};
}

Result<void> FilePart::place() {
    if (m_fd < 0)
        return fail(errno_text(EBADF));
    bool const flushed = ::fsync(m_fd) == 0;
    int err = flushed ? 0 : errno;
    int const fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(m_path.c_str(), m_target.c_str()) != 0)
        err = errno;
    if (err != 0)
        return fail(errno_text(err));
    m_placed = true;
    return {};
}

void forget_played_game(Played const& played, std::string_view id) {
    if (!games::is_slug(id))
        return;
    std::error_code ec;
    fs::remove_all(played.dir / id, ec);
}

} // namespace quorvel::played

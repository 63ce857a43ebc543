#include "apps/desktop/games/played.hpp"

#include "apps/desktop/games/manifest.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "net/http_awaitable.hpp"
#include "runtime/asio.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace quorvel::games {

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
    return is_slug(id) && is_version_folder_name(version);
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

// The temporary file of one fetch: removed unless it was renamed into place.
class TempFile {
  public:
    explicit TempFile(fs::path path)
        : m_path(std::move(path)),
          m_fd(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644)) {}
    ~TempFile() {
        if (!m_placed) {
            m_fd.close();
            ::unlink(m_path.c_str());
        }
    }
    TempFile(TempFile const&) = delete;
    TempFile& operator=(TempFile const&) = delete;

    bool opened() const { return m_fd.get() >= 0; }
    bool write(std::string_view bytes) { return write_all(m_fd.get(), bytes); }
    // Flushed before the rename, so that a crash can't leave an empty file under the final name.
    bool place_at(fs::path const& target) {
        bool const written = ::fsync(m_fd.get()) == 0;
        if (!m_fd.close() || !written || ::rename(m_path.c_str(), target.c_str()) != 0)
            return false;
        m_placed = true;
        return true;
    }

  private:
    fs::path m_path;
    UniqueFd m_fd;
    bool m_placed = false;
};

asio::awaitable<void> cache_played_file(Played played, fs::path path, std::string url) {
    // The mark goes whatever happens, even if the fetch throws, so that a later request can try again.
    struct ClearMark {
        Played const& played;
        fs::path const& path;
        ~ClearMark() {
            played.fetching->with_lock([&](auto& fetching) { fetching.erase(path); });
        }
    } const clear_mark{played, path};

    auto opening = net::open_async(*played.http, net::HttpRequest{"GET", url, {}, {}});
    auto stream = co_await std::move(opening);
    // Only a complete answer of the whole file is stored: a partial (206) body, a redirect's body or a
    // truncated one would be served later as if it were the file.
    if (!stream || stream->head().status != 200)
        co_return;
    auto const length = declared_length(stream->head());
    if (!length || (*length && **length == 0))
        co_return;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        co_return;
    auto temp = std::make_shared<TempFile>(unique_temp_path_beside(path, ".part"));
    if (!temp->opened())
        co_return;
    std::uint64_t received = 0;
    for (;;) {
        auto reading = stream->read_some();
        auto piece = co_await std::move(reading);
        if (!piece)
            co_return;
        if (piece->empty())
            break;
        // More than declared can never be the file: the rest is not written.
        if (*length && piece->size() > **length - received)
            co_return;
        if (!temp->write(*piece))
            co_return;
        received += piece->size();
    }
    if (received == 0 || (*length && received != **length))
        co_return;
    // The flush to disk waits on the device: it goes to the blocking pool.
    auto placing = asio::co_spawn(
        played.runtime->blocking_pool(),
        [temp, path]() -> asio::awaitable<bool> { co_return temp->place_at(path); }, asio::use_awaitable);
    (void)co_await std::move(placing);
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

void forget_played_game(Played const& played, std::string_view id) {
    if (!is_slug(id))
        return;
    std::error_code ec;
    fs::remove_all(played.dir / id, ec);
}

} // namespace quorvel::games
